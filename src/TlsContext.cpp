#include "TlsContext.h"

#include "OpenSSLHelper.h"
#include "core/Diagnostics.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

#include "ServerCredentials.inc"

namespace {

using ossl::BioPtr;
using ossl::X509Ptr;
using PkeyPtr = ossl::EvpPkeyPtr;

const char kKeyPassphrase[] = "7ac3d94e";

// TLS 1.2: forward secrecy and AEAD only. The server key is compiled into
// every copy of the binary, so a static-RSA exchange would let anyone who
// captured a session decrypt it; CBC suites carry the padding-oracle history.
// The ECDSA names only matter if the credential ever becomes an EC key.
const char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

// OpenSSL 3's own TLS 1.3 list, written out so that a system-wide
// configuration cannot narrow or widen it behind the service's back.
const char kTls13Suites[] = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";

const char kGroups[] = "X25519:P-256:P-384";

bool Fail(const char* what) {
    VL_ERROR("vaultline: TLS set-up failed: %s\n", what);
    ERR_print_errors_fp(stderr);
    return false;
}

bool ApplyProtocolSettings(SSL_CTX* ctx) {
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        return Fail("protocol floor");
    }
    if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
        return Fail("TLS 1.2 cipher list");
    }
    if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1) {
        return Fail("TLS 1.3 suites");
    }
    if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
        return Fail("key exchange groups");
    }
    // The server's order decides, so a client cannot talk it down to the
    // weakest suite both sides share. Renegotiation only adds attack surface
    // for a service that reads one request per connection.
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_clear_options(ctx, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
    return true;
}

// Prints the two key-check lines the service has always printed; a mismatch
// does not stop the listener (its handshakes then fail on their own).
void LoadCredentials(SSL_CTX* ctx) {
    const std::string der = OpensslHelper::Base64Decode(kServerCertBase64);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert) {
        SSL_CTX_use_certificate(ctx, cert.get());
    }

    BioPtr bio(BIO_new_mem_buf(kServerKeyPem, -1));
    PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(kKeyPassphrase))
                    : nullptr);
    if (key) {
        SSL_CTX_use_PrivateKey(ctx, key.get());
    }
    const int check = SSL_CTX_check_private_key(ctx);
    VL_INFO(check == 1 ? "SSL_CTX_check_private_key ok\n" : "SSL_CTX_check_private_key not ok\n");
    VL_INFO("check server cert and key %d\n", check);
    ERR_clear_error();
}

}  // namespace

SslCtxPtr MakeServerTlsContext() {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        return ctx;
    }
    // Refuse to listen rather than serve with weaker settings than intended.
    if (!ApplyProtocolSettings(ctx.get())) {
        return nullptr;
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    LoadCredentials(ctx.get());
    return ctx;
}
