#pragma once
// The TLS listener and its serving loop. One thread per listening process
// accepts, handshakes and reads many connections at once, so no connection
// can hold up another; the commands themselves still run one at a time, in
// the order their requests completed. One request per connection.

#include "OriginPolicy.h"
#include "TlsContext.h"
#include "httpurl.h"

#include <cstddef>
#include <memory>
#include <string>

// 0: this process listens on IPv4; 1: on IPv6. Set once after the fork.
extern int ipflag;

class CHttpServer {
public:
    // Largest request (headers and body) a connection may send.
    static constexpr size_t kRecvBufferSize = 1024 * 1024;
    // Longest JSONP callback name accepted.
    static constexpr size_t kMaxCallbackLength = 128;

    CHttpServer();
    virtual ~CHttpServer();
    CHttpServer(const CHttpServer&) = delete;
    CHttpServer& operator=(const CHttpServer&) = delete;

    virtual int InitServer(int maxlisten, int nPort) = 0;

    // The result callback handed to VaultlineEntry.
    static int VaultlineNotify(const std::string& result);

    // What one request asks for: either a reply that needs no command (the
    // 400 reply, a CORS preflight, an origin refusal), or a command to run.
    struct Prepared {
        bool runs = false;
        std::string reply;   // the whole reply when nothing runs
        bool jsonp = false;  // framed as CALLBACK(RESULT)
        std::string callback;
        std::string command;      // the command text for VaultlineEntry
        std::string allowOrigin;  // echoed in Access-Control-Allow-Origin; empty: "*"
        std::string origin;       // the page's origin as it named it ("" for none)
    };
    // Parses the bytes of one request and decides; runs nothing.
    Prepared PrepareRequest(const char* data, size_t len);
    // Runs a prepared command and frames its reply.
    std::string RunPrepared(const Prepared& request);
    // Both in one: the whole reply to the bytes of one request.
    std::string HandleRequest(const char* data, size_t len);

    // A JavaScript identifier path ("cb", "$.jsonp.cb_1"), which is all a
    // JSONP callback needs; anything else could smuggle markup or code.
    static bool IsCallbackName(const std::string& name);
    // "127.0.0.1", "localhost" or "[::1]", with or without a port. Other
    // names mean the page reached us through a name we never handed out
    // (DNS rebinding), so the request is refused.
    static bool IsLoopbackHost(const std::string& host);

    CHttpRequest m_RequestHandler;
    // Result slot of the process; emptied before every command.
    static std::string m_strVaultlineNotify;
    // Whether the command stored a result at all.
    static bool m_bVaultlineNotified;

protected:
    // Runs the command text and returns the result to frame.
    std::string RunCommand(const std::string& text, const std::string& origin = std::string());

    OriginPolicy m_origins;
};

class CHttpsServer : public CHttpServer {
public:
    // Bounds of one connection. Each is one fixed deadline set when its
    // phase starts; reads never extend it, so a trickle cannot either.
    // From accept to the end of the TLS handshake.
    static constexpr int kHandshakeMs = 10000;
    // After the handshake, before the first byte of the request: a browser
    // opens the connection and then waits for the person to answer its
    // local-network permission prompt.
    static constexpr int kIdleMs = 60000;
    // From the first byte of the request to its end.
    static constexpr int kRequestMs = 10000;
    // For sending the reply.
    static constexpr int kWriteMs = 10000;
    // After the reply: input still arriving is drained for at most this
    // long, so the reply is not lost to a connection reset.
    static constexpr int kDrainMs = 1000;
    // Pause after each command before the next one runs.
    static constexpr int kCommandPauseMs = 100;
    // Open connections per listener; a new one beyond it closes the oldest
    // idle one (not yet sending a request, or already answered).
    static constexpr size_t kMaxConnections = 64;
    static constexpr int kBacklog = 64;

    CHttpsServer();
    ~CHttpsServer() override;

    int InitServer(int maxlisten, int nPort) override;
    // Serves until the process ends.
    virtual bool StartServer();

    SslCtxPtr ssl_ctx;
    int server = -1;

private:
    class Loop;
};

void startservice();

extern const char kErrorReply[];
extern const char kJsonpReplyHead[];
extern const char kJsonReplyHead[];
// The whole reply to a CORS preflight, before its variable lines.
extern const char kPreflightReplyHead[];
// The result given instead of running a command from a refused origin.
extern const std::string kOriginRefusedResult;
