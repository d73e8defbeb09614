/*
 * Runs one network job from its parameters to a saved result. runJob applies the client's
 * settings, calls runJobTask and turns whatever it throws into an error item on the job.
 * runJobTask builds and decodes the task, checks it against the storage root, opens the project,
 * runs the task on its frame, chunk or document and saves that target. Only after the save are
 * follow-up records and memory usage written to the job, so a failed run adds neither. Processing
 * settings, the network root and the current workspace are process-wide state that this code sets.
 */
#include "tasks/framework/job_runner.h"

#include <iostream>
#include <new>
#include <stdexcept>
#include <system_error>

#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/network_root.h"
#include "core/path_names.h"
#include "core/path_parameters.h"
#include "core/system_info.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/processing_settings.h"
#include "document/workspace.h"
#include "gpu/gpu_errors.h"
#include "network/dispatch_client.h"
#include "network/job_params.h"
#include "network/path_check.h"
#include "tasks/framework/abstract_task.h"
#include "tasks/framework/network_task_records.h"
#include "tasks/framework/task_params_json.h"
#include "tasks/framework/task_params_text.h"

namespace {

// Inside the root both as written and after symbolic links are resolved (for the part that exists), so that
// neither ".." steps nor a link placed in the storage can lead a job out of it.
bool insideRoot(const std::string& path, const std::string& root) {
    // The path as written is tested first, which needs no disk access.
    if (!network::isInsideRoot(path, root)) return false;
    std::string existing = network::normalizePath(path);
    std::string rest;
    FileInfo info;
    // Peels off trailing parts that do not exist yet, so that links are resolved on the existing
    // part alone. For /data/link/new/out with `new` missing, existing is /data/link and rest is
    // /new/out; if the link leads to /other, the path tested is /other/new/out and fails for root
    // /data.
    while (!existing.empty() && existing != "/" && !filesystem::fileInfo(existing, info)) {
        rest = "/" + filesystem::fileName(existing) + rest;
        existing = filesystem::parentPath(existing);
    }
    // The root is resolved too, or a root that is itself reached through a link would reject its
    // own contents.
    return network::isInsideRoot(filesystem::canonicalPath(existing.empty() ? "/" : existing) + rest,
                                 filesystem::canonicalPath(root));
}

// Path parameters name files that the task reads or writes on the shared storage.
void checkPathParameters(const AbstractTaskParams& params, const std::string& root) {
    for (const ParamInfo& info : params.parameterInfo()) {
        if (!(info.flags & ParamInfo::Path)) continue;
        for (const std::string& path : info.paths)
            if (isRelocatablePath(path) && !insideRoot(filesystem::absolutePath(path, root, true), root))
                throw invalid_parameter("Invalid parameter: " + info.name +
                                        " lies outside of the network storage root: " + path);
    }
}

// Inline code would run whatever the sender of the job wrote; a worker does so only when told to at start.
void checkScript(const network::DispatchClient& client, const AbstractTask& task) {
    if (task.name() != "RunScript" || client.allowScripts()) return;
    // Only the code parameter of RunScript is restricted; a job with empty code passes.
    if (!task.params().parameter("code").toString().empty())
        throw permanent_error("Running script code is not allowed on this worker");
}

std::uint32_t targetKey(const Json::Value& value) {
    // Keys must be whole numbers from 0 to 4294967295: -1, 4294967296 and strings are refused
    // before asUInt converts the value.
    if (!value.isIntegral() || (value.isInt64() && value.asInt64() < 0) || !value.isConvertibleTo(Json::uintValue))
        throw invalid_parameter("Invalid task target");
    return value.asUInt();
}

// Saves after a run that succeeds, and after a permanent_error if the job is not split into
// several items. Any other exception skips the save. The original error is rethrown, unless the
// save in the handler throws, in which case that exception replaces it.
void saveAfterPermanentError(AbstractTask& task, const std::function<void()>& save, const std::function<void()>& run) {
    try {
        run();
    } catch (const permanent_error&) {
        // A single-item job keeps what the task changed before it gave up.
        if (task.workitemCount() <= 1) save();
        throw;
    }
    save();
}

// The code becomes the type of the job's error item, the message its text.
struct JobFailure {
    std::string code;
    std::string message;
};

// Rethrows the stored exception to sort it by type; the pointer must not be null. Handlers are
// tried from top to bottom, so std::exception has to stay behind the specific types, or it would
// take std::bad_alloc and every other type derived from it.
JobFailure failureOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const aborted& e) {
        return {"processing-aborted", e.what()};
    } catch (const std::bad_alloc& e) {
        return {"out-of-memory", e.what()};
    } catch (const gpu::gpu_bad_alloc& e) {
        return {"out-of-gpu-memory", e.what()};
    } catch (const file_io_error& e) {
        return {"io-error", e.what()};
    } catch (const memory_failure& e) {
        return {"memory-failure", e.what()};
    } catch (const gpu_failure& e) {
        return {"gpu-failure", e.what()};
    } catch (const permanent_error& e) {
        return {"invalid-operation", e.what()};
    } catch (const std::exception& e) {
        return {"generic-error", e.what()};
    } catch (...) {
        return {"generic-error", "Unexpected error"};
    }
}

}  // namespace

