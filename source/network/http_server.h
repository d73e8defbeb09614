#pragma once

// The multi-threaded TCP server of the processing protocol. One port serves newline-terminated JSON
// messages, HTTP/1.1 requests and WebSocket sessions carrying the same JSON messages; every connection gets
// its own thread, and what arrives is handed to four virtual operations that a subclass overrides.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <jsoncpp/json/value.h>

namespace network {

class HttpServer {
public:
    // ASCII letter case is ignored; a key keeps the spelling of its first occurrence.
    struct CaseInsensitiveLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };

    struct Request {
        std::string method;
        std::string path;  // before the first "?", not percent-decoded
        std::string body;
        std::map<std::string, std::string, CaseInsensitiveLess> headers;
        std::map<std::string, std::string> params;
    };

    class Session {
    public:
        Session(int socket, HttpServer* server, std::string name);
        ~Session();
        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;

        // One JSON message in the session's framing; false for an empty message or a failed write. A write
        // that fails or times out closes the session: the rest of the message may be lost, so the framing on
        // the connection can no longer be trusted.
        bool send(const Json::Value& message);
        bool sendFrame(const std::string& payload, int opcode);
        // Shuts the connection down; its thread then ends the session. Any thread may call it.
        void close();

        const std::string& name() const { return name_; }
        HttpServer* server() const { return server_; }
        bool isWebsocket() const { return websocket_.load(); }

    private:
        friend class HttpServer;

        // Both read from `buffer_`. A line longer than the cap sets `tooLong` and gives an empty result.
        std::string readLine(std::size_t maxBytes, bool& tooLong);
        std::string readBytes(std::size_t count);
        bool receive(std::size_t atMost);
        bool writeBytes(const std::string& bytes);
        void release();

        int socket_;
        HttpServer* server_;
        std::string name_;
        std::string buffer_;
        std::atomic<bool> websocket_{false};
        bool authenticated_ = false;
        std::mutex sendMutex_;
        std::mutex fdMutex_;
        bool released_ = false;
    };

    HttpServer();
    virtual ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    virtual bool init() { return true; }
    // The port is `defaultPort` unless the address names one; 127.0.0.1 keeps the server off the network.
    bool bind(const std::string& address, int defaultPort);
    void start();
    void close();
    void join();

    void setVerbose(bool verbose) { verbose_ = verbose; }
    bool verbose() const { return verbose_.load(); }
    const std::string& name() const { return name_; }
    // With a token every session must present it before it is served.
    void setAuthToken(const std::string& token) { token_ = token; }
    // The socket address that was bound, as raw bytes, and its port (0 before a bind).
    const std::vector<unsigned char>& boundAddress() const { return boundAddress_; }
    int boundPort() const;
    std::size_t sessionCount() const;

    bool sendHttpReply(Session* session, const std::string& body, const std::string& contentType,
                       const std::string& status = "200 OK");

    virtual void onConnect(Session* session) {}
    virtual void onDisconnect(Session* session) {}
    virtual void onMessage(Session* session, const Json::Value& message) {}
    virtual void onHttpRequest(Session* session, const Request& request) {}
    // A subclass may refuse a WebSocket upgrade (a foreign Origin, say); the refusal ends the connection.
    virtual bool acceptUpgrade(Session* session, const Request& request) { return true; }
    // Requests a subclass serves without the token (files that hold nothing secret).
    virtual bool isPublicRequest(const Request& request) const { return false; }

    // Without an address the server listens on the loopback only: other machines reach it once the operator
    // names an address.
    static constexpr const char* kDefaultAddress = "127.0.0.1";
    static constexpr int kDefaultPort = 5840;

    // Caps on what one peer may make the server hold.
    static constexpr std::size_t kMaxLineBytes = 1u << 20;
    static constexpr std::size_t kMaxBodyBytes = 64u << 20;
    static constexpr std::size_t kMaxSessions = 1024;

private:
    void acceptLoop();
    void sessionLoop(const std::shared_ptr<Session>& session);
    void serveSession(Session* session);
    bool readHttpRequest(Session* session, const std::string& requestLine, Request& request);
    bool upgrade(Session* session, const Request& request);
    void handleMessage(Session* session, const std::string& text, bool frameMode);
    bool checkToken(Session* session, const Json::Value& message);
    void refuseHttp(Session* session, const std::string& status, const std::string& type, const std::string& message);
    void dispatch(Session* session, const char* what, const std::function<void()>& call);
    void addSession(const std::shared_ptr<Session>& session);
    void removeSession(Session* session);
    void closeSessions();
    void logTraffic(const char* arrow, const Session* session, const std::string& text) const;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Session>> sessions_;
    std::atomic<int> socket_{-1};
    std::string name_;
    std::atomic<bool> verbose_{false};
    std::thread acceptThread_;
    std::string token_;
    std::vector<unsigned char> boundAddress_;
};

}  // namespace network
