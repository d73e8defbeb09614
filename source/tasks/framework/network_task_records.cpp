/*
 * Converts tasks and their queued stages into records for the network server, and works out how
 * far records may overlap. The toNetworkTask overloads describe submitted tasks, with frames or
 * chunks as targets; subtaskRecords describes the work a running task has queued. setOverlapCounts
 * reads finished records back, reducing each to the chunks it touches, so it relies on the target
 * layout that chunkTarget and frameTarget write.
 */
#include "tasks/framework/network_task_records.h"

#include <set>
#include <stdexcept>

#include "document/chunk.h"
#include "document/frame.h"
#include "tasks/framework/abstract_task.h"
#include "tasks/framework/task_param_sets.h"
#include "tasks/framework/task_params_json.h"
#include "tasks/framework/task_params_text.h"

namespace {

Json::Value chunkTarget(const Chunk& chunk) {
    return Json::Value(Json::UInt(static_cast<std::uint32_t>(chunk.key())));
}

// Writes [chunk key, frame key], with 0xFFFFFFFF in place of the chunk key for a frame that has no
// chunk.
Json::Value frameTarget(const Frame& frame) {
    Json::Value target(Json::arrayValue);
    const auto chunk = frame.chunk();
    target.append(Json::UInt(chunk ? static_cast<std::uint32_t>(chunk->key()) : 0xFFFFFFFFu));
    target.append(Json::UInt(static_cast<std::uint32_t>(frame.key())));
    return target;
}

NetworkTask baseRecord(const AbstractTaskParams& params) {
    ParamMap map;
    // The last argument leaves out parameters at their default; subtaskRecords passes true to get
    // them all.
    params.encodeParams(map, true, false);
    NetworkTask record;
    record.name = params.name();
    record.title = params.displayName();
    record.params = taskParamsJsonCodec()->toJson(record.name, map);
    record.params_text = formatTaskParams(params);
    record.gpu_support = params.supportsGpu();
    // A submitted batch goes on after a failed task; only stages decide otherwise.
    record.run_on_abort = false;
    record.continue_on_error = true;
    return record;
}

// What a record touches, as far as conflict needs it. `known` stays false for a task name that
// createTaskParams cannot resolve, and such a record conflicts with every other.
struct RecordScope {
    bool known = false;
    bool exportTask = false;
    bool document = false;
    std::set<std::uint64_t> chunks;
};

RecordScope scopeOf(const NetworkTask& record) {
    RecordScope scope;
    const auto params = createTaskParams(record.name);
    if (!params) return scope;
    scope.known = true;
    scope.exportTask = isExportTask(*params);
    switch (params->target()) {
        case TaskTarget::Document:
            scope.document = true;
            break;
        case TaskTarget::Chunk:
            // Targets of an unexpected shape are skipped here and in the frame case, not reported.
            for (const Json::Value& target : record.targets)
                if (target.isIntegral()) scope.chunks.insert(target.asLargestUInt());
            break;
        case TaskTarget::Frame:
            for (const Json::Value& target : record.targets)
                if (target.isArray() && target.size() >= 1 && target[0].isIntegral())
                    scope.chunks.insert(target[0].asLargestUInt());
            break;
        default:
            throw std::runtime_error("Unsupported task target");
    }
    return scope;
}

bool conflict(const RecordScope& a, const RecordScope& b) {
    // The order of the tests matters: an unknown record conflicts even with an export, while two
    // exports never conflict, even when both cover the whole document or the same chunk.
    if (!a.known || !b.known) return true;
    if (a.exportTask && b.exportTask) return false;
    if (a.document || b.document) return true;
    for (std::uint64_t key : a.chunks)
        if (b.chunks.count(key)) return true;
    return false;
}

}  // namespace

NetworkTask toNetworkTask(const AbstractTaskParams& params) {
    NetworkTask record = baseRecord(params);
    // A record without targets stands for a single item; the overloads below leave the count alone
    // and list targets, skipping null entries.
    record.workitem_count = 1;
    return record;
}

