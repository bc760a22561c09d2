#include "httpsservice.h"

#include "ResultCode.h"
#include "Scheduling.h"
#include "core/Diagnostics.h"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <utility>

int ipflag = 0;

const char kErrorReply[] = "HTTP/1.1 400 Bad Request\r\n\r\nError";
const char kJsonpReplyHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\nX-Content-Type-Options: nosniff\r\n"
    "Access-Control-Allow-Origin: *\r\ncode: 1\r\n\r\n";
const char kJsonReplyHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\n"
    "Access-Control-Allow-Origin: *\r\n\r\n";
const char kPreflightReplyHead[] =
    "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Methods: GET, POST\r\n"
    "Access-Control-Allow-Private-Network: true\r\nAccess-Control-Max-Age: 600\r\nContent-Length: 0\r\n";
const std::string kOriginRefusedResult = ResultCode::Only(ResultCode::kOriginNotAllowed);

namespace {

// Result given to the page when the command stored none (text that is not
// JSON, members of the wrong type, an error inside the command).
const std::string kNoResult = ResultCode::Only(ResultCode::kError);

bool IsIdentStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
}

bool IsIdentPart(char c) {
    return IsIdentStart(c) || (c >= '0' && c <= '9');
}

// Header-name characters (RFC 9110 tokens), commas and spaces: all a list of
// header names can hold, so an echo of it cannot start another header line.
bool IsHeaderNameList(const std::string& s) {
    static const char kExtra[] = "!#$%&'*+-.^_`|~, \t";
    for (char c : s) {
        if (!IsIdentPart(c) && std::strchr(kExtra, c) == nullptr) {
            return false;
        }
    }
    return true;
}

// The reply head for a result; "*" unless an origin policy named the origin.
std::string ResultHead(bool jsonp, const std::string& allowOrigin) {
    if (allowOrigin.empty()) {
        return jsonp ? kJsonpReplyHead : kJsonReplyHead;
    }
    std::string head = jsonp ? "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\n"
                             : "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    head += "X-Content-Type-Options: nosniff\r\nAccess-Control-Allow-Origin: " + allowOrigin + "\r\nVary: Origin\r\n";
    if (jsonp) {
        head += "code: 1\r\n";
    }
    return head + "\r\n";
}

// The integer after the top-level member `"name":` of a compact result
// object. No object nested in a result has a member called code, pcode or
// ccode, and a quote inside a string value is escaped, so the first member
// of that name is the top-level one.
bool TopLevelInt(const std::string& result, const char* name, long& value) {
    const std::string key = std::string("\"") + name + "\":";
    for (size_t at = result.find(key); at != std::string::npos; at = result.find(key, at + 1)) {
        if (at == 0 || (result[at - 1] != '{' && result[at - 1] != ',')) {
            continue;
        }
        const char* start = result.c_str() + at + key.size();
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(start, &end, 10);
        if (end == start || errno != 0) {
            return false;
        }
        value = v;
        return true;
    }
    return false;
}

// What the journal gets of a result: the command's number, the code and
// the size. Never the result itself: it carries certificates, signed data
// and plaintext, and standard output ends up in a log others may read.
std::string ResultLogLine(const std::string& result) {
    std::string line = "result: ";
    long n = 0;
    for (const char* command : {"pcode", "ccode"}) {
        if (TopLevelInt(result, command, n)) {
            line += std::string(command) + " " + std::to_string(n) + ", ";
        }
    }
    if (TopLevelInt(result, "code", n)) {
        line += "code " + std::to_string(n) + ", ";
    }
    return line + std::to_string(result.size()) + " bytes";
}

std::string Frame(const CHttpServer::Prepared& r, const std::string& result) {
    std::string reply = ResultHead(r.jsonp, r.allowOrigin);
    if (r.jsonp) {
        reply.append(r.callback).append("(").append(result).append(")");
    } else {
        reply.append(result);
    }
    return reply;
}

}  // namespace

std::string CHttpServer::m_strVaultlineNotify;
bool CHttpServer::m_bVaultlineNotified = false;

CHttpServer::CHttpServer() = default;
CHttpServer::~CHttpServer() = default;

int CHttpServer::VaultlineNotify(const std::string& result) {
    m_strVaultlineNotify = result;
    m_bVaultlineNotified = true;
    VL_INFO("%s\n", ResultLogLine(result).c_str());
    return 0;
}

