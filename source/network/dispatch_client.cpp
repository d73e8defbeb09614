#include "network/dispatch_client.h"

#include <iostream>

#include "core/osyncstream.h"
#include "core/system_info.h"
#include "network/json_fields.h"
#include "network/path_check.h"
#include "network/websocket_stream.h"

namespace network {

namespace {

// Console output that a server cannot take for a while is kept up to this size; older text goes first.
constexpr std::size_t kMaxQueuedOutputBytes = 16u << 20;
constexpr std::size_t kMaxQueuedSamples = 3600;

std::string errorMessageOf(const Json::Value& reply) {
    std::string message = readString(jsonField(reply, "error"), "message");
    return message.empty() ? "unexpected error" : message;
}

void errorLine(const std::string& text) { osyncstream(std::cerr) << text << "\n"; }

}  // namespace

Json::Value makeJobResult(const JobParams& job, bool success) {
    Json::Value result(Json::objectValue);
    result["success"] = success;
    if (job.error)
        result["error"] = makeErrorObject(job.error->type, job.error->message);
    if (!job.memory_usage.isNone())
        result["memory_usage"] = memoryUsageToJson(job.memory_usage, true);
    if (!job.tasks.empty()) {
        Json::Value& tasks = result["tasks"] = Json::Value(Json::arrayValue);
        for (const NetworkTask& task : job.tasks)
            tasks.append(taskToJson(task));
    }
    return result;
}

DispatchClient::DispatchClient(IOStream* stream) : MessageConnection(stream) {}

DispatchClient::~DispatchClient() = default;

void DispatchClient::setRootPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(stateMutex_);
    rootPath_ = path;
    storageRoot_ = path;
}

std::string DispatchClient::rootPath() const {
    std::lock_guard<std::mutex> guard(stateMutex_);
    return rootPath_;
}

std::string DispatchClient::uuid() const {
    std::lock_guard<std::mutex> guard(stateMutex_);
    return uuid_;
}

VersionNumber DispatchClient::serverVersion() const {
    std::lock_guard<std::mutex> guard(stateMutex_);
    return serverVersion_;
}

std::string DispatchClient::serverName() const {
    std::lock_guard<std::mutex> guard(stateMutex_);
    return serverName_;
}

Json::Value DispatchClient::clientInfo() const {
    Json::Value client(Json::objectValue);
    std::lock_guard<std::mutex> guard(stateMutex_);
    client["version"] = formatVersion(clientVersion_, 4);
    return client;
}

bool DispatchClient::getServerVersion(std::string& name, VersionNumber& version) {
    const int id = takeRequestId();
    if (!sendRequest("getServerVersion", Json::Value(), clientInfo(), id)) {
        errorLine("can't get server version: unable to send request");
        return false;
    }
    const Json::Value reply = waitReply(id, replyTimeoutMs_);
    if (reply.isNull() || (reply.isObject() && reply.empty())) {
        errorLine("can't get server version: invalid reply");
        return false;
    }
    const Json::Value& result = jsonField(reply, "result");
    if (result.isNull()) {
        errorLine("can't get server version: " + errorMessageOf(reply));
        return false;
    }
    try {
        name = readString(result, "name");
        version = VersionNumber();
        if (!parseVersion(readString(result, "version"), version))
            version = VersionNumber();
    } catch (const std::exception& error) {
        errorLine(std::string("can't get server version: ") + error.what());
        return false;
    }
    return true;
}

void DispatchClient::collectHostInfo() {
    const std::string host = hostName();
    ::MemoryUsage memory;
    const bool haveMemory = processMemoryUsage(memory);
    std::lock_guard<std::mutex> guard(stateMutex_);
    hostName_ = host;
    if (haveMemory)
        memorySize_ = double(memory.total);
}

bool DispatchClient::checkServer() {
    std::string name;
    VersionNumber version;
    if (!getServerVersion(name, version))
        return false;
    const VersionNumber minimum{2, 1, -1, -1};
    std::string refusal;
    if (name != "corvantis")
        refusal = "Unsupported server name: " + name + ".";
    else if (version.upperBound() < minimum.lowerBound())
        refusal = "Unsupported server version: Only server version " + formatVersion(minimum, 4) +
                  " or higher are supported.";
    if (!refusal.empty()) {
        errorLine(refusal);
        return false;
    }
    std::lock_guard<std::mutex> guard(stateMutex_);
    serverName_ = name;
    serverVersion_ = version;
    return true;
}

