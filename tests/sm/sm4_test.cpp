/*
 * Tests the SM4 block cipher and its OpenSSL-style cipher objects against the standard's published
 * example, a reference implementation, OpenSSL's built-in SM4 and Botan. Keys are expanded two
 * ways, by the library's own schedule and by the reference one. Output from each accelerated path,
 * from the single-block and multi-block helpers and from the raw mode functions is compared with
 * reference output block by block. The EVP tests drive the ciphers through OpenSSL's generic init,
 * update and final calls, and split input across several updates so that chaining and stream state
 * must carry between calls. Paths the CPU lacks are skipped at run time, so which paths get
 * checked depends on the machine.
 */
#include "SM/sm4.h"
#include "SM/sm_oid.h"
#include "hash_test_util.h"

#include <botan/cipher_mode.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace {

using hashtest::Bytes;
using hashtest::fromHex;
using hashtest::randomBytes;
using hashtest::toHex;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// GB/T 32907-2016 Appendix A, example 1.
const char* const kExampleKey = "0123456789abcdeffedcba9876543210";
const char* const kExamplePlain = "0123456789abcdeffedcba9876543210";
const char* const kExampleCipher = "681edf34d206965e86b3e94f536e4246";
const sm::UINT32 kExampleRoundKeys[32] = {
    0xf12186f9, 0x41662b61, 0x5a6ab19a, 0x7ba92077, 0x367360f4, 0x776a0c61, 0xb6bb89b3, 0x24763151,
    0xa520307c, 0xb7584dbd, 0xc30753ed, 0x7ee55b57, 0x6988608c, 0x30d895b7, 0x44ba14af, 0x104495a1,
    0xd120b428, 0x73b55fa3, 0xcc874966, 0x92244439, 0xe89e641f, 0x98ca015a, 0xc7159060, 0x99e1fd2e,
    0xb79bd80c, 0x1d2115b0, 0x0e228aeb, 0xf1780c81, 0x428d3654, 0x62293496, 0x01cf72e5, 0x9124a012,
};

// Expands a 16-byte key with the library's own schedule; only the pointer is passed, so the key
// must hold at least 16 bytes.
sm::SM4_KEY schedule(const Bytes& key) {
    sm::SM4_KEY k{};
    sm::SM4InitKey(key.data(), &k);
    return k;
}

// Expands the key through the reference code, which takes the key as four big-endian words rather
// than bytes, so that the two schedules can be checked against each other.
sm::SM4_KEY scheduleRef(const Bytes& key) {
    sm::UINT32 mk[4];
    for (int i = 0; i < 4; ++i) {
        // Byte 4i is the most significant; for the example key the bytes 01 23 45 67 give mk[0] =
        // 0x01234567.
        mk[i] = (sm::UINT32{key[4 * i]} << 24) | (sm::UINT32{key[4 * i + 1]} << 16) |
                (sm::UINT32{key[4 * i + 2]} << 8) | key[4 * i + 3];
    }
    sm::SM4_KEY k{};
    sm::ref::SMS4ExternKey(mk, &k);
    return k;
}

// Gives each path a readable label for failure messages and skip notices.
const char* pathName(sm::sm4impl::Path p) {
    switch (p) {
    case sm::sm4impl::Path::Table:
        return "table";
    case sm::sm4impl::Path::Avx2Gfni:
        return "avx2+gfni";
    case sm::sm4impl::Path::Avx512Gfni:
        return "avx512+gfni";
    case sm::sm4impl::Path::Neon:
        return "neon";
    case sm::sm4impl::Path::ArmCe:
        return "arm sm4e";
    }
    // Reached only if p holds a value outside the listed enumerators.
    return "?";
}

// Every path is listed here; each test checks available() at run time and skips the ones this CPU
// cannot run.
const sm::sm4impl::Path kPaths[] = {sm::sm4impl::Path::Table, sm::sm4impl::Path::Avx2Gfni,
                                    sm::sm4impl::Path::Avx512Gfni, sm::sm4impl::Path::Neon, sm::sm4impl::Path::ArmCe};

