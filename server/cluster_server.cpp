/*
 * Runs the processing server from loading the session to an orderly stop. The run method opens the
 * database, binds every address and only then starts the control servers and mDNS responders,
 * after which the calling thread samples resources, maintains the scheduler and stores captured
 * output about once a second. Printing threads share nothing with that loop but a queue under a
 * mutex. A stop request sets an atomic flag and writes to a pipe that cuts the loop's sleep short.
 * Listeners are then closed and joined before the last output is stored and the database is
 * closed.
 */
#include "server/cluster_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <stdexcept>

#include "core/osyncstream.h"
#include "network/secrets.h"
#include "network/socket_utils.h"
#include "server/control_server.h"
#include "server/mdns_server.h"
#include "server/server_database.h"

namespace network {

namespace {

std::atomic<ClusterServer*> theServer{nullptr};

}  // namespace

ClusterServer::ClusterServer() {
    ClusterServer* expected = nullptr;
    // The exchange succeeds only while the pointer is null, so two threads cannot both become the
    // instance. When this throws, the destructor does not run for the failed object, and the first
    // server stays registered.
    if (!theServer.compare_exchange_strong(expected, this))
        throw std::runtime_error("ClusterServer already exists");
    // The non-blocking write end keeps stop() from hanging in a signal handler if the pipe is
    // full. Without a pipe both ends stay -1 and waitForStop falls back to a plain sleep.
    if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_pipe_[0] = wake_pipe_[1] = -1;
}

ClusterServer::~ClusterServer() {
    // Cleared first, so that instance() no longer hands out a server that is being taken apart.
    theServer = nullptr;
    // Responders first, so that each says goodbye while its interface is still served.
    mdns_servers_.clear();
    // After a normal run the servers are already closed and joined, so close and join must both
    // tolerate a second call.
    closeListeners();
    for (const auto& server : control_servers_)
        server->join();
    control_servers_.clear();
    for (int& fd : wake_pipe_)
        if (fd != -1) {
            ::close(fd);
            fd = -1;
        }
}

ClusterServer* ClusterServer::instance() { return theServer.load(); }

void ClusterServer::onOutput(const std::string& text) {
    std::lock_guard<std::mutex> guard(output_mutex_);
    // The number is the stream passed on to appendConsoleOutput: 0 for output, 1 for errors.
    pending_output_.emplace_back(0, text);
}

void ClusterServer::onError(const std::string& text) {
    std::lock_guard<std::mutex> guard(output_mutex_);
    pending_output_.emplace_back(1, text);
}

void ClusterServer::storeOutput() {
    std::vector<std::pair<int, std::string>> pending;
    {
        std::lock_guard<std::mutex> guard(output_mutex_);
        // The queue is emptied by a swap, so the lock is not held while the scheduler stores the
        // text. Printing threads are not kept waiting, and anything printed during storing can be
        // queued without a deadlock on this mutex.
        pending.swap(pending_output_);
    }
    for (const auto& [stream, text] : pending)
        scheduler_.appendConsoleOutput(text, stream);
}

void ClusterServer::stop() {
    // Only what a signal handler may do: the listening sockets are closed by the main thread, which owns
    // the list of control servers.
    stop_requested_ = true;
    // The flag is set before the byte is written, so a woken loop sees it. Nothing reads the byte,
    // so later polls return at once as well. The result can be ignored: a full pipe already wakes
    // the reader.
    if (wake_pipe_[1] != -1) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_pipe_[1], &byte, 1);
    }
}

void ClusterServer::waitForStop(int milliseconds) {
    if (stop_requested_.load())
        return;
    // Returns on the timeout, on a byte from stop() or when a signal interrupts poll, so callers
    // check stop_requested_ themselves.
    pollfd entry{wake_pipe_[0], POLLIN, 0};
    if (wake_pipe_[0] == -1) {
        ::usleep(useconds_t(milliseconds) * 1000);
        return;
    }
    ::poll(&entry, 1, milliseconds);
}

void ClusterServer::closeListeners() {
    for (const auto& server : control_servers_)
        server->close();
}

