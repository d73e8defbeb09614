#pragma once

// The client side of the processing server's control interface: a WebSocket connection to the server, the
// check that the peer is a compatible server, the request/reply exchange, and one operation per control
// request.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <jsoncpp/json/value.h>

#include "core/version_number.h"
#include "network/info_records.h"
#include "network/message_connection.h"
#include "network/network_task.h"
#include "network/websocket_stream.h"

namespace network {

class ControlClient {
public:
    // Milliseconds a request waits for its reply unless told otherwise.
    static constexpr int kDefaultTimeout = 60000;

    // The token comes from CORVANTIS_NETWORK_TOKEN, as for workers.
    ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    bool initialize() { return stream_.initialize(); }
    void setClientVersion(const VersionNumber& version) { client_version_ = version; }
    const VersionNumber& clientVersion() const { return client_version_; }
    // Presented as "Authorization: Bearer <token>" in the upgrade request of the next connect.
    void setAuthToken(const std::string& token) { stream_.setAuthToken(token); }
    // False when the connection or its handshake fails; throws "Incompatible server name: " or
    // "Incompatible server version: " for a peer that is not a compatible server.
    bool connect(const std::string& host, int port, int timeoutMs);
    void disconnect() { stream_.close(); }
    bool isConnected() const { return stream_.isConnected(); }
    void setTimeout(int milliseconds) { timeout_ = milliseconds; }
    int timeout() const { return timeout_; }
    void setVerbose(bool verbose) { connection_.setVerbose(verbose); }
    const std::string& userName() const { return user_name_; }

    // One exchange. Throws "Can't send request: ", "No reply for request: " (each with the method) and
    // "Request failed with error: " with the server's message.
    Json::Value request(const std::string& method, const Json::Value& params, int timeoutMs);
    Json::Value request(const std::string& method, const Json::Value& params) {
        return request(method, params, timeout_);
    }
    // The identity the server gave at connect; sends nothing.
    ServerVersion serverVersion() const { return ServerVersion{server_name_, server_version_, server_uuid_}; }

    std::uint32_t requestCreateBatch(const std::string& path, const std::vector<NetworkTask>& tasks,
                                     const VersionNumber& minWorkerVersion, const VersionNumber& maxWorkerVersion,
                                     const Json::Value& meta);
    std::int32_t requestFindBatch(const std::string& path);
    void requestAbortBatch(std::uint32_t batchId, bool force);
    void requestAbortWorker(std::uint32_t workerId);
    void requestQuitWorker(std::uint32_t workerId);
    void requestTerminateWorker(std::uint32_t workerId);
    void requestSetBatchPaused(std::uint32_t batchId, bool paused);
    void requestSetBatchPriority(std::uint32_t batchId, std::int32_t priority);
    void requestSetBatchWorkerLimit(std::uint32_t batchId, std::int32_t workerLimit);
    void requestSetWorkerPaused(std::uint32_t workerId, bool paused);
    void requestSetWorkerPriority(std::uint32_t workerId, std::int32_t priority);
    void requestSetWorkerCapability(std::uint32_t workerId, std::int32_t capability);
    void requestSetWorkerGpuMask(std::uint32_t workerId, std::uint32_t gpuMask);
    void requestSetWorkerCpuEnabled(std::uint32_t workerId, bool cpuEnabled);
    void requestSetSchedulingMode(std::int32_t mode);
    void requestSetWorkerLimitPerNode(std::int32_t limit);
    void requestCleanupDatabase(std::int32_t days);
    void requestImportBatches(const Json::Value& data);
    Json::Value requestExportBatches(const std::set<std::uint32_t>& batchIds);
    void requestServerInfo(std::uint64_t revision, std::int32_t limit, ServerInfo& out);
    void requestWorkerInfo(std::uint32_t workerId, std::uint64_t revision, std::int32_t limit, WorkerInfo& out);
    void requestBatchInfo(std::uint32_t batchId, std::uint64_t revision, std::int32_t limit, BatchInfo& out);
    void requestBatchList(std::uint64_t revision, BatchList& out);
    void requestWorkerList(std::uint64_t revision, WorkerList& out);
    ServerVersion requestServerVersion(int timeoutMs);

private:
    MessageConnection connection_;
    VersionNumber client_version_;
    WebsocketStream stream_;
    std::string user_name_;
    std::int32_t next_request_id_ = 1;
    int timeout_ = kDefaultTimeout;
    std::string server_name_;
    std::string server_version_;
    std::string server_uuid_;
};

// The "host:port" of a processing server that answers the mDNS query on the local network, or empty.
std::string discoverServer();

}  // namespace network
