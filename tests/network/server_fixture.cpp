#include "server_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/json_helpers.h"

namespace network_test {

ServerProcess::ServerProcess(const std::vector<std::string>& args, const std::string& token) {
    std::vector<std::string> argv = {NETWORK_TEST_SERVER, "--port-file", dir_.file("port")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> environment;
    if (!token.empty())
        environment.push_back("CORVANTIS_NETWORK_TOKEN=" + token);
    process_ = std::make_unique<ChildProcess>(argv, dir_.file("server"), environment);
    const std::string text = waitForFile(dir_.file("port"), 10000);
    if (!text.empty())
        port_ = std::stoi(text);
    EXPECT_NE(port_, 0) << process_->errors();
}

LineClient::LineClient(int port) : connection_(&stream_) { EXPECT_TRUE(stream_.connect("127.0.0.1", port, false)); }

Json::Value LineClient::call(const std::string& method, const Json::Value& params) {
    const int id = nextId_++;
    EXPECT_TRUE(connection_.sendRequest(method, params, Json::Value(), id));
    const Json::Value reply = connection_.waitReply(id, 10000);
    EXPECT_TRUE(reply.isMember("result")) << method << ": " << writeJsonCompact(reply);
    return reply["result"];
}

bool waitFor(const std::function<bool()>& condition, int milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

std::string shell(const std::string& command) { return testing_support::runCommand(command).output; }

std::string probe(const std::string& command, int port, const std::string& token) {
    std::string line = std::string(testing_support::systemPython()) + " " NETWORK_TEST_SCRIPTS "/server_probe.py " +
                       command + " " + std::to_string(port);
    if (!token.empty())
        line += " " + token;
    const testing_support::CommandResult result = testing_support::runCommand(line + " 2>&1");
    return result.output;
}

}  // namespace network_test
