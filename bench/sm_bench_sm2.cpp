// SM2 signing and verification: the full operation on a 32-byte message with
// the identity "1234567812345678" (Z, e = SM3(Z || M), the signature
// arithmetic), ours against OpenSSL's and Botan's. Beside them OpenSSL's
// ECDSA on P-256 over the same 32 bytes taken as the digest: the yardstick a
// reader knows for a 256-bit curve signature.

#include "SM/sm2.h"
#include "SM/sm2_internal.h"
#include "SM/sm3.h"

#include <benchmark/benchmark.h>
#include <botan/auto_rng.h>
#include <botan/ec_group.h>
#include <botan/pubkey.h>
#include <botan/sm2.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The OpenSSL path passes sizeof kId - 1 = 16 bytes, leaving out the terminator.
constexpr char kId[] = "1234567812345678";
// Shared by every benchmark; in the P-256 cases the same 32 bytes are signed as a ready digest.
const Bytes kMsg(32, 0x5a);

// Deleter type, so EcKeyPtr frees its key with EC_KEY_free.
struct EcKeyFree {
    void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};
using EcKeyPtr = std::unique_ptr<EC_KEY, EcKeyFree>;

// Owns the r and s of one signature, allocated once and freed on destruction; a benchmark hands
// the same pair to every sign or verify call in its loop.
struct Sig {
    sm::EC_SM2_SIG s{BN_new(), BN_new()};
    ~Sig() {
        BN_free(s.r);
        BN_free(s.s);
    }
};

// Fresh key on the SM2 curve; an empty pointer means creation or generation failed, and callers
// turn that into a skipped benchmark.
EcKeyPtr ourKey() {
    EcKeyPtr key(EC_KEY_new_by_curve_name(NID_sm2));
    if (key && sm::EC_SM2_generate_key(key.get()) != 1) {
        key.reset();
    }
    return key;
}

// ---- vaultline ---------------------------------------------------------------

template <int (*Sign)(EC_KEY*, const char*, const unsigned char*, size_t, sm::EC_SM2_SIG*, const EVP_MD*)>
void signOurs(benchmark::State& state) {
    // The key is made before the loop, so key generation is not timed; the template's Sign lets
    // one body time both sm::EC_SM2_sign and sm::ref::EC_SM2_sign.
    EcKeyPtr key = ourKey();
    Sig sig;
    if (!key) {
        state.SkipWithError("no key");
        return;
    }
    for (auto _ : state) {
        if (Sign(key.get(), kId, kMsg.data(), kMsg.size(), &sig.s, sm::EVP_sm3()) != 1) {
            state.SkipWithError("sign failed");
            break;
        }
        benchmark::DoNotOptimize(sig.s.r);
    }
    // One item per iteration, reported as items_per_second, the counter sm_bench_main reads when
    // there is no bytes rate.
    state.SetItemsProcessed(state.iterations());
}

