/*
 * Accepts connections on one socket and serves each on a detached thread until the peer leaves or
 * is refused. bind() comes first, then start(), whose thread runs acceptLoop() and wraps each
 * accepted descriptor in a Session. serveSession() reads through the session's buffer, picks the
 * framing from what arrives, applies the token and calls the virtual handlers. Other threads may
 * send on a session, so its writes go through a lock. close() sets the shared socket to -1 and
 * wakes the accepting thread, which shuts the sessions down and waits for them to leave the list;
 * join() waits for that.
 */
#include "network/http_server.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/json_helpers.h"
#include "core/number_text.h"
#include "core/osyncstream.h"
#include "core/text_utils.h"
#include "core/thread.h"
#include "network/json_fields.h"
#include "network/message_connection.h"
#include "network/secrets.h"
#include "network/socket_utils.h"
#include "network/websocket_frame.h"

namespace network {

namespace {

// A peer that stops reading blocks a sender no longer than this; the session is then closed.
constexpr int kSendTimeoutMs = 10000;

// The request's id is copied only when it is an integer, so the peer can match the error to its
// request; {"id": 7} is answered with id 7, while a text id or a missing one gives a reply without
// "id".
Json::Value errorReply(const Json::Value& request, const std::string& type, const std::string& message) {
    Json::Value reply(Json::objectValue);
    const Json::Value& id = jsonField(request, "id");
    if (id.isInt())
        reply["id"] = id;
    reply["error"] = makeErrorObject(type, message);
    return reply;
}

std::string withoutLineEnd(const std::string& text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// Error lines quote at most this much of what a peer sent.
std::string shortened(const std::string& text) {
    constexpr std::size_t kQuote = 200;
    // A text of 5000 bytes becomes its first 200 bytes followed by "... (5000 bytes)"; one of
    // exactly 200 bytes is returned whole.
    return text.size() <= kQuote ? text : text.substr(0, kQuote) + "... (" + std::to_string(text.size()) + " bytes)";
}

// Tells errors that concern one connection or a passing shortage from those that end the accept
// loop. Linux reports network errors already pending on a new connection through accept, so codes
// such as ENETDOWN and EHOSTUNREACH say nothing about the listening socket itself.
bool isTransientAcceptError(int error) {
    return error == EINTR || error == ECONNABORTED || error == EMFILE || error == ENFILE || error == ENOBUFS ||
           error == ENOMEM || error == EPROTO || error == EAGAIN || error == ENETDOWN || error == EHOSTUNREACH ||
           error == ENONET || error == ENETUNREACH || error == EOPNOTSUPP || error == ETIMEDOUT;
}

}  // namespace

// Folds only A to Z, independent of the locale, and compares as unsigned bytes to keep a strict
// order for the map. "Content-Length" and "content-length" are equal because neither is less;
// "Accept" sorts before "Accept-Encoding" because the common part is equal and the shorter key
// wins.
bool HttpServer::CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    const std::size_t count = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

// -- Session --------------------------------------------------------------------------------------------------

HttpServer::Session::Session(int socket, HttpServer* server, std::string name)
    : socket_(socket), server_(server), name_(std::move(name)) {}

HttpServer::Session::~Session() { release(); }

// Takes only fdMutex_, not sendMutex_, so another thread can shut the connection down while a send
// is blocked. The descriptor stays open: the shutdown wakes the session's thread from recv, and
// release() closes it later.
void HttpServer::Session::close() {
    std::lock_guard<std::mutex> guard(fdMutex_);
    if (!released_)
        ::shutdown(socket_, SHUT_RDWR);
}

// Closes the descriptor exactly once, although both sessionLoop() and the destructor call this.
// Holding sendMutex_ first waits for a send in progress; without that the number could be reused
// by a new connection while bytes are still being written to it. released_ changes under both
// locks, so a reader needs only one of them.
void HttpServer::Session::release() {
    std::lock_guard<std::mutex> sendGuard(sendMutex_);
    std::lock_guard<std::mutex> fdGuard(fdMutex_);
    if (released_)
        return;
    released_ = true;
    ::close(socket_);
}

// Appends at most one chunk of 4096 bytes to buffer_. False means an error or an orderly end by
// the peer, and callers treat both as the end of the input. Only the session's own thread reads,
// so buffer_ has no lock.
bool HttpServer::Session::receive(std::size_t atMost) {
    char chunk[4096];
    const std::size_t wanted = atMost < sizeof chunk ? atMost : sizeof chunk;
    ssize_t got;
    do {
        got = ::recv(socket_, chunk, wanted, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        logSocketError("recv", name_);
        return false;
    }
    if (got == 0)
        return false;
    buffer_.append(chunk, std::size_t(got));
    return true;
}

// The returned line keeps its newline, so an empty result can only mean the end of the input or,
// with tooLong set, a line over the cap. An overlong line stays in buffer_, which serveSession()
// relies on to see how it began. An unfinished last line is not returned.
std::string HttpServer::Session::readLine(std::size_t maxBytes, bool& tooLong) {
    tooLong = false;
    // Bytes already searched are not searched again after each receive, which keeps a long line
    // arriving in small pieces from costing quadratic time.
    std::size_t scanned = 0;
    for (;;) {
        const std::size_t newline = buffer_.find('\n', scanned);
        if (newline != std::string::npos) {
            // The cap counts the newline: with maxBytes 10, a newline at index 9 is accepted and
            // one at index 10 is too long.
            if (newline + 1 > maxBytes) {
                tooLong = true;
                return std::string();
            }
            std::string line = buffer_.substr(0, newline + 1);
            buffer_.erase(0, newline + 1);
            return line;
        }
        scanned = buffer_.size();
        if (scanned > maxBytes) {
            tooLong = true;
            return std::string();
        }
        if (!receive(4096))
            return std::string();
    }
}

// Gives exactly count bytes or, when the connection ends first, an empty string. It asks only for
// what is missing: for 10000 bytes with 500 buffered it requests 9500, of which receive() takes at
// most 4096 at a time. Bytes beyond count that were buffered earlier stay for the next read.
std::string HttpServer::Session::readBytes(std::size_t count) {
    while (buffer_.size() < count)
        if (!receive(count - buffer_.size()))
            return std::string();
    std::string bytes = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return bytes;
}

// One send call carries the whole message under sendMutex_, so messages from different threads
// can't mix. On this blocking socket a short count means that the send timeout or an error cut it
// off; the remainder is not retried and the session is shut down.
bool HttpServer::Session::writeBytes(const std::string& bytes) {
    bool complete = false;
    {
        std::lock_guard<std::mutex> guard(sendMutex_);
        if (released_)
            return false;
        ssize_t sent;
        do {
            // MSG_NOSIGNAL turns a write to a connection the peer has closed into an EPIPE error
            // instead of a SIGPIPE that would end the process.
            sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0)
            logSocketError("send", name_);
        complete = sent == ssize_t(bytes.size());
    }
    if (!complete)
        close();
    return complete;
}

bool HttpServer::Session::sendFrame(const std::string& payload, int opcode) {
    return writeBytes(encodeWebsocketFrame(payload, opcode, nullptr));
}

bool HttpServer::Session::send(const Json::Value& message) {
    // Null, {} and [] are not sent, and the session stays open; a false result therefore doesn't
    // always mean a lost connection. Scalars such as 0 or an empty text are sent.
    if (message.isNull() || ((message.isObject() || message.isArray()) && message.empty()))
        return false;
    const std::string text = writeJsonCompact(message) + "\n";
    const bool sent = websocket_.load() ? sendFrame(text, OpText) : writeBytes(text);
    if (sent && server_->verbose())
        server_->logTraffic("->", this, text);
    return sent;
}

namespace {

// A request line as it may be printed: the value of a "token" query parameter is masked.
std::string withoutQueryToken(const std::string& line) {
    // "GET /a?x=1&token=abc HTTP/1.1" becomes "GET /a?x=1&token=*** HTTP/1.1". A match must follow
    // "?" or "&" or start the text, so "mytoken=abc" is left alone, and the value ends at "&", a
    // space or the line end.
    std::string out = line;
    for (std::size_t at = out.find("token="); at != std::string::npos; at = out.find("token=", at + 1)) {
        if (at != 0 && out[at - 1] != '?' && out[at - 1] != '&')
            continue;
        const std::size_t start = at + 6;
        const std::size_t end = out.find_first_of("& \r\n", start);
        out.replace(start, (end == std::string::npos ? out.size() : end) - start, "***");
    }
    return out;
}

// "METHOD target HTTP/1.x": also methods the server does not serve, so that their senders get an answer.
bool isHttpRequestLine(const std::string& line) {
    if (startsWith(line, "GET ") || startsWith(line, "POST "))
        return true;
    // For "DELETE /x HTTP/1.1" the method ends at 6 and the target at 9, and the text after that
    // starts with "HTTP/1.". The method must be 1 to 16 capital letters. GET and POST lines are
    // accepted above without a version.
    const std::size_t method = line.find(' ');
    if (method == std::string::npos || method == 0 || method > 16)
        return false;
    for (std::size_t i = 0; i < method; ++i)
        if (line[i] < 'A' || line[i] > 'Z')
            return false;
    const std::size_t target = line.find(' ', method + 1);
    return target != std::string::npos && line.compare(target + 1, 7, "HTTP/1.") == 0;
}

}  // namespace

// -- Server ---------------------------------------------------------------------------------------------------

HttpServer::HttpServer() = default;

// The join comes before the socket is closed, so a running server has to be closed first or this
// waits for an accept loop that nobody has stopped. A subclass should close and join before its
// own part is destroyed, because session threads call its virtual handlers until then.
HttpServer::~HttpServer() {
    if (acceptThread_.joinable())
        acceptThread_.join();
    const int fd = socket_.exchange(-1);
    if (fd != -1)
        ::close(fd);
}

bool HttpServer::bind(const std::string& address, int defaultPort) {
    std::string host;
    int port = defaultPort;
    splitHostPort(address, host, port);
    int code = 0;
    const AddressList results = resolveAddresses(host, port, false, code);
    if (!results) {
        osyncstream(std::cerr) << "getaddrinfo: " << gaiErrorMessage(code) << "\n";
        return false;
    }
    int fd = -1;
    // Candidates are tried in the resolver's order and the first that binds is kept; a failed one
    // is logged and its descriptor closed. If none binds, fd is -1 at the end and so is socket_,
    // which makes start() do nothing.
    for (addrinfo* entry = results.get(); entry; entry = entry->ai_next) {
        osyncstream(std::cout) << "binding socket: family=" << addressFamilyName(entry->ai_family)
                               << " type=" << socketTypeName(entry->ai_socktype)
                               << " protocol=" << protocolName(entry->ai_protocol) << "\n";
        fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
        if (fd < 0) {
            logSocketError("socket", std::string());
            fd = -1;
            continue;
        }
        // A restarted server binds again at once, even while connections of the last run linger in
        // TIME_WAIT; a second live server on the port is still refused.
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, entry->ai_addr, entry->ai_addrlen) == 0) {
            // The address is read back from the socket because the system picks the port when 0
            // was requested. boundPort() then gives the real port, while name_ below keeps the
            // requested one.
            sockaddr_storage bound{};
            socklen_t length = sizeof bound;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
                std::memcpy(&bound, entry->ai_addr, entry->ai_addrlen);
                length = entry->ai_addrlen;
            }
            const auto* bytes = reinterpret_cast<const unsigned char*>(&bound);
            boundAddress_.assign(bytes, bytes + length);
            break;
        }
        logSocketError("bind", std::string());
        ::close(fd);
        fd = -1;
    }
    socket_ = fd;
    if (fd == -1)
        return false;
    name_ = formatHostPort(host, port);
    return true;
}