// Checks the standard's example at every level. Both key schedules must yield the published round
// keys. The reference, the single-block call and each available path run with a count of one must
// give the published ciphertext, and both decryptions must give the plaintext back.
TEST(Sm4, StandardExample) {
    const Bytes key = fromHex(kExampleKey);
    const Bytes plain = fromHex(kExamplePlain);
    // Both schedules are compared with the same table, so a difference in either shows up with its
    // round index.
    for (const auto& k : {schedule(key), scheduleRef(key)}) {
        for (int i = 0; i < 32; ++i) {
            EXPECT_EQ(k.RK_ADDR[i], kExampleRoundKeys[i]) << "rk" << i;
        }
    }
    const sm::SM4_KEY k = schedule(key);
    Bytes out(16);
    sm::ref::SM4EncryptBlock(plain.data(), out.data(), &k);
    EXPECT_EQ(toHex(out), kExampleCipher) << "reference";
    sm::SM4EncryptBlock(plain.data(), out.data(), &k);
    EXPECT_EQ(toHex(out), kExampleCipher) << "single block";
    for (const auto p : kPaths) {
        if (sm::sm4impl::available(p)) {
            // Clearing the output stops a path that writes nothing from passing on the bytes left
            // by the previous call.
            std::fill(out.begin(), out.end(), 0);
            sm::sm4impl::crypt_blocks(p, k.RK_ADDR, plain.data(), out.data(), 1);
            EXPECT_EQ(toHex(out), kExampleCipher) << pathName(p);
        }
    }
    Bytes back(16);
    sm::ref::SM4DecryptBlock(fromHex(kExampleCipher).data(), back.data(), &k);
    EXPECT_EQ(back, plain) << "reference";
    sm::SM4DecryptBlock(fromHex(kExampleCipher).data(), back.data(), &k);
    EXPECT_EQ(back, plain) << "single block";
}

#if defined(__aarch64__)
// Where the CPU reports the SM4 instructions their kernel must pass its
// start-up check and be the one chosen; a kernel dropped silently would
// leave the tests above running only the others.
TEST(Sm4, ArmInstructionsChosenWhereTheCpuHasThem) {
    // The kernel reports the SM4 instructions through the hardware capability bits of the
    // auxiliary vector.
    const bool hw = (getauxval(AT_HWCAP) & HWCAP_SM4) != 0;
    std::printf("SM4 instructions %s\n", hw ? "reported" : "not reported");
    EXPECT_EQ(sm::sm4impl::available(sm::sm4impl::Path::ArmCe), hw);
    // Names are compared instead of enum values so that a failure prints readable labels; without
    // the instructions the NEON path is expected to be chosen.
    EXPECT_EQ(pathName(sm::sm4impl::best()), pathName(hw ? sm::sm4impl::Path::ArmCe : sm::sm4impl::Path::Neon));
}
#endif

// GB/T 32907-2016 Appendix A, example 2: the example plaintext encrypted
// 1,000,000 times under the example key.
TEST(Sm4Long, MillionFoldReencryption) {
    const sm::SM4_KEY k = schedule(fromHex(kExampleKey));
    Bytes block = fromHex(kExamplePlain);
    for (int i = 0; i < 1000000; ++i) {
        // Source and destination are the same buffer, so each pass encrypts the previous
        // ciphertext and the single-block call must cope with in-place use.
        sm::SM4EncryptBlock(block.data(), block.data(), &k);
    }
    EXPECT_EQ(toHex(block), "595298c7c6fd271f0402f804c33d3f66");
}

