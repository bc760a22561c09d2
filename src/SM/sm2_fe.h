#pragma once
// Multiplication, squaring, addition and subtraction mod
// p = 2^256 - 2^224 - 2^96 + 2^64 - 1 in Montgomery form (R = 2^256), in two
// interchangeable forms with the same results to the bit: portable C on
// 128-bit products, and x86-64 assembly with MULX/ADCX/ADOX for CPUs that have
// BMI2 and ADX. All of them constant time. Included by sm2_fast.cpp only.
//
// Since p = -1 mod 2^64, a Montgomery round's multiplier is the low word m
// itself. The x86-64 form also uses p's shape: adding m*p and dropping the low
// word adds m * (2^192 - 2^160 - 2^32 + 1) to the rest, two shifts and a
// subtraction chain with no multiplication. Folding only the low half of the
// 512-bit product keeps each round inside four words (the sum stays below
// 2^256); the high half is added once at the end, and as the total is below
// 2p one conditional subtraction reduces it.

#include "SM/sm2_field.h"

#include <cstdint>

namespace sm {
namespace fast {
namespace fe_impl {

using u64 = uint64_t;
using u128 = unsigned __int128;

constexpr u64 kP0 = 0xffffffffffffffffULL;
constexpr u64 kP1 = 0xffffffff00000000ULL;
constexpr u64 kP2 = 0xffffffffffffffffULL;
constexpr u64 kP3 = 0xfffffffeffffffffULL;

// r = t - p when t (with the extra top word hi) is at least p, else t. No
// branch on the values.
__attribute__((always_inline)) inline void reduce_once(Fe& r, u64 t0, u64 t1, u64 t2, u64 t3, u64 hi) {
    u128 d = static_cast<u128>(t0) - kP0;
    const u64 s0 = static_cast<u64>(d);
    d = static_cast<u128>(t1) - kP1 - static_cast<u64>(d >> 127);
    const u64 s1 = static_cast<u64>(d);
    d = static_cast<u128>(t2) - kP2 - static_cast<u64>(d >> 127);
    const u64 s2 = static_cast<u64>(d);
    d = static_cast<u128>(t3) - kP3 - static_cast<u64>(d >> 127);
    const u64 s3 = static_cast<u64>(d);
    const u64 borrow = static_cast<u64>((static_cast<u128>(hi) - static_cast<u64>(d >> 127)) >> 127);
    const u64 keep = 0 - borrow;  // all ones: t < p, keep t
    r.v[0] = (t0 & keep) | (s0 & ~keep);
    r.v[1] = (t1 & keep) | (s1 & ~keep);
    r.v[2] = (t2 & keep) | (s2 & ~keep);
    r.v[3] = (t3 & keep) | (s3 & ~keep);
}

// ---- Portable --------------------------------------------------------------
//
// Interleaved (CIOS) rounds on 128-bit products: what compilers turn into the
// best plain code on both architectures; the reduction multiplier is the low
// word (see above). Squaring is the same product.

struct Portable {
    __attribute__((always_inline)) static inline void mul(Fe& r, const Fe& a, const Fe& b) {
        u64 t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
        for (int i = 0; i < 4; ++i) {
            const u64 bi = b.v[i];
            u128 acc = static_cast<u128>(a.v[0]) * bi + t0;
            t0 = static_cast<u64>(acc);
            acc = static_cast<u128>(a.v[1]) * bi + t1 + static_cast<u64>(acc >> 64);
            t1 = static_cast<u64>(acc);
            acc = static_cast<u128>(a.v[2]) * bi + t2 + static_cast<u64>(acc >> 64);
            t2 = static_cast<u64>(acc);
            acc = static_cast<u128>(a.v[3]) * bi + t3 + static_cast<u64>(acc >> 64);
            t3 = static_cast<u64>(acc);
            acc = static_cast<u128>(t4) + static_cast<u64>(acc >> 64);
            t4 = static_cast<u64>(acc);
            const u64 t5 = static_cast<u64>(acc >> 64);

            const u64 m = t0;
            acc = static_cast<u128>(m) * kP0 + t0;
            acc = static_cast<u128>(m) * kP1 + t1 + static_cast<u64>(acc >> 64);
            t0 = static_cast<u64>(acc);
            acc = static_cast<u128>(m) * kP2 + t2 + static_cast<u64>(acc >> 64);
            t1 = static_cast<u64>(acc);
            acc = static_cast<u128>(m) * kP3 + t3 + static_cast<u64>(acc >> 64);
            t2 = static_cast<u64>(acc);
            acc = static_cast<u128>(t4) + static_cast<u64>(acc >> 64);
            t3 = static_cast<u64>(acc);
            t4 = t5 + static_cast<u64>(acc >> 64);
        }
        reduce_once(r, t0, t1, t2, t3, t4);
    }