template <int (*Verify)(EC_KEY*, const char*, const unsigned char*, size_t, const sm::EC_SM2_SIG*, const EVP_MD*)>
void verifyOurs(benchmark::State& state) {
    EcKeyPtr key = ourKey();
    Sig sig;
    // The signature is made once with sm::EC_SM2_sign whichever Verify is timed, so both variants
    // check the same signature kind.
    if (!key || sm::EC_SM2_sign(key.get(), kId, kMsg.data(), kMsg.size(), &sig.s, sm::EVP_sm3()) != 1) {
        state.SkipWithError("no key or signature");
        return;
    }
    for (auto _ : state) {
        // A verify that does not return 1 on this valid signature stops the run as an error rather
        // than timing failures.
        if (Verify(key.get(), kId, kMsg.data(), kMsg.size(), &sig.s, sm::EVP_sm3()) != 1) {
            state.SkipWithError("verify failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- OpenSSL -----------------------------------------------------------------

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MdFree {
    void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};

// Kept apart from the fetch in sm_bench_hash.cpp, since each sits in its own anonymous namespace.
const EVP_MD* opensslSm3() {
    static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "SM3", nullptr));
    return md.get();
}

// A fresh EVP_MD_CTX per operation, the identity set on its key context.
std::unique_ptr<EVP_MD_CTX, MdCtxFree> opensslCtx(EVP_PKEY* key, bool sign) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> m(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pc = nullptr;
    // pc belongs to the EVP_MD_CTX and goes with it, so it is not freed here.
    const int init = sign ? EVP_DigestSignInit(m.get(), &pc, opensslSm3(), nullptr, key)
                          : EVP_DigestVerifyInit(m.get(), &pc, opensslSm3(), nullptr, key);
    // Set on the key context after init and before any message data, so Z covers kId; any failure
    // returns an empty pointer.
    if (!m || init != 1 || EVP_PKEY_CTX_set1_id(pc, kId, sizeof kId - 1) != 1) {
        m.reset();
    }
    return m;
}

void signOpenssl(benchmark::State& state) {
    // One key per benchmark run, made before timing; if generation fails the key is null, the
    // first opensslCtx fails and the run is skipped.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    // 80 bytes holds any DER signature on these 256-bit curves: a SEQUENCE of two INTEGERs of at
    // most 33 bytes each comes to 2 + 2 × 35 = 72.
    unsigned char der[80];
    for (auto _ : state) {
        // A new context each iteration, so the timed cost includes context set-up as well as the
        // digest and signature.
        auto m = opensslCtx(key.get(), true);
        // Reset on each pass, because EVP_DigestSign takes it as the buffer size and overwrites it
        // with the signature length.
        size_t len = sizeof der;
        if (!m || EVP_DigestSign(m.get(), der, &len, kMsg.data(), kMsg.size()) != 1) {
            state.SkipWithError("sign failed");
            break;
        }
        benchmark::DoNotOptimize(der);
    }
    state.SetItemsProcessed(state.iterations());
}

void verifyOpenssl(benchmark::State& state) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    unsigned char der[80];
    // After the one signing below, len holds the signature's actual length, which every verify
    // then uses.
    size_t len = sizeof der;
    auto s = opensslCtx(key.get(), true);
    if (!s || EVP_DigestSign(s.get(), der, &len, kMsg.data(), kMsg.size()) != 1) {
        state.SkipWithError("no signature");
        return;
    }
    for (auto _ : state) {
        // A fresh verify context per iteration, matching the per-operation set-up of signOpenssl.
        auto m = opensslCtx(key.get(), false);
        if (!m || EVP_DigestVerify(m.get(), der, len, kMsg.data(), kMsg.size()) != 1) {
            state.SkipWithError("verify failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// ECDSA P-256 the way `openssl speed ecdsap256` measures it: one key
// context set up before the loop and reused, the 32 bytes signed as they are
// (no digest step).
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

std::unique_ptr<EVP_PKEY, PkeyFree> p256Key() {
    // Keygen on the named curve P-256; null on failure, which p256Ctx passes on as an empty
    // context.
    return std::unique_ptr<EVP_PKEY, PkeyFree>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

PkeyCtxPtr p256Ctx(EVP_PKEY* key, bool sign) {
    PkeyCtxPtr ctx(key != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr);
    // The context is set up once for signing or verifying and reused for every iteration.
    if (ctx && (sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get())) != 1) {
        ctx.reset();
    }
    return ctx;
}

void signP256(benchmark::State& state) {
    const auto key = p256Key();
    const PkeyCtxPtr ctx = p256Ctx(key.get(), true);
    if (!ctx) {
        state.SkipWithError("no P-256 key");
        return;
    }
    unsigned char der[80];
    for (auto _ : state) {
        size_t len = sizeof der;
        // kMsg is taken as an already computed digest; its 32 bytes match the 256-bit curve.
        if (EVP_PKEY_sign(ctx.get(), der, &len, kMsg.data(), kMsg.size()) != 1) {
            state.SkipWithError("sign failed");
            break;
        }
        benchmark::DoNotOptimize(der);
    }
    state.SetItemsProcessed(state.iterations());
}

void verifyP256(benchmark::State& state) {
    const auto key = p256Key();
    const PkeyCtxPtr signCtx = p256Ctx(key.get(), true);
    const PkeyCtxPtr ctx = p256Ctx(key.get(), false);
    unsigned char der[80];
    size_t len = sizeof der;
    // Signing and verifying use separate contexts on one key, and the single signature is made
    // before timing.
    if (!signCtx || !ctx || EVP_PKEY_sign(signCtx.get(), der, &len, kMsg.data(), kMsg.size()) != 1) {
        state.SkipWithError("no P-256 signature");
        return;
    }
    for (auto _ : state) {
        if (EVP_PKEY_verify(ctx.get(), der, len, kMsg.data(), kMsg.size()) != 1) {
            state.SkipWithError("verify failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- Botan -------------------------------------------------------------------

const char kBotanPadding[] = "1234567812345678,SM3";

void signBotan(benchmark::State& state) {
    Botan::AutoSeeded_RNG rng;
    // A new SM2 key on the sm2p256v1 group, made before timing.
    const Botan::SM2_PrivateKey key(rng, Botan::EC_Group("sm2p256v1"));
    // The padding string names the identity and SM3, so Botan hashes Z and the message as the
    // other two implementations do.
    Botan::PK_Signer signer(key, rng, kBotanPadding);
    for (auto _ : state) {
        // sign_message returns a new buffer each time and draws the per-signature random value
        // from rng.
        const auto sig = signer.sign_message(kMsg.data(), kMsg.size(), rng);
        benchmark::DoNotOptimize(sig.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void verifyBotan(benchmark::State& state) {
    Botan::AutoSeeded_RNG rng;
    const Botan::SM2_PrivateKey key(rng, Botan::EC_Group("sm2p256v1"));
    Botan::PK_Signer signer(key, rng, kBotanPadding);
    const auto sig = signer.sign_message(kMsg.data(), kMsg.size(), rng);
    // Built from the private key, which in Botan also serves as its public key.
    Botan::PK_Verifier verifier(key, kBotanPadding);
    for (auto _ : state) {
        if (!verifier.verify_message(kMsg.data(), kMsg.size(), sig.data(), sig.size())) {
            state.SkipWithError("verify failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// The vaultline and openssl rows of SM2_sign and SM2_verify give ratio lines, while botan and
// vaultline_reference appear only in the table.
BENCHMARK(signOurs<sm::EC_SM2_sign>)->Name("SM2_sign/vaultline");
BENCHMARK(signOpenssl)->Name("SM2_sign/openssl");
BENCHMARK(signBotan)->Name("SM2_sign/botan");
BENCHMARK(signOurs<sm::ref::EC_SM2_sign>)->Name("SM2_sign/vaultline_reference");
BENCHMARK(verifyOurs<sm::EC_SM2_verify>)->Name("SM2_verify/vaultline");
BENCHMARK(verifyOpenssl)->Name("SM2_verify/openssl");
BENCHMARK(verifyBotan)->Name("SM2_verify/botan");
BENCHMARK(verifyOurs<sm::ref::EC_SM2_verify>)->Name("SM2_verify/vaultline_reference");
// These two rows feed the SM2_sign_vs_P256 and SM2_verify_vs_P256 entries of kExtraRatios in
// sm_bench_main.
BENCHMARK(signP256)->Name("P256_sign/openssl");
BENCHMARK(verifyP256)->Name("P256_verify/openssl");

}  // namespace
