#pragma once
// The listener's TLS context: the compiled-in credentials, the protocol floor
// and the suites offered. Every connection of a listener shares it.

#include "SM/ossl_ptr.h"

#include <openssl/ssl.h>

using ossl::SslCtxPtr;

// TLS 1.2 or 1.3; for 1.2 ECDHE with AES-GCM or ChaCha20-Poly1305 only, in the
// server's order; no renegotiation. Null when the library cannot make a
// context or refuses one of these settings. Prints whether the
// compiled-in key matches the certificate; a mismatch does not stop the
// listener (its handshakes then fail on their own).
SslCtxPtr MakeServerTlsContext();