// Every multi-block path against the reference, both directions, block
// counts around the SIMD widths (8 and 16), out-of-place and in place.
TEST(Sm4, EveryPathMatchesTheReference) {
    // A fixed seed makes a failing key and input repeat on every run.
    std::mt19937 rng(32907);
    for (const auto p : kPaths) {
        if (!sm::sm4impl::available(p)) {
            std::printf("SM4 path %s not available on this CPU\n", pathName(p));
            continue;
        }
        // Starting at zero checks that a call with no blocks writes nothing.
        for (std::size_t blocks = 0; blocks <= 50; ++blocks) {
            const sm::SM4_KEY k = scheduleRef(randomBytes(rng, 16));
            // Decryption runs through the same crypt_blocks entry with the 32 round keys in
            // reverse order. The expected result still comes from the reference decryption, so
            // this also checks that reversing the keys is all decryption needs.
            sm::SM4_KEY reversed;
            for (int i = 0; i < 32; ++i) {
                reversed.RK_ADDR[i] = k.RK_ADDR[31 - i];
            }
            const Bytes in = randomBytes(rng, 16 * blocks);
            Bytes expectEnc(in.size()), expectDec(in.size());
            for (std::size_t b = 0; b < blocks; ++b) {
                sm::ref::SM4EncryptBlock(in.data() + 16 * b, expectEnc.data() + 16 * b, &k);
                sm::ref::SM4DecryptBlock(in.data() + 16 * b, expectDec.data() + 16 * b, &k);
            }
            // The 0xa5 fill past the real output catches any path that writes a whole vector's
            // worth beyond the requested block count.
            Bytes out(in.size() + 16, 0xa5);  // one guard block behind
            sm::sm4impl::crypt_blocks(p, k.RK_ADDR, in.data(), out.data(), blocks);
            EXPECT_EQ(toHex(Bytes(out.begin(), out.begin() + in.size())), toHex(expectEnc))
                << pathName(p) << ", " << blocks;
            EXPECT_EQ(Bytes(out.end() - 16, out.end()), Bytes(16, 0xa5)) << pathName(p) << " wrote past the end";
            Bytes inPlace = in;
            // Running in place here checks that a path reads each block before overwriting it.
            sm::sm4impl::crypt_blocks(p, reversed.RK_ADDR, inPlace.data(), inPlace.data(), blocks);
            EXPECT_EQ(toHex(inPlace), toHex(expectDec)) << pathName(p) << ", in place, " << blocks;
        }
    }
}

// Checks the ECB helpers in both directions and the CBC decryption helper against the reference;
// the counts include 0 and values just past 16, 32 and 64.
TEST(Sm4, MultiBlockAndCbcHelpersMatchTheReference) {
    std::mt19937 rng(7);
    for (const std::size_t blocks : {0u, 1u, 3u, 4u, 17u, 33u, 64u, 65u, 100u}) {
        const sm::SM4_KEY k = schedule(randomBytes(rng, 16));
        const Bytes in = randomBytes(rng, 16 * blocks);
        const Bytes iv = randomBytes(rng, 16);
        Bytes ecbDec(in.size()), cbcDec(in.size());
        Bytes chain = iv;
        // Expected CBC plaintext block b is the reference decryption of cipher block b XORed with
        // the previous cipher block, or with the IV for b = 0; chain ends holding the last cipher
        // block, or the IV when blocks is 0.
        for (std::size_t b = 0; b < blocks; ++b) {
            sm::ref::SM4DecryptBlock(in.data() + 16 * b, ecbDec.data() + 16 * b, &k);
            for (int i = 0; i < 16; ++i) {
                cbcDec[16 * b + i] = ecbDec[16 * b + i] ^ chain[i];
            }
            chain.assign(in.begin() + 16 * b, in.begin() + 16 * b + 16);
        }
        Bytes out = in;
        // Decrypting and then encrypting in place must restore the input, which also leaves out
        // equal to in for the CBC call below.
        sm::SM4DecryptBlocks(out.data(), out.data(), blocks, &k);
        EXPECT_EQ(out, ecbDec) << blocks;
        sm::SM4EncryptBlocks(out.data(), out.data(), blocks, &k);
        EXPECT_EQ(out, in) << blocks;
        // In place, as the generic layer may call it.
        Bytes ivOut = iv;
        sm::SM4CbcDecryptBlocks(out.data(), out.data(), blocks, &k, ivOut.data());
        EXPECT_EQ(out, cbcDec) << blocks;
        // The helper must write the last cipher block back through the IV pointer so that a
        // following call continues the chain; with zero blocks the IV must be left as it was.
        EXPECT_EQ(ivOut, chain) << blocks;
    }
}

