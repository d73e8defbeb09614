/*
 * Keeps a TCP connection to the processing server and exchanges JSON messages over it, one per
 * line. Settings start or stop the connection, a timer retries it once a second, and connected is
 * emitted only after the server's name and version have been checked. Request methods go through
 * send and sendRequest and return the request id, or -1 on failure; readReply takes the next line
 * and the reply functions decode it. Ids are not compared here, so a caller with several requests
 * open has to match the replies itself.
 */
#include "network/desktop/network_connection.h"

#include <QTimerEvent>

#include <iostream>

#include "core/json_helpers.h"
#include "core/osyncstream.h"
#include "core/system_info.h"
#include "network/json_fields.h"
#include "network/secrets.h"

NetworkConnection::NetworkConnection(const VersionNumber& applicationVersion, QObject* parent)
    : QObject(parent), application_version_(applicationVersion), login_name_(userName()),
      token_(network::networkTokenFromEnvironment()), socket_(this) {
    QObject::connect(&socket_, &QTcpSocket::connected, this, &NetworkConnection::onSocketConnected);
    QObject::connect(&socket_, &QTcpSocket::disconnected, this, &NetworkConnection::disconnected);
    QObject::connect(&socket_, &QTcpSocket::readyRead, this, &NetworkConnection::readyRead);
}

NetworkConnection::~NetworkConnection() {
    // The signals are cut off first: abort would otherwise emit disconnected through an object
    // that is being destroyed.
    QObject::disconnect(&socket_, nullptr, this, nullptr);
    socket_.abort();
}

// A new connection starts clean: the token must be sent again, and half a line left over from the
// old connection would spoil the first reply.
void NetworkConnection::connectToServer() {
    token_sent_ = false;
    receiveBuffer_.clear();
    socket_.connectToHost(serverHost_, quint16(serverPort_), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void NetworkConnection::applySettings(const Settings& given) {
    Settings settings = given;
    // Disabled settings are reduced to one form, so two of them compare equal whatever host or
    // port they carry.
    if (!settings.enable) {
        settings.host.clear();
        settings.rootPath.clear();
        settings.port = 0;
    }
    if (settings.enable == enabled_ && settings.host == serverHost_ && settings.port == serverPort_ &&
        settings.rootPath == rootPath_)
        return;
    // A changed root path alone is enough to drop the current connection.
    socket_.abort();
    enabled_ = settings.enable;
    serverHost_ = settings.host;
    serverPort_ = settings.port;
    rootPath_ = settings.rootPath;
    if (enabled_) {
        connectToServer();
        if (timerId_ == 0)
            timerId_ = startTimer(1000, Qt::CoarseTimer);
    } else if (timerId_ != 0) {
        killTimer(timerId_);
        timerId_ = 0;
    }
}

void NetworkConnection::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timerId_)
        return;
    // Only an idle socket is restarted, so an attempt still under way is not cut short by the next
    // tick.
    if (enabled_ && socket_.state() == QAbstractSocket::UnconnectedState)
        connectToServer();
}

// Blocks in a handshake before listeners are told of the connection. The version request is
// normally the first on this connection, so it also carries the token. kVersionWait limits each
// wait, not the whole exchange. A rejected server is disconnected, and the timer then tries it
// again.
void NetworkConnection::onSocketConnected() {
    network::ServerVersion server;
    const int id = getServerVersion();
    Json::Value reply;
    if (id >= 0 && socket_.waitForReadyRead(kVersionWait)) {
        reply = readReply();
        // The reply may come in pieces.
        while (reply.isNull() && isConnected() && socket_.waitForReadyRead(kVersionWait))
            reply = readReply();
    }
    if (id < 0 || !replyServerVersion(reply, server)) {
        osyncstream(std::cerr) << "Can't query server version\n";
        socket_.disconnectFromHost();
        return;
    }
    if (server.name != "corvantis") {
        osyncstream(std::cerr) << "Incompatible server name: " << server.name << "\n";
        socket_.disconnectFromHost();
        return;
    }
    VersionNumber version;
    if (!parseVersion(server.version, version))
        version = VersionNumber();
    // Only the majorMinor values have to agree; differences in the remaining parts are accepted.
    if (version.majorMinor() != application_version_.majorMinor()) {
        osyncstream(std::cerr) << "Incompatible server version: " << formatVersion(version, 3) << "\n";
        socket_.disconnectFromHost();
        return;
    }
    Q_EMIT connected();
}

