#pragma once

// The server model's record of one processing worker: identity, the settings that steer assignment, its
// connection, the item it runs, its error statistics and the checkpoints of its activity log, and the
// commands the server sends it.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <jsoncpp/json/value.h>

#include "core/version_number.h"
#include "network/error_log.h"
#include "network/http_server.h"
#include "network/protocol_records.h"

namespace network {

class Scheduler;
class Workitem;

// Drops the first `seenBytes` bytes of the texts of a list of output items (whole items first, then the
// front of the first remaining one).
void dropSeenOutput(std::vector<OutputItem>& output, std::uint64_t seenBytes);
// Drops the leading samples older than `seenTime`; a sample at exactly that time stays.
void dropSeenSamples(std::vector<ResourceSample>& samples, double seenTime);

class Worker {
public:
    enum Change : int { ChangePaused = 0x001, ChangeAborted = 0x002, ChangePriority = 0x004,
                        ChangeCapability = 0x008, ChangeGpuMask = 0x010, ChangeCpuEnabled = 0x020,
                        ChangeConnectedAt = 0x040, ChangeDisconnectedAt = 0x080, ChangeLastOnlineAt = 0x100,
                        ChangeWorkitem = 0x200 };

    // The one lock of all workers; it may be taken inside any other model lock, never inside itself.
    static std::mutex& lock();

    explicit Worker(Scheduler* owner);

    // Plain accessors: single values, safe from any thread.
    std::int32_t id() const { return id_.load(); }
    void setId(std::int32_t id) { id_ = id; }
    bool paused() const { return paused_.load(); }
    bool aborted() const { return aborted_.load(); }
    void setAborted(bool aborted) { aborted_ = aborted; }
    std::int32_t priority() const { return priority_.load(); }
    std::int32_t capability() const { return capability_.load(); }
    double memorySize() const { return memory_size_.load(); }
    void setMemorySize(double size) { memory_size_ = size; }
    std::uint32_t gpuMask() const { return gpu_mask_.load(); }
    bool cpuEnabled() const { return cpu_enabled_.load(); }
    std::int64_t listRevision() const { return list_revision_.load(); }
    void setListRevision(std::int64_t revision) { list_revision_ = revision; }
    std::string uuid() const;
    void setUuid(const std::string& uuid);

    // Under the worker lock.
    std::string hostname() const;
    void setHostname(const std::string& name);
    std::string hostaddr() const;
    void setHostaddr(const std::string& address);
    VersionNumber version() const;
    void setVersion(const VersionNumber& version);
    VersionNumber clientVersion() const;
    void setClientVersion(const VersionNumber& version);
    std::string statusText() const;
    void setStatusText(const std::string& text);
    std::int64_t connectedAt() const;
    void setConnectedAt(std::int64_t time);
    std::int64_t disconnectedAt() const;
    std::int64_t lastOnlineAt() const;
    void setLastOnlineAt(std::int64_t time);
    bool isRemoved() const { return removed_.load(); }
    bool isIdle() const;
    void setIdle();
    HttpServer::Session* session() const;
    bool isConnected() const;
    std::shared_ptr<Workitem> workitem() const;
    std::shared_ptr<ErrorLog::Item> lastError() const;
    std::uint64_t errorCount() const;
    std::map<std::string, std::uint64_t> errorCountsByType() const;
    ResourceSample resourceUsage() const;
    void clearActivityCheckpoints();

    // Store the value and notify only when it changes.
    void setPaused(bool paused);
    void setPriority(std::int32_t priority);
    void setCapability(std::int32_t capability);
    void setGpuMask(std::uint32_t mask);
    void setCpuEnabled(bool enabled);

    void setSession(HttpServer::Session* session);
    void detachSession() { setSession(nullptr); }
    void setDisconnectedAt(std::int64_t time);
    void setWorkitem(const std::shared_ptr<Workitem>& item);
    void releaseWorkitem();
    void appendOutput(const OutputItem& item);
    void setResourceUsage(const ResourceSample& sample);
    void addError(const std::shared_ptr<ErrorLog::Item>& entry);
    void markRemoved();
    // The same for a caller that holds the worker lock.
    void markRemovedLocked();
    // Removes a worker without a connection whose last contact is before the deadline.
    bool removeIfOffline(std::int64_t deadline);

    // Commands; true when the message was handed to the worker's session.
    bool run(const std::shared_ptr<Workitem>& item);
    bool abort();
    bool quit();
    bool terminate();
    bool setParams(const Json::Value& params);
    bool setParam(const std::string& key, const Json::Value& value);

    ActivityLog activitySince(std::uint64_t since, std::int32_t limit);

    // Whether this worker gets the current message formats.
    bool speaksCurrentNames() const;
    // The "run" command for an item in the format of this worker; built before the worker lock is taken,
    // since it reads the item's job queue.
    Json::Value runCommand(const Workitem& item) const;

private:
    struct Checkpoint {
        std::uint64_t revision = 0;
        std::int32_t last_log_id = 0;
        std::int32_t last_error_id = 0;
        std::uint64_t output_length = 0;
        double last_sample_time = 0;
    };

    void notifyChanged(int flags);
    bool sendLocked(const Json::Value& message);
    bool sendCommand(const char* method, bool marksAborted);

    Scheduler* owner_;
    std::shared_ptr<Workitem> current_;
    std::string status_text_;
    std::shared_ptr<ErrorLog::Item> last_error_;
    std::uint64_t error_count_ = 0;
    std::map<std::string, std::uint64_t> error_counts_;
    std::string hostaddr_;
    std::string hostname_;
    VersionNumber version_;
    VersionNumber client_version_;
    std::atomic<double> memory_size_{0};
    std::atomic<std::uint32_t> gpu_mask_{0};
    std::atomic<bool> cpu_enabled_{false};
    std::atomic<std::int32_t> id_{-1};
    std::string uuid_;
    std::int64_t connected_at_ = 0;
    std::int64_t disconnected_at_ = 0;
    std::atomic<bool> removed_{false};
    std::atomic<bool> paused_{true};
    std::atomic<bool> aborted_{false};
    bool idle_ = true;
    std::atomic<std::int32_t> priority_{0};
    std::atomic<std::int32_t> capability_{3};
    std::atomic<std::int64_t> list_revision_{-1};
    HttpServer::Session* session_ = nullptr;
    std::int64_t last_online_at_ = 0;
    ResourceSample resource_usage_;
    std::vector<Checkpoint> checkpoints_;
    std::uint64_t activity_revision_ = 0;
};

}  // namespace network
