// Copies of tie point assets (into frames, with camera renumbering and a transform, or detached), and the
// asset operations on files, cameras, transforms and point normals.

#include <cmath>

#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/path_names.h"
#include "core/zip_reader.h"
#include "crs/matrix_ops.h"
#include "document/asset_container.h"
#include "document/asset_base.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/frame.h"
#include "document/keypoint_block.h"
#include "document/point_cloud.h"
#include "document/tie_points.h"

namespace {

// The length is computed in double, so squares of very small or very large float components
// neither underflow nor overflow. Anything shorter than 1e-20 gives a default vector instead of a
// division by almost zero.
vector3<float> normalized(const vector3<float>& v) {
    const double length = std::sqrt(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z);
    if (length < 1e-20) return {};
    return {static_cast<float>(v.x / length), static_cast<float>(v.y / length), static_cast<float>(v.z / length)};
}

}  // namespace

// The key argument is ignored. Passing no remapping makes duplicate accept the projections of
// every owner, and keypoint blocks are copied too.
std::shared_ptr<Asset> TiePoints::copy(const std::shared_ptr<Frame>& target, key_t, const ProgressCallback& progress) {
    return copyToFrame(target, nullptr, matrix4x4<double>::identity(), true, progress);
}

std::shared_ptr<Asset> TiePoints::copyTransformed(const std::shared_ptr<Frame>& target, key_t, const KeyMap* cameraKeys,
                                                  const matrix4x4<double>* matrix, const ProgressCallback& progress) {
    // Only Camera keys enter this map, and duplicate keeps just the projections whose owner is in
    // it. With {3 to 7}, camera 3 becomes 7, while other cameras and point cloud owners are left
    // out.
    ObjectKeyMap remapping;
    if (cameraKeys)
        for (const auto& [from, to] : *cameraKeys)
            remapping[ObjectKey{object_type::Camera, from}] = ObjectKey{object_type::Camera, to};
    // A null cameraKeys and an empty one differ: null keeps all projections under their old
    // owners, whereas an empty map matches no owner and so drops them all.
    return copyToFrame(target, cameraKeys ? &remapping : nullptr, matrix ? *matrix : matrix4x4<double>::identity(),
                       true, progress);
}

std::shared_ptr<TiePoints> TiePoints::copyToFrame(const std::shared_ptr<Frame>& target, const ObjectKeyMap* remapping,
                                                  const matrix4x4<double>& matrix, bool copyKeypoints,
                                                  const ProgressCallback& progress) {
    if (!target) throw null_frame();
    std::shared_ptr<TiePoints> copied;
    // The result leaves the callback through the captured pointer. The frame receives it only
    // after this call returns, so an exception while copying or writing means setTiePoints is not
    // reached.
    asset_container::copyIntoNewFolder(*target, "point_cloud", [&](const std::string& container) {
        copied = duplicate(container, remapping, matrix, copyKeypoints, progress);
        if (!copied) throw null_tie_points();
    });
    target->setTiePoints(copied);
    progress.progress(100);
    return copied;
}

// The empty target tells duplicate to write no container and to give the keypoint blocks no file
// path, so the returned object is the in-memory copy itself.
std::shared_ptr<TiePoints> TiePoints::detachedCopy(bool copyKeypoints, const ProgressCallback& progress) {
    return duplicate(std::string(), nullptr, matrix4x4<double>::identity(), copyKeypoints, progress);
}