// Adds the client block to a copy of the request and ends the text with a newline, which marks
// where the message stops. False means not connected, an empty request or a write error; the last
// also closes the connection, since part of a line may already be on its way.
bool NetworkConnection::sendRequest(const Json::Value& request) {
    if (!isConnected() || request.isNull() || ((request.isObject() || request.isArray()) && request.empty()))
        return false;
    Json::Value copy = request;
    Json::Value client(Json::objectValue);
    client["version"] = formatVersion(application_version_, 4);
    // A server that asks for the shared token looks for it in the first request of a connection.
    if (!token_.empty() && !token_sent_)
        client["token"] = token_;
    copy["client"] = client;
    const std::string text = writeJsonCompact(copy) + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const qint64 written = socket_.write(text.data() + done, qint64(text.size() - done));
        if (written < 0) {
            socket_.disconnectFromHost();
            return false;
        }
        done += std::size_t(written);
    }
    token_sent_ = true;
    return true;
}

// Returns the next complete line as JSON without blocking, or null when none has arrived. If the
// buffer holds a whole line and the start of another, the first is returned and the rest waits for
// the next call. A line that is not valid JSON is printed and skipped, so it does not hide the
// reply after it.
Json::Value NetworkConnection::readReply() {
    if (!isConnected())
        return Json::Value();
    for (;;) {
        const std::size_t newline = receiveBuffer_.find('\n');
        if (newline != std::string::npos) {
            const std::string line = receiveBuffer_.substr(0, newline);
            receiveBuffer_.erase(0, newline + 1);
            Json::Value value;
            std::string errors;
            if (parseJson(line, value, errors))
                return value;
            osyncstream(std::cout) << errors << ": " << line << "\n";
            continue;
        }
        char chunk[4096];
        const qint64 got = socket_.read(chunk, sizeof chunk);
        if (got <= 0)
            return Json::Value();
        receiveBuffer_.append(chunk, std::size_t(got));
    }
}

int NetworkConnection::send(const char* method, const Json::Value& params) {
    const int id = nextRequestId_++;
    Json::Value request(Json::objectValue);
    request["method"] = method;
    if (!params.isNull())
        request["params"] = params;
    request["id"] = id;
    return sendRequest(request) ? id : -1;
}

namespace {

// Ids travel as unsigned numbers: one held as -1294967296 goes out as 3000000000, which undoes the
// cast in replyBatchId.
Json::Value withId(const char* key, int id) {
    Json::Value params(Json::objectValue);
    params[key] = Json::UInt(unsigned(id));
    return params;
}

}  // namespace

int NetworkConnection::createBatch(const std::string& path, const std::vector<NetworkTask>& tasks) {
    Json::Value params(Json::objectValue);
    params["path"] = path;
    Json::Value& list = params["tasks"] = Json::Value(Json::arrayValue);
    for (const NetworkTask& task : tasks) {
        Json::Value entry(Json::objectValue);
        entry["name"] = task.name;
        entry["title"] = task.title;
        entry["params"] = task.params;
        entry["params_text"] = task.params_text;
        entry["gpu_support"] = task.gpu_support;
        // An empty target list and an overlap count of 0 are left out of the request altogether.
        if (!task.targets.empty()) {
            Json::Value& targets = entry["targets"] = Json::Value(Json::arrayValue);
            for (const Json::Value& target : task.targets)
                targets.append(target);
        }
        if (task.overlap_count != 0)
            entry["overlap_count"] = Json::UInt64(task.overlap_count);
        list.append(entry);
    }
    if (!login_name_.empty())
        params["username"] = login_name_;
    const std::string version = formatVersion(application_version_, 2);
    // Both bounds get the same text, which limits the batch to workers of the client's own
    // version.
    params["min_worker_version"] = version;
    params["max_worker_version"] = version;
    return send("createBatch", params);
}

int NetworkConnection::findBatch(const std::string& path) {
    Json::Value params(Json::objectValue);
    params["path"] = path;
    return send("findBatch", params);
}

int NetworkConnection::abortBatch(int batchId) { return send("abortBatch", withId("batch_id", batchId)); }
int NetworkConnection::abortNode(int nodeId) { return send("abortNode", withId("node_id", nodeId)); }