bool CHttpServer::IsCallbackName(const std::string& name) {
    if (name.empty() || name.size() > kMaxCallbackLength) {
        return false;
    }
    bool atStart = true;
    for (char c : name) {
        if (c == '.') {
            if (atStart) {
                return false;
            }
            atStart = true;
        } else if (atStart ? IsIdentStart(c) : IsIdentPart(c)) {
            atStart = false;
        } else {
            return false;
        }
    }
    return !atStart;
}

bool CHttpServer::IsLoopbackHost(const std::string& host) {
    static const char* const kNames[] = {"127.0.0.1", "localhost", "[::1]"};
    for (const char* name : kNames) {
        const size_t n = std::strlen(name);
        if (host.size() < n || strncasecmp(host.c_str(), name, n) != 0) {
            continue;
        }
        if (host.size() == n) {
            return true;
        }
        if (host[n] != ':' || host.size() == n + 1 || host.size() > n + 6) {
            return false;
        }
        return host.find_first_not_of("0123456789", n + 1) == std::string::npos;
    }
    return false;
}

std::string CHttpServer::RunCommand(const std::string& text, const std::string& origin) {
    // A result left from an earlier request may belong to another page.
    m_strVaultlineNotify.clear();
    m_bVaultlineNotified = false;
    VaultlineEntry(text, &CHttpServer::VaultlineNotify, &m_RequestHandler, origin);
    if (!m_bVaultlineNotified) {
        m_strVaultlineNotify = kNoResult;
    }
    return m_strVaultlineNotify;
}

CHttpServer::Prepared CHttpServer::PrepareRequest(const char* data, size_t len) {
    Prepared p;
    p.reply = kErrorReply;
    const int status = m_RequestHandler.Attach(data, len);
    const std::string method = m_RequestHandler.GetRequestMethod();
    const bool hostOk =
        m_RequestHandler.CountHeaderField("Host") == 1 && IsLoopbackHost(m_RequestHandler.GetHeaderField("Host"));
    if (status != CHttpRequest::kParsed || !hostOk) {
        m_RequestHandler.Dettach();
        return p;
    }

    // The origin a browser names: Origin for fetches, the Referer's origin
    // for a script tag (which sends no Origin).
    std::string origin = m_RequestHandler.GetHeaderField("Origin");
    if (method == "GET") {
        const std::string referer = m_RequestHandler.GetHeaderField("Referer");
        if (!referer.empty()) {
            origin = OriginPolicy::Normalize(referer);
        }
    }
    p.origin = OriginPolicy::Normalize(origin);
    const OriginPolicy::Decision decision = m_origins.Check(origin);
    if (decision == OriginPolicy::Decision::kAllowed) {
        p.allowOrigin = OriginPolicy::Normalize(origin);
    }

    if (method == "OPTIONS") {
        const std::string asked = m_RequestHandler.GetHeaderField("Access-Control-Request-Headers");
        if (IsHeaderNameList(asked)) {
            p.reply = kPreflightReplyHead;
            if (decision == OriginPolicy::Decision::kNoPolicy) {
                p.reply += "Access-Control-Allow-Origin: *\r\n";
            } else if (decision == OriginPolicy::Decision::kAllowed) {
                // A refused origin gets no Allow-Origin: the browser then
                // stops the request itself.
                p.reply += "Access-Control-Allow-Origin: " + p.allowOrigin + "\r\nVary: Origin\r\n";
            }
            if (!asked.empty()) {
                p.reply += "Access-Control-Allow-Headers: " + asked + "\r\n";
            }
            p.reply += "\r\n";
        }
    } else if (method == "GET") {
        p.callback = m_RequestHandler.QueryRequestPara("jsoncallback");
        if (IsCallbackName(p.callback)) {
            p.jsonp = true;
            p.runs = true;
            p.command = m_RequestHandler.QueryRequestPara("str");
        }
    } else if (method == "POST") {
        p.command = m_RequestHandler.GetPostContent();
        p.runs = !p.command.empty();
    }
    m_RequestHandler.Dettach();

    if (p.runs && decision == OriginPolicy::Decision::kRefused) {
        // Nothing runs; the page learns why. Its origin is echoed so that
        // it can read the answer.
        p.runs = false;
        Prepared shown = p;
        shown.allowOrigin = OriginPolicy::Normalize(origin);
        p.reply = Frame(shown, kOriginRefusedResult);
    }
    if (!p.runs) {
        p.command.clear();
    }
    return p;
}

