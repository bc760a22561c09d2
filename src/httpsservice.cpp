#include "httpsservice.h"

#include "OpenSSLHelper.h"
#include "Scheduling.h"
#include "TlsContext.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>


int ipflag = 0;

const char kErrorReply[] = "HTTP/1.1 400 Bad Request\r\n\r\nError";
const char kJsonpReplyHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\ncode: 1\r\n\r\n";
const char kJsonReplyHead[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n\r\n";

namespace {

// Result given to the page when the command stored none (text that is not
// JSON, members of the wrong type, an error inside the command).
const char kNoResult[] = "{\"code\":-1}";

using Clock = std::chrono::steady_clock;

// Sets both socket time-outs; false when the bound has already passed.
bool SetSocketBound(int fd, Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
        return false;
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(left / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(left % 1000000);
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

}  // namespace

std::string CHttpServer::m_strVaultlineNotify;
bool CHttpServer::m_bVaultlineNotified = false;

CHttpServer::CHttpServer() = default;

CHttpServer::~CHttpServer()
{
    delete[] m_recvData;
    m_recvData = nullptr;
}

int CHttpServer::VaultlineNotify(const std::string& result)
{
    m_strVaultlineNotify = result;
    m_bVaultlineNotified = true;
    std::printf("result: %s\n", result.c_str());
    return 0;
}

std::string CHttpServer::RunCommand(const std::string& text)
{
    // A result left from an earlier request may belong to another page.
    m_strVaultlineNotify.clear();
    m_bVaultlineNotified = false;
    VaultlineEntry(text, &CHttpServer::VaultlineNotify, &m_RequestHandler);
    if (!m_bVaultlineNotified) {
        m_strVaultlineNotify = kNoResult;
    }
    return m_strVaultlineNotify;
}

std::string CHttpServer::HandleRequest(const char* data, size_t len)
{
    m_RequestHandler.Attach(data, len);
    const std::string callback = m_RequestHandler.QueryRequestPara("jsoncallback");
    const std::string method = m_RequestHandler.GetRequestMethod();
    std::string reply;
    if (method == "GET") {
        if (callback.empty()) {
            reply = kErrorReply;
        } else {
            const std::string result = RunCommand(m_RequestHandler.QueryRequestPara("str"));
            reply.reserve(sizeof kJsonpReplyHead + callback.size() + result.size() + 2);
            reply.append(kJsonpReplyHead).append(callback).append("(").append(result).append(")");
        }
    } else if (method == "POST") {
        const std::string body = m_RequestHandler.GetPostContent();
        if (body.empty()) {
            reply = kErrorReply;
        } else {
            reply = kJsonReplyHead + RunCommand(body);
        }
    } else {
        reply = kErrorReply;
    }
    m_RequestHandler.Dettach();
    return reply;
}

CHttpsServer::CHttpsServer() = default;

CHttpsServer::~CHttpsServer()
{
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ssl = nullptr;
    }
    if (ssl_ctx) {
        SSL_CTX_free(ssl_ctx);
        ssl_ctx = nullptr;
    }
    if (sClient != -1) {
        close(sClient);
        sClient = -1;
    }
    if (server != -1) {
        close(server);
        server = -1;
    }
}

int CHttpsServer::InitServer(int /*maxlisten*/, int nPort)
{
    delete[] m_recvData;
    m_recvData = new (std::nothrow) char[kRecvBufferSize];
    if (!m_recvData) {
        return 1;
    }
    std::memset(m_recvData, 0, kRecvBufferSize);

    if (ssl_ctx) {
        SSL_CTX_free(ssl_ctx);
    }
    ssl_ctx = MakeServerTlsContext().release();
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
            std::printf("listen on port %d failed\n", nPort);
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

bool CHttpsServer::StartServer()
{
    for (;;) {
        sClient = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (sClient < 0) {
            sClient = -1;
            usleep(100000);
            continue;
        }
        ServeConnection();
        usleep(100000);
    }
    return false;
}

void CHttpsServer::ServeConnection()
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kIoBoundMs);
    const int flags = fcntl(sClient, F_GETFL, 0);
    if (flags < 0 || fcntl(sClient, F_SETFL, flags & ~O_NONBLOCK) < 0 || !SetSocketBound(sClient, deadline)) {
        CloseConnection();
        return;
    }
    ssl = SSL_new(ssl_ctx);
    if (!ssl || SSL_set_fd(ssl, sClient) != 1 || SSL_accept(ssl) != 1) {
        ERR_clear_error();
        CloseConnection();
        return;
    }

    // Read until the request is whole: the header block, and for a POST the
    // announced body. Browsers and any body over one TLS record need several reads.
    const size_t capacity = kRecvBufferSize - 1;  // the last byte keeps the text terminated
    size_t used = 0;
    bool whole = false;
    while (used < capacity) {
        if (!SetSocketBound(sClient, deadline)) {
            break;
        }
        const int n = SSL_read(ssl, m_recvData + used, static_cast<int>(capacity - used));
        if (n <= 0) {
            if (n < 0) {
                std::printf("read from client failed\n");
            }
            break;
        }
        used += static_cast<size_t>(n);
        if (CHttpRequest::ScanRequest(m_recvData, used, capacity) == CHttpRequest::Scan::kComplete) {
            whole = true;
            break;
        }
    }

    if (whole || used == capacity) {
        // A request that does not fit the buffer is answered as malformed.
        const std::string reply = whole ? HandleRequest(m_recvData, used) : std::string(kErrorReply);
        SetSocketBound(sClient, Clock::now() + std::chrono::milliseconds(kIoBoundMs));
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        if (reply.compare(0, sizeof kErrorReply - 1, kErrorReply) == 0) {
            SSL_shutdown(ssl);
            Drain();
        }
    }
    std::memset(m_recvData, 0, used);
    ERR_clear_error();
    CloseConnection();
}

void CHttpsServer::Drain()
{
    // The peer may still be sending what we did not read; closing with unread
    // input would reset the connection and destroy the reply in flight.
    shutdown(sClient, SHUT_WR);
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kDrainMs);
    char sink[16384];
    while (SetSocketBound(sClient, until)) {
        const ssize_t n = recv(sClient, sink, sizeof sink, 0);
        if (n <= 0) {
            break;
        }
    }
}

void CHttpsServer::CloseConnection()
{
    if (ssl) {
        if (!(SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN)) {
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ssl = nullptr;
    }
    ERR_clear_error();
    if (sClient != -1) {
        close(sClient);
        sClient = -1;
    }
}

void startservice()
{
    CHttpsServer server;
    for (int i = 0; i < 5; ++i) {
        const int port = 5426 + i;
        if (server.InitServer(3, port) == 0) {
            std::printf("vaultline: listening on %s:%d pid %d\n", ipflag == 0 ? "127.0.0.1" : "[::1]", port,
                        static_cast<int>(getpid()));
            server.StartServer();
            break;
        }
    }
}
