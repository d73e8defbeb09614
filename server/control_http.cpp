// The HTTP side of the control port: the monitoring page and its resources, a read-only REST view of the
// server model under "/api/", and the POST commands that the page sends.

#include <iostream>

#include "core/json_helpers.h"
#include "core/number_text.h"
#include "core/osyncstream.h"
#include "network/json_fields.h"
#include "network/scheduler.h"
#include "network/secrets.h"
#include "network/worker.h"
#include "server/control_server.h"
#include "server/server_records.h"
#include "server/web_page.h"

namespace network {

namespace {

const char kBatchPrefix[] = "/api/batches/";
const char kWorkerPrefix[] = "/api/workers/";
// Both prefixes are 13 characters long, so this one length cuts the id out of either route:
// "/api/workers/12" leaves "12". A prefix of another length needs its own constant.
constexpr std::size_t kPrefixLength = 13;

bool startsWithText(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Ids and revisions of the routes: a missing or unreadable value reads as 0.
std::int64_t numberParam(const std::string& text) {
    // Only a text made wholly of digits counts: "12a", "-1" and " 7" all read as 0, as does an
    // empty text.
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        // The limit is tested after each digit, so value is at most 0x7FFFFFFF before the next
        // multiplication and the 64-bit sum cannot overflow. "2147483647" is kept, "2147483648"
        // reads as 0.
        value = value * 10 + (c - '0');
        if (value > 0x7FFFFFFF)
            return 0;
    }
    return value;
}

std::int64_t queryNumber(const HttpServer::Request& request, const char* key) {
    const auto found = request.params.find(key);
    return found == request.params.end() ? 0 : numberParam(found->second);
}

// A missing header and an empty one look the same to the callers.
std::string headerValue(const HttpServer::Request& request, const char* key) {
    const auto found = request.headers.find(key);
    return found == request.headers.end() ? std::string() : found->second;
}

// A request that failed gets its reason, so that no client waits for an answer that never comes.
void sendHttpError(HttpServer& server, HttpServer::Session* session, const std::string& status,
                   const std::string& type, const std::string& message) {
    Json::Value body(Json::objectValue);
    body["error"]["message"] = message;
    body["error"]["type"] = type;
    server.sendHttpReply(session, writeJsonCompact(body), "application/json", status);
}

}  // namespace

// Paths are compared whole, so nothing under "/api/" and no POST passes as public.
bool ControlServer::isPublicRequest(const Request& request) const {
    const std::string& path = request.path;
    return request.method == "GET" && (path == "/" || path == "/main.js" || path == "/main.css" || path == "/favicon.ico");
}

bool ControlServer::acceptUpgrade(Session* session, const Request& request) {
    const std::string origin = headerValue(request, "Origin");
    // Programs that are not browsers usually send no Origin, so its absence is no reason to refuse
    // them.
    if (origin.empty())
        return true;
    // "http://host:port" must name the host the request was sent to.
    const std::size_t scheme = origin.find("://");
    const std::string host = scheme == std::string::npos ? origin : origin.substr(scheme + 3);
    if (host == headerValue(request, "Host"))
        return true;
    osyncstream(std::cerr) << "[" << session->name() << "] WebSocket upgrade refused for origin " << origin << "\n";
    return false;
}

void ControlServer::onHttpRequest(Session* session, const Request& request) {
    // The handlers build a reply's content before they send it, so an exception raised while
    // building leaves the request unanswered and the 400 below is its first reply.
    try {
        if (request.method == "GET")
            handleGet(session, request);
        else if (request.method == "POST")
            handlePost(session, request);
        else
            sendHttpError(*this, session, "404 Not Found", "invalid-request", "Not found");
    } catch (const std::exception& error) {
        osyncstream(std::cerr) << "Error: " << error.what() << "\n";
        sendHttpError(*this, session, "400 Bad Request", "generic-error", error.what());
    }
}

void ControlServer::handleGet(Session* session, const Request& request) {
    const std::string& path = request.path;
    const VersionNumber own = scheduler_->version();
    const auto sendJson = [&](const Json::Value& value) {
        sendHttpReply(session, writeJsonCompact(value), "application/json");
    };
    // A request without "revision" asks with 0.
    const std::uint64_t revision = std::uint64_t(queryNumber(request, "revision"));
    if (path == "/") {
        sendHttpReply(session, webPageHtml(), "text/html");
    } else if (path == "/favicon.ico") {
        sendHttpReply(session, webPageIcon(), "image/x-icon");
    } else if (path == "/main.js") {
        sendHttpReply(session, webPageScript(), "text/javascript");
    } else if (path == "/main.css") {
        sendHttpReply(session, webPageStyle(), "text/css");
    } else if (path == "/api/batches") {
        sendJson(batchList(*scheduler_, revision, true));
    } else if (path == "/api/workers") {
        sendJson(workerList(*scheduler_, revision, true));
    } else if (path == "/api/version") {
        Json::Value result(Json::objectValue);
        result["version"] = formatVersion(own, 4);
        sendJson(result);
    } else if (path == "/api/info") {
        // The 100 is the same entry limit that the JSON methods use when a client names none. The
        // page speaks the current names, hence the true after it.
        sendJson(serverInfo(*scheduler_, startTime(), databaseSize(), revision, 100, true, false));
    } else if (startsWithText(path, kBatchPrefix)) {
        const auto id = std::uint32_t(numberParam(path.substr(kPrefixLength)));
        sendJson(batchInfo(*scheduler_->getBatch(id), revision, 100, true));
    } else if (startsWithText(path, kWorkerPrefix)) {
        const auto id = std::int32_t(numberParam(path.substr(kPrefixLength)));
        sendJson(workerInfo(*scheduler_->getWorker(id), revision, 100, true));
    } else {
        sendHttpError(*this, session, "404 Not Found", "invalid-request", "Not found");
    }
}

void ControlServer::handlePost(Session* session, const Request& request) {
    const bool batchRoute = startsWithText(request.path, kBatchPrefix);
    const bool workerRoute = !batchRoute && startsWithText(request.path, kWorkerPrefix);
    if (!batchRoute && !workerRoute) {
        sendHttpError(*this, session, "404 Not Found", "invalid-request", "Not found");
        return;
    }
    // A form of another site cannot send this type, so a browser cannot be made to post commands here.
    const std::string type = headerValue(request, "Content-Type");
    // Parameters after the semicolon are ignored: "application/json; charset=utf-8" passes.
    // Without a semicolon find() returns npos and substr() keeps the whole text.
    if (type.substr(0, type.find(';')) != "application/json") {
        sendHttpError(*this, session, "415 Unsupported Media Type", "invalid-request",
                      "Content-Type must be application/json");
        return;
    }
    Json::Value body;
    std::string errors;
    if (!parseJson(request.body, body, errors)) {
        osyncstream(std::cerr) << errors << ": " << request.body << "\n";
        sendHttpError(*this, session, "400 Bad Request", "invalid-request", "Invalid JSON");
        return;
    }
    // The command is logged before it runs, so it is on record even if it then throws. The body
    // goes through maskSecrets first because it may carry values that do not belong in a log.
    osyncstream(std::cout) << writeJsonCompact(maskSecrets(body)) << "\n";
    const std::string method = readString(body, "method");
    const Json::Value& params = jsonField(body, "params");
    // The target comes from the path, never from the body, so the "batch_id" and "worker_id"
    // fields of the JSON methods play no part here.
    const std::int64_t id = numberParam(request.path.substr(kPrefixLength));
    // The names are the current generation's, so the parameter helpers get true and look for
    // "worker_limit" and "cpu_enabled". An abort from here is never forced, while the JSON method
    // reads "force" from its parameters.
    if (batchRoute) {
        if (method == "abortBatch")
            scheduler_->abortBatch(std::uint32_t(id), false);
        else if (method == "setBatchParams")
            applyBatchParams(std::uint32_t(id), params, true);
    } else {
        if (method == "abortWorker")
            scheduler_->abortWorker(std::int32_t(id));
        else if (method == "quitWorker")
            scheduler_->quitWorker(std::int32_t(id));
        else if (method == "terminateWorker")
            scheduler_->terminateWorker(std::int32_t(id));
        else if (method == "setWorkerParams")
            applyWorkerParams(std::int32_t(id), params, true);
    }
    // Success is an empty body with the default status. A command that throws skips this line and
    // is answered by onHttpRequest with a 400 and the reason.
    sendHttpReply(session, std::string(), "application/json");
}

}  // namespace network
