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

void splitComponents(const std::shared_ptr<Chunk>& chunk, const AlignmentSelection& items,
                     const ProgressCallback& progress) {
    progress.status("Splitting components...");
    if (!chunk) throw null_chunk("Null chunk");
    // The engine settings of an alignment task with its default parameters.
    StructureBuilder builder;
    const SFM::Params params = builder.blockParams();

    SFM::ObjectSelection objects;
    for (const auto& camera : chunk->cameras(camera_filter::Regular)) objects.insert({object_type::Camera, camera->key()});
    for (const auto& scan : chunk->assetBases(object_type::PointCloud, asset_filter::LaserScan))
        objects.insert({object_type::PointCloud, scan->key()});
    SFM::Block block;
    SFM::loadChunk(block, *chunk, objects, params);
    SFM::loadTiePoints(block, *chunk, params);
    block.printStatistics();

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
