/*
 * Turns method calls into JSON requests to the server and reads the replies into typed results.
 * Everything goes through request, which sends, waits for the answer and throws std::runtime_error
 * if sending fails, no usable reply comes or the server reports an error. connect comes first: it
 * opens the stream and refuses servers of another name or an unsuitable version.
 */
#include "network/control_client.h"

#include <iostream>

#include "core/osyncstream.h"
#include "core/system_info.h"
#include "network/json_fields.h"
#include "network/mdns_query.h"
#include "network/secrets.h"

namespace network {

namespace {

Json::Value object() { return Json::Value(Json::objectValue); }

Json::Value withId(const char* key, std::uint32_t id) {
    Json::Value params = object();
    params[key] = Json::UInt(id);
    return params;
}

// Builds the parameters for changing one setting: the id and a single key, so the message says
// nothing about the other settings.
template <class T> Json::Value withSetting(const char* idKey, std::uint32_t id, const char* key, T value) {
    Json::Value params = withId(idKey, id);
    params[key] = value;
    return params;
}

}  // namespace

ControlClient::ControlClient() : connection_(&stream_), user_name_(::userName()) {
    // Set before any connect, so the token is in place when the connection is opened.
    stream_.setAuthToken(networkTokenFromEnvironment());
}

// Blocks until the reply with this id arrives or the time runs out. The result is returned as a
// copy, since the reply lives only inside this call.
Json::Value ControlClient::request(const std::string& method, const Json::Value& params, int timeoutMs) {
    const std::int32_t id = next_request_id_++;
    Json::Value client = object();
    client["version"] = formatVersion(client_version_, 4);
    if (!connection_.sendRequest(method, params, client, id))
        throw std::runtime_error("Can't send request: " + method);
    const Json::Value reply = connection_.waitMessage(id, timeoutMs);
    // Null, an empty object or array and anything that is not an object count as no reply, which
    // includes a timeout that yields an empty value.
    if (reply.isNull() || (reply.isObject() && reply.empty()) || (reply.isArray() && reply.empty()) ||
        !reply.isObject())
        throw std::runtime_error("No reply for request: " + method);
    const Json::Value& replyId = reply["id"];
    // A differing id only causes a warning; the reply is still used.
    if (!replyId.isInt() || replyId.asInt() != id)
        osyncstream(std::cerr) << "Warning: Wrong reply id for request: " << method << std::endl;
    // The reply is const, so looking up a missing key gives null and adds nothing. A null result
    // therefore means failure, and even methods without data must answer with something else, such
    // as an empty object.
    const Json::Value& result = reply["result"];
    if (result.isNull())
        throw std::runtime_error("Request failed with error: " + readString(jsonField(reply, "error"), "message"));
    return result;
}

// Returns false only if the connection cannot be made; a server that answers but does not fit
// causes an exception.
bool ControlClient::connect(const std::string& host, int port, int timeoutMs) {
    if (!stream_.connect(host, port))
        return false;
    // Comes before the first request, so that remains of an earlier connection are not taken for
    // its reply.
    connection_.resetReceiveBuffer();
    const ServerVersion server = requestServerVersion(timeoutMs);
    VersionNumber version;
    if (!parseVersion(server.version, version))
        version = VersionNumber();
    if (server.name != "corvantis")
        throw std::runtime_error("Incompatible server name: " + server.name);
    // Only major and minor parts count. A client of 2.3.0 accepts servers 2.1.7 and 2.3.9 but
    // refuses 2.0.9 and 2.4.0: the server may be older, down to 2.1, but not newer.
    const VersionNumber serverVersion = version.majorMinor();
    if (serverVersion < VersionNumber{2, 1, -1, -1} || serverVersion > client_version_.majorMinor())
        throw std::runtime_error("Incompatible server version: " + formatVersion(version, 3));
    // Stored only after all checks, so these fields describe the last server that was accepted.
    server_name_ = server.name;
    server_version_ = server.version;
    server_uuid_ = server.uuid;
    return true;
}

// Returns the id the server gave the new batch. The version bounds are sent in any case, while
// meta and user name go along only if there is something to send.
std::uint32_t ControlClient::requestCreateBatch(const std::string& path, const std::vector<NetworkTask>& tasks,
                                                const VersionNumber& minWorkerVersion,
                                                const VersionNumber& maxWorkerVersion, const Json::Value& meta) {
    Json::Value params = object();
    params["path"] = path;
    Json::Value& list = params["tasks"] = Json::Value(Json::arrayValue);
    // Sized in advance, so the list is an array of the right length even without tasks.
    list.resize(Json::ArrayIndex(tasks.size()));
    for (std::size_t i = 0; i < tasks.size(); ++i)
        list[Json::ArrayIndex(i)] = taskToJson(tasks[i]);
    if (!meta.isNull())
        params["meta"] = meta;
    if (!user_name_.empty())
        params["username"] = user_name_;
    params["min_worker_version"] = formatVersion(minWorkerVersion, 4);
    params["max_worker_version"] = formatVersion(maxWorkerVersion, 4);
    return readUInt(request("createBatch", params), "batch_id");
}

// The id is read as signed here, unlike in requestCreateBatch, so a negative answer reaches the
// caller unchanged.
std::int32_t ControlClient::requestFindBatch(const std::string& path) {
    Json::Value params = object();
    params["path"] = path;
    return readInt(request("findBatch", params), "batch_id");
}

void ControlClient::requestAbortBatch(std::uint32_t batchId, bool force) {
    Json::Value params = withId("batch_id", batchId);
    // Sent only when set; a plain abort carries just the id.
    if (force)
        params["force"] = true;
    request("abortBatch", params);
}

// These calls have no result to return; a refusal by the server shows as the exception from
// request.
void ControlClient::requestAbortWorker(std::uint32_t workerId) { request("abortWorker", withId("worker_id", workerId)); }
void ControlClient::requestQuitWorker(std::uint32_t workerId) { request("quitWorker", withId("worker_id", workerId)); }
void ControlClient::requestTerminateWorker(std::uint32_t workerId) {
    request("terminateWorker", withId("worker_id", workerId));
}

// The batch setters share one server method and the worker setters below another; the key in the
// message tells which setting is meant.
void ControlClient::requestSetBatchPaused(std::uint32_t batchId, bool paused) {
    request("setBatchParams", withSetting("batch_id", batchId, "paused", paused));
}
void ControlClient::requestSetBatchPriority(std::uint32_t batchId, std::int32_t priority) {
    request("setBatchParams", withSetting("batch_id", batchId, "priority", Json::Int(priority)));
}
void ControlClient::requestSetBatchWorkerLimit(std::uint32_t batchId, std::int32_t workerLimit) {
    request("setBatchParams", withSetting("batch_id", batchId, "worker_limit", Json::Int(workerLimit)));
}
void ControlClient::requestSetWorkerPaused(std::uint32_t workerId, bool paused) {
    request("setWorkerParams", withSetting("worker_id", workerId, "paused", paused));
}
void ControlClient::requestSetWorkerPriority(std::uint32_t workerId, std::int32_t priority) {
    request("setWorkerParams", withSetting("worker_id", workerId, "priority", Json::Int(priority)));
}
void ControlClient::requestSetWorkerCapability(std::uint32_t workerId, std::int32_t capability) {
    request("setWorkerParams", withSetting("worker_id", workerId, "capability", Json::Int(capability)));
}
void ControlClient::requestSetWorkerGpuMask(std::uint32_t workerId, std::uint32_t gpuMask) {
    // Written as unsigned, so a mask with all 32 bits set goes out as 4294967295 and not as -1.
    request("setWorkerParams", withSetting("worker_id", workerId, "gpu_mask", Json::UInt(gpuMask)));
}
void ControlClient::requestSetWorkerCpuEnabled(std::uint32_t workerId, bool cpuEnabled) {
    request("setWorkerParams", withSetting("worker_id", workerId, "cpu_enabled", cpuEnabled));
}

// Settings of the server itself carry no id, as there is just one server at the other end.
void ControlClient::requestSetSchedulingMode(std::int32_t mode) {
    Json::Value params = object();
    params["scheduling_mode"] = mode;
    request("setServerParams", params);
}

void ControlClient::requestSetWorkerLimitPerNode(std::int32_t limit) {
    Json::Value params = object();
    params["worker_limit_per_node"] = limit;
    request("setServerParams", params);
}

void ControlClient::requestCleanupDatabase(std::int32_t days) {
    Json::Value params = object();
    params["days"] = days;
    request("cleanupDatabase", params);
}

// The data is the parameter object itself and is not wrapped under a key.
void ControlClient::requestImportBatches(const Json::Value& data) { request("importBatches", data); }

Json::Value ControlClient::requestExportBatches(const std::set<std::uint32_t>& batchIds) {
    Json::Value params = object();
    Json::Value& ids = params["batch_ids"] = Json::Value(Json::arrayValue);
    // The set yields each id once and in ascending order; an empty set sends an empty array.
    for (std::uint32_t id : batchIds)
        ids.append(Json::UInt(id));
    return request("exportBatches", params);
}

void ControlClient::requestServerInfo(std::uint64_t revision, std::int32_t limit, ServerInfo& out) {
    Json::Value params = object();
    // The explicit 64-bit type keeps the full range of a revision, including the value of all
    // ones.
    params["revision"] = Json::UInt64(revision);
    params["limit"] = limit;
    readServerInfo(request("getServerInfo", params), out);
}

void ControlClient::requestWorkerInfo(std::uint32_t workerId, std::uint64_t revision, std::int32_t limit,
                                      WorkerInfo& out) {
    Json::Value params = withId("worker_id", workerId);
    params["revision"] = Json::UInt64(revision);
    params["limit"] = limit;
    readWorkerInfo(request("getWorkerInfo", params), out, true);
}

void ControlClient::requestBatchInfo(std::uint32_t batchId, std::uint64_t revision, std::int32_t limit,
                                     BatchInfo& out) {
    Json::Value params = withId("batch_id", batchId);
    params["revision"] = Json::UInt64(revision);
    params["limit"] = limit;
    readBatchInfo(request("getBatchInfo", params), out, true);
}

// Lists are asked for by revision alone, without the limit that the info requests carry.
void ControlClient::requestBatchList(std::uint64_t revision, BatchList& out) {
    Json::Value params = object();
    params["revision"] = Json::UInt64(revision);
    readBatchList(request("getBatchList", params), out);
}

void ControlClient::requestWorkerList(std::uint64_t revision, WorkerList& out) {
    Json::Value params = object();
    params["revision"] = Json::UInt64(revision);
    readWorkerList(request("getWorkerList", params), out);
}

// Used by connect before the server is accepted, so it relies on nothing learned from the server.
// It sends null parameters and passes on the caller's timeout.
ServerVersion ControlClient::requestServerVersion(int timeoutMs) {
    ServerVersion version;
    readServerVersion(request("getServerVersion", Json::Value(), timeoutMs), version);
    return version;
}

// Looks for a server on the local network by its mDNS service type and returns what the query
// gives, without connecting.
std::string discoverServer() { return queryService("_corvantis-proc._tcp.local.", false); }

}  // namespace network