// The size is checked before each cast, so no field is read past the stored bytes, and an empty
// address gives 0. The port is stored in network order: the bytes 0x16 0xd0 are 22 * 256 + 208 =
// 5840.
int HttpServer::boundPort() const {
    if (boundAddress_.size() >= sizeof(sockaddr_in6) &&
        reinterpret_cast<const sockaddr*>(boundAddress_.data())->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(boundAddress_.data())->sin6_port);
    if (boundAddress_.size() >= sizeof(sockaddr_in))
        return ntohs(reinterpret_cast<const sockaddr_in*>(boundAddress_.data())->sin_port);
    return 0;
}

void HttpServer::start() {
    // Listening before start returns: a client told the port right after start may connect at once, before
    // the accepting thread has run.
    const int listening = socket_.load();
    if (listening == -1)
        return;
    // A backlog of the system's size: with a short queue a burst of connecting workers overflows it, and
    // every dropped connection attempt costs its client a second until the retry.
    if (::listen(listening, SOMAXCONN) != 0) {
        logSocketError("listen", std::string());
        return;
    }
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

void HttpServer::close() {
    // The exchange lets just one of several callers close the descriptor. It must precede the
    // shutdown: accept fails once woken, and acceptLoop() takes that for an orderly end only if it
    // already sees -1.
    const int fd = socket_.exchange(-1);
    if (fd == -1)
        return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// After close() this also waits for the sessions, since the accepting thread ends only when
// closeSessions() has found the list empty. Without a started thread it returns at once.
void HttpServer::join() {
    if (acceptThread_.joinable())
        acceptThread_.join();
}

std::size_t HttpServer::sessionCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return sessions_.size();
}

void HttpServer::addSession(const std::shared_ptr<Session>& session) {
    std::lock_guard<std::mutex> guard(mutex_);
    sessions_.push_back(session);
}

// Drops the list's reference only; a running session thread holds its own, so the session outlives
// this call there.
void HttpServer::removeSession(Session* session) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
        if (it->get() == session) {
            sessions_.erase(it);
            return;
        }
    osyncstream(std::cerr) << "Warning: invalid session\n";
}