    __attribute__((always_inline)) static inline void sqr(Fe& r, const Fe& a) { mul(r, a, a); }

    __attribute__((always_inline)) static inline void add(Fe& r, const Fe& a, const Fe& b) {
        u128 s = static_cast<u128>(a.v[0]) + b.v[0];
        const u64 t0 = static_cast<u64>(s);
        s = static_cast<u128>(a.v[1]) + b.v[1] + static_cast<u64>(s >> 64);
        const u64 t1 = static_cast<u64>(s);
        s = static_cast<u128>(a.v[2]) + b.v[2] + static_cast<u64>(s >> 64);
        const u64 t2 = static_cast<u64>(s);
        s = static_cast<u128>(a.v[3]) + b.v[3] + static_cast<u64>(s >> 64);
        const u64 t3 = static_cast<u64>(s);
        reduce_once(r, t0, t1, t2, t3, static_cast<u64>(s >> 64));
    }

    __attribute__((always_inline)) static inline void sub(Fe& r, const Fe& a, const Fe& b) {
        u128 d = static_cast<u128>(a.v[0]) - b.v[0];
        u64 t0 = static_cast<u64>(d);
        d = static_cast<u128>(a.v[1]) - b.v[1] - static_cast<u64>(d >> 127);
        u64 t1 = static_cast<u64>(d);
        d = static_cast<u128>(a.v[2]) - b.v[2] - static_cast<u64>(d >> 127);
        u64 t2 = static_cast<u64>(d);
        d = static_cast<u128>(a.v[3]) - b.v[3] - static_cast<u64>(d >> 127);
        u64 t3 = static_cast<u64>(d);
        // On borrow add p back.
        const u64 mask = 0 - static_cast<u64>(d >> 127);
        u128 s = static_cast<u128>(t0) + (kP0 & mask);
        t0 = static_cast<u64>(s);
        s = static_cast<u128>(t1) + (kP1 & mask) + static_cast<u64>(s >> 64);
        t1 = static_cast<u64>(s);
        s = static_cast<u128>(t2) + (kP2 & mask) + static_cast<u64>(s >> 64);
        t2 = static_cast<u64>(s);
        s = static_cast<u128>(t3) + (kP3 & mask) + static_cast<u64>(s >> 64);
        t3 = static_cast<u64>(s);
        r = Fe{{t0, t1, t2, t3}};
    }
};

// ---- x86-64 with BMI2 and ADX ----------------------------------------------
//
// The whole multiplication in assembly: the 512-bit product (MULX leaves the
// flags alone, so ADCX and ADOX run two carry chains through one row), the
// four reduction rounds and the final subtraction. The instructions are named
// in the assembly text, so no function needs a target attribute; callers run
// this only where the CPU has BMI2 and ADX.

#if defined(__x86_64__)
// One Montgomery round on the window (M, A, B, C): with m = M, the window
// becomes (A, B, C, M) + [m, 0, 0, m] - [m << 32, m >> 32, m << 32, m >> 32]
// in words, i.e. (A, B, C) + m * (2^192 - 2^160 - 2^32 + 1); the shifts are
// SHLX/SHRX with the count (32) in RDX, free once the product is done. The
// additions cannot carry out (the sum is below 2^256) and the subtraction
// cannot borrow (the result is that non-negative sum); M's register ends as
// the top word.
// clang-format off
#define VL_SM2_ROUND(M, A, B, C)             \
    "shlxq %%rdx, %[" M "], %[lo]\n\t"       \
    "shrxq %%rdx, %[" M "], %[hi]\n\t"       \
    "addq %[" M "], %[" A "]\n\t"            \
    "adcq $0, %[" B "]\n\t"                  \
    "adcq $0, %[" C "]\n\t"                  \
    "adcq $0, %[" M "]\n\t"                  \
    "subq %[lo], %[" A "]\n\t"               \
    "sbbq %[hi], %[" B "]\n\t"               \
    "sbbq %[lo], %[" C "]\n\t"               \
    "sbbq %[hi], %[" M "]\n\t"

// Four rounds on t0..t3, the high half t4..t7 added, and one conditional
// subtraction of p (CMOV, no branch); the result ends in t4..t7.
#define VL_SM2_REDUCE                        \
    "movl $32, %%edx\n\t"                    \
    VL_SM2_ROUND("t0", "t1", "t2", "t3")     \
    VL_SM2_ROUND("t1", "t2", "t3", "t0")     \
    VL_SM2_ROUND("t2", "t3", "t0", "t1")     \
    VL_SM2_ROUND("t3", "t0", "t1", "t2")     \
    "addq %[t4], %[t0]\n\t"                  \
    "adcq %[t5], %[t1]\n\t"                  \
    "adcq %[t6], %[t2]\n\t"                  \
    "adcq %[t7], %[t3]\n\t"                  \
    "movl $0, %%edx\n\t"                     \
    "adcq $0, %%rdx\n\t"                     \
    "movq %[t0], %[t4]\n\t"                  \
    "movq %[t1], %[t5]\n\t"                  \
    "movq %[t2], %[t6]\n\t"                  \
    "movq %[t3], %[t7]\n\t"                  \
    "movabsq $0xffffffff00000000, %[lo]\n\t" \
    "movabsq $0xfffffffeffffffff, %[hi]\n\t" \
    "subq $-1, %[t4]\n\t"                    \
    "sbbq %[lo], %[t5]\n\t"                  \
    "sbbq $-1, %[t6]\n\t"                    \
    "sbbq %[hi], %[t7]\n\t"                  \
    "sbbq $0, %%rdx\n\t"                     \
    "cmovcq %[t0], %[t4]\n\t"                \
    "cmovcq %[t1], %[t5]\n\t"                \
    "cmovcq %[t2], %[t6]\n\t"                \
    "cmovcq %[t3], %[t7]\n\t"

// The registers of a product and its reduction, as the assembly names them.
#define VL_SM2_PRODUCT_OUTPUTS                                                          \
    [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),     \
    [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
// clang-format on

struct Adx {
    __attribute__((always_inline)) static inline void mul(Fe& r, const Fe& a, const Fe& b) {
        u64 t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
        __asm__(
            // row 0: a * b0
            "movq 0(%[b]), %%rdx\n\t"
            "mulxq 0(%[a]), %[t0], %[t1]\n\t"
            "mulxq 8(%[a]), %[lo], %[t2]\n\t"
            "addq %[lo], %[t1]\n\t"
            "mulxq 16(%[a]), %[lo], %[t3]\n\t"
            "adcq %[lo], %[t2]\n\t"
            "mulxq 24(%[a]), %[lo], %[t4]\n\t"
            "adcq %[lo], %[t3]\n\t"
            "adcq $0, %[t4]\n\t"
            // row 1: low halves on CF, high halves on OF
            "movq 8(%[b]), %%rdx\n\t"
            "xorl %k[t5], %k[t5]\n\t"
            "mulxq 0(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t1]\n\t"
            "adoxq %[hi], %[t2]\n\t"
            "mulxq 8(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t2]\n\t"
            "adoxq %[hi], %[t3]\n\t"
            "mulxq 16(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t3]\n\t"
            "adoxq %[hi], %[t4]\n\t"
            "mulxq 24(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t4]\n\t"
            "adoxq %[hi], %[t5]\n\t"
            "adcq $0, %[t5]\n\t"
            // row 2
            "movq 16(%[b]), %%rdx\n\t"
            "xorl %k[t6], %k[t6]\n\t"
            "mulxq 0(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t2]\n\t"
            "adoxq %[hi], %[t3]\n\t"
            "mulxq 8(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t3]\n\t"
            "adoxq %[hi], %[t4]\n\t"
            "mulxq 16(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t4]\n\t"
            "adoxq %[hi], %[t5]\n\t"
            "mulxq 24(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t5]\n\t"
            "adoxq %[hi], %[t6]\n\t"
            "adcq $0, %[t6]\n\t"
            // row 3
            "movq 24(%[b]), %%rdx\n\t"
            "xorl %k[t7], %k[t7]\n\t"
            "mulxq 0(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t3]\n\t"
            "adoxq %[hi], %[t4]\n\t"
            "mulxq 8(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t4]\n\t"
            "adoxq %[hi], %[t5]\n\t"
            "mulxq 16(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t5]\n\t"
            "adoxq %[hi], %[t6]\n\t"
            "mulxq 24(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t6]\n\t"
            "adoxq %[hi], %[t7]\n\t"
            // clang-format off
            "adcq $0, %[t7]\n\t"
            VL_SM2_REDUCE
            : VL_SM2_PRODUCT_OUTPUTS
            : [a] "r"(a.v), [b] "r"(b.v), "m"(a), "m"(b)
            : "rdx", "cc");
        // clang-format on
        r = Fe{{t4, t5, t6, t7}};
    }

    __attribute__((always_inline)) static inline void sqr(Fe& r, const Fe& a) {
        u64 t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
        __asm__(
            // cross products a0*(a1, a2, a3) into t1..t4
            "movq 0(%[a]), %%rdx\n\t"
            "mulxq 8(%[a]), %[t1], %[t2]\n\t"
            "mulxq 16(%[a]), %[lo], %[t3]\n\t"
            "addq %[lo], %[t2]\n\t"
            "mulxq 24(%[a]), %[lo], %[t4]\n\t"
            "adcq %[lo], %[t3]\n\t"
            "adcq $0, %[t4]\n\t"
            // a1*(a2, a3) into t3..t5
            "movq 8(%[a]), %%rdx\n\t"
            "xorl %k[t5], %k[t5]\n\t"
            "mulxq 16(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t3]\n\t"
            "adoxq %[hi], %[t4]\n\t"
            "mulxq 24(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[t4]\n\t"
            "adoxq %[hi], %[t5]\n\t"
            "adcq $0, %[t5]\n\t"
            // a2*a3 into t5..t6
            "movq 16(%[a]), %%rdx\n\t"
            "mulxq 24(%[a]), %[lo], %[t6]\n\t"
            "addq %[lo], %[t5]\n\t"
            "adcq $0, %[t6]\n\t"
            // double the cross products into t1..t7
            "xorl %k[t7], %k[t7]\n\t"
            "addq %[t1], %[t1]\n\t"
            "adcq %[t2], %[t2]\n\t"
            "adcq %[t3], %[t3]\n\t"
            "adcq %[t4], %[t4]\n\t"
            "adcq %[t5], %[t5]\n\t"
            "adcq %[t6], %[t6]\n\t"
            "adcq $0, %[t7]\n\t"
            // plus the squares (MOV and MULX keep the carry)
            "movq 0(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[t0], %[hi]\n\t"
            "addq %[hi], %[t1]\n\t"
            "movq 8(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[lo], %[hi]\n\t"
            "adcq %[lo], %[t2]\n\t"
            "adcq %[hi], %[t3]\n\t"
            "movq 16(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[lo], %[hi]\n\t"
            "adcq %[lo], %[t4]\n\t"
            "adcq %[hi], %[t5]\n\t"
            "movq 24(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[lo], %[hi]\n\t"
            "adcq %[lo], %[t6]\n\t"
            // clang-format off
            "adcq %[hi], %[t7]\n\t"
            VL_SM2_REDUCE
            : VL_SM2_PRODUCT_OUTPUTS
            : [a] "r"(a.v), "m"(a)
            : "rdx", "cc");
        // clang-format on
        r = Fe{{t4, t5, t6, t7}};
    }

    // a + b, then p taken off unless that borrows (CMOV, no branch).
    __attribute__((always_inline)) static inline void add(Fe& r, const Fe& a, const Fe& b) {
        u64 t0 = a.v[0], t1 = a.v[1], t2 = a.v[2], t3 = a.v[3];
        u64 s0, s1, s2, s3, c, p1, p3;
        __asm__("addq %[b0], %[t0]\n\t"
                "adcq %[b1], %[t1]\n\t"
                "adcq %[b2], %[t2]\n\t"
                "adcq %[b3], %[t3]\n\t"
                "movl $0, %k[c]\n\t"
                "adcq $0, %[c]\n\t"
                "movq %[t0], %[s0]\n\t"
                "movq %[t1], %[s1]\n\t"
                "movq %[t2], %[s2]\n\t"
                "movq %[t3], %[s3]\n\t"
                "movabsq $0xffffffff00000000, %[p1]\n\t"
                "movabsq $0xfffffffeffffffff, %[p3]\n\t"
                "subq $-1, %[s0]\n\t"
                "sbbq %[p1], %[s1]\n\t"
                "sbbq $-1, %[s2]\n\t"
                "sbbq %[p3], %[s3]\n\t"
                "sbbq $0, %[c]\n\t"
                "cmovcq %[t0], %[s0]\n\t"
                "cmovcq %[t1], %[s1]\n\t"
                "cmovcq %[t2], %[s2]\n\t"
                "cmovcq %[t3], %[s3]\n\t"
                : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [s0] "=&r"(s0), [s1] "=&r"(s1),
                  [s2] "=&r"(s2), [s3] "=&r"(s3), [c] "=&r"(c), [p1] "=&r"(p1), [p3] "=&r"(p3)
                : [b0] "rm"(b.v[0]), [b1] "rm"(b.v[1]), [b2] "rm"(b.v[2]), [b3] "rm"(b.v[3])
                : "cc");
        r = Fe{{s0, s1, s2, s3}};
    }

    // a - b, plus p when that borrows: the borrow becomes a mask, and p's words
    // come from it (p1 = mask << 32, p3 = mask without bit 32).
    __attribute__((always_inline)) static inline void sub(Fe& r, const Fe& a, const Fe& b) {
        u64 t0 = a.v[0], t1 = a.v[1], t2 = a.v[2], t3 = a.v[3];
        u64 m, m1, m3;
        __asm__("subq %[b0], %[t0]\n\t"
                "sbbq %[b1], %[t1]\n\t"
                "sbbq %[b2], %[t2]\n\t"
                "sbbq %[b3], %[t3]\n\t"
                "sbbq %[m], %[m]\n\t"
                "movq %[m], %[m1]\n\t"
                "shlq $32, %[m1]\n\t"
                "movq %[m], %[m3]\n\t"
                "btrq $32, %[m3]\n\t"
                "addq %[m], %[t0]\n\t"
                "adcq %[m1], %[t1]\n\t"
                "adcq %[m], %[t2]\n\t"
                "adcq %[m3], %[t3]\n\t"
                : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [m] "=&r"(m), [m1] "=&r"(m1),
                  [m3] "=&r"(m3)
                : [b0] "rm"(b.v[0]), [b1] "rm"(b.v[1]), [b2] "rm"(b.v[2]), [b3] "rm"(b.v[3])
                : "cc");
        r = Fe{{t0, t1, t2, t3}};
    }
};
#undef VL_SM2_PRODUCT_OUTPUTS
#undef VL_SM2_REDUCE
#undef VL_SM2_ROUND
#endif

}  // namespace fe_impl
}  // namespace fast
}  // namespace sm
