// SM3 and SM4 throughput: the system's method objects (as the rest of the
// system reaches them, through the crypto library's EVP calls) against
// OpenSSL's own SM3/SM4 through the same calls, and Botan's.

#include "SM/sm3.h"
#include "SM/sm4.h"

#include <benchmark/benchmark.h>
#include <botan/block_cipher.h>
#include <botan/cipher_mode.h>
#include <botan/hash.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace {

// Buffer size of every 16 KiB benchmark: 16384 bytes, a whole number of 16-byte SM4 blocks (1024),
// so no cipher here needs padding.
constexpr std::size_t k16KiB = 16 * 1024;

using Bytes = std::vector<unsigned char>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// OpenSSL's algorithms fetched once, as a careful OpenSSL 3 caller would,
// so the baseline does not pay a lookup per call.
const EVP_MD* opensslSm3() {
    // A function-local static, fetched on the first call and freed at exit; if the providers offer
    // no SM3 it is null, and digestEvp reports an error instead of running.
    static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SM3", nullptr),
                                                                    &EVP_MD_free);
    return md.get();
}

// Both modes are fetched on the first call, whichever one is asked for; a mode the providers lack
// comes back null and cipherEvp skips that benchmark.
const EVP_CIPHER* opensslSm4(bool cbc) {
    static const std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> ecb(
        EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr), &EVP_CIPHER_free);
    static const std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cbcMode(
        EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr), &EVP_CIPHER_free);
    return cbc ? cbcMode.get() : ecb.get();
}

