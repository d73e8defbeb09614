// The stages of the point cloud tasks (see abstract_point_cloud_task.h).

#include <cstdint>
#include <iostream>
#include <regex>
#include <stdexcept>

#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/path_names.h"
#include "document/asset_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/point_cloud.h"
#include "tasks/framework/abstract_point_cloud_task.h"
#include "tasks/framework/result_asset_entries.h"

namespace point_cloud_stages {

namespace {

// The patterns in isOwnWorkingFolder spell this name out again; if only one of them changes,
// clean-up leaves the working folders behind.
constexpr const char* kFolderName = "dense_cloud";
constexpr const char* kContainerName = "dense_cloud.zip";

KeySet documentKeys(const ParamKeySet& keys) {
    KeySet result;
    for (std::int32_t key : keys) result.insert(static_cast<Object::key_t>(key));
    return result;
}

std::shared_ptr<Chunk> chunkOf(const std::shared_ptr<Frame>& frame) {
    if (!frame) throw null_frame();
    const auto chunk = frame->chunk();
    if (!chunk) throw null_chunk();
    return chunk;
}

// The position of a cloud in this list is also its index in data_folders, so stages 1, 3 and 4
// must all arrive at the same selection.
std::vector<std::shared_ptr<PointCloud>> selectedClouds(const PointCloudStageFields& fields,
                                                        const std::shared_ptr<Frame>& frame,
                                                        const std::shared_ptr<Chunk>& chunk) {
    return frame->pointCloudsByKeys(documentKeys(pointCloudKeys(fields, chunk)));
}

// Gives -1 for a source without a target, which is the case for all sources when assets are
// replaced, because the map then stays empty.
std::int32_t targetOf(const PointCloudStageFields& fields, std::int32_t key) {
    const auto found = fields.target_point_clouds.find(key);
    return found == fields.target_point_clouds.end() ? -1 : found->second;
}

// Guards the indexing by position: throws when a list has changed its length since the preparing
// stage, instead of pairing a cloud with the wrong folder.
void checkCount(std::int64_t code, int line, std::size_t clouds, std::size_t other) {
    if (clouds != other)
        throwAssertionError(code, line, static_cast<std::uint64_t>(clouds), static_cast<std::uint64_t>(other));
}

// Clones the running task, sets the stage number and lets the callback fill in what the stage
// needs on top. Targets chosen in stage 0 reach stages 3 to 5 this way, since stage 1 sets only
// the folders on its own clones.
std::shared_ptr<AbstractTask> stageCopy(const Hooks& hooks, std::int32_t stage,
                                        const std::function<void(PointCloudStageFields&)>& set) {
    auto copy = hooks.clone();
    PointCloudStageFields fields = hooks.fieldsOf(*copy);
    fields.subtask = stage;
    set(fields);
    return copy;
}

// Working folders travel in the stage parameters (network records, scripts), so a clean-up removes a folder
// only when it has the name and place that the preparing stage gives its folders, and when no point cloud of
// the frame keeps its container in it; anything else is left where it is.
bool isOwnWorkingFolder(const std::string& folder, const std::string& frameFolder) {
    const std::string name = filesystem::fileName(folder);
    // With a frame folder, "dense_cloud" and "dense_cloud.2" directly inside it match. Without
    // one, the name needs exactly six letters or digits after the dot, as in "dense_cloud.a1B2c3",
    // directly under the temporary root.
    if (!frameFolder.empty())
        return std::regex_match(name, std::regex(R"(dense_cloud(\.[0-9]+)?)")) &&
               filesystem::isDirectChild(frameFolder, folder);
    return std::regex_match(name, std::regex(R"(dense_cloud\.[A-Za-z0-9]{6})")) &&
           filesystem::isDirectChild(filesystem::tempRoot(), folder);
}

void removeWorkingFolder(const std::string& folder, const std::string& frameFolder,
                         const std::vector<std::shared_ptr<PointCloud>>& frameClouds) {
    // A folder that is already gone counts as done, so no warning appears for it.
    if (folder.empty() || !filesystem::isDirectory(folder)) return;
    bool ownFolder = isOwnWorkingFolder(folder, frameFolder);
    for (const auto& cloud : frameClouds)
        if (ownFolder && !cloud->path().empty() && filesystem::isDirectChild(folder, cloud->path())) ownFolder = false;
    // A refused folder only causes a warning; the clean-up of the remaining folders goes on.
    if (!ownFolder) {
        std::cerr << "Warning: Not removing folder that is not a working folder of this task: " << folder << std::endl;
        return;
    }
    if (!frameFolder.empty())
        filesystem::removeFolder(folder, frameFolder);
    else
        filesystem::removeFolder(folder, filesystem::tempRoot());
}

// Stage 0: the entries of the results, then the per-frame stages and the finish.
void start(AbstractTask& task, const PointCloudStageFields& fields, const Hooks& hooks,
           const std::shared_ptr<Chunk>& chunk) {
    if (!chunk) throw null_chunk();
    // An empty frame selection means all frames of the chunk.
    const auto frames = fields.frames.empty() ? chunk->frames() : chunk->framesByKeys(documentKeys(fields.frames));
    if (frames.empty()) throw null_frame();

    // Maps each source key to the key of its new entry. It stays empty when assets are replaced,
    // and the later stages then write to the source key itself.
    std::map<std::int32_t, std::int32_t> targets;
    if (!fields.replace_asset) {
        const auto sources = chunk->assetsByKeys(object_type::PointCloud, documentKeys(pointCloudKeys(fields, chunk)));
        // Holds all source keys from the start and gains each new entry's key, so every call of
        // acquireAssetBase is told which keys are already taken.
        std::set<int> used;
        for (const auto& source : sources) used.insert(source->key());
        for (const auto& source : sources) {
            const auto entry = acquireAssetBase(chunk, object_type::PointCloud, used);
            used.insert(entry->key());
            entry->copyFrom(*source);
            entry->setSelected(false);
            entry->setGroup(source->group());
            entry->setTrajectoryBase(source->trajectoryBase());
            // A rewritten laser scan stays a scan beside the photo products, never the chunk's default cloud.
            if (AssetBase::isLaserScanMeta(*source)) {
                // Only a default that points at the new entry is cleared; a default on another
                // cloud stays.
                if (chunk->defaultAssetKey(object_type::PointCloud) == entry->key())
                    chunk->setDefaultPointCloud(kNoKey);
            } else {
                // With several sources that are not laser scans, the last one handled provides the
                // default cloud.
                chunk->setDefaultPointCloud(entry->key());
            }
            targets[source->key()] = entry->key();
        }
    }
    // Stage 1 and stage 2 get the same map: the first needs it to pass on to the stages that write
    // results, the second to link the stations.
    task.addSubtask(stageCopy(hooks, 1, [&](PointCloudStageFields& f) { f.target_point_clouds = targets; }), frames,
                    100);
    task.addSubtask(stageCopy(hooks, 2, [&](PointCloudStageFields& f) { f.target_point_clouds = targets; }), 1, 0);
}

// Stage 2: laser-scan stations follow their scans into the new entries.
void finish(const PointCloudStageFields& fields, const std::shared_ptr<Chunk>& chunk) {
    // Replacing creates no new entries, so there is nothing for the stations to follow.
    if (fields.replace_asset) return;
    if (!chunk) throw null_chunk();
    for (const auto& entry :
         chunk->assetsByKeys(object_type::PointCloud, documentKeys(pointCloudKeys(fields, chunk)))) {
        const auto target = fields.target_point_clouds.find(entry->key());
        // When no clouds were selected, pointCloudKeys now also returns the entries made in stage
        // 0. With sources 0 and 1 mapped to 2 and 3, keys 2 and 3 have no target and are skipped
        // here.
        if (target == fields.target_point_clouds.end()) continue;
        copyLinkedCameras(chunk->pointCloudBase(entry->key()), chunk->pointCloudBase(target->second));
    }
}

// Stage 1: one working folder per point cloud, then the stages that use them.
void prepare(AbstractTask& task, const PointCloudStageFields& fields, const Hooks& hooks,
             const std::shared_ptr<Frame>& frame, const std::shared_ptr<Chunk>& chunk) {
    const auto clouds = selectedClouds(fields, frame, chunk);
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < clouds.size(); ++i) {
        const std::string path = frame->path();
        std::string folder;
        // A frame without a path has no folder of its own, so the work goes to the temporary root
        // and commit has to detach the result from it.
        if (!path.empty()) {
            // Inside the frame's folder a result can stay where it was written, as the cloud's container.
            const std::string base = filesystem::parentPath(path) + "/" + kFolderName;
            folder = filesystem::createUniqueFolder(base);
            if (folder.empty()) throw file_io_error("Can't create point cloud folder: " + base);
        } else {
            folder = filesystem::createTempFolder(filesystem::tempRoot(), kFolderName);
            std::cout << "Working in temporary directory " << folder << std::endl;
        }
        folders.push_back(folder);
    }
    // Each of the three stages receives the whole folder list, in the order of the clouds.
    const auto withFolders = [&](std::int32_t stage) {
        return stageCopy(hooks, stage, [&](PointCloudStageFields& f) { f.data_folders = folders; });
    };
    // One work item per cloud; processOne uses the work item's index to pick both cloud and
    // folder.
    task.addSubtask(withFolders(3), clouds.size(), 100);
    // Commit needs the containers written by stage 3, and clean-up needs to see what was
    // committed, so this queue order matters.
    task.addSubtask(withFolders(4), 1, 0);
    task.addSubtask(withFolders(5), 1, 0);
}

// Stage 3: one point cloud, the work item's.
void processOne(AbstractTask& task, PointCloudStageFields& fields, const Hooks& hooks,
                const std::shared_ptr<Frame>& frame, const std::shared_ptr<Chunk>& chunk,
                const ProgressCallback& progress) {
    const auto clouds = selectedClouds(fields, frame, chunk);
    // Both counts must match before the work item's index is used on the two lists.
    checkCount(49327349874LL, 247, clouds.size(), fields.data_folders.size());
    checkCount(49327349875LL, 248, clouds.size(), task.workitemCount());
    const std::size_t i = task.workitemIndex();
    const std::int32_t key = clouds[i]->key();
    // When replacing, the -1 from targetOf becomes 0xFFFFFFFF, the same value that pointCloudKeys
    // treats as no key given.
    fields.target_point_cloud = static_cast<std::uint32_t>(targetOf(fields, key));
    fields.source_point_cloud = static_cast<std::uint32_t>(key);
    fields.data_folder = fields.data_folders[i];
    // The hook is passed only the frame and the progress callback, so source, target and folder
    // must be in the fields before this call.
    hooks.processPointCloud(frame, progress);
}

// Stage 4: the results into the frame.
void commit(const PointCloudStageFields& fields, const std::shared_ptr<Frame>& frame,
            const std::shared_ptr<Chunk>& chunk) {
    const auto clouds = selectedClouds(fields, frame, chunk);
    checkCount(49327349872LL, 184, clouds.size(), fields.data_folders.size());
    const std::string path = frame->path();
    const ProgressCallback silent;
    for (std::size_t i = 0; i < clouds.size(); ++i) {
        const std::int32_t key = clouds[i]->key();
        const std::string& folder = fields.data_folders[i];
        const std::string container = folder + "/" + kContainerName;
        FileInfo info;
        // A cloud for which stage 3 left no container file is skipped, and the frame keeps what it
        // has under that key.
        if (!filesystem::fileInfo(container, info) || filesystem::isDirectory(container)) continue;
        auto result = std::make_shared<PointCloud>(container);
        result->load(silent);
        // A folder outside the frame's own folder is removed by the next stage, so the result must
        // not go on depending on the container in it.
        if (path.empty() || !filesystem::isDirectChild(filesystem::parentPath(path), folder))
            result = result->detachedCopy(silent);
        // Replacing stores the result under the source key, otherwise under the new entry's key,
        // for example source 0 under target 2.
        frame->setPointCloudByKey(fields.replace_asset ? key : targetOf(fields, key), result);
    }
}

// Stage 5: the working folders that no committed result lives in.
void cleanup(const PointCloudStageFields& fields, const std::shared_ptr<Frame>& frame,
             const std::shared_ptr<Chunk>& chunk) {
    // After commit the frame may also hold clouds under the target keys. Taking the sources from
    // the map instead of pointCloudKeys keeps those out: with two sources and two results the
    // latter could give four clouds against two folders, and the count check would fail.
    KeySet keys;
    if (fields.replace_asset) {
        keys = documentKeys(pointCloudKeys(fields, chunk));
    } else {
        for (const auto& [source, target] : fields.target_point_clouds) keys.insert(source);
    }
    const auto clouds = frame->pointCloudsByKeys(keys);
    checkCount(49327349873LL, 224, clouds.size(), fields.data_folders.size());
    const std::string path = frame->path();
    // An empty frame folder makes removeWorkingFolder apply the rule for temporary folders.
    const std::string frameFolder = path.empty() ? std::string() : filesystem::parentPath(path);
    const auto frameClouds = frame->pointClouds(0);
    for (std::size_t i = 0; i < clouds.size(); ++i) {
        const std::int32_t key = clouds[i]->key();
        const std::int32_t target = fields.replace_asset ? key : targetOf(fields, key);
        const std::string& folder = fields.data_folders[i];
        const auto committed = frame->pointCloudByKey(target);
        // The committed result still reads its container from this folder, so the folder stays as
        // the cloud's storage.
        if (committed && !committed->path().empty() && filesystem::isDirectChild(folder, committed->path())) continue;
        // The committed cloud was just found to live elsewhere; the other clouds of the frame
        // still have to be checked before the folder may go.
        std::vector<std::shared_ptr<PointCloud>> others;
        for (const auto& cloud : frameClouds)
            if (cloud != committed) others.push_back(cloud);
        removeWorkingFolder(folder, frameFolder, others);
    }
}

}  // namespace

