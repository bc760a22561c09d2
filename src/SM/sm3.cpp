// SM3 cryptographic hash, GB/T 32905-2016.
//
// Two forms share the context layout. The reference form (namespace ref)
// follows the standard step by step: it absorbs one byte at a time, stores
// the whole expansion W[0..67] and W'[0..63] in the context and runs one
// generic round 64 times. The fast form, used by SM3_Init/Update/Final,
// compresses whole 64-byte blocks straight from the input, expands the
// message inside the rounds, unrolls them in groups of four with the roles
// of the registers rotating, reads the rotated constants T_j <<< j from a
// table, and on x86-64 runs a BMI2 build of itself where the CPU has BMI2.
// On AArch64 CPUs with the SM3 instructions a third form uses them instead.

#include "SM/sm3.h"

#include <cstring>
#include <initializer_list>

#if defined(__aarch64__)
#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace sm {

namespace {

// GB/T 32905-2016, 4.1: initial value IV.
constexpr std::uint32_t IV[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                                 0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};

// GB/T 32905-2016, 4.2: constants T_j.
constexpr std::uint32_t T_LOW = 0x79cc4519;   // 0 <= j <= 15
constexpr std::uint32_t T_HIGH = 0x7a879d8a;  // 16 <= j <= 63

constexpr unsigned char PAD = 0x80;
constexpr unsigned char ZERO = 0x00;

constexpr std::uint32_t ROL(std::uint32_t a, unsigned char k) {
    k &= 31;
    return k == 0 ? a : static_cast<std::uint32_t>((a << k) | (a >> (32 - k)));
}

struct TTable {
    std::uint32_t t[64];
};

constexpr TTable makeT() {
    TTable r{};
    for (int j = 0; j < 64; ++j) {
        r.t[j] = j < 16 ? T_LOW : T_HIGH;
    }
    return r;
}

// T_j rotated left by j mod 32, as the compression function uses it.
constexpr TTable makeRotatedT() {
    TTable r{};
    for (int j = 0; j < 64; ++j) {
        r.t[j] = ROL(j < 16 ? T_LOW : T_HIGH, static_cast<unsigned char>(j));
    }
    return r;
}

constexpr TTable T = makeT();
constexpr TTable TROT = makeRotatedT();

// GB/T 32905-2016, 4.4: permutations P0 and P1.
constexpr std::uint32_t P0(std::uint32_t x) {
    return x ^ ROL(x, 9) ^ ROL(x, 17);
}
constexpr std::uint32_t P1(std::uint32_t x) {
    return x ^ ROL(x, 15) ^ ROL(x, 23);
}

inline std::uint32_t load_be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

inline void store_be32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

void write_digest(const SM3_CTX* s, unsigned char* hash) {
    for (int i = 0; i < 8; ++i) {
        store_be32(hash + 4 * i, s->Regs[i]);
    }
}

// ---- fast form ----

// One compression (GB/T 32905-2016, 5.3) of the block whose first 16
// message words are in w[0..15]. The expansion W[16..67] is computed just
// ahead of the round that first needs it, so it fills the gaps left by the
// rounds' long dependency chain instead of running as a separate pass.
__attribute__((always_inline)) inline void compress_body(std::uint32_t* regs, std::uint32_t* w) {
    std::uint32_t A = regs[0], B = regs[1], C = regs[2], D = regs[3];
    std::uint32_t E = regs[4], F = regs[5], G = regs[6], H = regs[7];

    // Round j uses W[j] and W[j + 4]; from j = 12 on, W[j + 4] is new.
    // Instead of shifting eight registers each round, the roles rotate:
    // the new A lands in D's variable and the new E in H's. The E chain
    // (E -> SS1 -> TT2 -> P0 -> next E) is the longest path through a round,
    // so every sum adds the value that arrives last as its final step.
    // Rounds 0-15 are unrolled, rounds 16-63 loop over a body of sixteen.
    // Fully unrolled, the 64 rounds are over 10 KiB of code per copy; one
    // such build ran three times slower than another with the same object
    // code, only linked at a different place.
#define SM3_EXPAND(j) (P1(w[(j)-16] ^ w[(j)-9] ^ ROL(w[(j)-3], 15)) ^ ROL(w[(j)-13], 7) ^ w[(j)-6])
#define SM3_ROUND(A, B, C, D, E, F, G, H, j, FF, GG, EXPAND)                     \
    do {                                                                         \
        if (EXPAND) {                                                            \
            w[(j) + 4] = SM3_EXPAND((j) + 4);                                    \
        }                                                                        \
        const std::uint32_t a12 = ROL(A, 12);                                    \
        const std::uint32_t ss1 = ROL((a12 + TROT.t[j]) + E, 7);                 \
        const std::uint32_t ss2 = ss1 ^ a12;                                     \
        const std::uint32_t tt1 = (FF(A, B, C) + D + (w[j] ^ w[(j) + 4])) + ss2; \
        const std::uint32_t tt2 = (GG(E, F, G) + H + w[j]) + ss1;                \
        B = ROL(B, 9);                                                           \
        F = ROL(F, 19);                                                          \
        D = tt1;                                                                 \
        H = P0(tt2);                                                             \
    } while (0)
#define SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_GG0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define SM3_GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define SM3_ROUND4(j, FF, GG, EXPAND)                           \
    SM3_ROUND(A, B, C, D, E, F, G, H, (j), FF, GG, EXPAND);     \
    SM3_ROUND(D, A, B, C, H, E, F, G, (j) + 1, FF, GG, EXPAND); \
    SM3_ROUND(C, D, A, B, G, H, E, F, (j) + 2, FF, GG, EXPAND); \
    SM3_ROUND(B, C, D, A, F, G, H, E, (j) + 3, FF, GG, EXPAND)

    SM3_ROUND4(0, SM3_FF0, SM3_GG0, false);
    SM3_ROUND4(4, SM3_FF0, SM3_GG0, false);
    SM3_ROUND4(8, SM3_FF0, SM3_GG0, false);
    SM3_ROUND4(12, SM3_FF0, SM3_GG0, true);
    for (int j = 16; j < 64; j += 16) {
        SM3_ROUND4(j, SM3_FF1, SM3_GG1, true);
        SM3_ROUND4(j + 4, SM3_FF1, SM3_GG1, true);
        SM3_ROUND4(j + 8, SM3_FF1, SM3_GG1, true);
        SM3_ROUND4(j + 12, SM3_FF1, SM3_GG1, true);
    }
#undef SM3_ROUND4
#undef SM3_GG1
#undef SM3_FF1
#undef SM3_GG0
#undef SM3_FF0
#undef SM3_ROUND
#undef SM3_EXPAND

    regs[0] ^= A;
    regs[1] ^= B;
    regs[2] ^= C;
    regs[3] ^= D;
    regs[4] ^= E;
    regs[5] ^= F;
    regs[6] ^= G;
    regs[7] ^= H;
}

// The same compression twice on x86-64: portable, and with BMI2, whose rorx
// rotates into a new register and saves the copy that every rotation of a
// value still needed elsewhere costs otherwise. The rounds issue more
// instructions per cycle than their dependencies would allow, so fewer
// instructions is faster. AArch64's ror writes a new register anyway, so
// there the portable form is the plain alternative, and CPUs with the SM3
// extension (ARMv8.2) run the rounds and the expansion as instructions.
void compress_portable(std::uint32_t* regs, std::uint32_t* w) {
    compress_body(regs, w);
}

using CompressFn = void (*)(std::uint32_t*, std::uint32_t*);
using BlocksFn = void (*)(std::uint32_t* regs, const unsigned char* p, std::size_t blocks);

// Whole blocks of input through a compression that takes loaded words.
template <CompressFn Compress>
void blocks_via(std::uint32_t* regs, const unsigned char* p, std::size_t blocks) {
    std::uint32_t w[68];
    for (; blocks > 0; --blocks, p += SM3_BLOCK_SIZE) {
        for (int i = 0; i < 16; ++i) {
            w[i] = load_be32(p + 4 * i);
        }
        Compress(regs, w);
    }
}

#if defined(__x86_64__)
__attribute__((target("bmi2"))) void compress_bmi2(std::uint32_t* regs, std::uint32_t* w) {
    compress_body(regs, w);
}
#endif

#if defined(__aarch64__)
// GCC names the SM3 and SM4 instructions together "+sm4".
#define SM3_CE_TARGET __attribute__((target("arch=armv8.2-a+sm4")))

// Lanes in the instructions' order: lane 3 holds A (E), lane 0 D (H).
SM3_CE_TARGET inline uint32x4_t reversed_lanes(const std::uint32_t* p) {
    const uint32x4_t v = vrev64q_u32(vld1q_u32(p));
    return vextq_u32(v, v, 2);
}

SM3_CE_TARGET inline void store_reversed_lanes(std::uint32_t* p, uint32x4_t v) {
    v = vrev64q_u32(v);
    vst1q_u32(p, vextq_u32(v, v, 2));
}

// W[j..j+3] from the four groups before them, s0 = W[j-16..j-13] up to
// s3 = W[j-4..j-1]. SM3PARTW1 forms P1(W[i-16] ^ W[i-9] ^ W[i-3] <<< 15)
// (for the last lane with the W[j] it has so far), SM3PARTW2 adds
// W[i-13] <<< 7 ^ W[i-6] and corrects the last lane.
SM3_CE_TARGET inline uint32x4_t expand(uint32x4_t s0, uint32x4_t s1, uint32x4_t s2, uint32x4_t s3) {
    const uint32x4_t p1 = vsm3partw1q_u32(s0, vextq_u32(s1, s2, 3), s3);
    return vsm3partw2q_u32(p1, vextq_u32(s2, s3, 2), vextq_u32(s0, s1, 3));
}

// One round of four: W[j..j+3] in w, W'[j..j+3] = W[j..j+3] ^ W[j+4..j+7] in
// wp, the four rotated constants T_j <<< j in t4. The round instructions take
// their message word by lane number, and SM3SS1 its constant from lane 3;
// the lane must be a constant.
#define SM3_CE_ROUND(TT1, TT2, lane)                                                \
    do {                                                                            \
        const uint32x4_t ss1 = vsm3ss1q_u32(abcd, efgh, vdupq_laneq_u32(t4, lane)); \
        abcd = TT1(abcd, ss1, wp, lane);                                            \
        efgh = TT2(efgh, ss1, w, lane);                                             \
    } while (0)
// Group g of the 68 words in 17 groups of four: rounds 4g..4g+3 need groups
// g and g + 1 (s0, s1); group g + 4 is made into s0 here, while it is still
// far off, so the caller passes the groups on rotated by one.
#define SM3_CE_GROUP(g, s0, s1, s2, s3, TT1, TT2)          \
    do {                                                   \
        const uint32x4_t w = s0;                           \
        const uint32x4_t wp = veorq_u32(s0, s1);           \
        const uint32x4_t t4 = vld1q_u32(TROT.t + 4 * (g)); \
        s0 = expand(s0, s1, s2, s3);                       \
        SM3_CE_ROUND(TT1, TT2, 0);                         \
        SM3_CE_ROUND(TT1, TT2, 1);                         \
        SM3_CE_ROUND(TT1, TT2, 2);                         \
        SM3_CE_ROUND(TT1, TT2, 3);                         \
    } while (0)
#define SM3_CE_GROUP4(g, TT1, TT2)                   \
    SM3_CE_GROUP((g), s0, s1, s2, s3, TT1, TT2);     \
    SM3_CE_GROUP((g) + 1, s1, s2, s3, s0, TT1, TT2); \
    SM3_CE_GROUP((g) + 2, s2, s3, s0, s1, TT1, TT2); \
    SM3_CE_GROUP((g) + 3, s3, s0, s1, s2, TT1, TT2)

// One compression with the chaining value in abcd and efgh (lanes
// reversed) and the message words W[0..15] in s0..s3.
SM3_CE_TARGET __attribute__((always_inline)) inline void compress_ce_core(uint32x4_t& abcd, uint32x4_t& efgh,
                                                                          uint32x4_t s0, uint32x4_t s1, uint32x4_t s2,
                                                                          uint32x4_t s3) {
    const uint32x4_t abcd0 = abcd, efgh0 = efgh;
    SM3_CE_GROUP4(0, vsm3tt1aq_u32, vsm3tt2aq_u32);
    for (int g = 4; g < 16; g += 4) {
        SM3_CE_GROUP4(g, vsm3tt1bq_u32, vsm3tt2bq_u32);
    }
    abcd = veorq_u32(abcd, abcd0);
    efgh = veorq_u32(efgh, efgh0);
}
#undef SM3_CE_GROUP4
#undef SM3_CE_GROUP
#undef SM3_CE_ROUND

// The compression in the shape of the others: words already loaded.
SM3_CE_TARGET void compress_arm_ce(std::uint32_t* regs, std::uint32_t* words) {
    uint32x4_t abcd = reversed_lanes(regs);
    uint32x4_t efgh = reversed_lanes(regs + 4);
    compress_ce_core(abcd, efgh, vld1q_u32(words), vld1q_u32(words + 4), vld1q_u32(words + 8), vld1q_u32(words + 12));
    store_reversed_lanes(regs, abcd);
    store_reversed_lanes(regs + 4, efgh);
}

// Whole blocks straight from the input: the chaining value stays in
// registers and each block is four loads and byte swaps.
SM3_CE_TARGET void compress_blocks_arm_ce(std::uint32_t* regs, const unsigned char* p, std::size_t blocks) {
    uint32x4_t abcd = reversed_lanes(regs);
    uint32x4_t efgh = reversed_lanes(regs + 4);
    for (; blocks > 0; --blocks, p += SM3_BLOCK_SIZE) {
        uint32x4_t s[4];
        for (int i = 0; i < 4; ++i) {
            s[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p + 16 * i)));
        }
        compress_ce_core(abcd, efgh, s[0], s[1], s[2], s[3]);
    }
    store_reversed_lanes(regs, abcd);
    store_reversed_lanes(regs + 4, efgh);
}
#undef SM3_CE_TARGET

