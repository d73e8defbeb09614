/*
 * Drives a worker through connecting, registering and running jobs, with one client on top of
 * either a network stream or a standard input and output stream, chosen at construction. Over the
 * network, run starts again after a failed check or a lost connection; over standard streams a
 * lost connection ends it. The stop flag is tested while connecting and before registering, and
 * the client gets its own quit request for the time after that.
 */
#include "network/cluster_worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>

#include "core/osyncstream.h"
#include "core/thread.h"
#include "network/secrets.h"
#include "network/socket_utils.h"

namespace network {

namespace {

constexpr int kDefaultPort = 5840;

}  // namespace

std::atomic<ClusterWorker*> ClusterWorker::instance_{nullptr};

ClusterWorker::ClusterWorker(bool stdioMode, bool inProcess)
    : stdioMode_(stdioMode), inProcess_(inProcess),
      networkStream_(std::make_unique<WebsocketStream>()), stdioStream_(std::make_unique<FileStream>()) {
    // Claims the slot in one atomic step, so two threads cannot both succeed. If this throws, the
    // destructor does not run and the slot stays with its owner.
    ClusterWorker* expected = nullptr;
    if (!instance_.compare_exchange_strong(expected, this))
        throw std::runtime_error("ClusterWorker already exists");
    networkStream_->setAuthToken(networkTokenFromEnvironment());
    client_ = std::make_unique<DispatchClient>(stdioMode_ ? static_cast<IOStream*>(stdioStream_.get())
                                                          : static_cast<IOStream*>(networkStream_.get()));
}

// The client holds a plain pointer to a stream, so it goes before the streams do, and the
// descriptor is closed last.
ClusterWorker::~ClusterWorker() {
    networkStream_->close();
    ClusterWorker* self = this;
    instance_.compare_exchange_strong(self, nullptr);
    client_.reset();
    if (protocolFd_ >= 0)
        ::close(protocolFd_);
}

void ClusterWorker::stop() {
    stopRequested_ = true;
    if (client_)
        client_->requestQuit();
}

void ClusterWorker::close() {
    // Replaces only the reading side with -1; the private descriptor stays for writing and for a
    // later reopening.
    if (stdioMode_)
        stdioStream_->open(-1, protocolFd_);
    else
        networkStream_->close();
}

void ClusterWorker::waitClosed() {
    while (client_->isOpen())
        sleepMilliseconds(100);
}

bool ClusterWorker::run(const std::vector<std::string>& addresses) {
    if (!networkStream_->initialize()) {
        osyncstream(std::cerr) << "Can't initialize network client\n";
        return false;
    }
    // Must hold before the connect loop, which indexes the list and divides by its size.
    if (!stdioMode_ && addresses.empty()) {
        osyncstream(std::cerr) << "No server address given\n";
        return false;
    }
    client_->collectHostInfo();
    if (!stdioMode_)
        for (const std::string& address : addresses)
            osyncstream(std::cout) << "Dispatch interface: " << normalizeHostPort(address, kDefaultPort) << "\n";

    std::size_t index = 0;
    for (;;) {
        if (stdioMode_) {
            if (!stdioStream_->isOpen()) {
                // Done once and kept across retries: after the first time, descriptor 1 is
                // standard error, and a second copy would send the protocol there. The copy is
                // numbered 3 or higher and is closed on exec.
                if (protocolFd_ < 0) {
                    // The protocol moves to a private copy of descriptor 1, and 1 itself goes to standard
                    // error: text that anything in this process prints through the C library then cannot
                    // end up inside the JSON channel.
                    protocolFd_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
                    if (protocolFd_ < 0 || ::dup2(2, 1) < 0) {
                        osyncstream(std::cerr) << "Can't set up the job process channel\n";
                        return false;
                    }
                }
                stdioStream_->open(0, protocolFd_);
            }
        } else {
            while (!networkStream_->isConnected()) {
                if (stopRequested_.load())
                    return true;
                if (!networkStream_->connect(addresses[index], kDefaultPort))
                    sleepMilliseconds(1000);
                // Advances after a success too, so with two servers the loss of the first leads to
                // the second.
                index = (index + 1) % addresses.size();
            }
        }
        if (stopRequested_.load())
            return true;

        // Drops bytes left from the previous connection, which would garble the first reply of the
        // new one.
        client_->resetReceiveBuffer();
        if (!stdioMode_)
            client_->setPeerName(networkStream_->peerName());
        // A refusal is retried after a second, over the network with the next address. In stdio
        // mode a stream that no longer counts as open ends the run.
        if (!client_->checkServer() || !client_->registerWorker(StateReady)) {
            close();
            if (stdioMode_ && !stdioStream_->isOpen())
                return false;
            sleepMilliseconds(1000);
            continue;
        }
        // Both variants return true when the connection was lost, not when the jobs went well.
        const bool lost = inProcess_ ? client_->runJobs() : client_->runProcess();
        if (lost) {
            close();
            if (stdioMode_)
                return false;
            continue;
        }
        if (stdioMode_)
            return true;
        // Takes leave only if there is still a connection to do it over.
        if (networkStream_->isConnected())
            client_->disconnect();
        return true;
    }
}

}  // namespace network