TEST(Sm4, ByteHelpers) {
    Bytes a = fromHex("00112233445566778899aabbccddeeff");
    // SM4Xor XORs 16 bytes into the first buffer; the first byte, for example, becomes 0x00 ^ 0xff
    // = 0xff.
    sm::SM4Xor(a.data(), fromHex("ffffffff00000000f0f0f0f00f0f0f0f").data());
    EXPECT_EQ(toHex(a), "ffeeddcc4455667778695a4bc3d2e1f0");

    // Each case gives the length passed and how many leading bytes should be rearranged. Only
    // whole 4-byte words are touched, so a length of 3 changes nothing and 255 stops at 252.
    const struct {
        sm::UINT8 len;
        std::size_t changed;  // bytes rearranged from the start
    } cases[] = {{0, 0}, {3, 0}, {4, 4}, {7, 4}, {16, 16}, {255, 252}};
    for (const auto& c : cases) {
        Bytes buf(256);
        for (std::size_t i = 0; i < buf.size(); ++i) {
            buf[i] = static_cast<unsigned char>(i);
        }
        sm::ChangeEndian(buf.data(), c.len);
        for (std::size_t i = 0; i < buf.size(); ++i) {
            // Byte order is reversed within each word. Byte 5 sits at offset 1 of the word
            // starting at 4, so it should hold 4 + 3 - 1 = 6; bytes past the changed range keep
            // their own index as value.
            const std::size_t expect = i < c.changed ? (i & ~std::size_t{3}) + 3 - (i & 3) : i;
            ASSERT_EQ(buf[i], expect) << "nLen " << int(c.len) << ", byte " << i;
        }
    }
}

// Pairs each of our cipher objects with OpenSSL's built-in one for the same mode. It also holds
// the attributes the cipher should report and its raw cipher function for direct calls; an
// ivLength of 0 marks ECB.
struct Mode {
    const char* name;
    const EVP_CIPHER* (*ours)();
    const EVP_CIPHER* (*theirs)();
    int mode;
    int ivLength;
    int (*fn)(EVP_CIPHER_CTX*, unsigned char*, const unsigned char*, std::size_t);
    bool stream;  // any length, no padding
};

// Our CFB is matched with OpenSSL's 128-bit CFB, the full-block feedback variant.
const Mode kModes[] = {
    {"ECB", sm::EVP_sm4_ecb, ::EVP_sm4_ecb, EVP_CIPH_ECB_MODE, 0, sm::sm4_ecb_cipher, false},
    {"CBC", sm::EVP_sm4_cbc, ::EVP_sm4_cbc, EVP_CIPH_CBC_MODE, 16, sm::sm4_cbc_cipher, false},
    {"CFB", sm::EVP_sm4_cfb, ::EVP_sm4_cfb128, EVP_CIPH_CFB_MODE, 16, sm::sm4_cfb_cipher, true},
    {"OFB", sm::EVP_sm4_ofb, ::EVP_sm4_ofb, EVP_CIPH_OFB_MODE, 16, sm::sm4_ofb_cipher, true},
};

// One pass through the generic layer; the input goes in two updates split
// at `split` so that chaining state has to survive between calls.
std::optional<Bytes> run(const EVP_CIPHER* c, bool enc, const Bytes& key, const Bytes& iv, const Bytes& in,
                         bool padding, std::size_t split, bool inPlace = false) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // A missing IV is passed as null, which ECB needs since it takes none; any failing call
    // returns nullopt so that tests can assert on it.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) != 1) {
        return std::nullopt;
    }
    // The 32 extra bytes leave room for a padding block added at final.
    Bytes out(in.size() + 32);
    // In place copies the input into out and reads from there, so source and destination are the
    // same buffer for every call.
    if (inPlace) {
        std::copy(in.begin(), in.end(), out.begin());
    }
    const unsigned char* src = inPlace ? out.data() : in.data();
    int n1 = 0, n2 = 0, n3 = 0;
    // Each call writes where the previous one stopped, using the counts returned so far, because a
    // block mode may hold back the bytes of an incomplete block; split must not exceed the input
    // size.
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, src, static_cast<int>(split)) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data() + n1, &n2, src + split, static_cast<int>(in.size() - split)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n1 + n2, &n3) != 1) {
        return std::nullopt;
    }
    // Trims the buffer to what the three calls reported, dropping the spare room.
    out.resize(static_cast<std::size_t>(n1 + n2 + n3));
    return out;
}