// The capability, and the block of "abc" giving the standard's digest, so
// that a CPU (or emulator) that reports the extension but computes it
// differently is not trusted.
bool arm_ce_usable() {
    if ((getauxval(AT_HWCAP) & HWCAP_SM3) == 0) {
        return false;
    }
    static constexpr std::uint32_t kAbcDigest[8] = {0x66c7f0f4, 0x62eeedd9, 0xd1f2d46b, 0xdc10e4e2,
                                                    0x4167c487, 0x5cf2f7a2, 0x297da02b, 0x8f4ba8e0};
    std::uint32_t regs[8];
    std::memcpy(regs, IV, sizeof(regs));
    std::uint32_t w[68] = {0x61626380};
    w[15] = 24;
    compress_arm_ce(regs, w);
    return std::memcmp(regs, kAbcDigest, sizeof(regs)) == 0;
}
#endif

// One compression path in its two forms: for the buffered block, whose words
// are already loaded, and for whole blocks straight from the input (the
// instructions' form keeps the chaining value in vector registers from one
// block to the next).
struct Compressor {
    CompressFn words;
    BlocksFn blocks;
};

Compressor compressor_for(sm3impl::Path p) {
    switch (p) {
#if defined(__x86_64__)
    case sm3impl::Path::Bmi2:
        return {compress_bmi2, blocks_via<compress_bmi2>};
#endif
#if defined(__aarch64__)
    case sm3impl::Path::ArmCe:
        return {compress_arm_ce, compress_blocks_arm_ce};
#endif
    default:
        break;
    }
    return {compress_portable, blocks_via<compress_portable>};
}

