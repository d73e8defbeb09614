/*
 * Copies frames from one chunk of a document into another, translating keys and coordinates on the
 * way. process pairs the cameras and laser scans of both chunks by their position in the lists and
 * computes the matrix M from source to target coordinates; copyFrame then uses these for one frame
 * at a time, photos first and assets after. The layout checks come before the first addFrame
 * because nothing here removes added frames again when a later step throws.
 */
#include "tasks/photo/task_add_frames.h"

#include <stdexcept>
#include <vector>

#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/path_names.h"
#include "document/asset.h"
#include "document/asset_base.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/photo.h"
#include "document/workspace.h"

namespace {

// The comparison is exact, so a matrix that differs from identity only by rounding still counts as
// a transform.
bool isIdentity(const matrix4x4<double>& m) {
    return m == matrix4x4<double>::identity();
}

}  // namespace

void TaskAddFrames::process(const std::shared_ptr<Chunk>& target, const ProgressCallback& progress) {
    if (!target) throw null_chunk("Null chunk");
    const std::shared_ptr<Workspace> document = target->document();
    if (!document) throw null_document("Null document");
    const std::shared_ptr<Chunk> source = document->findChunk(Object::key_t(params_.chunk));
    if (!source) throw null_chunk("Null chunk");
    progress.status("Adding frames...");

    // Everything is checked and planned before the first frame is added.
    KeyMap cameraKeys, scanKeys;
    const auto sourceCameras = source->cameras(camera_filter::Regular);
    const auto targetCameras = target->cameras(camera_filter::Regular);
    if (sourceCameras.size() != targetCameras.size()) throw permanent_error("Camera count mismatch");
    // Pairing goes by index alone: the i-th source camera maps to the i-th target camera, and
    // equal sensor sizes are the only check that they belong together.
    for (std::size_t i = 0; i < sourceCameras.size(); ++i) {
        if (sourceCameras[i]->sensorWidth() != targetCameras[i]->sensorWidth() ||
            sourceCameras[i]->sensorHeight() != targetCameras[i]->sensorHeight())
            throw permanent_error("Camera resolution mismatch");
        cameraKeys[sourceCameras[i]->key()] = targetCameras[i]->key();
    }
    const auto sourceScans = source->assetBases(object_type::PointCloud, asset_filter::LaserScan);
    const auto targetScans = target->assetBases(object_type::PointCloud, asset_filter::LaserScan);
    if (sourceScans.size() != targetScans.size()) throw permanent_error("Laser scan count mismatch");
    for (std::size_t i = 0; i < sourceScans.size(); ++i) scanKeys[sourceScans[i]->key()] = targetScans[i]->key();

    matrix4x4<double> inverseTarget = matrix4x4<double>::identity();
    if (!invertMatrix4x4(target->transform().matrix().data(), inverseTarget.data()))
        throw std::runtime_error("Singular chunk transform");
    matrix4x4<double> M;
    // M is the inverse target transform times the source transform: a point goes from the source
    // chunk to the common system and from there into the target chunk. With scales of 2 for the
    // source and 4 for the target, M scales by 0.5.
    multiplyMatrix4x4(inverseTarget.data(), source->transform().matrix().data(), M.data());

    KeySet keys;
    for (const auto key : params_.frames) keys.insert(Object::key_t(key));
    // No requested keys means the whole chunk. The list is a copy of its own, so when source and
    // target are the same chunk the frames added below are not copied in turn.
    const std::vector<std::shared_ptr<Frame>> frames = keys.empty() ? source->frames() : source->framesByKeys(keys);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const double n = double(frames.size());
        // Each frame gets an equal slice of the progress: of four frames, the second covers 25 to
        // 50.
        ProgressAdaptor range(progress, 100.0 * double(i) / n, 100.0 * double(i + 1) / n);
        const std::shared_ptr<Frame> added = target->addFrame();
        copyFrame(frames[i], added, cameraKeys, scanKeys, M, range);
    }
    progress.progress(100);
}

