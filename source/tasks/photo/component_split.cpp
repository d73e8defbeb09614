/*
 * Splits or merges a chunk's components on the caller's thread. Both actions load the chunk's
 * cameras, laser scans and tie points into an SFM::Block, let the component operations change that
 * block, then save block and tie points back. A split needs one block and the positions of the
 * chosen cameras in it. A merge also builds one block per component to find how the components
 * fit, then carries the placements over to a block of the whole chunk. Saving comes last in both,
 * after the abort check, so an abort raised earlier leaves the computed result unsaved.
 */
#include "tasks/photo/component_split.h"

#include "algorithm/matching/structure_builder.h"
#include "algorithm/sfm/block.h"
#include "algorithm/sfm/chunk_loader.h"
#include "algorithm/sfm/chunk_writeback.h"
#include "algorithm/sfm/component_ops.h"
#include "core/exceptions.h"
#include "document/asset.h"
#include "document/asset_base.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/component.h"

#include <iostream>

namespace {

// Both actions take their whole-chunk selection from here, so loading and match counting cover the
// same set: regular cameras plus those point clouds that are laser scans.
SFM::ObjectSelection chunkObjects(Chunk& chunk) {
    SFM::ObjectSelection objects;
    for (const auto& camera : chunk.cameras(camera_filter::Regular)) objects.insert({object_type::Camera, camera->key()});
    for (const auto& scan : chunk.assetBases(object_type::PointCloud, asset_filter::LaserScan))
        objects.insert({object_type::PointCloud, scan->key()});
    return objects;
}

// The chunk's key of the block's first camera, or -1 for a block without cameras.
std::int32_t firstCameraKey(const SFM::Block& block) {
    // Entries whose id lies outside the table or names a point cloud are passed over, so the
    // result can belong to a later entry than the first.
    for (const SFM::Camera& camera : block.cameras)
        if (camera.idIndex < block.cameraIds.size() && block.cameraIds[camera.idIndex].kind == object_type::Camera)
            return block.cameraIds[camera.idIndex].key;
    return -1;
}

}  // namespace

void splitComponents(const std::shared_ptr<Chunk>& chunk, const AlignmentSelection& items,
                     const ProgressCallback& progress) {
    progress.status("Splitting components...");
    if (!chunk) throw null_chunk("Null chunk");
    // The engine settings of an alignment task with its default parameters.
    StructureBuilder builder;
    const SFM::Params params = builder.blockParams();

    const SFM::ObjectSelection objects = chunkObjects(*chunk);
    SFM::Block block;
    SFM::loadChunk(block, *chunk, objects, params);
    SFM::loadTiePoints(block, *chunk, params);
    block.printStatistics();

    // The split takes positions in block.cameras, not chunk keys. If the camera with key 40 sits
    // at position 2 and is listed in items, 2 goes into the set.
    std::set<std::int32_t> indices;
    for (std::size_t i = 0; i < block.cameras.size(); ++i) {
        const std::uint32_t id = block.cameras[i].idIndex;
        if (id >= block.cameraIds.size()) continue;
        if (items.count({block.cameraIds[id].kind, block.cameraIds[id].key})) indices.insert(std::int32_t(i));
    }
    progress.progress(50);
    SFM::splitComponents(block, params, indices);
    progress.progress(90);
    progress.checkAbort();
    SFM::saveChunk(block, *chunk);
    SFM::saveTiePoints(block, *chunk);
    progress.progress(100);
}

void mergeComponents(const std::shared_ptr<Chunk>& chunk, const std::set<Object::key_t>& keys,
                     const ProgressCallback& progress) {
    progress.status("Merging components...");
    if (!chunk) throw null_chunk("Null chunk");
    KeySet listed(keys.begin(), keys.end());
    const std::vector<std::shared_ptr<Component>> components = chunk->componentsByKeys(listed);
    // The test counts the components found, not the keys given, and comes before any loading.
    if (components.size() < 2) return;
    StructureBuilder builder;
    const SFM::Params params = builder.blockParams();

    const SFM::ObjectSelection objects = chunkObjects(*chunk);
    MatchCounts counts;
    // Matches are counted once over all objects, since each component's block below is expanded
    // with the same counts.
    builder.countMatches(*chunk, AlignmentObjects(objects.begin(), objects.end()), counts);
    progress.progress(30);

    std::vector<CameraBlock> blocks;
    for (const std::shared_ptr<Component>& component : components) {
        SFM::ObjectSelection members;
        for (const auto key : chunk->cameraKeysOfComponent(component)) members.insert({object_type::Camera, key});
        for (const auto key : chunk->assetBaseKeysOfComponent(object_type::PointCloud, component))
            members.insert({object_type::PointCloud, key});
        auto block = std::make_shared<SFM::Block>();
        SFM::loadChunk(*block, *chunk, members, params);
        SFM::loadTiePoints(*block, *chunk, params);
        progress.checkAbort();
        SFM::expand(*block, *chunk, counts, params);
        progress.checkAbort();
        // One block is pushed per component without skipping, so a placement's block number is an
        // index into this list.
        blocks.push_back(block);
    }
    std::vector<MergingGroup> groups;
    builder.selectMergingGroups(blocks, groups, params);
    progress.progress(70);
    std::cout << "scheduled " << groups.size() << " merging groups" << std::endl;

    SFM::Block whole;
    SFM::loadChunk(whole, *chunk, objects, params);
    SFM::loadTiePoints(whole, *chunk, params);
    whole.printStatistics();
    // The whole block numbers components in its own way, unrelated to positions in blocks. Camera
    // keys are common to both, so this map leads from a key to the whole block's component index.
    std::map<std::int32_t, std::uint32_t> componentOfCamera;
    for (const SFM::Camera& camera : whole.cameras)
        if (camera.idIndex < whole.cameraIds.size() && whole.cameraIds[camera.idIndex].kind == object_type::Camera)
            componentOfCamera[whole.cameraIds[camera.idIndex].key] = camera.componentIndex;
    std::vector<SFM::ComponentGroupTransforms> transforms;
    for (const MergingGroup& group : groups) {
        SFM::ComponentGroupTransforms entry;
        for (const BlockPlacement& placement : group) {
            if (placement.block >= blocks.size()) continue;
            // A block whose first camera the whole block lacks takes no part, rather than moving another camera.
            const auto found = componentOfCamera.find(firstCameraKey(*blocks[placement.block]));
            // Cameras that belong to no component carry kNone, which must not become a key of the
            // transforms.
            if (found == componentOfCamera.end() || found->second == SFM::kNone) continue;
            entry[found->second] = placement.transform;
        }
        // Joining takes at least two distinct components. Of three placements with one skipped,
        // two remain and the group is kept; with two skipped it is dropped.
        if (entry.size() >= 2) transforms.push_back(entry);
    }
    progress.progress(80);
    SFM::joinComponentGroups(whole, params, transforms);
    progress.progress(90);
    progress.checkAbort();
    SFM::saveChunk(whole, *chunk);
    SFM::saveTiePoints(whole, *chunk);
    // If the chunk has no active component after saving, the lowest listed key that still exists
    // is chosen, as the set iterates in ascending order. With keys 3 and 5 and component 3 gone, 5
    // becomes active.
    if (!chunk->component())
        for (const auto key : keys)
            if (chunk->componentByKey(key)) {
                chunk->setActiveComponent(key);
                break;
            }
    progress.progress(100);
}
