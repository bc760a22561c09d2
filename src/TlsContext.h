#pragma once
// The listener's TLS context: the compiled-in credentials, the protocol floor
// and the suites offered. Every connection of a listener shares it.

#include <openssl/ssl.h>

#include <memory>

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Null when the library cannot make a context at all. Prints whether the
// compiled-in key matches the certificate; a mismatch does not stop the
// listener (its handshakes then fail on their own).
SslCtxPtr MakeServerTlsContext();