// Runs on the accepting thread after its loop has ended, so no session can be added meanwhile. The
// lock is released between the polls because the session threads need it to remove themselves. A
// handler that doesn't return keeps this waiting.
void HttpServer::closeSessions() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto& session : sessions_)
            session->close();
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (sessions_.empty())
                return;
        }
        sleepMilliseconds(500);
    }
}

void HttpServer::acceptLoop() {
    // A close() that came before this thread ran has already set -1, and there is nothing to
    // accept on. Later the local copy is used for accept, and socket_ serves as the stop signal.
    const int listening = socket_.load();
    if (listening == -1)
        return;
    osyncstream(std::cout) << "waiting for incoming connections...\n";
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            // Saved at once, because the calls that follow may change errno; it is put back before
            // the loop is left so that the log names the accept failure.
            const int error = errno;
            if (socket_.load() == -1) {
                // Closed by the owner: an orderly end, not an accept failure.
                closeSessions();
                return;
            }
            if (isTransientAcceptError(error)) {
                // Out of descriptors or a connection gone before it was taken: the server keeps accepting.
                if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
                    sleepMilliseconds(100);
                continue;
            }
            errno = error;
            break;
        }
        std::string name = formatAddress(reinterpret_cast<sockaddr*>(&peer), length);
        setKeepAlive(fd, KeepAlive());
        // This limit is what makes a blocked send in writeBytes() return, and so what stops a peer
        // that doesn't read from holding sendMutex_ for good.
        setSendTimeout(fd, kSendTimeoutMs);
        // Only this thread adds sessions, so the count can't rise between this check and
        // addSession(). The refusal is sent without waiting, since a blocked send here would hold
        // up all new connections.
        if (sessionCount() >= kMaxSessions) {
            Json::Value reply(Json::objectValue);
            reply["error"] = makeErrorObject("unavailable", "Too many connections");
            const std::string text = writeJsonCompact(reply) + "\n";
            ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            continue;
        }
        auto session = std::make_shared<Session>(fd, this, std::move(name));
        // Added before its thread runs, so that a close of the server always finds it.
        addSession(session);
        try {
            std::thread([this, session] { sessionLoop(session); }).detach();
        } catch (const std::exception& error) {
            osyncstream(std::cerr) << "Error: can't start session thread: " << error.what() << "\n";
            // Without a thread nobody would end this session. Removing it leaves the local pointer
            // as the last reference, and the destructor closes the descriptor at the end of this
            // pass.
            removeSession(session.get());
        }
    }
    logSocketError("accept", std::string());
    closeSessions();
}

