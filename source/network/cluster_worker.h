#pragma once

// The top object of a processing worker: connects to the first reachable server, checks and registers,
// runs the job loop (in this process or through child processes) and starts over when the connection is
// lost. The same object serves the child job process, which talks over its standard input and output.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "network/dispatch_client.h"
#include "network/file_stream.h"
#include "network/websocket_stream.h"

namespace network {

class ClusterWorker {
public:
    // Throws std::runtime_error "ClusterWorker already exists" when another instance lives.
    ClusterWorker(bool stdioMode, bool inProcess);
    ~ClusterWorker();
    ClusterWorker(const ClusterWorker&) = delete;
    ClusterWorker& operator=(const ClusterWorker&) = delete;

    // True when it ended normally; blocks until told to quit or stopped.
    bool run(const std::vector<std::string>& addresses);
    // Only stores flags: safe in a signal handler.
    void stop();
    void close();
    void waitClosed();

    // Slots for the program's output interceptor.
    void onStdout(const std::string& text) { client_->appendOutput(text, 0); }
    void onStderr(const std::string& text) { client_->appendOutput(text, 1); }

    DispatchClient& client() { return *client_; }
    // The live instance, or null.
    static ClusterWorker* instance() { return instance_.load(); }

private:
    static std::atomic<ClusterWorker*> instance_;

    bool stdioMode_;
    bool inProcess_;
    std::atomic<bool> stopRequested_{false};
    std::unique_ptr<WebsocketStream> networkStream_;
    std::unique_ptr<FileStream> stdioStream_;
    std::unique_ptr<DispatchClient> client_;
    int protocolFd_ = -1;
};

}  // namespace network