std::string CHttpServer::RunPrepared(const Prepared& request) {
    if (!request.runs) {
        return request.reply;
    }
    return Frame(request, RunCommand(request.command, request.origin));
}

std::string CHttpServer::HandleRequest(const char* data, size_t len) {
    return RunPrepared(PrepareRequest(data, len));
}

// ---------------------------------------------------------------------------
// The event loop. Asio gives the reactor, the accept loop and the timers;
// OpenSSL works directly on each non-blocking socket, so this code decides
// exactly when TLS bytes move (close-notify, draining). A wait is only ever
// started right after OpenSSL reported that the socket had nothing more
// (EAGAIN), which keeps edge-triggered readiness from being missed.

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

using ossl::SslPtr;

constexpr size_t kReadChunk = 16384;

}  // namespace

class CHttpsServer::Loop {
public:
    Loop(CHttpsServer& owner, tcp::acceptor::protocol_type protocol)
        : m_owner(owner), m_acceptor(m_io), m_retry(m_io), m_pause(m_io) {
        m_acceptor.assign(protocol, owner.server);
        m_acceptor.non_blocking(true);
    }
    ~Loop() {
        m_open.clear();
        // The listening socket stays the server object's to close.
        asio::error_code ignored;
        m_acceptor.release(ignored);
    }

    void Run() {
        Accept();
        m_io.run();
    }

private:
    class Connection;
    using ConnectionPtr = std::shared_ptr<Connection>;

    void Accept();
    void OnAccepted(tcp::socket socket);
    bool EvictIdle();
    void Enqueue(const ConnectionPtr& c);
    void Pump();

    CHttpsServer& m_owner;
    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    asio::steady_timer m_retry;
    asio::steady_timer m_pause;
    bool m_pauseArmed = false;
    Clock::time_point m_nextCommand{};
    // Open connections in the order they were accepted.
    std::list<ConnectionPtr> m_open;
    // Connections whose request is whole, in the order they completed.
    std::deque<std::weak_ptr<Connection>> m_queue;
};