// An explicit selection is accepted without checking that its keys exist; only without one must
// the chunk hold a point cloud.
bool isApplicableToChunk(const PointCloudStageFields& fields, const std::shared_ptr<Chunk>& chunk) {
    if (!chunk) return false;
    if (!fields.point_clouds.empty() || fields.point_cloud != 0xFFFFFFFFu) return true;
    return chunk->assetBaseCount(object_type::PointCloud, 0) > 0;
}

// The key list takes precedence over the single key, and with neither set all point clouds of the
// chunk are taken. For example, an empty list with point_cloud 5 gives {5}. The chunk may be null
// unless that last case applies.
ParamKeySet pointCloudKeys(const PointCloudStageFields& fields, const std::shared_ptr<Chunk>& chunk) {
    if (!fields.point_clouds.empty()) return fields.point_clouds;
    if (fields.point_cloud == 0xFFFFFFFFu) {
        if (!chunk) throw null_chunk();
        ParamKeySet keys;
        for (const auto key : chunk->assetBaseKeys(object_type::PointCloud, 0))
            keys.insert(static_cast<std::int32_t>(key));
        return keys;
    }
    return {static_cast<std::int32_t>(fields.point_cloud)};
}

// Runs the stages that work on a whole chunk: 0, which queues 1 and 2, and 2 itself. Other stage
// numbers throw, since they need a frame.
void processChunk(AbstractTask& task, PointCloudStageFields fields, const Hooks& hooks,
                  const std::shared_ptr<Chunk>& chunk, const ProgressCallback&) {
    switch (fields.subtask) {
        case 0:
            start(task, fields, hooks, chunk);
            break;
        case 2:
            finish(fields, chunk);
            break;
        default:
            throw std::runtime_error("Unsupported subtask");
    }
}

// Runs the stages that work on one frame. Stage 1 queues 3, 4 and 5, which process, commit and
// clean up. The frame must belong to a chunk, whatever the stage, because the chunk is looked up
// before the stage is.
void processFrame(AbstractTask& task, PointCloudStageFields fields, const Hooks& hooks,
                  const std::shared_ptr<Frame>& frame, const ProgressCallback& progress) {
    const auto chunk = chunkOf(frame);
    switch (fields.subtask) {
        case 1:
            prepare(task, fields, hooks, frame, chunk);
            break;
        case 3:
            processOne(task, fields, hooks, frame, chunk, progress);
            break;
        case 4:
            commit(fields, frame, chunk);
            break;
        case 5:
            cleanup(fields, frame, chunk);
            break;
        default:
            // Other stage numbers, 0 included, process the frame directly with the source, target
            // and folder already in the parameters; no working folder is prepared, committed or
            // removed.
            hooks.processPointCloud(frame, progress);
            break;
    }
}

}  // namespace point_cloud_stages