void digestEvp(benchmark::State& state, const EVP_MD* md, std::size_t size) {
    const Bytes msg(size, 0x5a);
    // SM3 digests are 32 bytes, the amount EVP_DigestFinal_ex writes here.
    unsigned char out[32];
    MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // An error-skipped benchmark is dropped by the reporter in sm_bench_main, so its Op gets no
    // ratio line.
    if (!ctx || md == nullptr) {
        state.SkipWithError("no digest context");
        return;
    }
    for (auto _ : state) {
        // Init, Update and Final inside the loop make each iteration one complete digest of size
        // bytes, with the set-up cost included; the || stops at the first call that fails.
        if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 || EVP_DigestUpdate(ctx.get(), msg.data(), size) != 1 ||
            EVP_DigestFinal_ex(ctx.get(), out, nullptr) != 1) {
            state.SkipWithError("digest failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    // Rate in bytes is iterations times message size: 100000 runs of the 64-byte case count
    // 6400000 bytes, which the framework turns into bytes_per_second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void digestBotan(benchmark::State& state, std::size_t size) {
    const Bytes msg(size, 0x5a);
    unsigned char out[32];
    // create_or_throw throws, rather than returning null, when the Botan build has no SM3.
    const auto hash = Botan::HashFunction::create_or_throw("SM3");
    for (auto _ : state) {
        hash->update(msg.data(), size);
        // final writes the digest and leaves the object ready for a new message, so the next
        // update starts a fresh hash.
        hash->final(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Whole blocks through EVP_CipherUpdate with padding off; the chaining value
// simply runs on from one iteration to the next.
void cipherEvp(benchmark::State& state, const EVP_CIPHER* cipher, bool enc) {
    // SM4 takes a 16-byte key and works on 16-byte blocks; the IV is passed in ECB too, where that
    // mode has no use for it.
    const Bytes key(16, 0x11), iv(16, 0x22);
    const Bytes in(k16KiB, 0x33);
    // One block more than the input, because EVP_CipherUpdate may write up to a block beyond what
    // it is given.
    Bytes out(k16KiB + 16);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // Key, IV and direction are set once before timing, so the loop measures only the block work.
    if (!ctx || cipher == nullptr ||
        EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), enc ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        state.SkipWithError("cipher set-up failed");
        return;
    }
    for (auto _ : state) {
        int n = 0;
        // With padding off and 16384 bytes, a multiple of 16, n comes back as 16384 and nothing
        // stays buffered between calls.
        if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1) {
            state.SkipWithError("cipher failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k16KiB));
}

void ecbBotan(benchmark::State& state, bool enc) {
    const Bytes key(16, 0x11);
    const Bytes in(k16KiB, 0x33);
    Bytes out(k16KiB);
    // Botan's raw block cipher with no mode object: ECB is just the block function applied to each
    // block.
    const auto cipher = Botan::BlockCipher::create_or_throw("SM4");
    cipher->set_key(key.data(), key.size());
    for (auto _ : state) {
        if (enc) {
            // k16KiB / 16 = 1024 blocks per call.
            cipher->encrypt_n(in.data(), out.data(), k16KiB / 16);
        } else {
            cipher->decrypt_n(in.data(), out.data(), k16KiB / 16);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k16KiB));
}

void cbcBotan(benchmark::State& state, bool enc) {
    const Bytes key(16, 0x11), iv(16, 0x22);
    // Processed in place: each iteration's output is the next iteration's input, and its size
    // stays 16384.
    Bytes buf(k16KiB, 0x33);
    const auto mode =
        Botan::Cipher_Mode::create_or_throw("SM4/CBC/NoPadding", enc ? Botan::ENCRYPTION : Botan::DECRYPTION);
    mode->set_key(key.data(), key.size());
    // The IV is set once, so later process calls continue from the chaining state the previous
    // call left.
    mode->start(iv.data(), iv.size());
    for (auto _ : state) {
        mode->process(buf.data(), buf.size());
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k16KiB));
}

// Registering at runtime lets each name carry the <Op>/<impl> form that sm_bench_main splits at
// the last slash.
template <class Fn>
void add(const char* name, Fn fn) {
    // Medians of a few short runs keep a full program run near a minute and
    // damp the noise of a shared machine.
    benchmark::RegisterBenchmark(name, fn)->MinTime(0.3)->Repetitions(3)->ReportAggregatesOnly(true);
}

// The lambda runs during static initialisation, so all eighteen benchmarks exist before main calls
// RunSpecifiedBenchmarks; the bool only gives the call a place to happen.
const bool registered = [] {
    // Each Op has three impls; the reporter prints ratio SM3_64B as the vaultline rate over the
    // openssl rate, and the botan rows appear only in the table.
    add("SM3_64B/vaultline", [](benchmark::State& s) { digestEvp(s, sm::EVP_sm3(), 64); });
    add("SM3_64B/openssl", [](benchmark::State& s) { digestEvp(s, opensslSm3(), 64); });
    add("SM3_64B/botan", [](benchmark::State& s) { digestBotan(s, 64); });
    add("SM3_16KiB/vaultline", [](benchmark::State& s) { digestEvp(s, sm::EVP_sm3(), k16KiB); });
    add("SM3_16KiB/openssl", [](benchmark::State& s) { digestEvp(s, opensslSm3(), k16KiB); });
    add("SM3_16KiB/botan", [](benchmark::State& s) { digestBotan(s, k16KiB); });

    // ECB and CBC each run in both directions on 16 KiB; vaultline and openssl share cipherEvp, so
    // only the cipher objects differ.
    add("SM4_ECB_enc_16KiB/vaultline", [](benchmark::State& s) { cipherEvp(s, sm::EVP_sm4_ecb(), true); });
    add("SM4_ECB_enc_16KiB/openssl", [](benchmark::State& s) { cipherEvp(s, opensslSm4(false), true); });
    add("SM4_ECB_enc_16KiB/botan", [](benchmark::State& s) { ecbBotan(s, true); });
    add("SM4_ECB_dec_16KiB/vaultline", [](benchmark::State& s) { cipherEvp(s, sm::EVP_sm4_ecb(), false); });
    add("SM4_ECB_dec_16KiB/openssl", [](benchmark::State& s) { cipherEvp(s, opensslSm4(false), false); });
    add("SM4_ECB_dec_16KiB/botan", [](benchmark::State& s) { ecbBotan(s, false); });
    add("SM4_CBC_enc_16KiB/vaultline", [](benchmark::State& s) { cipherEvp(s, sm::EVP_sm4_cbc(), true); });
    add("SM4_CBC_enc_16KiB/openssl", [](benchmark::State& s) { cipherEvp(s, opensslSm4(true), true); });
    add("SM4_CBC_enc_16KiB/botan", [](benchmark::State& s) { cbcBotan(s, true); });
    add("SM4_CBC_dec_16KiB/vaultline", [](benchmark::State& s) { cipherEvp(s, sm::EVP_sm4_cbc(), false); });
    add("SM4_CBC_dec_16KiB/openssl", [](benchmark::State& s) { cipherEvp(s, opensslSm4(true), false); });
    add("SM4_CBC_dec_16KiB/botan", [](benchmark::State& s) { cbcBotan(s, false); });
    return true;
}();

}  // namespace