class CHttpsServer::Loop::Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class Phase { kHandshake, kIdle, kReading, kQueued, kWriting, kDraining, kClosed };

    Connection(Loop& loop, tcp::socket socket) : m_loop(loop), m_socket(std::move(socket)), m_timer(loop.m_io) {}

    bool Start(SSL_CTX* ctx) {
        asio::error_code ec;
        m_socket.non_blocking(true, ec);
        m_ssl.reset(ec ? nullptr : SSL_new(ctx));
        if (!m_ssl || SSL_set_fd(m_ssl.get(), m_socket.native_handle()) != 1) {
            ERR_clear_error();
            return false;
        }
        // The reply string stays put between retries of a partial write.
        SSL_set_mode(m_ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_accept_state(m_ssl.get());
        Enter(Phase::kHandshake, kHandshakeMs);
        Handshake();
        return true;
    }

    Phase phase() const { return m_phase; }
    bool Idle() const { return m_phase == Phase::kHandshake || m_phase == Phase::kIdle; }

    void Close() {
        if (m_phase == Phase::kClosed) {
            return;
        }
        m_phase = Phase::kClosed;
        asio::error_code ignored;
        m_timer.cancel();
        m_ssl.reset();
        m_socket.close(ignored);
        // Last: this may drop the loop's reference to this object.
        m_loop.m_open.remove(shared_from_this());
    }

    // Runs the command (if any) and starts sending the reply.
    void Answer() {
        StartWrite(m_loop.m_owner.RunPrepared(m_prepared));
        m_prepared = Prepared();
    }

private:
    using Step = void (Connection::*)();

    void Enter(Phase phase, int deadlineMs) {
        m_phase = phase;
        if (deadlineMs <= 0) {
            m_timer.cancel();
            return;
        }
        m_timer.expires_after(std::chrono::milliseconds(deadlineMs));
        std::weak_ptr<Connection> self = shared_from_this();
        m_timer.async_wait([self](const asio::error_code& ec) {
            if (ec) {
                return;  // re-armed or cancelled
            }
            if (auto c = self.lock()) {
                c->Close();
            }
        });
    }

    void Wait(tcp::socket::wait_type type, Step next) {
        auto self = shared_from_this();
        const Phase phase = m_phase;
        m_socket.async_wait(type, [self, next, phase](const asio::error_code& ec) {
            if (ec || self->m_phase != phase) {
                return;
            }
            (self.get()->*next)();
        });
    }

    // After an OpenSSL call that returned r <= 0: waits as asked, or closes.
    void Retry(int r, Step next) {
        const int err = SSL_get_error(m_ssl.get(), r);
        ERR_clear_error();
        if (err == SSL_ERROR_WANT_READ) {
            Wait(tcp::socket::wait_read, next);
        } else if (err == SSL_ERROR_WANT_WRITE) {
            Wait(tcp::socket::wait_write, next);
        } else {
            Close();
        }
    }

    void Handshake() {
        ERR_clear_error();
        const int r = SSL_do_handshake(m_ssl.get());
        if (r == 1) {
            Enter(Phase::kIdle, kIdleMs);
            Read();
        } else {
            Retry(r, &Connection::Handshake);
        }
    }

    void Read() {
        const size_t capacity = kRecvBufferSize - 1;
        char chunk[kReadChunk];
        for (;;) {
            const size_t room = std::min(kReadChunk, capacity - m_request.size());
            ERR_clear_error();
            const int n = SSL_read(m_ssl.get(), chunk, static_cast<int>(room));
            if (n <= 0) {
                Retry(n, &Connection::Read);
                return;
            }
            if (m_phase == Phase::kIdle) {
                Enter(Phase::kReading, kRequestMs);
            }
            m_request.append(chunk, static_cast<size_t>(n));
            const bool whole = CHttpRequest::ScanRequest(m_request.data(), m_request.size(), capacity) ==
                               CHttpRequest::Scan::kComplete;
            if (whole || m_request.size() == capacity) {
                Complete(whole);
                return;
            }
        }
    }

    void Complete(bool whole) {
        // A request that does not fit the buffer is answered as malformed.
        m_prepared = whole ? m_loop.m_owner.PrepareRequest(m_request.data(), m_request.size()) : Prepared();
        if (!whole) {
            m_prepared.reply = kErrorReply;
        }
        std::string().swap(m_request);
        if (!m_prepared.runs) {
            Answer();
            return;
        }
        Enter(Phase::kQueued, 0);
        m_loop.Enqueue(shared_from_this());
    }

    void StartWrite(std::string reply) {
        m_reply = std::move(reply);
        m_written = 0;
        Enter(Phase::kWriting, kWriteMs);
        Write();
    }

    void Write() {
        while (m_written < m_reply.size()) {
            ERR_clear_error();
            const int n = SSL_write(m_ssl.get(), m_reply.data() + m_written,
                                    static_cast<int>(std::min<size_t>(m_reply.size() - m_written, 1 << 30)));
            if (n <= 0) {
                Retry(n, &Connection::Write);
                return;
            }
            m_written += static_cast<size_t>(n);
        }
        std::string().swap(m_reply);
        // The reply ends with the connection: close-notify, then our FIN.
        // Input the peer may still send is read and dropped for a moment,
        // since closing with unread input would reset the connection and
        // could destroy the reply in flight.
        ERR_clear_error();
        SSL_shutdown(m_ssl.get());
        ERR_clear_error();
        asio::error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_send, ignored);
        Enter(Phase::kDraining, kDrainMs);
        Drain();
    }

    void Drain() {
        char sink[kReadChunk];
        for (;;) {
            const ssize_t n = ::recv(m_socket.native_handle(), sink, sizeof sink, 0);
            if (n > 0) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                Wait(tcp::socket::wait_read, &Connection::Drain);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                Close();
            }
            return;
        }
    }

    Loop& m_loop;
    tcp::socket m_socket;
    asio::steady_timer m_timer;
    SslPtr m_ssl;
    Phase m_phase = Phase::kHandshake;
    std::string m_request;
    Prepared m_prepared;
    std::string m_reply;
    size_t m_written = 0;

    friend class Loop;
};