// All four modes must share the ECB cipher's nid, which must map to the internal SM4 id. Each
// getter must return one stable object distinct from OpenSSL's, and stream modes must report a
// block size of 1.
TEST(Sm4Method, DescribesEachMode) {
    const int nid = EVP_CIPHER_get_nid(sm::EVP_sm4_ecb());
    EXPECT_EQ(sm::translateinternalnid(nid), sm::NID_internal_sm4);
    for (const auto& m : kModes) {
        const EVP_CIPHER* c = m.ours();
        ASSERT_NE(c, nullptr) << m.name;
        EXPECT_EQ(c, m.ours()) << m.name;
        EXPECT_NE(static_cast<const void*>(c), static_cast<const void*>(m.theirs())) << m.name;
        EXPECT_EQ(EVP_CIPHER_get_nid(c), nid) << m.name;
        EXPECT_EQ(EVP_CIPHER_get_block_size(c), m.stream ? 1 : 16) << m.name;
        EXPECT_EQ(EVP_CIPHER_get_key_length(c), 16) << m.name;
        EXPECT_EQ(EVP_CIPHER_get_iv_length(c), m.ivLength) << m.name;
        EXPECT_EQ(EVP_CIPHER_get_mode(c), m.mode) << m.name;
    }
}

// Padding is off and input is whole blocks only. OpenSSL encrypts in a single update and ours in
// two updates split at a random block boundary. Ours must then decrypt the result back, both split
// and in place.
TEST(Sm4Method, WholeBlocksMatchOpenSsl) {
    std::mt19937 rng(104);
    for (const auto& m : kModes) {
        for (int trial = 0; trial < 60; ++trial) {
            const Bytes key = randomBytes(rng, 16);
            const Bytes iv = m.ivLength ? randomBytes(rng, 16) : Bytes();
            // The first 40 trials cover 0 to 39 blocks in turn; the rest take random counts below
            // 300.
            const std::size_t blocks = trial < 40 ? static_cast<std::size_t>(trial) : rng() % 300;
            const Bytes plain = randomBytes(rng, 16 * blocks);
            // split is a multiple of 16 between 0 and the whole input; 3 blocks, for example, give
            // 0, 16, 32 or 48.
            const std::size_t split = 16 * (blocks ? rng() % (blocks + 1) : 0);
            const auto expect = run(m.theirs(), true, key, iv, plain, false, plain.size());
            const auto ours = run(m.ours(), true, key, iv, plain, false, split);
            ASSERT_TRUE(expect && ours) << m.name;
            ASSERT_EQ(*ours, *expect) << m.name << ", " << blocks << " blocks split at " << split;
            const auto back = run(m.ours(), false, key, iv, *ours, false, split);
            ASSERT_TRUE(back) << m.name;
            ASSERT_EQ(*back, plain) << m.name << ", " << blocks << " blocks";
            // Splitting at the full size puts all input in the first update and leaves the second
            // empty.
            const auto backInPlace = run(m.ours(), false, key, iv, *ours, false, plain.size(), true);
            ASSERT_TRUE(backInPlace) << m.name;
            ASSERT_EQ(*backInPlace, plain) << m.name << " in place, " << blocks << " blocks";
        }
    }
}

// Padding on: ECB and CBC pad as block ciphers, CFB and OFB are stream
// modes that never pad; all four give OpenSSL's own bytes.
TEST(Sm4Method, PaddedRoundTrip) {
    std::mt19937 rng(1);
    for (const auto& m : kModes) {
        for (std::size_t len = 0; len <= 40; ++len) {
            const Bytes key = randomBytes(rng, 16);
            const Bytes iv = m.ivLength ? randomBytes(rng, 16) : Bytes();
            const Bytes plain = randomBytes(rng, len);
            // Ours splits the input in half while OpenSSL's gets it whole, so padding must also
            // work when the last partial block arrives in the second update.
            const auto enc = run(m.ours(), true, key, iv, plain, true, len / 2);
            ASSERT_TRUE(enc) << m.name;
            // Block modes always add padding, so 16 bytes become 32 and 0 bytes become one full
            // block of 16; stream modes keep the length.
            EXPECT_EQ(enc->size(), m.stream ? len : (len / 16 + 1) * 16) << m.name << ", " << len;
            const auto theirs = run(m.theirs(), true, key, iv, plain, true, len);
            ASSERT_TRUE(theirs) << m.name;
            EXPECT_EQ(toHex(*enc), toHex(*theirs)) << m.name << ", " << len;
            const auto back = run(m.ours(), false, key, iv, *enc, true, enc->size() / 2);
            ASSERT_TRUE(back) << m.name;
            EXPECT_EQ(*back, plain) << m.name << ", " << len;
        }
    }
}