bool DispatchClient::registerWorker(int state) {
    Json::Value params(Json::objectValue);
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        params["version"] = formatVersion(workerVersion_, 4);
        if (!hostName_.empty())
            params["hostname"] = hostName_;
        if (priority_ != 0)
            params["priority"] = priority_;
        if (capability_ != 0)
            params["capability"] = capability_;
        if (memorySize_ != 0)
            params["memory_size"] = memorySize_;
    }
    params["gpu_mask"] = gpuMask_.load();
    params["cpu_enabled"] = cpuEnabled_.load();
    params["state"] = stateName(state);
    return exchangeRegistration(params);
}

bool DispatchClient::exchangeRegistration(Json::Value params) {
    registered_ = false;
    const std::string id_ = uuid();
    if (!id_.empty())
        params["uuid"] = id_;
    const int id = takeRequestId();
    if (!sendRequest("registerWorker", params, clientInfo(), id)) {
        errorLine("registration failed: unable to send request");
        return false;
    }
    const Json::Value reply = waitReply(id, replyTimeoutMs_);
    if (reply.isNull() || (reply.isObject() && reply.empty())) {
        errorLine("registration failed: invalid reply");
        return false;
    }
    const Json::Value& result = jsonField(reply, "result");
    if (!result.isNull()) {
        osyncstream(std::cout) << "registration accepted\n";
        std::string given;
        const Json::Value& uuidValue = jsonField(result, "uuid");
        if (uuidValue.isString())
            given = uuidValue.asString();
        {
            std::lock_guard<std::mutex> guard(stateMutex_);
            uuid_ = given;
        }
        registered_ = true;
        return true;
    }
    if (jsonField(jsonField(reply, "error"), "type") == Json::Value("worker-not-found")) {
        std::lock_guard<std::mutex> guard(stateMutex_);
        uuid_.clear();
    }
    errorLine("registration failed: " + errorMessageOf(reply));
    return false;
}

bool DispatchClient::canReconnect() const {
    return !uuid().empty() && dynamic_cast<WebsocketStream*>(stream()) != nullptr;
}

bool DispatchClient::reRegister(int state) {
    if (!canReconnect())
        return false;
    auto* websocket = dynamic_cast<WebsocketStream*>(stream());
    if (!websocket->reconnect())
        return false;
    resetReceiveBuffer();
    Json::Value params(Json::objectValue);
    params["state"] = stateName(state);
    const bool accepted = exchangeRegistration(params);
    if (!accepted)
        websocket->close();
    return accepted;
}

void DispatchClient::closeConnection() {
    if (auto* websocket = dynamic_cast<WebsocketStream*>(stream()))
        websocket->close();
}

bool DispatchClient::isOpen() const {
    IOStream* current = stream();
    return current && current->isOpen();
}

bool DispatchClient::sendIfRegistered(const Json::Value& message) {
    if (!registered_.load())
        return false;
    return send(message);
}

bool DispatchClient::setProgress(double percent) {
    Json::Value message(Json::objectValue);
    message["method"] = "setProgress";
    message["params"]["progress"] = percent;
    return sendIfRegistered(message);
}

bool DispatchClient::setStatus(const std::string& text) {
    Json::Value message(Json::objectValue);
    message["method"] = "setStatus";
    message["params"]["status"] = text;
    return sendIfRegistered(message);
}

void DispatchClient::appendOutput(const std::string& text, int type) {
    std::unique_lock<std::mutex> lock(queueMutex_);
    if (!outputQueue_.empty() && outputQueue_.back().type == type)
        outputQueue_.back().text += text;
    else
        outputQueue_.push_back(OutputItem{type, text});
    outputQueueBytes_ += text.size();
    while (outputQueueBytes_ > kMaxQueuedOutputBytes && outputQueue_.size() > 1) {
        outputQueueBytes_ -= outputQueue_.front().text.size();
        outputQueue_.erase(outputQueue_.begin());
    }
    if (outputSending_)
        return;
    while (!outputQueue_.empty()) {
        std::vector<OutputItem> batch;
        batch.swap(outputQueue_);
        outputQueueBytes_ = 0;
        outputSending_ = true;
        lock.unlock();
        Json::Value message(Json::objectValue);
        message["method"] = "appendOutput";
        message["params"]["output"] = outputItemsToJson(batch);
        const bool sent = sendIfRegistered(message);
        lock.lock();
        outputSending_ = false;
        if (!sent) {
            // Kept for the next successful send, ahead of what came meanwhile.
            if (!outputQueue_.empty() && outputQueue_.front().type == batch.back().type) {
                batch.back().text += outputQueue_.front().text;
                outputQueue_.erase(outputQueue_.begin());
            }
            batch.insert(batch.end(), outputQueue_.begin(), outputQueue_.end());
            outputQueue_.swap(batch);
            outputQueueBytes_ = 0;
            for (const OutputItem& item : outputQueue_)
                outputQueueBytes_ += item.text.size();
            return;
        }
    }
}