void HttpServer::logTraffic(const char* arrow, const Session* session, const std::string& text) const {
    osyncstream(std::cout) << "[" << name_ << " " << arrow << " " << session->name() << "] " << printableMessage(text)
                           << "\n";
}

void HttpServer::dispatch(Session* session, const char* what, const std::function<void()>& call) {
    // Whatever a handler throws ends at most this message, never the session's thread or the server.
    try {
        call();
    } catch (const std::exception& error) {
        osyncstream(std::cerr) << "Error: " << error.what() << "\n";
    } catch (...) {
        osyncstream(std::cerr) << "Error: unexpected exception in " << what << "\n";
    }
}

void HttpServer::sessionLoop(const std::shared_ptr<Session>& holder) {
    Session* session = holder.get();
    osyncstream(std::cout) << "[" << session->name() << "] connected\n";
    dispatch(session, "onConnect", [&] { onConnect(session); });
    try {
        serveSession(session);
    } catch (const std::exception& error) {
        osyncstream(std::cerr) << "[" << session->name() << "] Error: " << error.what() << "\n";
    } catch (...) {
        osyncstream(std::cerr) << "[" << session->name() << "] Error: unexpected exception\n";
    }
    // Called while the session is still listed and its descriptor open, and also after
    // serveSession() has thrown, so a subclass can undo here what onConnect() set up.
    dispatch(session, "onDisconnect", [&] { onDisconnect(session); });
    const std::string name = session->name();
    // Once the list is empty closeSessions() returns and the server may be destroyed, so the lines
    // after this use only the session, which holder keeps alive, and no member of the server.
    removeSession(session);
    osyncstream(std::cout) << "[" << name << "] disconnected\n";
    session->release();
}