const Compressor& best_compressor() {
    static const Compressor c = compressor_for(sm3impl::best());
    return c;
}

void compress_buffered(SM3_CTX* s, const Compressor& compress) {
    std::uint32_t w[68];
    std::memcpy(w, s->W, 16 * sizeof(std::uint32_t));
    compress.words(s->Regs, w);
}

// Puts byte b at position pos (0..63) of the buffered block. The first byte
// of a word overwrites whatever an earlier block left there.
inline void put_byte(SM3_CTX* s, unsigned pos, unsigned char b) {
    const unsigned shift = 24 - 8 * (pos & 3);
    if ((pos & 3) == 0) {
        s->W[pos >> 2] = std::uint32_t{b} << 24;
    } else {
        s->W[pos >> 2] |= std::uint32_t{b} << shift;
    }
}

inline void add_bits(SM3_CTX* s, std::size_t bytes) {
    const std::uint64_t total =
        ((std::uint64_t{s->BitLen[1]} << 32) | s->BitLen[0]) + (static_cast<std::uint64_t>(bytes) << 3);
    s->BitLen[0] = static_cast<std::uint32_t>(total);
    s->BitLen[1] = static_cast<std::uint32_t>(total >> 32);
}

// ---- reference form ----

// GB/T 32905-2016, 5.3.2 (expansion) and 5.3.3 (compression function) on the
// block in s->W[0..15].
void SM3_Transform(SM3_CTX* s) {
    std::uint32_t* W = s->W;
    for (int j = 16; j <= 67; ++j) {
        W[j] = P1(W[j - 16] ^ W[j - 9] ^ ROL(W[j - 3], 15)) ^ ROL(W[j - 13], 7) ^ W[j - 6];
    }
    for (int j = 0; j <= 63; ++j) {
        s->WDot[j] = W[j] ^ W[j + 4];
    }
    std::uint32_t A = s->Regs[0], B = s->Regs[1], C = s->Regs[2], D = s->Regs[3];
    std::uint32_t E = s->Regs[4], F = s->Regs[5], G = s->Regs[6], H = s->Regs[7];
    for (int j = 0; j <= 63; ++j) {
        const std::uint32_t SS1 = ROL(ROL(A, 12) + E + ROL(T.t[j], static_cast<unsigned char>(j % 32)), 7);
        const std::uint32_t SS2 = SS1 ^ ROL(A, 12);
        const std::uint32_t FF = j <= 15 ? (A ^ B ^ C) : ((A & B) | (A & C) | (B & C));
        const std::uint32_t GG = j <= 15 ? (E ^ F ^ G) : ((E & F) | (~E & G));
        const std::uint32_t TT1 = FF + D + SS2 + s->WDot[j];
        const std::uint32_t TT2 = GG + H + SS1 + W[j];
        D = C;
        C = ROL(B, 9);
        B = A;
        A = TT1;
        H = G;
        G = ROL(F, 19);
        F = E;
        E = P0(TT2);
    }
    s->Regs[0] ^= A;
    s->Regs[1] ^= B;
    s->Regs[2] ^= C;
    s->Regs[3] ^= D;
    s->Regs[4] ^= E;
    s->Regs[5] ^= F;
    s->Regs[6] ^= G;
    s->Regs[7] ^= H;
}