void DispatchClient::flushResourceUsage() {
    std::unique_lock<std::mutex> lock(queueMutex_);
    for (;;) {
        resourceQueue_.push_back(ResourceSample::take(currentTime()));
        if (resourceQueue_.size() > kMaxQueuedSamples)
            resourceQueue_.erase(resourceQueue_.begin());
        if (resourceSending_)
            return;
        std::vector<ResourceSample> batch;
        batch.swap(resourceQueue_);
        resourceSending_ = true;
        lock.unlock();
        Json::Value message(Json::objectValue);
        message["method"] = "appendResourceUsage";
        message["params"]["resource_usage"] = resourceSamplesToJson(batch, true);
        const bool sent = sendIfRegistered(message);
        lock.lock();
        resourceSending_ = false;
        if (!sent) {
            batch.insert(batch.end(), resourceQueue_.begin(), resourceQueue_.end());
            resourceQueue_.swap(batch);
            return;
        }
        if (resourceQueue_.empty())
            return;
    }
}

bool DispatchClient::submit(const Json::Value& result, const VersionNumber& serverVersion) {
    if (!registered_.load())
        return false;
    const VersionNumber repliesFrom{2, 1, 100, -1};
    if (serverVersion < repliesFrom)
        return sendRequest("submit", result, Json::Value(), -1);
    const int id = takeRequestId();
    if (!sendRequest("submit", result, Json::Value(), id)) {
        errorLine("unable to send submit request");
        return false;
    }
    const Json::Value reply = waitReply(id, replyTimeoutMs_);
    if (reply.isNull() || (reply.isObject() && reply.empty())) {
        errorLine("unable to submit job: invalid reply");
        return false;
    }
    if (!jsonField(reply, "result").isNull())
        return true;
    errorLine("submit failed: " + errorMessageOf(reply));
    return false;
}

bool DispatchClient::disconnect() {
    if (!registered_.exchange(false))
        return false;
    return sendRequest("disconnect", Json::Value(), Json::Value(), -1);
}

void DispatchClient::applySettings(const Json::Value& params, bool withRootPath) {
    if (!params.isObject())
        return;
    // Each member on its own: one of a wrong type is reported and skipped, the others still apply.
    const Json::Value& mask = params["gpu_mask"];
    if (!mask.isNull()) {
        if (mask.isUInt())
            gpuMask_ = mask.asUInt();
        else
            errorLine("setParams: invalid gpu_mask ignored");
    }
    const Json::Value& cpu = params["cpu_enabled"];
    if (!cpu.isNull()) {
        if (cpu.isBool())
            cpuEnabled_ = cpu.asBool();
        else
            errorLine("setParams: invalid cpu_enabled ignored");
    }
    if (!withRootPath)
        return;
    const Json::Value& root = params["root_path"];
    if (root.isNull())
        return;
    if (!root.isString()) {
        errorLine("setParams: invalid root_path ignored");
        return;
    }
    std::lock_guard<std::mutex> guard(stateMutex_);
    // A server may move the worker within its storage root, never out of it.
    if (isInsideRoot(root.asString(), storageRoot_))
        rootPath_ = root.asString();
    else
        osyncstream(std::cerr) << "setParams: root path outside the storage root refused: " << root.asString()
                               << "\n";
}

Json::Value DispatchClient::refuseJob(const Json::Value& runParams) const {
    const std::string path = readString(runParams, "path");
    if (!isSafeRelativePath(path))
        return makeErrorObject("invalid-operation", "Invalid project path: " + path);
    const Json::Value& task = jsonField(runParams, "task");
    if (readString(task, "name") == "RunScript" && !allowScripts_.load()) {
        const Json::Value& subtask = jsonField(task, "subtask");
        const Json::Value& code = jsonField(jsonField(task, "params"), "code");
        const Json::Value& subtaskCode = jsonField(jsonField(subtask, "params"), "code");
        const auto nonEmpty = [](const Json::Value& value) {
            return !value.isNull() && !(value.isString() && value.asString().empty());
        };
        if (nonEmpty(code) || nonEmpty(subtaskCode))
            return makeErrorObject("generic-error", "Running script code is not allowed on this worker");
    }
    return Json::Value();
}

}  // namespace network