std::shared_ptr<TiePoints> TiePoints::duplicate(const std::string& target, const ObjectKeyMap* remapping,
                                                const matrix4x4<double>& matrix, bool copyKeypoints,
                                                const ProgressCallback& progress) {
    ensureIndex();
    auto copied = std::make_shared<TiePoints>();
    copied->copyMetaFrom(*this);
    copied->setBands(bands());
    copied->setDataType(dataType());
    auto wanted = [remapping](const ObjectKey& owner) { return !remapping || remapping->count(owner) != 0; };

    const std::vector<std::shared_ptr<KeypointBlock>> blocks =
        copyKeypoints ? loadedKeypointBlocks() : std::vector<std::shared_ptr<KeypointBlock>>();
    // Progress is weighted by data size. The sizes are added up first, through the unloaded
    // accessors, using the same owner filter as the copy loop below, so that done ends at total.
    double total = static_cast<double>(tracksDataSize());
    for (key_t key : componentKeys()) total += static_cast<double>(payloadSize(componentPointsUnloaded(key).get()));
    for (const ProjectionKey& key : projectionKeys())
        if (wanted(key.owner)) total += static_cast<double>(payloadSize(projectionsUnloaded(key).get()));
    for (const auto& block : blocks) total += static_cast<double>(block->dataSize());
    // With nothing to copy, this keeps report from dividing zero by zero.
    if (total == 0) total = 1;
    double done = 0;
    // Copying takes the first 80 percent; writing the container takes the range from 80 to 100.
    auto report = [&]() { progress.progress(done * 80.0 / total); };

    done += static_cast<double>(tracksDataSize());
    if (const TracksPtr tracks = this->tracks()) copied->trackSet_ = tracks->copy();
    report();
    for (key_t key : componentKeys()) {
        done += static_cast<double>(payloadSize(componentPointsUnloaded(key).get()));
        if (const PointsPtr points = componentPoints(key)) copied->pointSets_[key] = points->copy();
    }
    report();
    ZipReader reader;
    for (const ProjectionKey& key : projectionKeys()) {
        if (!wanted(key.owner)) continue;
        done += static_cast<double>(payloadSize(projectionsUnloaded(key).get()));
        if (const ProjectionsPtr set = projections(key, false, &reader)) {
            ProjectionKey renamed = key;
            // The lookup cannot fail, because wanted has already rejected owners missing from the
            // map. If two owners map to the same new one, the later set replaces the earlier one
            // of the same keypoint type.
            if (remapping) renamed.owner = remapping->at(key.owner);
            copied->projectionSets_[renamed] = set->copy();
        }
        report();
    }
    const std::string folder = target.empty() ? std::string() : filesystem::parentPath(target);
    // Each block's path is registered before the block is copied, and the list is emptied only
    // when everything has succeeded. An exception in between therefore leaves with the paths still
    // listed.
    filesystem::RemovalList cleanup;
    for (std::size_t j = 0; j < blocks.size(); ++j) {
        const std::shared_ptr<KeypointBlock>& block = blocks[j];
        const double size = static_cast<double>(block->dataSize());
        // This block's share of the progress range: with total 200, done 50 and size 50, it runs
        // from 20 to 40. done advances before the skip below, so skipped blocks still count.
        const double from = done * 80.0 / total;
        done += size;
        const double to = done * 80.0 / total;
        if (remapping) {
            bool any = false;
            // A block is copied if at least one of its keys belongs to a remapped owner; the map
            // is then handed on to copyTo for the individual keys.
            for (const KeypointKey& key : block->keys()) any = any || remapping->count(key.owner()) != 0;
            if (!any) continue;
        }
        std::string blockTarget;
        if (!folder.empty()) {
            // A block that has a file keeps its file name in the new folder. One without a path is
            // named by its position, so the block at j = 2 becomes points2.zip.
            const std::string own = block->path();
            blockTarget =
                folder + "/" + (own.empty() ? "points" + std::to_string(j) + ".zip" : filesystem::fileName(own));
            cleanup.addFile(blockTarget);
        }
        ProgressAdaptor part(progress, from, to);
        copied->addKeypointBlock(KeypointBlock::copyTo(block, blockTarget, remapping, part));
        progress.progress(to);
    }
    copied->update(quietProgress());
    // The transform is applied to the copied points, not to this object's. Skipping the identity
    // also spares direction points a needless renormalisation.
    if (!crsmath::isIdentity(matrix)) copied->applyTransform(matrix);
    std::shared_ptr<TiePoints> result = copied;
    if (!target.empty()) {
        ProgressAdaptor part(progress, 80, 100);
        copied->writeContainer(target, frame(), part);
        // With a target, the caller gets a fresh object loaded from the container just written,
        // not the one assembled in memory.
        result = std::make_shared<TiePoints>(target);
        result->load(quietProgress());
    }
    cleanup.clear();
    return result;
}

// Keypoint blocks may live in files of their own beside the container. Parts without a path exist
// only in memory and are left out, and the set lists a shared path once.
std::set<std::string> TiePoints::files() const {
    std::set<std::string> result;
    const std::string container = path();
    if (!container.empty()) result.insert(container);
    for (const auto& block : loadedKeypointBlocks())
        if (!block->path().empty()) result.insert(block->path());
    return result;
}

void TiePoints::remapCameras(const KeyMap& cameraKeys) {
    ObjectKeyMap map;
    for (const auto& [from, to] : cameraKeys)
        map[ObjectKey{object_type::Camera, from}] = ObjectKey{object_type::Camera, to};
    remapProjections(map);
}

// Renames owners by building a second map, so that exchanges such as {1 to 2, 2 to 1} work without
// one set overwriting the other. Sets whose owner is not in the map are dropped, and that includes
// point cloud owners when called from remapCameras.
void TiePoints::remapProjections(const ObjectKeyMap& map) {
    std::map<ProjectionKey, ProjectionsPtr> renamed;
    {
        std::lock_guard<std::mutex> lock(mutex());
        for (const auto& [key, set] : projectionSets_) {
            const auto it = map.find(key.owner);
            if (it == map.end()) continue;
            renamed[ProjectionKey{it->second, key.keypointType}] = set;
        }
        projectionSets_.swap(renamed);
    }
    // Called after the scope above has released the mutex.
    setModified(true, 0);
}