// Twenty bytes leave a 4-byte remainder that cannot be encrypted with padding off, so the final
// call must fail.
TEST(Sm4Method, PartialBlockWithoutPaddingFailsInBlockModes) {
    const Bytes key(16, 1), iv(16, 2);
    for (const auto& m : kModes) {
        if (m.stream) {
            continue;
        }
        ERR_clear_error();
        EXPECT_FALSE(run(m.ours(), true, key, m.ivLength ? iv : Bytes(), Bytes(20, 3), false, 20)) << m.name;
        // The failure must also leave an entry on OpenSSL's error queue.
        EXPECT_NE(ERR_peek_error(), 0u) << m.name << ": the library says why";
    }
    // Other tests in this program expect a clean error queue.
    ERR_clear_error();
}

// The block-mode functions process whole blocks only: given 20 bytes they
// write 16 and leave the rest of the output alone.
TEST(Sm4Method, TrailingPartialBlockUntouchedInBlockModes) {
    std::mt19937 rng(20);
    const Bytes key = randomBytes(rng, 16);
    const Bytes iv = randomBytes(rng, 16);
    const Bytes in = randomBytes(rng, 20);
    for (const auto& m : kModes) {
        if (m.stream) {
            continue;
        }
        CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
        ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), m.ours(), nullptr, key.data(), m.ivLength ? iv.data() : nullptr), 1);
        Bytes out(20, 0xee);
        // Calling the mode function directly bypasses the generic layer's buffering, so the
        // function itself sees the 4 trailing bytes; the 0xee fill shows whether it touched them.
        EXPECT_EQ(m.fn(ctx.get(), out.data(), in.data(), in.size()), 1) << m.name;
        EXPECT_EQ(Bytes(out.begin() + 16, out.end()), Bytes(4, 0xee)) << m.name;
        const auto first =
            run(m.theirs(), true, key, m.ivLength ? iv : Bytes(), Bytes(in.begin(), in.begin() + 16), false, 16);
        ASSERT_TRUE(first);
        // The 16 bytes written must equal OpenSSL's encryption of the first block alone.
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), *first) << m.name;
    }
}

// The generic layer fed in pieces of `piece` bytes (the last may be shorter),
// padding off.
std::optional<Bytes> runPieces(const EVP_CIPHER* c, bool enc, const Bytes& key, const Bytes& iv, const Bytes& in,
                               std::size_t piece) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // The IV is always passed as given, and callers here always supply 16 bytes.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), iv.data(), enc) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return std::nullopt;
    }
    Bytes out(in.size() + 16);
    int total = 0;
    // piece must be non-zero or the loop never advances on non-empty input; an empty input skips
    // the loop and goes straight to final.
    for (std::size_t at = 0; at < in.size(); at += piece) {
        // The last piece is whatever remains; 20 bytes in pieces of 7, for example, go as 7, 7 and
        // 6.
        const std::size_t n = std::min(piece, in.size() - at);
        int got = 0;
        if (EVP_CipherUpdate(ctx.get(), out.data() + total, &got, in.data() + at, static_cast<int>(n)) != 1) {
            return std::nullopt;
        }
        total += got;
    }
    int last = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + total, &last) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(total + last));
    return out;
}