// A JSON client sends the token as {"client": {"token": "..."}} in its first message; success is
// remembered for the connection, so later messages may omit it. authenticated_ needs no lock
// because only the session's own thread uses it.
bool HttpServer::checkToken(Session* session, const Json::Value& message) {
    if (token_.empty() || session->authenticated_)
        return true;
    const Json::Value& client = jsonField(message, "client");
    const Json::Value& token = jsonField(client, "token");
    if (token.isString() && tokensEqual(token.asString(), token_)) {
        session->authenticated_ = true;
        return true;
    }
    session->send(errorReply(message, "unauthorized", "Authentication required"));
    session->close();
    return false;
}

void HttpServer::handleMessage(Session* session, const std::string& text, bool frameMode) {
    if (verbose())
        logTraffic("<-", session, text);
    Json::Value message;
    std::string errors;
    // Text that doesn't parse is logged and dropped without a reply, and the session goes on with
    // the next message.
    if (!parseJson(text, message, errors)) {
        osyncstream(std::cerr) << withoutLineEnd(errors) << ": " << shortened(withoutLineEnd(text)) << "\n";
        return;
    }
    // In frame mode the token is not looked for in the message: serveSession() deals with it on
    // the HTTP request that asks for the upgrade.
    if (!frameMode && !checkToken(session, message))
        return;
    dispatch(session, "onMessage", [&] { onMessage(session, message); });
}

