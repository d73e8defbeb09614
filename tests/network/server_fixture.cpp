/*
 * Starts a test server, finds out its port, and gives tests a client and some polling and shell
 * helpers to drive it. The server writes the port to a file in its own temporary folder, and the
 * constructor waits for that file, so the port is known once the object exists. Failures in here
 * are recorded without leaving the function: a caller may go on with port 0 or a null result. The
 * soak check compares file names left by the workers with the names the batch must produce.
 */
#include "server_fixture.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <set>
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
    // An empty text means that the file did not appear in time. The port then stays 0, which the
    // check below reports together with the server's errors.
    if (!text.empty())
        port_ = std::stoi(text);
    EXPECT_NE(port_, 0) << process_->errors();
}

// The connection is given the address of the stream, so the stream has to stay declared before it
// in the class: it is then built first and destroyed last.
LineClient::LineClient(int port) : connection_(&stream_) { EXPECT_TRUE(stream_.connect("127.0.0.1", port, false)); }

// Each request takes the next number, starting at 1, and the reply is awaited by that number for
// up to 10 seconds. An answer without a result fails the test and comes back as null.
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
        // The time is checked after the condition has failed, so the condition is tried at least
        // once even with 0 ms. A slow condition can make the whole wait longer than asked.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

std::string missingSoakMarkers(const std::string& folder) {
    std::set<std::string> markers;
    // A folder that cannot be opened leaves the set empty, and then each expected item is reported
    // missing.
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            const std::size_t dot = name.find('.');
            // The part before the first dot names the item, so several files of one item, as after
            // a second run, count once. Names that start with a dot, including the two folder
            // entries "." and "..", are skipped.
            if (dot != std::string::npos && dot > 0)
                markers.insert(name.substr(0, dot));
        }
        closedir(dir);
    }
    std::string missing;
    const auto expect = [&](const std::string& name) {
        if (!markers.count(name))
            missing += " " + name;
    };
    for (int i = 0; i < 200; ++i)
        expect("A_-_" + std::to_string(i));
    // Each B item must leave its own marker and three more for its parts: item 4 needs B_-_4,
    // B2_4_0, B2_4_1 and B2_4_2.
    for (int i = 0; i < 100; ++i) {
        expect("B_-_" + std::to_string(i));
        for (int j = 0; j < 3; ++j)
            expect("B2_" + std::to_string(i) + "_" + std::to_string(j));
    }
    for (int i = 0; i < 400; ++i)
        expect("C_-_" + std::to_string(i));
    return missing;
}

std::string shell(const std::string& command) { return testing_support::runCommand(command).output; }

std::string probe(const std::string& command, int port, const std::string& token) {
    std::string line = std::string(testing_support::systemPython()) + " " NETWORK_TEST_SCRIPTS "/server_probe.py " +
                       command + " " + std::to_string(port);
    if (!token.empty())
        line += " " + token;
    // Standard error is joined to the output, so an error message of the script reaches the test
    // as well.
    const testing_support::CommandResult result = testing_support::runCommand(line + " 2>&1");
    return result.output;
}

}  // namespace network_test