void absorb_byte_ref(SM3_CTX* s, unsigned char b) {
    put_byte(s, (s->BitLen[0] / 8) % 64, b);
    s->BitLen[0] += 8;
    if (s->BitLen[0] == 0) {
        ++s->BitLen[1];
    }
    if (s->BitLen[0] % 512 == 0) {
        SM3_Transform(s);
    }
}

int update(SM3_CTX* s, const void* data, std::size_t len, const Compressor& compress) {
    if (s == nullptr || (data == nullptr && len != 0)) {
        return 0;
    }
    if (len == 0) {
        return 1;
    }
    const unsigned char* p = static_cast<const unsigned char*>(data);
    unsigned pos = (s->BitLen[0] >> 3) & 63;
    add_bits(s, len);
    if (pos != 0) {
        while (len > 0 && pos < 64) {
            put_byte(s, pos++, *p++);
            --len;
        }
        if (pos < 64) {
            return 1;
        }
        compress_buffered(s, compress);
    }
    const std::size_t blocks = len / SM3_BLOCK_SIZE;
    compress.blocks(s->Regs, p, blocks);
    p += blocks * SM3_BLOCK_SIZE;
    len -= blocks * SM3_BLOCK_SIZE;
    for (pos = 0; len > 0; --len) {
        put_byte(s, pos++, *p++);
    }
    return 1;
}