NetworkTask toNetworkTask(const AbstractTaskParams& params, const std::vector<std::shared_ptr<Frame>>& frames) {
    NetworkTask record = baseRecord(params);
    for (const auto& frame : frames)
        if (frame) record.targets.push_back(frameTarget(*frame));
    return record;
}

NetworkTask toNetworkTask(const AbstractTaskParams& params, const std::vector<std::shared_ptr<Chunk>>& chunks) {
    NetworkTask record = baseRecord(params);
    for (const auto& chunk : chunks)
        if (chunk) record.targets.push_back(chunkTarget(*chunk));
    return record;
}

// Appends one record per queued entry to `out`. An entry with the running task's name is a further
// stage: its record carries subtask_name and subtask_params and sets no name. Any other entry is a
// task of its own, with name and params. parentParams must be the task's own parameters, without
// those of the current stage.
void subtaskRecords(const AbstractTask& task, const ParamMap& parentParams, std::vector<NetworkTask>& out) {
    const auto codec = taskParamsJsonCodec();
    for (const SubtaskEntry& entry : task.subtasks()) {
        const AbstractTaskParams& params = entry.task->params();
        ParamMap changed;
        params.encodeParams(changed, true, false);
        NetworkTask record;
        if (params.name() == task.name()) {
            // The worker lays the stage's parameters over the job's own. A stage that sets a parameter back to
            // its default must therefore name it, or the job's value would win.
            ParamMap all;
            params.encodeParams(all, true, true);
            ParamMap stage;
            for (const auto& [name, value] : all) {
                const auto parent = parentParams.find(name);
                // A name the parent sets is listed when the values differ; one it does not set is
                // listed only when it is off its default. If the parent has x = 1 and the stage
                // returns to the default x = 2, `changed` lacks x, but the comparison with `all`
                // still lists it.
                if (parent == parentParams.end() ? changed.count(name) != 0 : !(parent->second == value))
                    stage[name] = value;
            }
            const auto subtask = stage.find("subtask");
            record.subtask_name = subtask == stage.end() ? std::string() : subtask->second.toString();
            record.subtask_params = codec->toJson(params.name(), stage);
        } else {
            record.name = params.name();
            record.params = codec->toJson(params.name(), changed);
        }
        // Unlike in baseRecord, the abort and error behaviour comes from the entry's own
        // parameters.
        record.workitem_count = entry.itemCount;
        record.duration_ratio = entry.weight;
        record.overlap_count = entry.overlapCount;
        record.gpu_support = params.supportsGpu();
        record.run_on_abort = params.runOnAbort();
        record.continue_on_error = params.continueOnError();
        for (const auto& chunk : entry.chunks)
            if (chunk) record.targets.push_back(chunkTarget(*chunk));
        for (const auto& frame : entry.frames)
            if (frame) record.targets.push_back(frameTarget(*frame));
        out.push_back(std::move(record));
    }
}

bool isExportTask(const AbstractTaskParams& params) {
    // rfind from position 0 can match only at the start, so this is a prefix test: "ExportX"
    // passes, "ReExport" does not.
    return params.name().rfind("Export", 0) == 0;
}

// Gives each record the number of records directly before it that it does not conflict with.
// Records on chunks 1, 2 and 1 get 0, 1 and 1: the third passes over the second and stops at the
// first.
void setOverlapCounts(std::vector<NetworkTask>& records) {
    std::vector<RecordScope> scopes;
    scopes.reserve(records.size());
    // Scopes are worked out once per record, as the loops below may compare every pair.
    for (const NetworkTask& record : records) scopes.push_back(scopeOf(record));
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::uint64_t count = 0;
        for (std::size_t j = i; j-- > 0;) {
            // Counting ends at the nearest conflict; records further back do not count, even if
            // they would not conflict.
            if (conflict(scopes[i], scopes[j])) break;
            ++count;
        }
        records[i].overlap_count = count;
    }
}