// Botan 2's "SM4/CFB" or "SM4/OFB" over the whole input.
Bytes botanEncrypt(const char* mode, const Bytes& key, const Bytes& iv, const Bytes& plain) {
    // create_or_throw throws if the mode string is not available, and the test then fails on that
    // exception.
    auto cipher = Botan::Cipher_Mode::create_or_throw(std::string("SM4/") + mode, Botan::ENCRYPTION);
    cipher->set_key(key.data(), key.size());
    cipher->start(iv.data(), iv.size());
    Botan::secure_vector<uint8_t> buf(plain.begin(), plain.end());
    // finish processes the whole buffer in place in one call, including a trailing partial block.
    cipher->finish(buf);
    return Bytes(buf.begin(), buf.end());
}

// CFB and OFB take any length in any pieces, as stream modes do in OpenSSL
// and Botan: every length from 0 to 100, fed whole, in pieces of 1, 5 and
// 16 bytes and split after 7, gives their bytes and decrypts back.
TEST(Sm4Method, StreamModesTakeAnyLength) {
    std::mt19937 rng(4);
    const std::size_t pieces[] = {1, 5, 16, 7};
    for (const auto& m : kModes) {
        if (!m.stream) {
            continue;
        }
        for (std::size_t len = 0; len <= 100; ++len) {
            const Bytes key = randomBytes(rng, 16);
            const Bytes iv = randomBytes(rng, 16);
            const Bytes plain = randomBytes(rng, len);
            // A piece of size + 1 feeds the input in one update and still gives a non-zero piece
            // when len is 0.
            const auto theirs = runPieces(m.theirs(), true, key, iv, plain, plain.size() + 1);
            ASSERT_TRUE(theirs) << m.name;
            ASSERT_EQ(theirs->size(), len);
            // Botan is checked against OpenSSL first, so the reference bytes are confirmed by a
            // second independent library.
            EXPECT_EQ(toHex(botanEncrypt(m.name, key, iv, plain)), toHex(*theirs)) << m.name << ", " << len;
            const auto whole = runPieces(m.ours(), true, key, iv, plain, plain.size() + 1);
            ASSERT_TRUE(whole) << m.name << ", " << len;
            EXPECT_EQ(toHex(*whole), toHex(*theirs)) << m.name << ", " << len;
            for (std::size_t piece : pieces) {
                const auto ours = runPieces(m.ours(), true, key, iv, plain, piece);
                ASSERT_TRUE(ours) << m.name;
                EXPECT_EQ(toHex(*ours), toHex(*theirs)) << m.name << ", " << len << " in pieces of " << piece;
                // Decryption takes OpenSSL's ciphertext, not ours, so it is checked independently
                // of our encryption.
                const auto back = runPieces(m.ours(), false, key, iv, *theirs, piece);
                ASSERT_TRUE(back) << m.name;
                EXPECT_EQ(*back, plain) << m.name << ", " << len << " decrypted in pieces of " << piece;
            }
            // In place: the decryption reads each cipher byte before it writes.
            const auto inPlace = run(m.ours(), false, key, iv, *theirs, false, len / 3, true);
            ASSERT_TRUE(inPlace) << m.name;
            EXPECT_EQ(*inPlace, plain) << m.name << " in place, " << len;
        }
    }
}

// A context used again after a partial block starts a fresh key stream.
TEST(Sm4Method, StreamPositionResetsOnInit) {
    const Bytes key(16, 9), iv(16, 8), plain(20, 7);
    for (const auto& m : kModes) {
        if (!m.stream) {
            continue;
        }
        CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
        Bytes first(20), second(20);
        int n = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), m.ours(), nullptr, key.data(), iv.data()), 1);
        // Five bytes leave the context part way through a key-stream block.
        ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), first.data(), &n, plain.data(), 5), 1);
        // A null cipher keeps the one already set while the key and IV are loaded again.
        ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()), 1);
        ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), second.data(), &n, plain.data(), 20), 1);
        // Stream modes return every byte at once, so all 20 come back from the single update.
        ASSERT_EQ(n, 20);
        const auto expect = runPieces(m.theirs(), true, key, iv, plain, 20);
        ASSERT_TRUE(expect);
        // A match with a fresh OpenSSL encryption shows that no position from the first 5 bytes
        // carried over.
        EXPECT_EQ(toHex(second), toHex(*expect)) << m.name;
    }
}

}  // namespace