// Only the field being changed is sent; pause and priority share the setBatchParams method.
int NetworkConnection::setBatchPaused(int batchId, bool paused) {
    Json::Value params = withId("batch_id", batchId);
    params["paused"] = paused;
    return send("setBatchParams", params);
}

int NetworkConnection::setBatchPriority(int batchId, int priority) {
    Json::Value params = withId("batch_id", batchId);
    params["priority"] = priority;
    return send("setBatchParams", params);
}

int NetworkConnection::setNodePaused(int nodeId, bool paused) {
    Json::Value params = withId("node_id", nodeId);
    params["paused"] = paused;
    return send("setNodeParams", params);
}

int NetworkConnection::getBatchInfo(int batchId) { return send("getBatchInfo", withId("batch_id", batchId)); }
int NetworkConnection::getServerVersion() { return send("getServerVersion", Json::Value()); }

namespace {

// A reply counts as successful when its result is present and not null, so a result of false or an
// empty object passes too. The pointer leads into reply, which must outlive it.
const Json::Value* resultOf(const Json::Value& reply) {
    if (!reply.isObject() || reply.empty())
        return nullptr;
    const Json::Value& result = reply["result"];
    return result.isNull() ? nullptr : &result;
}

}  // namespace

int NetworkConnection::replyBatchId(const Json::Value& reply) {
    const Json::Value* result = resultOf(reply);
    try {
        return result ? int(network::readUInt(*result, "batch_id")) : -1;
    } catch (const std::runtime_error&) {
        return -1;
    }
}

// Signed reading lets a negative batch_id through as sent, so an answer of -1 looks the same as a
// failure.
int NetworkConnection::replySignedBatchId(const Json::Value& reply) {
    const Json::Value* result = resultOf(reply);
    try {
        return result ? network::readInt(*result, "batch_id") : -1;
    } catch (const std::runtime_error&) {
        return -1;
    }
}

bool NetworkConnection::replySucceeded(const Json::Value& reply) { return resultOf(reply) != nullptr; }

// The caller may rely on out only when this returns true, as a read error can come after some
// fields are set.
bool NetworkConnection::replyBatchInfo(const Json::Value& reply, network::BatchInfo& out) {
    const Json::Value* result = resultOf(reply);
    if (!result)
        return false;
    try {
        network::readBatchInfo(*result, out, true);
    } catch (const std::runtime_error&) {
        return false;
    }
    return true;
}

bool NetworkConnection::replyServerVersion(const Json::Value& reply, network::ServerVersion& out) {
    const Json::Value* result = resultOf(reply);
    if (!result)
        return false;
    try {
        network::readServerVersion(*result, out);
    } catch (const std::runtime_error&) {
        return false;
    }
    return true;
}

// If sending fails, no reply is read; -1 stands for that as well as for a reply without a usable
// batch_id.
int NetworkConnection::createBatchAndWait(const std::string& path, const std::vector<NetworkTask>& tasks) {
    return createBatch(path, tasks) < 0 ? -1 : replyBatchId(readReply());
}
int NetworkConnection::findBatchAndWait(const std::string& path) {
    return findBatch(path) < 0 ? -1 : replySignedBatchId(readReply());
}
// The && keeps readReply from taking a line that belongs to another request when this one was not
// sent.
bool NetworkConnection::abortBatchAndWait(int batchId) { return abortBatch(batchId) >= 0 && replySucceeded(readReply()); }
bool NetworkConnection::abortNodeAndWait(int nodeId) { return abortNode(nodeId) >= 0 && replySucceeded(readReply()); }
bool NetworkConnection::setBatchPausedAndWait(int batchId, bool paused) {
    return setBatchPaused(batchId, paused) >= 0 && replySucceeded(readReply());
}
bool NetworkConnection::setBatchPriorityAndWait(int batchId, int priority) {
    return setBatchPriority(batchId, priority) >= 0 && replySucceeded(readReply());
}
bool NetworkConnection::setNodePausedAndWait(int nodeId, bool paused) {
    return setNodePaused(nodeId, paused) >= 0 && replySucceeded(readReply());
}
bool NetworkConnection::getBatchInfoAndWait(int batchId, network::BatchInfo& out) {
    return getBatchInfo(batchId) >= 0 && replyBatchInfo(readReply(), out);
}
