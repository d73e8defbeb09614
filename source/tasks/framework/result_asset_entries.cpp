/*
 * Finds or creates the chunk entry for a new result, selects a frame's models for processing, and
 * duplicates the cameras linked to a point cloud entry. The three functions are independent of
 * each other and work directly on the document objects they are given. Null arguments and missing
 * chunks end in an exception before anything is changed. The only state kept between calls is the
 * lock pool of acquireAssetBase.
 */
#include "tasks/framework/result_asset_entries.h"

#include <mutex>
#include <stdexcept>

#include "core/exceptions.h"
#include "core/mutex_pool.h"
#include "document/asset_base.h"
#include "document/asset_group.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/mesh_model.h"

std::shared_ptr<AssetBase> acquireAssetBase(const std::shared_ptr<Chunk>& chunk, int typeId,
                                            const std::set<int>& excluded) {
    if (!chunk) throw null_chunk();
    // The pool is shared by all calls and picks a mutex by chunk address. Two chunks may map to
    // the same mutex, which costs only waiting. The lock is held until return, so scan, reset and
    // addAsset form one step.
    static MutexPool chunkLocks(64);
    std::lock_guard<std::mutex> lock(chunkLocks.mutexFor(chunk.get()));
    const auto entries = chunk->assetBases(typeId, 0);
    const auto frames = chunk->frames();
    for (const auto& entry : entries) {
        const auto key = entry->key();
        // Excluded keys are passed over even when no frame uses them, so a caller can hold back
        // entries it has already picked.
        if (excluded.count(static_cast<int>(key))) continue;
        bool used = false;
        for (const auto& frame : frames)
            if (frame->hasAssetByKey(typeId, key)) {
                used = true;
                break;
            }
        if (used) continue;
        // What a former result left on the entry must not stick to the new one; label, metadata and the
        // enabled flag are the caller's to set.
        entry->setComponent(nullptr);
        entry->setTrajectoryBase(nullptr);
        entry->setGroup(nullptr);
        entry->setCrs(CoordinateSystem(), CoordinateSystem());
        entry->setTransform(matrix4x4<double>::identity());
        entry->setReferencePoseCrs(CoordinateSystem(), CoordinateSystem());
        entry->setReferencePoseTransform(matrix4x4<double>::identity());
        entry->setBlockIndex({});
        entry->setBlockNodes({});
        return entry;
    }
    return chunk->addAsset(typeId, nullptr);
}

std::vector<std::shared_ptr<MeshModel>> frameDefaultGroupModels(const std::shared_ptr<Frame>& frame, unsigned filter) {
    if (!frame) throw null_frame();
    const auto chunk = frame->chunk();
    if (!chunk) throw null_chunk();
    const auto group = chunk->defaultAssetGroup(object_type::MeshModel);
    std::vector<std::shared_ptr<MeshModel>> models;
    // With a group the result may be empty, since there is no fallback to the default model.
    // Without one, the filter is not applied.
    if (group) {
        for (const auto& model : frame->models(filter)) {
            const auto base = model->assetBase();
            if (base && base->group() == group) models.push_back(model);
        }
    } else if (const auto model = frame->model()) {
        models.push_back(model);
    }
    return models;
}

void copyLinkedCameras(const std::shared_ptr<AssetBase>& source, const std::shared_ptr<AssetBase>& target) {
    if (!source || !target) throw null_asset();
    const auto chunk = source->chunk();
    const auto targetChunk = target->chunk();
    if (!chunk || !targetChunk) throw null_chunk();
    if (chunk != targetChunk) throw std::runtime_error("Linked cameras can only be copied within one chunk");
    for (const auto key : chunk->cameraKeysOfAsset(source)) {
        const auto camera = chunk->camera(key);
        if (!camera) continue;
        // The copy shares the sensor and group of the original, and only its point cloud link
        // differs.
        const auto copy = chunk->addCamera(camera);
        copy->setSensor(camera->sensor());
        copy->setGroup(camera->group());
        copy->setPointCloud(target);
        for (const auto& frame : chunk->frameList())
            if (frame->isLoaded()) frame->addCamera(copy);
    }
}
