#pragma once

// The core of the processing server: the one server model, a control server on every configured address, an
// mDNS responder for each of them, and the one-second loop on the main thread that keeps the model's status
// and housekeeping going until a stop is requested.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/version_number.h"
#include "network/scheduler.h"

namespace network {

class ControlServer;
class MdnsServer;

class ClusterServer {
public:
    static constexpr int kControlPort = 5840;
    static constexpr const char* kServiceType = "_corvantis-proc._tcp.local.";

    // Throws std::runtime_error "ClusterServer already exists" for a second one in the process.
    ClusterServer();
    ~ClusterServer();
    ClusterServer(const ClusterServer&) = delete;
    ClusterServer& operator=(const ClusterServer&) = delete;

    // The one instance, for the signal handler; null when there is none.
    static ClusterServer* instance();

    void setDatabaseUrl(const std::string& url) { database_url_ = url; }
    void setClearDatabase(bool clear) { clear_database_ = clear; }
    void setVerbose(bool verbose) { verbose_ = verbose; }
    void setServerVersion(const VersionNumber& version) { scheduler_.setVersion(version); }
    void setSchedulingMode(std::int32_t mode) { scheduler_.setSchedulingMode(mode); }
    void setDefaultWorkerLimit(std::int32_t limit) { scheduler_.setWorkerLimit(limit); }
    void setWorkerLimitPerNode(std::int32_t limit) { scheduler_.setWorkerLimitPerNode(limit); }
    void setResumeWorkers(bool resume) { scheduler_.setResumeWorkers(resume); }
    void setFailOnError(const std::set<std::string>& types) { scheduler_.setFailOnError(types); }
    void setPauseWorkerOnError(const std::set<std::string>& types) { scheduler_.setPauseWorkerOnError(types); }
    void setTablePrefix(const std::string& prefix) { scheduler_.setTablePrefix(prefix); }
    Scheduler& scheduler() { return scheduler_; }

    // Listeners of the output capture: the text joins the server's own log. They only queue it, since they
    // run on whatever thread printed, possibly inside a database transaction; the main loop stores it.
    void onOutput(const std::string& text);
    void onError(const std::string& text);
    // Hands the queued output to the server log.
    void storeOutput();

    // True after an orderly stop; false when the session did not load or a stop came while an address was
    // still unbound.
    bool run(const std::vector<std::string>& addresses);
    // Safe in a signal handler: sets the flag and wakes the loop; the sockets are closed on the main thread.
    void stop();
    bool stopRequested() const { return stop_requested_.load(); }

private:
    // Sleeps up to `milliseconds`, less when a stop is requested.
    void waitForStop(int milliseconds);
    void closeListeners();

    std::atomic<bool> stop_requested_{false};
    bool verbose_ = false;
    std::string database_url_;
    bool clear_database_ = false;
    Scheduler scheduler_;
    std::vector<std::shared_ptr<ControlServer>> control_servers_;
    std::vector<std::shared_ptr<MdnsServer>> mdns_servers_;
    int wake_pipe_[2] = {-1, -1};
    std::mutex output_mutex_;
    std::vector<std::pair<int, std::string>> pending_output_;
};

// The text printed after "Binding control interface: " for an address and the default port.
std::string describeListenAddress(const std::string& address, int defaultPort);

// "Current database size: ..." for a size in bytes; empty for 0.
std::string describeDatabaseSize(std::uint64_t bytes);

// The URL as it may be printed: a "PWD=" attribute of an ODBC connection string loses its value.
std::string printableDatabaseUrl(const std::string& url);

}  // namespace network