void HttpServer::refuseHttp(Session* session, const std::string& status, const std::string& type,
                            const std::string& message) {
    Json::Value body(Json::objectValue);
    body["error"] = makeErrorObject(type, message);
    sendHttpReply(session, writeJsonCompact(body), "application/json", status);
    // A refused request may have headers or a body still unread, which would be taken for the next
    // request, so the connection ends here. Callers return right after.
    session->close();
}

// Fills request from the line already read and from what follows it. False means that a refusal
// has been sent and the session shut down, so the caller must not reply again.
bool HttpServer::readHttpRequest(Session* session, const std::string& requestLine, Request& request) {
    const std::vector<std::string> pieces = splitByString(requestLine, " ");
    if (pieces.size() >= 2) {
        request.method = pieces[0];
        const std::string& target = pieces[1];
        const std::size_t question = target.find('?');
        // From "GET /a?x=1&y HTTP/1.1" come the path "/a" and the params x = "1" and y = "". Only
        // the first "=" splits a piece, so "k=a=b" gives k the value "a=b", and a repeated name
        // keeps its last value.
        request.path = target.substr(0, question);
        if (question != std::string::npos)
            for (const std::string& piece : splitByString(target.substr(question + 1), "&")) {
                const std::size_t equals = piece.find('=');
                if (equals == std::string::npos)
                    request.params[piece] = std::string();
                else
                    request.params[piece.substr(0, equals)] = piece.substr(equals + 1);
            }
    }
    std::size_t headerBytes = requestLine.size();
    for (;;) {
        bool tooLong = false;
        // The request line and the headers share one cap. The subtraction can't wrap, since each
        // accepted line was no longer than what was left.
        const std::string line = session->readLine(kMaxLineBytes - headerBytes, tooLong);
        if (tooLong) {
            refuseHttp(session, "431 Request Header Fields Too Large", "invalid-request", "Request headers too large");
            return false;
        }
        if (line.empty() || line == "\r\n")
            break;
        headerBytes += line.size();
        const std::size_t colon = line.find(':');
        const std::string key = trim(colon == std::string::npos ? line : line.substr(0, colon));
        const std::string value = colon == std::string::npos ? std::string() : trim(line.substr(colon + 1));
        // A repeated header keeps its last value, under the spelling that came first.
        auto found = request.headers.find(key);
        if (found == request.headers.end())
            request.headers.emplace(key, value);
        else
            found->second = value;
    }
    const auto length = request.headers.find("Content-Length");
    const std::int64_t size = length == request.headers.end() ? 0 : parseInt64(length->second);
    // Checked before any of the body is read, so an announced size over the cap costs no memory. A
    // size of zero or below leaves the body empty.
    if (size > std::int64_t(kMaxBodyBytes)) {
        refuseHttp(session, "413 Payload Too Large", "invalid-request", "Request body too large");
        return false;
    }
    if (size > 0)
        request.body = session->readBytes(std::size_t(size));
    return true;
}

bool HttpServer::upgrade(Session* session, const Request& request) {
    const auto key = request.headers.find("Sec-WebSocket-Key");
    const std::string accept = websocketAcceptValue(key == request.headers.end() ? std::string() : key->second);
    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
    if (!session->writeBytes(reply))
        return false;
    if (verbose())
        logTraffic("->", session, reply);
    // Set only after the handshake reply is written: send() on another thread switches to frames
    // as soon as it sees this flag, and a frame ahead of the reply would break the handshake.
    session->websocket_ = true;
    return true;
}

