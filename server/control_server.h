#pragma once

// The protocol end point of the processing server on one listening address: JSON requests of clients,
// registration and messages of workers in both protocol generations, and the HTTP routes of the monitoring
// page and its REST view. Every change goes through the shared server model; the control server only keeps
// which connection belongs to which worker.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <jsoncpp/json/value.h>

#include "core/version_number.h"
#include "network/http_server.h"

namespace network {

class Scheduler;
class Worker;

class ControlServer : public HttpServer {
public:
    explicit ControlServer(Scheduler* scheduler);
    ~ControlServer() override;

    void onConnect(Session* session) override {}
    void onDisconnect(Session* session) override;
    void onMessage(Session* session, const Json::Value& message) override;
    void onHttpRequest(Session* session, const Request& request) override;
    // Browsers send the page's Origin: a page of another site must not steer the server through them.
    bool acceptUpgrade(Session* session, const Request& request) override;
    // The page and its files hold nothing secret; the page then sends the token with every request.
    bool isPublicRequest(const Request& request) const override;

    // The method's result, or null for a name the client's generation does not know.
    Json::Value dispatchRequest(Session* session, const Json::Value& message);
    void onWorkerMessage(Session* session, const std::shared_ptr<Worker>& worker, const Json::Value& message);
    void registerWorker(Session* session, const Json::Value& message);

    static Json::Value makeErrorReply(const Json::Value& message, const std::string& type, const std::string& text);

    std::int64_t startTime() const { return start_time_; }
    // Where the size of the stored tables comes from (0 without a database).
    void setDatabaseSizeSource(std::function<std::uint64_t()> source) { database_size_ = std::move(source); }

private:
    std::shared_ptr<Worker> workerOf(Session* session);
    void failCurrentItem(const std::shared_ptr<Worker>& worker);
    Json::Value callMethod(Session* session, const std::string& method, const Json::Value& params, bool current);
    void handleGet(Session* session, const Request& request);
    void handlePost(Session* session, const Request& request);
    void applyBatchParams(std::uint32_t id, const Json::Value& params, bool current);
    void applyWorkerParams(std::int32_t id, const Json::Value& params, bool current);
    std::uint64_t databaseSize() const { return database_size_ ? database_size_() : 0; }

    std::int64_t start_time_;
    std::map<Session*, std::shared_ptr<Worker>> worker_sessions_;
    Scheduler* scheduler_;
    std::mutex session_lock_;
    std::function<std::uint64_t()> database_size_;
};

// The client version of a message: "client" "version"; a message without one is a legacy client's.
VersionNumber messageClientVersion(const Json::Value& message);
// Clients and workers of 2.1 and later speak the current names.
bool isCurrentGeneration(const VersionNumber& version);

}  // namespace network
