/*
 * Rebuilds one chunk's contents inside another and makes duplicate chunks with a chosen set of
 * frames. Objects are recreated under the keys they have in the source, and their links are then
 * restored by looking up the same keys in this chunk, so they lead to this chunk's objects. This
 * makes order matter: the target of a link must be added before the link is set, and links between
 * objects of one kind wait for a second pass. copyStructure adds no frames; duplicate adds them to
 * the chunk the document creates.
 */
#include <mutex>

#include "core/exceptions.h"
#include "document/asset_base.h"
#include "document/asset_group.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/camera_track.h"
#include "document/chunk.h"
#include "document/color_transform.h"
#include "document/component.h"
#include "document/frame.h"
#include "document/marker_base.h"
#include "document/marker_group.h"
#include "document/scalebar_base.h"
#include "document/scalebar_group.h"
#include "document/sensor.h"
#include "document/workspace.h"

void Chunk::copyStructure(const Chunk& source) {
    ChunkObject::copyFrom(source);
    {
        const CoordinateSystem crs = source.crs(), world = source.worldCrs();
        CoordinateSystem cameraCrs, markerCrs;
        {
            // The source's lock is released before this chunk's own is taken. Holding both could
            // deadlock two chunks that copy from each other at the same time.
            std::lock_guard<std::mutex> lock(source.crsMutex_);
            cameraCrs = source.cameraCrs_;
            markerCrs = source.markerCrs_;
        }
        std::lock_guard<std::mutex> lock(crsMutex_);
        crs_ = crs;
        worldCrs_ = world;
        cameraCrs_ = cameraCrs;
        markerCrs_ = markerCrs;
    }
    eulerAngles_.store(source.eulerAngles());
    primaryChannel_.store(source.primaryChannel_.load());
    imageBrightness_.store(source.imageBrightness_.load());
    imageContrast_.store(source.imageContrast_.load());
    {
        // Both chunks share one type mutex: the source's fields are read under the same lock.
        std::lock_guard<std::mutex> lock(mutex());
        frames_.setNextKey(source.frames_.nextKey());
        // The two colour transforms are held by pointer, so each is cloned into a new object that
        // this chunk owns; a null pointer stays null.
        transform_ = source.transform_;
        region_ = source.region_;
        accuracy_ = source.accuracy_;
        rasterTransform_ =
            source.rasterTransform_ ? std::make_shared<ColorTransform>(*source.rasterTransform_) : nullptr;
        cirTransform_ = source.cirTransform_ ? std::make_shared<CirCalibration>(*source.cirTransform_) : nullptr;
    }

    const auto sourceSensors = source.sensorList(0);
    for (const auto& sensor : sourceSensors) addSensorWithKey(sensor->key(), sensor);
    // Masters need a second pass because a sensor may come before its master in the list. If
    // sensor 0 has master 2, sensor 2 does not exist here until the first loop has ended.
    for (const auto& sensor : sourceSensors)
        if (const auto copy = this->sensor(sensor->key())) copy->setMaster(this->sensor(sensor->masterKey()));

    // Components go in before the point clouds and cameras, which look them up by key further
    // down.
    for (const auto& component : source.components(0)) addComponentWithKey(component->key(), component);

    for (const auto& group : source.allAssetGroups()) addAssetGroupWithKey(group->typeId(), group->key(), group);
    for (const auto& base : source.allAssetBases()) addAssetWithKey(base->typeId(), base->key(), base);

    // All groups and assets exist by now, so a point cloud can find its group and its trajectory
    // whatever order they were added in. A cloud with no counterpart here is skipped.
    for (const auto& cloud : source.assetBases(object_type::PointCloud, 0)) {
        const auto copy = assetBase(object_type::PointCloud, cloud->key());
        if (!copy) continue;
        if (const auto component = cloud->component()) copy->setComponent(componentByKey(component->key()));
        if (const auto group = cloud->group()) copy->setGroup(assetGroup(group->typeId(), group->key()));
        if (const auto trajectory = cloud->trajectoryBase())
            copy->setTrajectoryBase(assetBase(object_type::Trajectory, trajectory->key()));
    }

    for (const auto& group : source.cameraGroups(0)) addCameraGroupWithKey(group->key(), group);

    // The list is kept for the master pass below, so both passes walk the same cameras.
    const auto sourceCameras = source.cameras(0);
    for (const auto& camera : sourceCameras) {
        const auto copy = addCameraWithKey(camera->key(), camera);
        if (const auto sensor = camera->sensor()) copy->setSensor(this->sensor(sensor->key()));
        if (const auto component = camera->component()) copy->setComponent(componentByKey(component->key()));
        if (const auto group = camera->group()) copy->setGroup(cameraGroup(group->key()));
        // The lookup uses the scan's own type and key, so the assets must already have been added.
        if (const auto scan = camera->pointCloud()) copy->setPointCloud(assetBase(scan->typeId(), scan->key()));
    }

    for (const auto& track : source.cameraTracks()) {
        const auto copy = addCameraTrackWithKey(track->key(), track);
        copy->setKeyframes(track->keyframes());
    }

    // As with the sensors, a camera's master may come later in the list, so masters are linked
    // once all the cameras are in.
    for (const auto& camera : sourceCameras)
        if (const auto copy = this->camera(camera->key())) copy->setMaster(this->camera(camera->masterKey()));

    for (const auto& group : source.markerGroups(0)) addMarkerGroupWithKey(group->key(), group);
    for (const auto& marker : source.markers(0)) {
        const auto copy = addMarkerWithKey(marker->key(), marker);
        if (const auto sensor = marker->sensor()) copy->setSensor(this->sensor(sensor->key()));
        if (const auto group = marker->group()) copy->setGroup(markerGroup(group->key()));
    }

    for (const auto& group : source.scalebarGroups(0)) addScalebarGroupWithKey(group->key(), group);
    for (const auto& bar : source.scalebars(0)) {
        // A scalebar can only be created from two end points in this chunk. Markers are tried
        // first, and cameras only when the source bar lacks a full marker pair. If either end is
        // not found here, the bar is left out.
        std::shared_ptr<ScalebarBase> copy;
        const auto m1 = bar->marker1(), m2 = bar->marker2();
        const auto c1 = bar->camera1(), c2 = bar->camera2();
        if (m1 && m2) {
            const auto t1 = marker(m1->key()), t2 = marker(m2->key());
            if (t1 && t2) copy = addScalebarWithKey(bar->key(), t1, t2);
        } else if (c1 && c2) {
            const auto t1 = camera(c1->key()), t2 = camera(c2->key());
            if (t1 && t2) copy = addScalebarWithKey(bar->key(), t1, t2);
        }
        if (!copy) continue;
        // The end points were given at creation, so the remaining state is copied here. The group
        // follows, so that this chunk's group is the one that stays set.
        copy->copyFrom(*bar);
        if (const auto group = bar->group()) copy->setGroup(scalebarGroup(group->key()));
    }

    for (const auto& model : source.assetBases(object_type::MeshModel, 0))
        if (const auto group = model->group())
            if (const auto copy = assetBase(object_type::MeshModel, model->key()))
                copy->setGroup(assetGroup(group->typeId(), group->key()));

    setActiveCameraTrackKey(source.activeCameraTrackKey());

    // Counters are written after the insertions, so they end at the source's values whatever the
    // insertions did to them. The frame counter is the exception: setNextKeys writes every
    // counter, so this chunk's present value is put back in to survive the call.
    NextKeys keys = source.nextKeys();
    keys.frames = nextKeys().frames;
    setNextKeys(keys);
    for (int type : {object_type::PointCloud, object_type::MeshModel}) {
        setDefaultAssetGroupKey(type, source.defaultAssetGroupKey(type));
        setNextAssetGroupKey(type, source.nextAssetGroupKey(type));
    }
    for (int type : {object_type::DepthMaps, object_type::PointCloud, object_type::MeshModel, object_type::TiledModel,
                     object_type::Elevation, object_type::Orthomosaic, object_type::Chessboard}) {
        setDefaultAssetKey(type, source.defaultAssetKey(type));
        setNextAssetKey(type, source.nextAssetKey(type));
    }
}

// Throws null_document when there is no document. The new chunk takes the document's next chunk
// key, while the copied frames keep their own keys. Frames are added last because addFrameWithKey
// fills each one from the cameras, markers and scalebars that the chunk already holds.
std::shared_ptr<Chunk> Chunk::duplicate(const std::shared_ptr<Workspace>& document, const KeySet& frameKeys) {
    if (!document) throw null_document();
    const std::shared_ptr<Chunk> copy =
        document->createChunk(static_cast<key_t>(document->nextChunkKey()), strongSelf());
    for (const auto& frame : framesByKeys(frameKeys)) copy->addFrameWithKey(frame->key(), frame);
    return copy;
}

std::shared_ptr<Chunk> Chunk::duplicateWithAllFrames(const std::shared_ptr<Workspace>& document) {
    return duplicate(document, frameKeys());
}
