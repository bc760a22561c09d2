// SM4 multi-block kernels for AArch64: one with the SM4E instruction of the
// ARMv8.2 SM4 extension (four rounds per instruction, chosen at run time by
// the CPU's hardware capabilities), and one with plain AdvSIMD, which every
// AArch64 CPU has, looking the S-box up with TBL. Both take no branch and no
// memory address from key or data, unlike the word tables. On other
// architectures this unit compiles to nothing.

#include "SM/sm4_internal.h"

#if defined(__aarch64__)

#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>

#include <cstring>

namespace sm {
namespace sm4detail {

namespace {

// Byte-reverses each 32-bit lane: the cipher's words are big-endian.
inline uint32x4_t rev_words(uint32x4_t v) {
    return vreinterpretq_u32_u8(vrev32q_u8(vreinterpretq_u8_u32(v)));
}

// ---- AdvSIMD: four blocks per vector set, one word of each block per lane ----

template <int K>
inline uint32x4_t rol(uint32x4_t x) {
    return vsliq_n_u32(vshrq_n_u32(x, 32 - K), x, K);
}

// The S-box as four 64-byte tables: TBL answers the indices below 64 from
// the first and yields 0 for the rest; each TBX after it takes the next 64
// values, with the index lowered by 64, and leaves the other bytes as they are.
struct Sbox {
    uint8x16x4_t t[4];
    Sbox() {
        for (int i = 0; i < 4; ++i) {
            t[i] = vld1q_u8_x4(SM4_S + 64 * i);
        }
    }
};

struct Rot {
    uint8x16_t r8, r24;
    Rot() {
        // Per little-endian lane: rotate left by 8 takes byte 3 to byte 0,
        // by 24 takes byte 1 to byte 0.
        static const UINT8 k8[16] = {3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14};
        static const UINT8 k24[16] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};
        r8 = vld1q_u8(k8);
        r24 = vld1q_u8(k24);
    }
};

// T = L(tau(x)), L(b) = b ^ b<<<2 ^ b<<<10 ^ b<<<18 ^ b<<<24
//                    = b ^ b<<<24 ^ (b ^ b<<<8 ^ b<<<16)<<<2.
inline uint32x4_t T(uint32x4_t x, const Sbox& s, const Rot& r) {
    uint8x16_t i = vreinterpretq_u8_u32(x);
    const uint8x16_t k64 = vdupq_n_u8(64);
    uint8x16_t b = vqtbl4q_u8(s.t[0], i);
    i = vsubq_u8(i, k64);
    b = vqtbx4q_u8(b, s.t[1], i);
    i = vsubq_u8(i, k64);
    b = vqtbx4q_u8(b, s.t[2], i);
    i = vsubq_u8(i, k64);
    b = vqtbx4q_u8(b, s.t[3], i);
    const uint32x4_t w = vreinterpretq_u32_u8(b);
    const uint32x4_t c = veorq_u32(veorq_u32(w, vreinterpretq_u32_u8(vqtbl1q_u8(b, r.r8))),
                                   vreinterpretq_u32_u16(vrev32q_u16(vreinterpretq_u16_u8(b))));
    return veorq_u32(veorq_u32(w, vreinterpretq_u32_u8(vqtbl1q_u8(b, r.r24))), rol<2>(c));
}

struct Four {
    uint32x4_t x[4];  // x[k]: word k of each of the four blocks
};

// LD4 splits 64 bytes into the four words of four blocks; it has no
// alignment requirement.
inline Four load4(const UINT8* in) {
    const uint32x4x4_t v = vld4q_u32(reinterpret_cast<const uint32_t*>(in));
    return {{rev_words(v.val[0]), rev_words(v.val[1]), rev_words(v.val[2]), rev_words(v.val[3])}};
}

// The reverse transform R: the words go out last first.
inline void store4(UINT8* out, const Four& f) {
    uint32x4x4_t v;
    for (int k = 0; k < 4; ++k) {
        v.val[k] = rev_words(f.x[3 - k]);
    }
    vst4q_u32(reinterpret_cast<uint32_t*>(out), v);
}

#define SM4_NEON_ROUND(f, a, b, c, d, key) \
    (f).x[a] = veorq_u32((f).x[a], T(veorq_u32(veorq_u32((f).x[b], (f).x[c]), veorq_u32((f).x[d], (key))), s, r))

// Eight blocks: two independent sets whose rounds interleave.
void crypt8_neon(const UINT32* rk, const UINT8* in, UINT8* out, const Sbox& s, const Rot& r) {
    Four f = load4(in), g = load4(in + 64);
    for (int i = 0; i < 32; i += 4) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            const uint32x4_t k = vdupq_n_u32(rk[i + j]);
            SM4_NEON_ROUND(f, j, (j + 1) & 3, (j + 2) & 3, (j + 3) & 3, k);
            SM4_NEON_ROUND(g, j, (j + 1) & 3, (j + 2) & 3, (j + 3) & 3, k);
        }
    }
    store4(out, f);
    store4(out + 64, g);
}

