// A small server for the tests on the library's HTTP server core. It answers "getServerVersion" and "echo"
// on JSON lines and WebSocket sessions and describes every HTTP request in a JSON reply. It binds the
// address of "--listen" (port 0 picks a free one) and writes the bound port to "--port-file". The token
// comes from CORVANTIS_NETWORK_TOKEN.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <string>

#include "core/json_helpers.h"
#include "core/thread.h"
#include "network/http_server.h"
#include "network/json_fields.h"
#include "network/message_connection.h"
#include "network/secrets.h"

namespace {

std::atomic<bool> stopRequested{false};

void onSignal(int) { stopRequested = true; }

class TestServer : public network::HttpServer {
public:
    void onMessage(Session* session, const Json::Value& message) override {
        // Frames may carry any JSON value; only requests are answered.
        const std::string method = network::readString(message, "method");
        const Json::Value& id = network::jsonField(message, "id");
        Json::Value reply(Json::objectValue);
        if (id.isInt())
            reply["id"] = id;
        if (method == "getServerVersion") {
            reply["result"]["name"] = "corvantis";
            reply["result"]["version"] = "2.3.2";
        } else if (method == "echo") {
            reply["result"] = network::jsonField(message, "params");
            if (reply["result"].isNull())
                reply["result"] = true;
        } else {
            reply["error"] = network::makeErrorObject("invalid-request", "Unknown method: " + method);
        }
        if (!id.isNull())
            session->send(reply);
    }

    void onHttpRequest(Session* session, const Request& request) override {
        Json::Value body(Json::objectValue);
        body["method"] = request.method;
        body["path"] = request.path;
        body["body"] = request.body;
        for (const auto& [key, value] : request.params)
            body["params"][key] = value;
        sendHttpReply(session, writeJsonCompact(body), "application/json");
    }
};

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string listen = "127.0.0.1:0";
    std::string portFile;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--listen" && i + 1 < argc)
            listen = argv[++i];
        else if (arg == "--port-file" && i + 1 < argc)
            portFile = argv[++i];
        else if (arg == "--verbose")
            verbose = true;
    }
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);

    TestServer server;
    server.setAuthToken(network::networkTokenFromEnvironment());
    server.setVerbose(verbose);
    if (!server.init() || !server.bind(listen, 5840))
        return 1;
    server.start();
    if (!portFile.empty()) {
        const std::string temporary = portFile + ".tmp";
        std::ofstream(temporary) << server.boundPort() << "\n";
        std::rename(temporary.c_str(), portFile.c_str());
    }
    while (!stopRequested.load())
        sleepMilliseconds(100);
    server.close();
    server.join();
    return 0;
}