void CHttpsServer::Loop::Accept() {
    m_acceptor.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
        if (!ec) {
            OnAccepted(std::move(socket));
            Accept();
            return;
        }
        // Out of descriptors or memory: try again shortly rather than spin.
        m_retry.expires_after(std::chrono::milliseconds(100));
        m_retry.async_wait([this](const asio::error_code&) { Accept(); });
    });
}

bool CHttpsServer::Loop::EvictIdle() {
    // Answered connections that are only draining go first, then the oldest
    // that has not started a request.
    for (const bool draining : {true, false}) {
        for (const ConnectionPtr& c : m_open) {
            if (draining ? c->phase() == Connection::Phase::kDraining : c->Idle()) {
                ConnectionPtr victim = c;
                victim->Close();
                return true;
            }
        }
    }
    return false;
}

void CHttpsServer::Loop::OnAccepted(tcp::socket socket) {
    if (m_open.size() >= kMaxConnections && !EvictIdle()) {
        asio::error_code ignored;
        socket.close(ignored);
        return;
    }
    auto c = std::make_shared<Connection>(*this, std::move(socket));
    m_open.push_back(c);
    if (!c->Start(m_owner.ssl_ctx.get())) {
        c->Close();
    }
}

void CHttpsServer::Loop::Enqueue(const ConnectionPtr& c) {
    m_queue.push_back(c);
    Pump();
}

void CHttpsServer::Loop::Pump() {
    while (!m_queue.empty()) {
        if (m_pauseArmed) {
            return;
        }
        if (Clock::now() < m_nextCommand) {
            m_pauseArmed = true;
            m_pause.expires_at(m_nextCommand);
            m_pause.async_wait([this](const asio::error_code&) {
                m_pauseArmed = false;
                Pump();
            });
            return;
        }
        ConnectionPtr c = m_queue.front().lock();
        m_queue.pop_front();
        if (!c || c->phase() != Connection::Phase::kQueued) {
            continue;
        }
        c->Answer();
        m_nextCommand = Clock::now() + std::chrono::milliseconds(kCommandPauseMs);
    }
}

CHttpsServer::CHttpsServer() = default;

CHttpsServer::~CHttpsServer() {
    if (server != -1) {
        close(server);
        server = -1;
    }
}

int CHttpsServer::InitServer(int /*maxlisten*/, int nPort) {
    ssl_ctx = MakeServerTlsContext();
    if (!ssl_ctx) {
        return -2;
    }

    if (server != -1) {
        close(server);
        server = -1;
    }
    const int one = 1;
    if (ipflag == 0) {
        server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (server < 0) {
            server = -1;
            return -2;
        }
        // A restarted service keeps its port despite connections of the last
        // run in TIME_WAIT; a port another process listens on stays refused.
        setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(nPort));
        // Loopback only: the service is for the browser on this machine, and
        // any other host that reached it could use the user's token.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(server);
            server = -1;
            return -3;
        }
        if (listen(server, kBacklog) != 0) {
            VL_INFO("listen on port %d failed\n", nPort);
            close(server);
            server = -1;
            return -4;
        }
    } else {
        server = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (server < 0) {
            server = -1;
            return -2;
        }
        setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in6 addr6;
        std::memset(&addr6, 0, sizeof addr6);
        addr6.sin6_family = AF_INET6;
        addr6.sin6_port = htons(static_cast<uint16_t>(nPort));
        addr6.sin6_addr = in6addr_loopback;
        setsockopt(server, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (bind(server, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) != 0) {
            close(server);
            server = -1;
            return -3;
        }
        if (listen(server, kBacklog) != 0) {
            close(server);
            server = -1;
            return -4;
        }
    }
    return 0;
}

bool CHttpsServer::StartServer() {
    Loop loop(*this, ipflag == 0 ? tcp::v4() : tcp::v6());
    loop.Run();
    return false;
}

void startservice() {
    CHttpsServer server;
    for (int i = 0; i < 5; ++i) {
        const int port = 5426 + i;
        if (server.InitServer(3, port) == 0) {
            VL_INFO("vaultline: listening on %s:%d pid %d\n", ipflag == 0 ? "127.0.0.1" : "[::1]", port,
                    static_cast<int>(getpid()));
            server.StartServer();
            break;
        }
    }
}
