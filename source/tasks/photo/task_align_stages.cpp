// The stages of the staged alignment: the objects are split into camera groups, each group is aligned into a
// block of its own, the blocks are merged level by level, and the last level is joined into the chunk. Every
// stage leaves what the next needs in the task folder, so each may run in another process.

#include <algorithm>
#include <chrono>
#include <iostream>
#include <stdexcept>

#include "algorithm/sfm/chunk_loader.h"
#include "algorithm/sfm/component_ops.h"
#include "algorithm/sfm/progress.h"
#include "core/progress_callback.h"
#include "document/chunk.h"
#include "tasks/photo/alignment_region.h"
#include "tasks/photo/alignment_snapshot.h"
#include "tasks/photo/partition_groups.h"
#include "tasks/photo/task_align_cameras.h"

namespace {

// A camera partition entry as stored: object type, then key.
struct StoredObjectRef {
    std::int32_t type;
    std::int32_t key;
};
// Padding or a further field would change the layout of the group file that "initialize" writes
// and "alignGroup" reads back through this struct.
static_assert(sizeof(StoredObjectRef) == 8, "an object reference is stored in 8 bytes");

class StopWatch {
public:
    double seconds() const {
        return std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

std::string TaskAlignCameras::matchesPath() const { return params_.cache_path + "/matches.dat"; }

// Level 0 holds the camera groups; the file of a level n above it holds merging groups, whose
// entries number the blocks of level n - 1.
std::string TaskAlignCameras::groupsPath(std::int32_t level) const {
    return params_.cache_path + "/align" + std::to_string(level) + ".grp";
}

std::string TaskAlignCameras::blockIndexPath(std::int32_t level) const {
    return params_.cache_path + "/blocks" + std::to_string(level) + ".dat";
}

// The file number is the index of the work item that wrote it: item 3 of level 1 writes
// "blocks1_3.dat".
std::string TaskAlignCameras::blocksPath(std::int32_t level, std::uint64_t file) const {
    return params_.cache_path + "/blocks" + std::to_string(level) + "_" + std::to_string(file) + ".dat";
}

// The copy shares the chain state through its pointer, so a "finalize" run on a copy marks the
// same run as complete.
std::shared_ptr<TaskAlignCameras> TaskAlignCameras::stage(std::int32_t subtask, std::int32_t level) const {
    std::shared_ptr<TaskAlignCameras> copy = clone();
    copy->params_.subtask = subtask;
    copy->params_.level = level;
    return copy;
}

void TaskAlignCameras::initialize(const std::shared_ptr<Chunk>& chunk, const ProgressCallback&) {
    StructureBuilder builder;
    builder.setDefaultFlags();
    configureStructureBuilder(params_, chunk, builder);
    const AlignmentSelection selection = selectObjects(chunk);
    resetUnusedSensors(chunk, selection);
    const AlignmentObjects objects(selection.begin(), selection.end());
    MatchCounts counts;
    builder.countMatches(*chunk, objects, counts);
    std::vector<AlignmentObjects> groups;
    builder.selectGroups(*chunk, objects, counts, groups);
    // Saved once here because the later stages need the counts again: each group alignment and
    // each real merge loads them to expand its block.
    saveMatchCounts(counts, matchesPath());
    std::cout << "scheduled " << groups.size() << " alignment groups" << std::endl;

    const StopWatch watch;
    // The position in this list ties the stages together: group g is read by work item g, which
    // writes block file g of level 0.
    std::vector<std::vector<StoredObjectRef>> lists(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        lists[g].reserve(groups[g].size());
        for (const AlignmentObject& object : groups[g]) lists[g].push_back({object.first, object.second});
    }
    savePartitionGroups(lists, groupsPath(0));
    std::cout << "saved camera partition in " << watch.seconds() << " sec" << std::endl;

    addSubtask(stage(2, 0), groups.size(), 30);
    addSubtask(stage(3, 0), 1, 70);
}

// Aligns the one camera group that the work item index selects and writes exactly one block for
// it. It changes no file that another work item writes, so the groups do not depend on each
// other's order.
void TaskAlignCameras::alignGroup(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) {
    MatchCounts counts;
    loadMatchCounts(counts, matchesPath());
    const StopWatch watch;
    std::vector<StoredObjectRef> list;
    loadPartitionGroup(workitemIndex(), list, groupsPath(0));
    AlignmentObjects group;
    for (const StoredObjectRef& object : list) group.emplace(object.type, object.key);
    std::cout << "loaded camera partition in " << watch.seconds() << " sec" << std::endl;

    const SFM::Params params = sfmParamsFromTask(params_, chunk);
    auto block = std::make_shared<SFM::Block>();
    if (!prepareAndAlignBlock(*block, *chunk, group, params, progress)) {
        // Stored all the same, so that block numbers stay in step with the groups; its cameras stay unaligned
        // and later merges may still place them.
        std::cout << "Warning: camera group " << workitemIndex() << " could not be aligned" << std::endl;
        SFM::resetComponents(*block);
    }
    progress.checkAbort();
    SFM::expand(*block, *chunk, counts, params);
    saveBlock(block, blocksPath(0, workitemIndex()));
}

// The second result is the number of blocks that went into the merges of this level. Merging
// groups of 2, 2 and 1 blocks give 3 files and 5 entries; level 0 has no merges and reports 0
// entries.
std::uint64_t TaskAlignCameras::blockFileCount(std::int32_t level, std::uint64_t* entries) const {
    if (entries) *entries = 0;
    if (level == 0) {
        std::vector<std::set<std::int32_t>> partition;
        loadCameraPartition(partition, groupsPath(0));
        return partition.size();
    }
    std::vector<MergingGroup> groups;
    loadMergingGroups(groups, groupsPath(level));
    if (entries)
        for (const MergingGroup& group : groups) *entries += group.size();
    return groups.size();
}

// Numbers the blocks of a level in one sequence, by file and then by position, since a failed
// merge leaves several blocks in one file. Files with 1, 2 and 1 blocks give the index (0,0),
// (1,0), (1,1), (2,0), so block 2 is the second one of file 1.
std::vector<CameraBlock> TaskAlignCameras::loadLevel(std::int32_t level, std::uint64_t files, BlockIndex* index) const {
    std::vector<CameraBlock> blocks;
    for (std::uint64_t f = 0; f < files; ++f) {
        std::vector<CameraBlock> stored;
        loadBlocks(stored, blocksPath(level, f));
        for (std::size_t p = 0; p < stored.size(); ++p) {
            if (index) index->emplace_back(std::int32_t(f), std::int32_t(p));
            blocks.push_back(stored[p]);
        }
    }
    return blocks;
}

// Decides whether another merging level is worth running. It either plans level + 1 and schedules
// its merges with a new update behind them, or hands the present level to the final stage.
void TaskAlignCameras::update(const std::shared_ptr<Chunk>& chunk, const ProgressCallback&) {
    const std::int32_t level = params_.level;
    std::uint64_t entered = 0;
    const std::uint64_t files = blockFileCount(level, &entered);
    BlockIndex index;
    const std::vector<CameraBlock> blocks = loadLevel(level, files, &index);
    // The plan names blocks by their number in this index, so the merges of the next level need it
    // to find the file and position of each.
    saveBlockIndex(index, blockIndexPath(level));
    // As many blocks as went in means that no merge of this level succeeded, and the chain ends.
    // With 5 entered, 5 left stops here, while 4 left goes on to a new plan.
    if (blocks.size() == entered) {
        addSubtask(stage(5, level), 1, 95);
        return;
    }
    StructureBuilder builder;
    builder.setDefaultFlags();
    configureStructureBuilder(params_, chunk, builder);
    const SFM::Params params = sfmParamsFromTask(params_, chunk);
    std::vector<MergingGroup> plan;
    builder.selectMergingGroups(blocks, plan, params);
    // As many groups as blocks is taken as a plan that would not reduce their number.
    if (plan.size() == blocks.size()) {
        addSubtask(stage(5, level), 1, 95);
        return;
    }
    // A block that no group places (its placement could not be found) goes on to the next level by itself
    // instead of being lost.
    std::vector<bool> placed(blocks.size(), false);
    for (const MergingGroup& group : plan)
        for (const BlockPlacement& entry : group)
            if (entry.block < placed.size()) placed[entry.block] = true;
    // An empty plan for 3 blocks becomes 3 groups of one. The next level passes them through,
    // finds 3 entered and 3 left, and stops, so this cannot loop forever.
    for (std::uint32_t b = 0; b < blocks.size(); ++b)
        if (!placed[b]) plan.push_back({BlockPlacement{b, matrix4x4<double>::identity()}});
    std::cout << "scheduled " << plan.size() << " merging groups" << std::endl;
    saveMergingGroups(plan, groupsPath(level + 1));
    addSubtask(stage(4, level + 1), plan.size(), 15);
    addSubtask(stage(3, level + 1), 1, 80);
}

// Joins the blocks of one merging group: the plan comes from this level, the blocks from the level
// below. Whatever the outcome, one file is written for the work item, because the next update
// expects a file for every group.
void TaskAlignCameras::merge(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) {
    const std::int32_t level = params_.level;
    if (level < 1) throw std::runtime_error("Invalid merge level");
    MergingGroup group;
    loadMergingGroup(workitemIndex(), group, groupsPath(level));
    BlockIndex index;
    loadBlockIndex(index, blockIndexPath(level - 1));
    MatchCounts counts;
    loadMatchCounts(counts, matchesPath());
    std::vector<CameraBlock> loaded;
    for (const BlockPlacement& entry : group) {
        if (entry.block >= index.size())
            throw std::runtime_error("Can't load block: " + blockIndexPath(level - 1));
        // The detour through the unsigned 32-bit type keeps the widening to 64 bits from extending
        // a sign bit.
        const auto [file, position] = index[entry.block];
        auto block = std::make_shared<SFM::Block>();
        loadBlock(std::uint64_t(std::uint32_t(position)), *block, blocksPath(level - 1, std::uint64_t(std::uint32_t(file))));
        block->printStatistics();
        loaded.push_back(block);
    }
    const std::string out = blocksPath(level, workitemIndex());
    // A block without partners goes on as it is.
    if (loaded.size() < 2) {
        saveBlocks(loaded, out);
        return;
    }
    auto merged = std::make_shared<SFM::Block>();
    // Blocks were loaded in group order, so index i pairs each block with its own transform into
    // the common frame. Components are merged only once all the blocks are in.
    for (std::size_t i = 0; i < group.size(); ++i) SFM::mergeBlock(*merged, *loaded[i], group[i].transform);
    SFM::mergeComponents(*merged);
    const SFM::Params params = sfmParamsFromTask(params_, chunk);
    SFM::loadControlPoints(*merged, *chunk);
    SFM::loadTiePoints(*merged, *chunk, params);
    merged->printStatistics();
    ProgressSFM sfm(&progress);
    if (merged->alignMerged(params, &sfm)) {
        progress.checkAbort();
        SFM::expand(*merged, *chunk, counts, params);
        saveBlock(merged, out);
    } else {
        std::cout << "merging failed" << std::endl;
        // The partners are stored side by side in the one file, so none is lost and the next
        // update counts them as separate blocks again.
        saveBlocks(loaded, out);
    }
}

void TaskAlignCameras::finalize(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) {
    const std::int32_t level = params_.level;
    const std::uint64_t files = blockFileCount(level, nullptr);
    std::vector<CameraBlock> blocks = loadLevel(level, files, nullptr);
    const SFM::Params params = sfmParamsFromTask(params_, chunk);
    // Asked before the merge below writes the new alignment into the chunk, so the answer rests on
    // the chunk's earlier state.
    const bool dropDepthMaps = removesDepthMaps(chunk);
    // Without a chain state (a network worker) the stage guards its own writes.
    std::optional<AlignmentSnapshot> snapshot;
    if (!chain_) snapshot.emplace(chunk);
    try {
        StructureBuilder builder;
        // A plain false is turned into an exception so that it takes the same way out as a cancel:
        // the catch block restores the snapshot if this stage holds one.
        if (!builder.mergeBlocks(*chunk, blocks, params, params_.create_components, progress))
            throw std::runtime_error("Can't align cameras");
        progress.checkAbort();
        resetRegionToTiePoints(chunk);
        if (dropDepthMaps) chunk->removeAllDepthMaps();
        if (params_.cameras.empty()) storeTaskMeta(chunk);
    } catch (...) {
        if (snapshot) snapshot->restore();
        throw;
    }
    // Set last, after every step that can throw; until then the cleanup of the chain still puts
    // the old chunk back.
    if (chain_) chain_->complete = true;
}