// The matrix is stored by rows: elements 3, 7 and 11 are the translation and 12 to 15 the
// projective row. The points are changed in place, under the edit lock.
void TiePoints::applyTransform(const matrix4x4<double>& matrix) {
    float m[16];
    for (int i = 0; i < 16; ++i) m[i] = static_cast<float>(matrix[i]);
    if (const PointsPtr points = this->points()) {
        std::lock_guard<std::recursive_mutex> editLock(editMutex_);
        for (Point& p : points->records) {
            const float x = p.coord[0], y = p.coord[1], z = p.coord[2];
            // A nonzero fourth coordinate marks a position, which gets the full transform and the
            // division by q. Zero marks a direction, which takes only the 3x3 part and is scaled
            // back to unit length. A shift of 10 along x moves (1, 2, 3, 1) to (11, 2, 3) but
            // leaves direction (0, 0, 1) alone.
            if (p.coord[3] != 0.0f) {
                const float q = m[12] * x + m[13] * y + m[14] * z + m[15];
                p.coord[0] = (m[0] * x + m[1] * y + m[2] * z + m[3]) / q;
                p.coord[1] = (m[4] * x + m[5] * y + m[6] * z + m[7]) / q;
                p.coord[2] = (m[8] * x + m[9] * y + m[10] * z + m[11]) / q;
            } else {
                const vector3<float> d(m[0] * x + m[1] * y + m[2] * z, m[4] * x + m[5] * y + m[6] * z,
                                       m[8] * x + m[9] * y + m[10] * z);
                const vector3<float> unit = normalized(d);
                p.coord[0] = unit.x;
                p.coord[1] = unit.y;
                p.coord[2] = unit.z;
            }
        }
    }
    markAndNotify();
}

// Estimates each normal as the normalised sum of unit vectors from the point towards its aligned
// observers. The result matches the records by index; a null points gives an empty list, and a
// missing frame throws.
std::vector<vector3<float>> TiePoints::pointNormals(const PointsPtr& points) {
    const std::shared_ptr<Frame> owner = frame();
    if (!owner) throw null_frame();
    std::vector<vector3<float>> normals(points ? points->records.size() : 0);
    if (!points) return normals;
    ZipReader reader;
    for (const ProjectionKey& key : projectionKeys()) {
        vector3<float> origin;
        if (key.owner.type == object_type::Camera) {
            const std::shared_ptr<Camera> camera = owner->camera(key.owner.key);
            const std::shared_ptr<CameraBase> base = camera ? camera->cameraBase() : nullptr;
            if (!base || !base->isAligned(false)) continue;
            const vector3<double> c = base->center();
            origin = {float(c.x), float(c.y), float(c.z)};
        } else if (key.owner.type == object_type::PointCloud) {
            const std::shared_ptr<PointCloud> cloud = owner->pointCloudByKey(key.owner.key);
            const std::shared_ptr<AssetBase> base = cloud ? cloud->assetBase() : nullptr;
            if (!base || !base->isAligned(false)) continue;
            const matrix4x4<double> t = base->toChunk();
            // The sensor position is the image of the local origin under the matrix: its
            // translation column divided by the last element.
            origin = {float(t[3] / t[15]), float(t[7] / t[15]), float(t[11] / t[15])};
        } else {
            continue;
        }
        const ProjectionsPtr set = projections(key, false, &reader);
        if (!set) continue;
        // The cursor restarts for each set and is carried from one projection to the next; after a
        // successful findTrack it is the index of the point record.
        std::uint64_t cursor = 0;
        for (const Projection& projection : set->records) {
            if (!points->findTrack(projection.track_id, cursor)) continue;
            const Point& p = points->records[static_cast<std::size_t>(cursor)];
            if (!p.valid()) continue;
            const vector3<float> position(p.coord[0], p.coord[1], p.coord[2]);
            // A point at infinity has no position to subtract, so the observer's place does not
            // matter and the vector back along its direction is used.
            const vector3<float> direction = p.coord[3] != 0.0f ? origin - position : -position;
            normals[static_cast<std::size_t>(cursor)] += normalized(direction);
        }
    }
    // Points that no aligned observer saw keep a zero normal, which callers must expect.
    for (vector3<float>& n : normals)
        if (!(n.x == 0 && n.y == 0 && n.z == 0)) n = normalized(n);
    return normals;
}