void TaskAddFrames::copyFrame(const std::shared_ptr<Frame>& source, const std::shared_ptr<Frame>& target,
                              const KeyMap& cameraKeys, const KeyMap& scanKeys, const matrix4x4<double>& M,
                              const ProgressCallback& progress) const {
    const std::shared_ptr<Chunk> chunk = target->chunk();
    if (!chunk) throw null_chunk("Null chunk");
    const std::shared_ptr<Chunk> sourceChunk = source->chunk();
    if (!sourceChunk) throw null_chunk("Null chunk");
    // A chunk with a path gets a folder for the frame beside its file, named by the frame's key.
    // Without a path the new frame has none either, which rules out some products below.
    if (!chunk->path().empty()) {
        const std::string folder = filesystem::parentPath(chunk->path()) + "/" + std::to_string(target->key());
        // createDirectory may report failure for a folder that already exists, so only a path that
        // is not a directory afterwards is an error.
        if (!filesystem::createDirectory(folder) && !filesystem::isDirectory(folder))
            throw file_io_error("Can't create directory: " + folder);
        target->setPath(folder + "/frame.zip");
    }

    auto wanted = [&](const std::shared_ptr<Asset>& asset) {
        const int type = asset->kind();
        if (type == object_type::PointCloud) {
            const auto base = sourceChunk->assetBase(type, asset->key());
            // Laser scans are taken whatever the copy options say, and without being the default
            // asset; other point clouds go through the tests below.
            if (base && base->isLaserScan()) return true;
        }
        switch (type) {
        case object_type::DepthMaps: if (!params_.copy_depth_maps) return false; break;
        case object_type::PointCloud: if (!params_.copy_point_cloud) return false; break;
        case object_type::MeshModel: if (!params_.copy_model) return false; break;
        case object_type::Elevation: if (!params_.copy_elevation) return false; break;
        case object_type::Orthomosaic: if (!params_.copy_orthomosaic) return false; break;
        case object_type::TiledModel: if (!params_.copy_tiled_model) return false; break;
        default: return false;
        }
        // Of the several assets a type may have, only the one under the source chunk's default key
        // is copied.
        if (asset->key() != sourceChunk->defaultAssetKey(type)) return false;
        // These products live in files of their own in the frame's folder.
        if ((type == object_type::Elevation || type == object_type::Orthomosaic || type == object_type::TiledModel) &&
            target->path().empty())
            return false;
        return true;
    };
    // The choice is made before copying starts so that the total file count is known for the
    // progress.
    std::vector<std::shared_ptr<Asset>> chosen;
    std::int64_t total = 0;
    for (const std::shared_ptr<Asset>& asset : source->allAssets()) {
        if (!asset || !wanted(asset)) continue;
        chosen.push_back(asset);
        total += asset->fileCount();
    }

    for (const std::shared_ptr<Camera>& camera : source->cameras(camera_filter::Regular)) {
        const auto mapped = cameraKeys.find(camera->key());
        if (mapped == cameraKeys.end()) continue;
        const std::shared_ptr<Camera> copy = target->camera(mapped->second);
        const std::shared_ptr<Photo> photo = camera->photo();
        // The photo is cloned, so the two frames do not share one object and a later change to one
        // leaves the other alone.
        if (copy && photo) copy->setPhoto(photo->clone());
    }

    const bool identity = isIdentity(M);
    std::int64_t before = 0;
    for (std::size_t k = 0; k < chosen.size(); ++k) {
        const std::shared_ptr<Asset>& asset = chosen[k];
        const int type = asset->kind();
        const std::int64_t files = asset->fileCount();
        // Progress is weighted by file count: assets with 1 and 3 files cover 0 to 25 and 25 to
        // 100. If no asset reports files, each gets an equal share, which also avoids dividing by
        // zero.
        const double from = total > 0 ? 100.0 * double(before) / double(total) : 100.0 * double(k) / double(chosen.size());
        const double to = total > 0 ? 100.0 * double(before + files) / double(total)
                                    : 100.0 * double(k + 1) / double(chosen.size());
        Object::key_t key = -1;
        const auto base = sourceChunk->assetBase(type, asset->key());
        if (type == object_type::PointCloud && base && base->isLaserScan()) {
            const auto mapped = scanKeys.find(asset->key());
            if (mapped == scanKeys.end()) continue;
            if (!chunk->assetBase(type, mapped->second)) throw null_asset("Null asset");
            key = mapped->second;
        } else {
            // The first frame that brings a product of this type may have to create its base in
            // the target chunk. Making that base the default lets the following frames find it
            // here, so one base holds the product of all copied frames.
            std::shared_ptr<AssetBase> targetBase = chunk->defaultAssetBase(type);
            if (!targetBase) {
                targetBase = chunk->addAsset(type, nullptr);
                if (targetBase) chunk->setDefaultAssetKey(type, targetBase->key());
            }
            if (!targetBase) throw null_asset("Null asset");
            key = targetBase->key();
        }
        ProgressAdaptor range(progress, from, to);
        // A null matrix stands for unchanged coordinates.
        asset->copyTransformed(target, key, &cameraKeys, identity ? nullptr : &M, range);
        before += files;
        progress.progress(to);
    }
}
