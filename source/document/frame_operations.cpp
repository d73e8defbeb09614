// Frame operations that combine several of the frame's objects: its box in world coordinates, placing a
// marker at a 3D point, and removing shapes with what depends on them.

#include <stdexcept>

#include "camera/camera_transform.h"
#include "core/exceptions.h"
#include "crs/coordinate_system.h"
#include "crs/matrix_ops.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/box_growth.h"
#include "document/chunk.h"
#include "document/chunk_order.h"
#include "document/chunk_services.h"
#include "document/elevation.h"
#include "document/frame.h"
#include "document/marker.h"
#include "document/marker_base.h"
#include "document/mesh_model.h"
#include "document/point_cloud.h"
#include "document/tiled_model.h"
#include "document/trajectory.h"
#include "document/asset_base.h"
#include "document/sensor.h"
#include "document/shapes.h"
#include "document/tie_points.h"
#include "document/transform.h"

using box_growth::grow;

// Works in world coordinates and needs the chunk for its transform, hence the exception without
// one. The box starts empty and each source only enlarges it, so a frame with nothing to measure
// returns the empty box.
bbox3<double> Frame::worldExtent() {
    const auto owner = chunk();
    if (!owner) throw null_chunk();
    bbox3<double> box;
    const matrix4x4<double> t = owner->transform().matrix();
    const CoordinateSystem cameraCrs = owner->cameraCrs();
    const CoordinateSystem worldCrs = owner->worldCrs();
    for (const auto& camera : cameras(0)) {
        try {
            const auto base = camera->cameraBase();
            if (!base) continue;
            // An aligned camera counts with its estimated center. One that is not aligned counts
            // only if it is a master with an enabled reference location, so the cameras of a rig
            // do not add the same place again.
            if (base->isAligned(false)) {
                grow(box, crsmath::apply(t, base->center()));
            } else if (base->isMaster()) {
                const auto reference = base->reference();
                if (reference.hasLocation && reference.locationEnabled)
                    grow(box, CoordinateSystem::transform(reference.location, cameraCrs, worldCrs));
            }
        } catch (const std::exception&) {
            // A camera whose reference cannot be converted adds nothing; the others still count.
        }
    }
    if (const auto points = tiePoints()) grow(box, points->extent(t, oriented_bbox3<double>(), false));
    const ProgressCallback quiet;
    std::vector<std::shared_ptr<PointCloud>> clouds;
    // The default cloud stands for all when there is one; only without it does the whole list
    // contribute.
    if (const auto cloud = pointCloud())
        clouds.push_back(cloud);
    else
        clouds = pointClouds();
    // The right-hand matrix acts first: cloud to chunk, then chunk to world.
    for (const auto& cloud : clouds)
        if (cloud) grow(box, cloud->boundingBoxByMatrix(crsmath::mul(t, cloud->toChunk()), quiet));
    if (const auto mesh = model()) {
        // The six numbers are the minimum corner followed by the maximum corner.
        const MeshModel::Box b = mesh->meshInfo(crsmath::mul(t, AssetBase::poseMatrix(*mesh)));
        grow(box, bbox3<double>{{b[0], b[1], b[2]}, {b[3], b[4], b[5]}});
    }
    if (const auto tiled = tiledModel()) grow(box, tiled->boundingBox(t, tiled->transform()));
    if (const auto path = trajectory())
        grow(box, path->extent(crsmath::mul(t, path->toChunk()), oriented_bbox3<double>()));
    if (const auto shapes = this->shapes()) {
        const bbox3<double> extent = shapes->boundingBox();
        // Shapes without coordinates have no extent to add (the empty box would otherwise convert into a
        // huge one).
        if (!box_growth::isEmpty(extent)) {
            // Shapes lie in their own coordinate system, so their box is converted directly and
            // does not pass through t. If either system is invalid or the conversion throws, the
            // shapes add nothing.
            const CoordinateSystem own = shapes->projection().crs;
            try {
                if (own.isValid() && worldCrs.isValid())
                    grow(box, CoordinateSystem::transformBox(extent, own, worldCrs));
            } catch (const std::exception&) {
            }
        }
    }
    return box;
}

