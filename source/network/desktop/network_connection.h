#pragma once

// The desktop's one connection to the processing server: a TCP socket on the GUI thread speaking the JSON
// lines of the server's control port. It keeps itself connected while network processing is enabled,
// checks that the peer is a processing server of the application's major and minor version, and offers the
// requests the desktop sends. Replies are not matched here: builders return the request id and the caller
// reads replies as they come and pairs them by "id".

#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QTcpSocket>

#include <jsoncpp/json/value.h>

#include "core/version_number.h"
#include "network/info_records.h"
#include "network/network_task.h"

class NetworkConnection : public QObject {
    Q_OBJECT

public:
    // The settings "main/network/enable", "main/network/host", "main/network/port" and
    // "main/network/root_path" as the application's options snapshot holds them.
    struct Settings {
        bool enable = false;
        QString host;
        int port = 0;
        QString rootPath;
    };

    // `applicationVersion` decides which servers are compatible (same major and minor number).
    NetworkConnection(const VersionNumber& applicationVersion, QObject* parent = nullptr);
    ~NetworkConnection() override;

    // Reconnects when a value changed; disabled, nothing is connected.
    void applySettings(const Settings& settings);
    bool isEnabled() const { return enabled_; }
    bool isConnected() const { return socket_.state() == QAbstractSocket::ConnectedState; }
    QString host() const { return serverHost_; }

    // The next complete reply line, parsed; null when none is ready. Never waits.
    Json::Value readReply();
    bool sendRequest(const Json::Value& request);

    // Each returns the request id, or -1 when the request could not be sent.
    int createBatch(const std::string& path, const std::vector<NetworkTask>& tasks);
    int findBatch(const std::string& path);
    int abortBatch(int batchId);
    int abortNode(int nodeId);
    int setBatchPaused(int batchId, bool paused);
    int setBatchPriority(int batchId, int priority);
    int setNodePaused(int nodeId, bool paused);
    int getBatchInfo(int batchId);
    int getServerVersion();

    static int replyBatchId(const Json::Value& reply);
    static int replySignedBatchId(const Json::Value& reply);
    static bool replySucceeded(const Json::Value& reply);
    static bool replyBatchInfo(const Json::Value& reply, network::BatchInfo& out);
    static bool replyServerVersion(const Json::Value& reply, network::ServerVersion& out);

    // The same requests, reading a reply that is already there.
    int createBatchAndWait(const std::string& path, const std::vector<NetworkTask>& tasks);
    int findBatchAndWait(const std::string& path);
    bool abortBatchAndWait(int batchId);
    bool abortNodeAndWait(int nodeId);
    bool setBatchPausedAndWait(int batchId, bool paused);
    bool setBatchPriorityAndWait(int batchId, int priority);
    bool setNodePausedAndWait(int nodeId, bool paused);
    bool getBatchInfoAndWait(int batchId, network::BatchInfo& out);

    // Milliseconds the connection check waits for the server's version.
    static constexpr int kVersionWait = 30000;

Q_SIGNALS:
    void connected();
    void disconnected();
    void readyRead();

public Q_SLOTS:
    void onSocketConnected();

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    int send(const char* method, const Json::Value& params);
    void connectToServer();

    VersionNumber application_version_;
    QString serverHost_;
    int serverPort_ = 0;
    QString rootPath_;
    bool enabled_ = false;
    std::string login_name_;
    std::string token_;
    bool token_sent_ = false;
    QTcpSocket socket_;
    int timerId_ = 0;
    int nextRequestId_ = 1;
    std::string receiveBuffer_;
};