int finish(SM3_CTX* s, unsigned char* hash, const Compressor& compress) {
    if (s == nullptr || hash == nullptr) {
        return 0;
    }
    // GB/T 32905-2016, 5.2: append 1, then k zero bits with l + 1 + k = 448
    // mod 512, then the 64-bit length l.
    const std::uint32_t lo = s->BitLen[0];
    const std::uint32_t hi = s->BitLen[1];
    const unsigned pos = (lo >> 3) & 63;
    put_byte(s, pos, PAD);
    // put_byte starts each word afresh, so the rest of the word holding the
    // 0x80 is already zero; only the whole words after it need clearing.
    unsigned word = (pos >> 2) + 1;
    if (pos >= 56) {
        std::memset(s->W + word, ZERO, (16 - word) * sizeof(std::uint32_t));
        compress_buffered(s, compress);
        word = 0;
    }
    std::memset(s->W + word, ZERO, (14 - word) * sizeof(std::uint32_t));
    // The counter ends where the byte-wise padding would leave it.
    add_bits(s, ((448 - (lo % 512) + 511) % 512 + 1) / 8);
    s->W[14] = hi;
    s->W[15] = lo;
    compress_buffered(s, compress);
    write_digest(s, hash);
    return 1;
}

}  // namespace

int SM3_Init(SM3_CTX* s) {
    if (s == nullptr) {
        return 0;
    }
    std::memset(s, 0, sizeof(*s));
    std::memcpy(s->Regs, IV, sizeof(IV));
    return 1;
}