// Works in two stages: it first collects the cameras that can see the point, then writes the
// projections and the reference. A failure while collecting therefore leaves the marker untouched.
void Frame::placeMarker(const std::shared_ptr<Marker>& marker, const vector3<double>& point, bool checkVisibility) {
    const auto owner = chunk();
    if (!owner || !marker) return;
    try {
        struct Candidate {
            std::shared_ptr<Camera> camera;
            Marker::Projection projection;
        };
        std::vector<Candidate> candidates;
        for (const auto& camera : cameras(0)) {
            const auto base = camera->cameraBase();
            // A usable camera needs an estimated pose and a sensor that is not a film camera; the
            // sensor is tested before it is dereferenced.
            if (!base || !base->isAligned(false) || !base->sensor() || base->sensor()->isFilmCamera()) continue;
            const CameraTransform model = base->cameraModel();
            vector2<double> pixel;
            double depth = 0.0;
            if (!model.project(point, pixel, depth)) continue;
            // Written as a negated range so that NaN coordinates are rejected too. The upper edge
            // is exclusive: at width 4000, x = 3999.5 passes and x = 4000 does not.
            if (!(pixel.x >= 0 && pixel.y >= 0 && pixel.x < double(base->sensorWidth()) &&
                  pixel.y < double(base->sensorHeight())))
                continue;
            Marker::Projection projection;
            projection.x = float(pixel.x);
            projection.y = float(pixel.y);
            projection.valid = true;
            candidates.push_back({camera, projection});
        }
        if (checkVisibility) {
            std::vector<vector3<double>> origins;
            // The origins are in candidate order, so visible[i] below refers to candidates[i].
            for (const Candidate& c : candidates) origins.push_back(c.camera->cameraBase()->center());
            const std::vector<bool> visible = chunk_services::pointVisibility(*this, origins, point);
            std::vector<Candidate> kept;
            // A candidate with no answer is kept: with three candidates and an empty result all
            // three stay, so a missing visibility test does not discard projections.
            for (std::size_t i = 0; i < candidates.size(); ++i)
                if (i >= visible.size() || visible[i]) kept.push_back(candidates[i]);
            candidates.swap(kept);
        }
        for (const Candidate& c : candidates) marker->setProjection(*c.camera, c.projection);
        if (const auto base = marker->markerBase()) {
            MarkerBase::Reference reference;
            // The point is in chunk coordinates; it goes to world coordinates first and then to
            // the marker system. The location is stored but left disabled.
            reference.location =
                CoordinateSystem::transform(crsmath::apply(owner->transform().matrix(), point), owner->worldCrs(),
                                            owner->markerCrs());
            reference.hasLocation = true;
            reference.enabled = false;
            base->setReference(reference);
        }
    } catch (const std::exception&) {
        // Placement is a convenience: what was set before a failure stays.
    }
}

// The marker is returned even when no camera sees the point or the placement fails, so the caller
// may get one without projections.
std::shared_ptr<Marker> Frame::createMarkerAt(const vector3<double>& point, bool checkVisibility) {
    auto marker = createMarker();
    placeMarker(marker, point, checkVisibility);
    return marker;
}

void Frame::removeShapes(const KeySet& shapeKeys) {
    if (shapeKeys.empty()) return;
    const auto shapes = this->shapes();
    if (!shapes) return;
    // Must be read before the removal, since afterwards the shapes no longer tell which vertices
    // they used.
    const std::set<std::uint32_t> vertices = shapes->attachedVertexKeys(shapeKeys);
    shapes->removeShapes(shapeKeys);
    if (const auto owner = chunk()) {
        // Vertices shared with a remaining shape are spared. If the removed shape used 5 and 6 and
        // another uses 6 and 7, only marker 5 is dropped.
        const std::set<std::uint32_t> stillUsed = shapes->attachedVertexKeys(shapes->shapeKeys());
        KeySet drop;
        // Only internal markers are considered, so a marker outside that filter is not dropped
        // even if its key matches a vertex.
        for (const auto& marker : owner->markers(marker_filter::Internal)) {
            const auto key = static_cast<std::uint32_t>(marker->key());
            if (vertices.count(key) && !stillUsed.count(key)) drop.insert(marker->key());
        }
        if (!drop.empty()) owner->removeMarkers(drop);
    }
    if (const auto orthomosaic = asset(object_type::Orthomosaic))
        chunk_services::removeOrthomosaicPatches(*orthomosaic, shapeKeys);
    if (const auto model = elevation()) model->removePatches(shapeKeys);
    setModified(true, 0x40000);
}

void Frame::removeShapeGroups(const KeySet& groupKeys, bool withShapes) {
    if (groupKeys.empty()) return;
    const auto shapes = this->shapes();
    if (!shapes) return;
    // Shapes go first, while the groups can still be asked for their members. Using removeShapes()
    // also takes care of vertex markers and patches, which removeGroups is not relied on to do.
    if (withShapes) removeShapes(shapes->shapeKeysInGroups(groupKeys));
    shapes->removeGroups(groupKeys, false);
    setModified(true, 0x40000);
}

void Frame::moveSelectedShapeGroups(key_t targetKey) {
    const auto shapes = this->shapes();
    if (!shapes) return;
    // Each group is paired with its selected flag in present order; moveKeysBefore works out the
    // new order from that and targetKey.
    std::vector<std::pair<key_t, bool>> order;
    for (const auto& group : shapes->groups()) order.emplace_back(group->key(), group->selected());
    shapes->reorderGroups(moveKeysBefore(order, targetKey));
}