// Each pass handles one frame, JSON line or HTTP request, and returning ends the connection. A
// connection can carry several requests in turn; once upgraded it stays with frames.
void HttpServer::serveSession(Session* session) {
    for (;;) {
        if (session->websocket_.load()) {
            const FrameReader read = [session](std::size_t count, std::string& bytes) {
                // Reads go through the session's buffer, so frame bytes that arrived together with
                // the upgrade request are not lost. Comparing sizes also lets a read of zero bytes
                // succeed.
                bytes = session->readBytes(count);
                return bytes.size() == count;
            };
            const FrameSender reply = [session](const std::string& body, int code) {
                return session->sendFrame(body, code);
            };
            std::string payload;
            int opcode = 0;
            const FrameStatus status = readDataFrame(read, reply, payload, opcode);
            if (status == FrameStatus::TooLarge) {
                osyncstream(std::cerr) << "[" << session->name() << "] WebSocket frame too large\n";
                // Status 1009: the message is too big to process.
                session->sendFrame(std::string("\x03\xf1", 2), OpClose);
                return;
            }
            if (status != FrameStatus::Data)
                return;
            handleMessage(session, payload, true);
            continue;
        }

        bool tooLong = false;
        const std::string line = session->readLine(kMaxLineBytes, tooLong);
        if (tooLong) {
            osyncstream(std::cerr) << "[" << session->name() << "] line too long, session closed\n";
            // The overlong line is still in buffer_, so its start tells whether the peer expects
            // an HTTP answer or a JSON one.
            if (startsWith(session->buffer_, "GET ") || startsWith(session->buffer_, "POST ")) {
                refuseHttp(session, "414 URI Too Long", "invalid-request", "Request line too long");
            } else {
                Json::Value reply(Json::objectValue);
                reply["error"] = makeErrorObject("invalid-request", "Message too large");
                session->send(reply);
            }
            return;
        }
        if (line.empty())
            return;
        if (line[0] == '{') {
            handleMessage(session, line, false);
            continue;
        }
        // Other lines, blank ones included, are skipped without a reply, so a stray line end
        // between two requests does no harm.
        if (!isHttpRequestLine(line)) {
            if (verbose())
                logTraffic("<-", session, line);
            continue;
        }
        if (verbose())
            logTraffic("<-", session, withoutQueryToken(line));
        Request request;
        if (!readHttpRequest(session, line, request))
            return;
        // Checked again for each HTTP request, even on a connection that has already presented the
        // token. The whole header value must equal "Bearer " followed by the token. Passing also
        // admits later JSON lines on the same connection.
        if (!token_.empty() && !isPublicRequest(request)) {
            const auto authorization = request.headers.find("Authorization");
            const std::string given = authorization == request.headers.end() ? std::string() : authorization->second;
            if (!tokensEqual(given, "Bearer " + token_)) {
                refuseHttp(session, "401 Unauthorized", "unauthorized", "Authentication required");
                return;
            }
            session->authenticated_ = true;
        }
        const auto upgradeHeader = request.headers.find("Upgrade");
        if (upgradeHeader != request.headers.end() && upgradeHeader->second == "websocket") {
            // Called outside dispatch(), so an exception from this handler ends the session
            // instead of counting as consent.
            if (!acceptUpgrade(session, request)) {
                refuseHttp(session, "403 Forbidden", "unauthorized", "WebSocket upgrade refused");
                return;
            }
            if (!upgrade(session, request))
                return;
            continue;
        }
        // The handler sends the reply itself; afterwards the loop waits for the next request on
        // the same connection.
        dispatch(session, "onHttpRequest", [&] { onHttpRequest(session, request); });
    }
}

bool HttpServer::sendHttpReply(Session* session, const std::string& body, const std::string& contentType,
                               const std::string& status) {
    std::string reply = "HTTP/1.1 " + status + "\r\n";
    reply += "Content-Type: " + contentType + "\r\n";
    // The length counts the body's bytes and is what tells the client where this reply ends,
    // because the connection stays open. Headers and body go out in one write, so another thread's
    // message can't come between them.
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    reply += body;
    const bool sent = session->writeBytes(reply);
    if (sent && verbose())
        logTraffic("->", session, reply);
    return sent;
}

}  // namespace network