void printTaskHeader(const AbstractTask& task, const ParamMap& params) {
    std::string line = task.name();
    const auto subtask = params.find("subtask");
    const std::string stage = subtask == params.end() ? std::string() : subtask->second.toString();
    // The item index counts from zero and is printed from one: index 2 of 8 shows as (3/8). The
    // task must therefore have its index and count set before the header is printed.
    if (!stage.empty())
        line += "." + stage + " (" + std::to_string(task.workitemIndex() + 1) + "/" +
                std::to_string(task.workitemCount()) + ")";
    const std::string text = formatTaskParams(task.params());
    if (!text.empty()) line += ": " + text;
    std::cout << line << std::endl;
}

void runJobTask(network::DispatchClient& client, network::JobParams& job, const ProgressCallback& progress) {
    const auto task = AbstractTask::createTask(job.task_name);
    if (!task) throw std::runtime_error("Can't create task: " + job.task_name);

    const auto codec = taskParamsJsonCodec();
    // Kept apart from the merged map, because subtaskRecords compares new stages with the task's
    // own parameters.
    const ParamMap taskParams = codec->fromJson(job.task_name, job.task_params);
    ParamMap params = taskParams;
    // Stage values overwrite task values of the same name; the job's stage name is used only where
    // neither set names a subtask.
    for (const auto& [name, value] : codec->fromJson(job.task_name, job.subtask_params)) params[name] = value;
    if (!job.subtask_name.empty() && !params.count("subtask")) params["subtask"] = Variant(job.subtask_name);

    // Everything the job names is checked before the project is opened: nothing is read, run or written for a
    // job that fails here.
    std::string root = networkRootPath();
    // Without a network root, the current directory takes its place for both resolving and
    // checking paths.
    if (root.empty()) root = filesystem::currentPath();
    // Decoding has to come first: both checks read the values from the task, not from the map.
    task->params().decodeParams(params, true);
    checkScript(client, *task);
    checkPathParameters(task->params(), root);
    const std::string projectPath = filesystem::absolutePath(job.path, root, true);
    if (job.path.empty() || !insideRoot(projectPath, root))
        throw invalid_parameter("Invalid project path: " + job.path);

    task->setWorkitemIndex(job.workitem_index);
    task->setWorkitemCount(job.workitem_count);
    // Time already booked on the job is added, so the task does not count from zero.
    task->setElapsed(job.timer.elapsed() + job.processing_time);
    if (!job.memory_usage.isNone()) task->setMemoryUsage({job.memory_usage.bytes, job.memory_usage.time});
    printTaskHeader(*task, params);

    const auto document = Workspace::create();
    if (!document->openProject(projectPath))
        throw file_io_error("Can't open project: " + projectPath, 0, std::system_category());
    Workspace::setCurrent(document);

    // Saving gets an empty callback, so the caller's progress covers the run only.
    const ProgressCallback silent;
    switch (task->target()) {
        case TaskTarget::Frame: {
            // A frame target is the pair [chunk key, frame key], as frameTarget writes it.
            if (!job.target.isArray() || job.target.size() != 2) throw invalid_parameter("Invalid task target");
            const auto chunk = document->findChunk(static_cast<Object::key_t>(targetKey(job.target[0])));
            if (!chunk) throw null_chunk();
            const auto frame = chunk->frameByKey(static_cast<Object::key_t>(targetKey(job.target[1])));
            if (!frame) throw null_frame();
            saveAfterPermanentError(
                *task, [&] { frame->save(silent); }, [&] { task->runFrame(frame, progress); });
            break;
        }
        case TaskTarget::Chunk: {
            // A chunk target is a bare key, as chunkTarget writes it.
            const auto chunk = document->findChunk(static_cast<Object::key_t>(targetKey(job.target)));
            if (!chunk) throw null_chunk();
            saveAfterPermanentError(
                *task, [&] { chunk->save(silent); }, [&] { task->runChunk(chunk, progress); });
            break;
        }
        // The whole project is the target, so job.target is not read.
        case TaskTarget::Document:
            saveAfterPermanentError(
                *task, [&] { document->save(silent); }, [&] { task->runDocument(document, progress); });
            break;
        default:
            throw std::runtime_error("Unsupported task target");
    }

    // The server lays a follow-up stage's parameters over the task's own, not over this job's stage: a stage
    // queued by a stage names everything it differs in from the task.
    subtaskRecords(*task, taskParams, job.tasks);
    // Hands the task's figures back on the job, the counterpart of setMemoryUsage above.
    const auto usage = task->memoryUsage();
    job.memory_usage.bytes = usage.first;
    job.memory_usage.time = usage.second;
}

bool runJob(network::DispatchClient* client, const std::shared_ptr<network::JobParams>& job,
            const ProgressCallback& progress) {
    // Starts from the current settings, so that everything except the GPU mask and the CPU switch
    // is kept.
    ProcessingSettings settings = processingSettings();
    settings.gpuMask = client->gpuMask();
    settings.cpuEnable = client->cpuEnabled();
    setProcessingSettings(settings);
    // Must precede runJobTask, which reads the root back through networkRootPath.
    setNetworkRootPath(client->rootPath());

    bool success = false;
    JobFailure failure;
    try {
        runJobTask(*client, *job, progress);
        success = true;
    } catch (...) {
        failure = failureOf(std::current_exception());
        // A failed job must reach the server with an error item, whatever the exception said.
        if (failure.message.empty()) failure.message = "Unexpected error";
    }
    // Runs after success and failure alike, once the task and the other locals of runJobTask are
    // gone.
    trimHeap();
    if (!success) {
        std::cerr << "Error: " << failure.message << std::endl;
        auto item = std::make_shared<network::ErrorLog::Item>();
        item->message = failure.message;
        item->type = failure.code;
        job->error = item;
    }
    return success;
}
