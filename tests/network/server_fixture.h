#pragma once

// The test server program run beside a test, on a free loopback port.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <jsoncpp/json/value.h>

#include "child_process.h"
#include "network/message_connection.h"
#include "network/tcp_stream.h"
#include "support/test_support.h"

namespace network_test {

class ServerProcess {
public:
    // Extra arguments go to the program; `token` is put in its environment when not empty.
    explicit ServerProcess(const std::vector<std::string>& args = {}, const std::string& token = std::string());

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& folder() const { return dir_.path(); }
    ChildProcess& process() { return *process_; }

private:
    testing_support::TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

// A control client on a JSON-lines connection; a request without result fails the test.
class LineClient {
public:
    explicit LineClient(int port);
    Json::Value call(const std::string& method, const Json::Value& params = Json::Value());

private:
    network::TcpStream stream_;
    network::MessageConnection connection_;
    int nextId_ = 1;
};

// Polls every 100 ms until the condition holds; false when it did not within the time.
bool waitFor(const std::function<bool()>& condition, int milliseconds);

// The items of the thousand-item soak batch (A 200, B 100 each split in 3, C 400) that left no marker below
// the folder, as " name" each; empty when every item ran.
std::string missingSoakMarkers(const std::string& folder);

// Runs a shell command line; its standard output.
std::string shell(const std::string& command);
// Runs scripts/server_probe.py and parses its JSON answer.
std::string probe(const std::string& command, int port, const std::string& token = std::string());

}  // namespace network_test