void crypt4_neon(const UINT32* rk, const UINT8* in, UINT8* out, const Sbox& s, const Rot& r) {
    Four f = load4(in);
    for (int i = 0; i < 32; i += 4) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            const uint32x4_t k = vdupq_n_u32(rk[i + j]);
            SM4_NEON_ROUND(f, j, (j + 1) & 3, (j + 2) & 3, (j + 3) & 3, k);
        }
    }
    store4(out, f);
}
#undef SM4_NEON_ROUND

// ---- SM4E: four rounds per instruction on one block per register ----

#define SM4_CE_TARGET __attribute__((target("arch=armv8.2-a+sm4")))

// Lane k holds word k, big-endian words made native.
SM4_CE_TARGET inline uint32x4_t ce_load(const UINT8* in) {
    return rev_words(vreinterpretq_u32_u8(vld1q_u8(in)));
}

// After the rounds lane k holds X(32 + k); R writes X35 first, each word
// big-endian: all sixteen bytes reversed.
SM4_CE_TARGET inline void ce_store(UINT8* out, uint32x4_t v) {
    const uint8x16_t b = vrev64q_u8(vreinterpretq_u8_u32(v));
    vst1q_u8(out, vextq_u8(b, b, 8));
}

}  // namespace

void crypt_blocks_neon(const UINT32* rk, const UINT8* in, UINT8* out, std::size_t blocks) {
    const Sbox s;
    const Rot r;
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
        crypt8_neon(rk, in, out, s, r);
    }
    if (blocks >= 4) {
        crypt4_neon(rk, in, out, s, r);
        blocks -= 4;
        in += 64;
        out += 64;
    }
    if (blocks > 0) {
        // The last one to three blocks through a padded buffer, so that the
        // tail too stays off the word tables.
        UINT8 buf[64] = {};
        std::memcpy(buf, in, 16 * blocks);
        crypt4_neon(rk, buf, buf, s, r);
        std::memcpy(out, buf, 16 * blocks);
    }
}

SM4_CE_TARGET void crypt_blocks_arm_ce(const UINT32* rk, const UINT8* in, UINT8* out, std::size_t blocks) {
    uint32x4_t k[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        k[i] = vld1q_u32(rk + 4 * i);
    }
    // SM4E depends on its own previous result: eight blocks in flight keep
    // the pipeline busy while each chain waits.
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
        // Unrolled, so that all sixteen vectors stay in registers.
        uint32x4_t v[8];
#pragma GCC unroll 8
        for (int b = 0; b < 8; ++b) {
            v[b] = ce_load(in + 16 * b);
        }
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
#pragma GCC unroll 8
            for (int b = 0; b < 8; ++b) {
                v[b] = vsm4eq_u32(v[b], k[i]);
            }
        }
#pragma GCC unroll 8
        for (int b = 0; b < 8; ++b) {
            ce_store(out + 16 * b, v[b]);
        }
    }
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        uint32x4_t v = ce_load(in);
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            v = vsm4eq_u32(v, k[i]);
        }
        ce_store(out, v);
    }
}

bool arm_ce_usable() {
    if ((getauxval(AT_HWCAP) & HWCAP_SM4) == 0) {
        return false;
    }
    // The standard's example block, so that a CPU (or emulator) that
    // reports the extension but computes it differently is not trusted.
    static const UINT8 key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                  0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    static const UINT8 cipher[16] = {0x68, 0x1e, 0xdf, 0x34, 0xd2, 0x06, 0x96, 0x5e,
                                     0x86, 0xb3, 0xe9, 0x4f, 0x53, 0x6e, 0x42, 0x46};
    SM4_KEY k;
    SM4InitKey(key, &k);
    UINT8 out[16];
    crypt_blocks_arm_ce(k.RK_ADDR, key, out, 1);
    return std::memcmp(out, cipher, 16) == 0;
}

#undef SM4_CE_TARGET

}  // namespace sm4detail
}  // namespace sm

#endif