bool ClusterServer::run(const std::vector<std::string>& addresses) {
    scheduler_.readMemorySize();
    if (!database_url_.empty()) {
        try {
            std::printf("Loading session: %s\n", printableDatabaseUrl(database_url_).c_str());
            std::fflush(stdout);
            openServerDatabase(scheduler_, database_url_, clear_database_);
            const std::string size = describeDatabaseSize(serverDatabaseSize(scheduler_));
            if (!size.empty())
                std::printf("%s\n", size.c_str());
            std::fflush(stdout);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "Error: %s\n", error.what());
            return false;
        }
    }

    // Every address is bound before any control server or responder is started, so nothing is
    // announced while a later address is still being waited for.
    for (const std::string& address : addresses) {
        auto server = std::make_shared<ControlServer>(&scheduler_);
        server->setVerbose(verbose_);
        server->setAuthToken(networkTokenFromEnvironment());
        server->setDatabaseSizeSource([this] { return serverDatabaseSize(scheduler_); });
        server->init();
        osyncstream(std::cout) << "Binding control interface: " << describeListenAddress(address, kControlPort)
                               << "\n";
        // A busy address is tried again each second until it is free or a stop is requested. The
        // current server is not in control_servers_ yet, so a stop closes and joins only those
        // bound before it.
        while (!server->bind(address, kControlPort)) {
            osyncstream(std::cerr) << "Can't bind control server: " << address << "\n";
            waitForStop(1000);
            if (stop_requested_.load()) {
                closeListeners();
                for (const auto& bound : control_servers_)
                    bound->join();
                return false;
            }
        }
        control_servers_.push_back(server);
        auto responder = std::make_shared<MdnsServer>();
        if (!responder->init())
            osyncstream(std::cerr) << "Can't initialize mdns server\n";
        responder->setServiceType(kServiceType);
        responder->setAddress(server->boundAddress());
        mdns_servers_.push_back(responder);
    }
    for (const auto& server : control_servers_)
        server->start();
    for (const auto& responder : mdns_servers_)
        responder->start();

    while (!stop_requested_.load()) {
        // An exception is logged and the loop goes on with the next pass, so a single failed pass
        // does not end the server.
        try {
            scheduler_.addResourceSample(scheduler_.takeResourceSample());
            scheduler_.maintain();
            storeOutput();
        } catch (const std::exception& error) {
            osyncstream(std::cerr) << "Error: " << error.what() << "\n";
        }
        waitForStop(1000);
    }
    // The control servers are finished before the database closes, and the output is stored once
    // more in between, so that text printed during shutdown still reaches the log.
    closeListeners();
    for (const auto& server : control_servers_)
        server->join();
    try {
        storeOutput();
        scheduler_.closeDatabase();
    } catch (const std::exception& error) {
        osyncstream(std::cerr) << "Error: " << error.what() << "\n";
    }
    return true;
}

// The port starts as the default, which splitHostPort may replace. If resolveServiceAddress
// returns false, host and port are printed as they are; otherwise the interface addresses of the
// resolved family are listed, separated by commas. An empty list gives the general text with the
// port.
std::string describeListenAddress(const std::string& address, int defaultPort) {
    std::string host;
    int port = defaultPort;
    splitHostPort(address, host, port);
    int family = 0;
    if (!resolveServiceAddress(host, port, &family))
        return formatHostPort(host, port);
    std::string text;
    for (const InterfaceAddress& entry : listInterfaceAddresses(family)) {
        if (entry.family != family)
            continue;
        if (!text.empty())
            text += ", ";
        text += formatHostPort(formatInterfaceAddress(entry), port);
    }
    return text.empty() ? "all network interfaces, port " + std::to_string(port) : text;
}

// The limits are exclusive: 1024 prints as 1024B, 1536 as 1.5KB, 1048576 as 1024.0KB and 1572864
// as 1.5MB. The cast to int cannot overflow, since at most 1024 gets there.
std::string describeDatabaseSize(std::uint64_t bytes) {
    char text[64];
    if (bytes > 1048576)
        std::snprintf(text, sizeof text, "Current database size: %.1lfMB", double(bytes) / 1048576.0);
    else if (bytes > 1024)
        std::snprintf(text, sizeof text, "Current database size: %.1lfKB", double(bytes) / 1024.0);
    else if (bytes != 0)
        std::snprintf(text, sizeof text, "Current database size: %dB", int(bytes));
    else
        return std::string();
    return text;
}

std::string printableDatabaseUrl(const std::string& url) {
    if (url.rfind("odbc://", 0) != 0)
        return url;
    // Attributes are "KEY=value" separated by ";"; a value may be braced and then hold ";".
    std::string out;
    std::size_t position = 0;
    while (position < url.size()) {
        std::size_t end = position;
        std::size_t equals = url.find('=', position);
        bool braced = equals != std::string::npos && equals + 1 < url.size() && url[equals + 1] == '{';
        if (braced) {
            end = url.find('}', equals);
            // The search for the separator resumes at the closing brace, so {a;b} stays in one
            // piece. An unclosed brace takes the rest of the string.
            end = end == std::string::npos ? url.size() : url.find(';', end);
        } else {
            end = url.find(';', position);
        }
        if (end == std::string::npos)
            end = url.size();
        std::string attribute = url.substr(position, end - position);
        std::string key = attribute.substr(0, attribute.find('='));
        // The scheme is stuck to the first key; left there, a password in first place would not be
        // recognised.
        if (position == 0 && key.rfind("odbc://", 0) == 0)
            key = key.substr(7);
        // Only the copy used for comparing is upper-cased and loses its trailing spaces, so pwd
        // and "Pwd " match while the output keeps the original spelling.
        for (char& c : key)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        if ((key == "PWD" || key == "PASSWORD") && attribute.find('=') != std::string::npos)
            attribute = attribute.substr(0, attribute.find('=') + 1) + "***";
        out += attribute;
        if (end < url.size())
            out += ';';
        // Steps over the separator. At the end of the string this lands past its size, which ends
        // the loop.
        position = end + 1;
    }
    return out;
}

}  // namespace network