int SM3_Update(SM3_CTX* s, const void* data, std::size_t len) {
    return update(s, data, len, best_compressor());
}

int SM3_Final(SM3_CTX* s, unsigned char* hash) {
    return finish(s, hash, best_compressor());
}

unsigned char* SM3(const unsigned char* d, std::size_t n, unsigned char* md) {
    SM3_CTX c;
    SM3_Init(&c);
    SM3_Update(&c, d, n);
    SM3_Final(&c, md);
    return md;
}

namespace ref {

int SM3_Init(SM3_CTX* s) {
    if (s == nullptr) {
        return 0;
    }
    std::memset(s->BitLen, 0, sizeof(s->BitLen));
    std::memset(s->W, 0, sizeof(s->W));
    std::memset(s->WDot, 0, sizeof(s->WDot));
    std::memcpy(s->Regs, IV, sizeof(IV));
    return 1;
}

int SM3_Update(SM3_CTX* s, const void* data, std::size_t len) {
    if (s == nullptr || (data == nullptr && len != 0)) {
        return 0;
    }
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < len; ++i) {
        absorb_byte_ref(s, p[i]);
    }
    return 1;
}

int SM3_Final(SM3_CTX* s, unsigned char* hash) {
    if (s == nullptr || hash == nullptr) {
        return 0;
    }
    const std::uint32_t lo = s->BitLen[0];
    const std::uint32_t hi = s->BitLen[1];
    absorb_byte_ref(s, PAD);
    while (s->BitLen[0] % 512 != 448) {
        absorb_byte_ref(s, ZERO);
    }
    s->W[14] = hi;
    s->W[15] = lo;
    SM3_Transform(s);
    write_digest(s, hash);
    return 1;
}

unsigned char* SM3(const unsigned char* d, std::size_t n, unsigned char* md) {
    SM3_CTX c;
    ref::SM3_Init(&c);
    ref::SM3_Update(&c, d, n);
    ref::SM3_Final(&c, md);
    return md;
}

}  // namespace ref

namespace sm3impl {

bool available(Path p) {
    switch (p) {
    case Path::Portable:
        return true;
    case Path::Bmi2:
#if defined(__x86_64__)
        return __builtin_cpu_supports("bmi2");
#else
        return false;
#endif
    case Path::ArmCe: {
#if defined(__aarch64__)
        static const bool ok = arm_ce_usable();
        return ok;
#else
        return false;
#endif
    }
    }
    return false;
}

Path best() {
    for (const Path p : {Path::ArmCe, Path::Bmi2}) {
        if (available(p)) {
            return p;
        }
    }
    return Path::Portable;
}

unsigned char* digest(Path p, const unsigned char* d, std::size_t n, unsigned char* md) {
    const Compressor fn = compressor_for(p);
    SM3_CTX c;
    SM3_Init(&c);
    update(&c, d, n, fn);
    finish(&c, md, fn);
    return md;
}

}  // namespace sm3impl

}  // namespace sm
