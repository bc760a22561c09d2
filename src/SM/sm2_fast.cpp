// Dedicated SM2 arithmetic: Montgomery field arithmetic on 4x64-bit limbs
// (sm2_fe.h; every operation below is a template over the field code, so one
// text serves the portable form and the x86-64 MULX/ADX form), Jacobian
// formulas for a = -3, a fixed-base table for G and signed fixed windows for
// any other point, and for verification, whose scalars are public, wNAF digits
// with Shamir's trick over one run of doublings.
//
// Secret scalars (k, d) are handled in constant time: the windows are
// recoded to signed digits without branches, every table is read in full and
// the wanted entry picked with masks, and the point at infinity is chosen by
// masks as well. The one branch that depends on the values is the doubling
// fallback of the addition formulas, taken only when both summands are the
// same point, which for a uniformly drawn scalar happens with probability
// about 2^-250.

#include "SM/sm2.h"
#include "SM/sm2_fe.h"
#include "SM/sm2_field.h"
#include "SM/sm2_internal.h"

#include <openssl/crypto.h>

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <emmintrin.h>
#endif

namespace sm {
namespace fast {

namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

// p, little-endian limbs
constexpr Fe kP = {{fe_impl::kP0, fe_impl::kP1, fe_impl::kP2, fe_impl::kP3}};
// R^2 mod p, to enter Montgomery form
constexpr Fe kR2 = {{0x0000000200000003ULL, 0x00000002ffffffffULL, 0x0000000100000001ULL, 0x0000000400000002ULL}};
// R mod p: 1 in Montgomery form
constexpr Fe kOne = {{0x0000000000000001ULL, 0x00000000ffffffffULL, 0x0000000000000000ULL, 0x0000000100000000ULL}};
constexpr Fe kZero = {{0, 0, 0, 0}};

// All ones when x is zero, else zero.
inline u64 zero_mask(u64 x) {
    return ((x | (0 - x)) >> 63) - 1;
}

inline u64 fe_zero_mask(const Fe& a) {
    return zero_mask(a.v[0] | a.v[1] | a.v[2] | a.v[3]);
}

inline void fe_select(Fe& r, u64 mask, const Fe& a, const Fe& b) {
    for (int i = 0; i < 4; ++i) {
        r.v[i] = (a.v[i] & mask) | (b.v[i] & ~mask);
    }
}

// a / 2: a + p when a is odd (no branch), then one bit to the right.
__attribute__((always_inline)) inline void fe_half(Fe& r, const Fe& a) {
    const u64 mask = 0 - (a.v[0] & 1);
    u128 s = static_cast<u128>(a.v[0]) + (kP.v[0] & mask);
    const u64 t0 = static_cast<u64>(s);
    s = static_cast<u128>(a.v[1]) + (kP.v[1] & mask) + static_cast<u64>(s >> 64);
    const u64 t1 = static_cast<u64>(s);
    s = static_cast<u128>(a.v[2]) + (kP.v[2] & mask) + static_cast<u64>(s >> 64);
    const u64 t2 = static_cast<u64>(s);
    s = static_cast<u128>(a.v[3]) + (kP.v[3] & mask) + static_cast<u64>(s >> 64);
    const u64 t3 = static_cast<u64>(s);
    const u64 t4 = static_cast<u64>(s >> 64);
    r.v[0] = (t0 >> 1) | (t1 << 63);
    r.v[1] = (t1 >> 1) | (t2 << 63);
    r.v[2] = (t2 >> 1) | (t3 << 63);
    r.v[3] = (t3 >> 1) | (t4 << 63);
}

inline void fe_cond_negate(Fe& y, u64 mask) {
    Fe neg;
    fe_impl::Portable::sub(neg, kZero, y);
    fe_select(y, mask, neg, y);
}

inline void point_select(JPoint& r, u64 mask, const JPoint& a, const JPoint& b) {
    fe_select(r.X, mask, a.X, b.X);
    fe_select(r.Y, mask, a.Y, b.Y);
    fe_select(r.Z, mask, a.Z, b.Z);
}

// ---- Scalars -------------------------------------------------------------------

// 32 big-endian bytes to little-endian limbs, one zero limb above so that the
// top windows can read past bit 255.
void scalar_from_bytes(u64 k[5], const unsigned char in[32]) {
    for (int i = 0; i < 4; ++i) {
        u64 w = 0;
        for (int j = 0; j < 8; ++j) {
            w = (w << 8) | in[(3 - i) * 8 + j];
        }
        k[i] = w;
    }
    k[4] = 0;
}

// Four little-endian limbs to 32 big-endian bytes.
void limbs_to_bytes(unsigned char out[32], const u64 v[4]) {
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 8; ++j) {
            out[(3 - i) * 8 + j] = static_cast<unsigned char>(v[i] >> (56 - 8 * j));
        }
    }
}

// Bits [start, start + width) of k, bit -1 reading as 0. The position is
// public; only the value read is secret.
inline unsigned window_bits(const u64 k[5], int start, int width) {
    const u64 mask = (u64{1} << width) - 1;
    if (start < 0) {
        return static_cast<unsigned>((k[0] << 1) & mask);
    }
    const int limb = start / 64;
    const int off = start % 64;
    u64 w = k[limb] >> off;
    if (off + width > 64 && limb + 1 < 5) {
        w |= k[limb + 1] << (64 - off);
    }
    return static_cast<unsigned>(w & mask);
}

// Signed window digit from w + 1 bits b[w-1..0] b[-1]:
// d = (b[w-1..0] + b[-1]) - 2^w * b[w], in [-2^(w-1), 2^(w-1)], so that
// sum d_i 2^(w i) equals the scalar. Returns |d| and a mask for d < 0.
inline unsigned signed_digit(unsigned bits, int w, u64& negMask) {
    const unsigned sign = bits >> w;
    const unsigned half = (bits + 1) >> 1;
    const unsigned smask = 0u - sign;
    negMask = 0 - static_cast<u64>(sign);
    return (half & ~smask) | (((1u << w) - half) & smask);
}

inline u64 eq_mask(unsigned a, unsigned b) {
    return zero_mask(static_cast<u64>(a ^ b));
}

// Width-w NAF of a public scalar: digits[i] is 0 or odd in (-2^(w-1), 2^(w-1)),
// sum digits[i] 2^i = k, and any w consecutive digits hold at most one
// non-zero. Variable time. Returns the number of digits (at most 258).
constexpr int kMaxNafDigits = 258;
int wnaf(int digits[kMaxNafDigits], const u64 k[5], int w) {
    for (int i = 0; i < kMaxNafDigits; ++i) {
        digits[i] = 0;
    }
    int carry = 0;
    int last = 0;
    for (int bit = 0; bit < kMaxNafDigits;) {
        if (static_cast<int>(window_bits(k, bit, 1)) == carry) {
            ++bit;
            continue;
        }
        const int now = w < kMaxNafDigits - bit ? w : kMaxNafDigits - bit;
        int word = static_cast<int>(window_bits(k, bit, now)) + carry;
        carry = (word >> (w - 1)) & 1;
        word -= carry << w;
        digits[bit] = word;
        last = bit + 1;
        bit += now;
    }
    return last;
}

// ---- Field and point operations over a field code F ------------------------------

template <class F>
struct Curve {
    using Field = F;

    static void sqr_n(Fe& r, const Fe& a, int n) {
        r = a;
        for (int i = 0; i < n; ++i) {
            F::sqr(r, r);
        }
    }

    static void inv(Fe& r, const Fe& a) {
        // Fermat: a^(p-2). In 32-bit words p - 2 is FFFFFFFE FFFFFFFF FFFFFFFF
        // FFFFFFFF FFFFFFFF 00000000 FFFFFFFF FFFFFFFD; xk below is a^(2^k - 1).
        Fe x2, x3, x6, x12, x15, x30, x31, x32, t;
        F::sqr(t, a);
        F::mul(x2, t, a);
        F::sqr(t, x2);
        F::mul(x3, t, a);
        sqr_n(t, x3, 3);
        F::mul(x6, t, x3);
        sqr_n(t, x6, 6);
        F::mul(x12, t, x6);
        sqr_n(t, x12, 3);
        F::mul(x15, t, x3);
        sqr_n(t, x15, 15);
        F::mul(x30, t, x15);
        F::sqr(t, x30);
        F::mul(x31, t, a);
        F::sqr(t, x31);
        F::mul(x32, t, a);

        Fe acc;
        F::sqr(acc, x31);              // 31 ones, then a zero
        for (int i = 0; i < 4; ++i) {  // 128 ones
            sqr_n(acc, acc, 32);
            F::mul(acc, acc, x32);
        }
        sqr_n(acc, acc, 32);  // 32 zeros
        sqr_n(acc, acc, 32);  // 32 ones
        F::mul(acc, acc, x32);
        sqr_n(acc, acc, 30);  // 30 ones, then 0, 1
        F::mul(acc, acc, x30);
        sqr_n(acc, acc, 2);
        F::mul(r, acc, a);
    }

    // Doubling for a = -3 with Y' = 2Y: S = Y'^2 = 4Y^2, 4beta = X*S,
    // alpha = 3(X - Z^2)(X + Z^2), X3 = alpha^2 - 2(4beta), Z3 = Y'Z = 2YZ,
    // Y3 = alpha(4beta - X3) - S^2/2 (= 8Y^4). 4M + 4S and fewer additions
    // than doubling Y's products afterwards. The point at infinity (Z = 0)
    // stays there.
    static void dbl(JPoint& r, const JPoint& a) {
        Fe delta, y2, s, beta4, alpha, t1, t2, x3, y3, z3;
        F::sqr(delta, a.Z);
        F::add(y2, a.Y, a.Y);
        F::sqr(s, y2);
        F::mul(beta4, a.X, s);
        F::sub(t1, a.X, delta);
        F::add(t2, a.X, delta);
        F::mul(alpha, t1, t2);
        F::add(t1, alpha, alpha);
        F::add(alpha, t1, alpha);
        F::mul(z3, y2, a.Z);
        F::sqr(x3, alpha);
        F::sub(x3, x3, beta4);
        F::sub(x3, x3, beta4);
        F::sub(t1, beta4, x3);
        F::mul(y3, alpha, t1);
        F::sqr(t2, s);
        fe_half(t2, t2);
        F::sub(y3, y3, t2);
        r.X = x3;
        r.Y = y3;
        r.Z = z3;
    }

    // a + b for Jacobian a and affine b; bInfinity (a mask) says that b stands
    // for the point at infinity. madd-2007-bl.
    static void add_mixed(JPoint& r, const JPoint& a, const APoint& b, u64 bInfinity) {
        Fe z1z1, u2, s2, h, hh, i, j, rr, v;
        F::sqr(z1z1, a.Z);
        F::mul(u2, b.x, z1z1);
        F::mul(s2, b.y, a.Z);
        F::mul(s2, s2, z1z1);
        F::sub(h, u2, a.X);
        F::sub(rr, s2, a.Y);
        const u64 aInfinity = fe_zero_mask(a.Z);
        if ((fe_zero_mask(h) & fe_zero_mask(rr) & ~aInfinity & ~bInfinity) != 0) {
            dbl(r, a);  // a == b
            return;
        }
        F::add(rr, rr, rr);
        F::sqr(hh, h);
        F::add(i, hh, hh);
        F::add(i, i, i);
        F::mul(j, h, i);
        F::mul(v, a.X, i);
        JPoint out;
        F::sqr(out.X, rr);
        F::sub(out.X, out.X, j);
        F::sub(out.X, out.X, v);
        F::sub(out.X, out.X, v);
        Fe t;
        F::sub(t, v, out.X);
        F::mul(out.Y, rr, t);
        F::mul(t, a.Y, j);
        F::add(t, t, t);
        F::sub(out.Y, out.Y, t);
        F::add(t, a.Z, h);
        F::sqr(t, t);
        F::sub(t, t, z1z1);
        F::sub(out.Z, t, hh);
        const JPoint bj = {b.x, b.y, kOne};
        point_select(out, aInfinity, bj, out);
        point_select(r, bInfinity, a, out);
    }

    // a + b for b whose Z^2 and Z^3 are known (bz2, bz3): add-2007-bl with
    // Z3 = 2 Z1 Z2 H. Any inputs, infinity and equal or opposite points
    // included. The verifier keeps Z^2 and Z^3 of its table of P's multiples,
    // which it adds some 40 times.
    static void add_known_z(JPoint& r, const JPoint& a, const JPoint& b, const Fe& bz2, const Fe& bz3) {
        Fe z1z1, u1, u2, s1, s2, h, i, j, rr, v, t;
        F::sqr(z1z1, a.Z);
        F::mul(u1, a.X, bz2);
        F::mul(u2, b.X, z1z1);
        F::mul(s1, a.Y, bz3);
        F::mul(s2, b.Y, a.Z);
        F::mul(s2, s2, z1z1);
        F::sub(h, u2, u1);
        F::sub(rr, s2, s1);
        const u64 aInfinity = fe_zero_mask(a.Z);
        const u64 bInfinity = fe_zero_mask(b.Z);
        if ((fe_zero_mask(h) & fe_zero_mask(rr) & ~aInfinity & ~bInfinity) != 0) {
            dbl(r, a);  // a == b
            return;
        }
        F::add(rr, rr, rr);
        F::add(i, h, h);
        F::sqr(i, i);
        F::mul(j, h, i);
        F::mul(v, u1, i);
        JPoint out;
        F::sqr(out.X, rr);
        F::sub(out.X, out.X, j);
        F::sub(out.X, out.X, v);
        F::sub(out.X, out.X, v);
        F::sub(t, v, out.X);
        F::mul(out.Y, rr, t);
        F::mul(t, s1, j);
        F::add(t, t, t);
        F::sub(out.Y, out.Y, t);
        // Z3 = 2 Z1 Z2 H
        F::mul(t, a.Z, b.Z);
        F::mul(t, t, h);
        F::add(out.Z, t, t);
        point_select(out, aInfinity, b, out);
        point_select(r, bInfinity, a, out);
    }

    static void add(JPoint& r, const JPoint& a, const JPoint& b) {
        Fe z2, z3;
        F::sqr(z2, b.Z);
        F::mul(z3, z2, b.Z);
        add_known_z(r, a, b, z2, z3);
    }

    static bool to_affine(APoint& r, const JPoint& a) {
        if (fe_zero_mask(a.Z) != 0) {
            return false;
        }
        Fe zi, zi2, zi3;
        inv(zi, a.Z);
        F::sqr(zi2, zi);
        F::mul(zi3, zi2, zi);
        F::mul(r.x, a.X, zi2);
        F::mul(r.y, a.Y, zi3);
        return true;
    }

    static bool to_bytes(const JPoint& p, unsigned char out[SM2_POINT_BYTES]) {
        APoint a;
        if (!to_affine(a, p)) {
            return false;
        }
        fe_to_bytes(out, a.x);
        fe_to_bytes(out + 32, a.y);
        return true;
    }

    static void mul_base(JPoint& r, const u64 k[5]);
    static void mul_point(JPoint& r, const u64 k[5], const APoint& p);
    static void mul_double(JPoint& r, const u64 s[5], const u64 t[5], const APoint& p);
    static bool point_is_valid(const APoint& a);
};

// Runs fn with the Curve type of the chosen field code.
template <class Fn>
auto with_path(Path path, Fn&& fn) {
#if defined(__x86_64__)
    if (path == Path::Adx && available(Path::Adx)) {
        return fn(Curve<fe_impl::Adx>{});
    }
#else
    (void)path;
#endif
    return fn(Curve<fe_impl::Portable>{});
}

// ---- Fixed base G --------------------------------------------------------------

constexpr int kBaseW = 6;
constexpr int kBaseWindows = 43;  // 6 * 43 = 258 bits cover a 256-bit scalar
constexpr int kBaseEntries = 1 << (kBaseW - 1);

// Width of the wNAF digits of the verifier's G term; its table holds the odd
// multiples G, 3G, ..., (2^(w-1) - 1)G.
constexpr int kNafBaseW = 8;
constexpr int kNafBaseEntries = 1 << (kNafBaseW - 2);

static_assert(sizeof(APoint) == 64, "table lookups read an affine point as four 16-byte lanes");

// e[i][j] = (j + 1) * 2^(6 i) * G, affine; odd[j] = (2j + 1) * G, affine.
struct BaseTable {
    APoint e[kBaseWindows][kBaseEntries];
    APoint odd[kNafBaseEntries];
};

// Jacobian points to affine with one inversion (Montgomery's trick); no
// point may be at infinity.
template <class F>
void batch_to_affine(APoint* out, const JPoint* in, int count) {
    Fe prefix[64];
    prefix[0] = in[0].Z;
    for (int j = 1; j < count; ++j) {
        F::mul(prefix[j], prefix[j - 1], in[j].Z);
    }
    Fe inv;
    Curve<F>::inv(inv, prefix[count - 1]);
    for (int j = count - 1; j >= 0; --j) {
        Fe zi = inv;
        if (j > 0) {
            F::mul(zi, inv, prefix[j - 1]);
            F::mul(inv, inv, in[j].Z);
        }
        Fe zi2, zi3;
        F::sqr(zi2, zi);
        F::mul(zi3, zi2, zi);
        F::mul(out[j].x, in[j].X, zi2);
        F::mul(out[j].y, in[j].Y, zi3);
    }
}

template <class F>
void build_base_table(BaseTable& t) {
    using C = Curve<F>;
    APoint g;
    fe_from_bytes(g.x, EC_SM2_Gx);
    fe_from_bytes(g.y, EC_SM2_Gy);
    JPoint base;
    point_from_affine(base, g);
    for (int i = 0; i < kBaseWindows; ++i) {
        JPoint row[kBaseEntries];
        row[0] = base;
        C::dbl(row[1], base);
        for (int j = 2; j < kBaseEntries; ++j) {
            C::add(row[j], row[j - 1], base);
        }
        batch_to_affine<F>(t.e[i], row, kBaseEntries);
        // next base: 2^6 * base = 2 * (32 * base)
        C::dbl(base, row[kBaseEntries - 1]);
    }
    JPoint odd[kNafBaseEntries];
    JPoint g2;
    point_from_affine(odd[0], g);
    C::dbl(g2, odd[0]);
    for (int j = 1; j < kNafBaseEntries; ++j) {
        C::add(odd[j], odd[j - 1], g2);
    }
    batch_to_affine<F>(t.odd, odd, kNafBaseEntries);
}

// The same entries whichever field code builds them (the forms agree to the
// bit), so one table serves every path.
const BaseTable& base_table() {
    static BaseTable table;
    static const bool built = with_path(best(), [](auto c) {
        build_base_table<typename decltype(c)::Field>(table);
        return true;
    });
    (void)built;
    return table;
}

// Reads every entry; keeps the one numbered idx (1-based), zero for idx 0.
// On x86-64 with SSE2 (always there): four 16-byte lanes per entry.
#if defined(__x86_64__)
void lookup_affine(APoint& r, const APoint* entries, int count, unsigned idx) {
    const __m128i want = _mm_set1_epi32(static_cast<int>(idx));
    __m128i o0 = _mm_setzero_si128(), o1 = o0, o2 = o0, o3 = o0;
    __m128i n = _mm_set1_epi32(1);
    const __m128i one = n;
    for (int j = 0; j < count; ++j) {
        const __m128i m = _mm_cmpeq_epi32(n, want);
        const auto* e = reinterpret_cast<const __m128i*>(&entries[j]);
        o0 = _mm_or_si128(o0, _mm_and_si128(m, _mm_loadu_si128(e + 0)));
        o1 = _mm_or_si128(o1, _mm_and_si128(m, _mm_loadu_si128(e + 1)));
        o2 = _mm_or_si128(o2, _mm_and_si128(m, _mm_loadu_si128(e + 2)));
        o3 = _mm_or_si128(o3, _mm_and_si128(m, _mm_loadu_si128(e + 3)));
        n = _mm_add_epi32(n, one);
    }
    auto* out = reinterpret_cast<__m128i*>(&r);
    _mm_storeu_si128(out + 0, o0);
    _mm_storeu_si128(out + 1, o1);
    _mm_storeu_si128(out + 2, o2);
    _mm_storeu_si128(out + 3, o3);
}
#else
void lookup_affine(APoint& r, const APoint* entries, int count, unsigned idx) {
    APoint out = {kZero, kZero};
    for (int j = 0; j < count; ++j) {
        const u64 m = eq_mask(static_cast<unsigned>(j + 1), idx);
        for (int l = 0; l < 4; ++l) {
            out.x.v[l] |= entries[j].x.v[l] & m;
            out.y.v[l] |= entries[j].y.v[l] & m;
        }
    }
    r = out;
}
#endif

void lookup_jacobian(JPoint& r, const JPoint* entries, int count, unsigned idx) {
    JPoint out = {kZero, kZero, kZero};
    for (int j = 0; j < count; ++j) {
        const u64 m = eq_mask(static_cast<unsigned>(j + 1), idx);
        for (int l = 0; l < 4; ++l) {
            out.X.v[l] |= entries[j].X.v[l] & m;
            out.Y.v[l] |= entries[j].Y.v[l] & m;
            out.Z.v[l] |= entries[j].Z.v[l] & m;
        }
    }
    r = out;
}

template <class F>
void Curve<F>::mul_base(JPoint& r, const u64 k[5]) {
    const BaseTable& table = base_table();
    JPoint acc = {kZero, kZero, kZero};
    for (int i = 0; i < kBaseWindows; ++i) {
        u64 neg;
        const unsigned mag = signed_digit(window_bits(k, kBaseW * i - 1, kBaseW + 1), kBaseW, neg);
        APoint t;
        lookup_affine(t, table.e[i], kBaseEntries, mag);
        fe_cond_negate(t.y, neg);
        add_mixed(acc, acc, t, eq_mask(mag, 0));
    }
    r = acc;
    OPENSSL_cleanse(&acc, sizeof acc);
}

// ---- Variable base -------------------------------------------------------------

constexpr int kVarW = 5;
constexpr int kVarWindows = 52;  // 5 * 52 = 260 bits
constexpr int kVarEntries = 1 << (kVarW - 1);

template <class F>
void Curve<F>::mul_point(JPoint& r, const u64 k[5], const APoint& p) {
    // tbl[j] = (j + 1) * P
    JPoint tbl[kVarEntries];
    point_from_affine(tbl[0], p);
    dbl(tbl[1], tbl[0]);
    for (int j = 2; j < kVarEntries; ++j) {
        add_mixed(tbl[j], tbl[j - 1], p, 0);
    }
    JPoint acc = {kZero, kZero, kZero};
    for (int i = kVarWindows - 1; i >= 0; --i) {
        if (i != kVarWindows - 1) {
            for (int d = 0; d < kVarW; ++d) {
                dbl(acc, acc);
            }
        }
        u64 neg;
        const unsigned mag = signed_digit(window_bits(k, kVarW * i - 1, kVarW + 1), kVarW, neg);
        JPoint t;
        lookup_jacobian(t, tbl, kVarEntries, mag);
        fe_cond_negate(t.Y, neg);
        add(acc, acc, t);
    }
    r = acc;
    OPENSSL_cleanse(&acc, sizeof acc);
    OPENSSL_cleanse(tbl, sizeof tbl);
}

// ---- s*G + t*P for public s, t ------------------------------------------------

// Width of the wNAF digits of the P term; its table holds P, 3P, ..., 15P.
constexpr int kNafVarW = 5;
constexpr int kNafVarEntries = 1 << (kNafVarW - 2);

template <class F>
void Curve<F>::mul_double(JPoint& r, const u64 s[5], const u64 t[5], const APoint& p) {
    const BaseTable& table = base_table();
    int ds[kMaxNafDigits];
    int dt[kMaxNafDigits];
    const int ls = wnaf(ds, s, kNafBaseW);
    const int lt = wnaf(dt, t, kNafVarW);
    JPoint odd[kNafVarEntries];
    Fe oddZ2[kNafVarEntries], oddZ3[kNafVarEntries];
    JPoint p2;
    point_from_affine(odd[0], p);
    dbl(p2, odd[0]);
    for (int j = 1; j < kNafVarEntries; ++j) {
        add(odd[j], odd[j - 1], p2);
    }
    for (int j = 0; j < kNafVarEntries; ++j) {
        F::sqr(oddZ2[j], odd[j].Z);
        F::mul(oddZ3[j], oddZ2[j], odd[j].Z);
    }
    JPoint acc = {kZero, kZero, kZero};
    bool started = false;
    for (int i = (ls > lt ? ls : lt) - 1; i >= 0; --i) {
        if (started) {
            dbl(acc, acc);
        }
        if (ds[i] != 0) {
            APoint g = table.odd[(ds[i] > 0 ? ds[i] : -ds[i]) >> 1];
            if (ds[i] < 0) {
                F::sub(g.y, kZero, g.y);
            }
            add_mixed(acc, acc, g, 0);
            started = true;
        }
        if (dt[i] != 0) {
            const int at = (dt[i] > 0 ? dt[i] : -dt[i]) >> 1;
            JPoint q = odd[at];
            if (dt[i] < 0) {
                F::sub(q.Y, kZero, q.Y);
            }
            add_known_z(acc, acc, q, oddZ2[at], oddZ3[at]);
            started = true;
        }
    }
    r = acc;
}

template <class F>
bool Curve<F>::point_is_valid(const APoint& a) {
    static const Fe b = [] {
        Fe v;
        fe_from_bytes(v, EC_SM2_b);
        return v;
    }();
    // y^2 = x^3 - 3x + b
    Fe lhs, rhs, t;
    F::sqr(lhs, a.y);
    F::sqr(rhs, a.x);
    F::mul(rhs, rhs, a.x);
    F::add(t, a.x, a.x);
    F::add(t, t, a.x);
    F::sub(rhs, rhs, t);
    F::add(rhs, rhs, b);
    F::sub(t, lhs, rhs);
    return fe_zero_mask(t) != 0;
}

bool affine_from_bytes(APoint& r, const unsigned char P[SM2_POINT_BYTES]) {
    return fe_from_bytes(r.x, P) && fe_from_bytes(r.y, P + 32);
}

// CPUID leaf 7: EBX bit 8 is BMI2 (MULX, SHLX, SHRX), bit 19 ADX (ADCX, ADOX).
// Asked directly: not every compiler's __builtin_cpu_supports knows "adx".
bool cpu_has_adx() {
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) {
        return false;
    }
    return (b & (1u << 8)) != 0 && (b & (1u << 19)) != 0;
#else
    return false;
#endif
}

}  // namespace

// ---- Paths ---------------------------------------------------------------------

bool available(Path p) {
    static const bool adx = cpu_has_adx();
    return p == Path::Portable || (p == Path::Adx && adx);
}

Path best() {
    return available(Path::Adx) ? Path::Adx : Path::Portable;
}

// ---- Field ---------------------------------------------------------------------

bool fe_from_bytes(Fe& r, const unsigned char in[32]) {
    Fe a;
    for (int i = 0; i < 4; ++i) {
        u64 w = 0;
        for (int j = 0; j < 8; ++j) {
            w = (w << 8) | in[(3 - i) * 8 + j];
        }
        a.v[i] = w;
    }
    // a < p, compared from the top limb down (inputs are public coordinates)
    bool below = false;
    for (int i = 3; i >= 0; --i) {
        if (a.v[i] != kP.v[i]) {
            below = a.v[i] < kP.v[i];
            break;
        }
    }
    if (!below) {
        r = kZero;
        return false;
    }
    fe_impl::Portable::mul(r, a, kR2);
    return true;
}

void fe_to_bytes(unsigned char out[32], const Fe& a) {
    static constexpr Fe kPlainOne = {{1, 0, 0, 0}};
    Fe n;
    fe_impl::Portable::mul(n, a, kPlainOne);
    limbs_to_bytes(out, n.v);
}

void fe_add(Fe& r, const Fe& a, const Fe& b, Path path) {
    with_path(path, [&](auto c) { decltype(c)::Field::add(r, a, b); });
}

void fe_sub(Fe& r, const Fe& a, const Fe& b, Path path) {
    with_path(path, [&](auto c) { decltype(c)::Field::sub(r, a, b); });
}

void fe_mul(Fe& r, const Fe& a, const Fe& b, Path path) {
    with_path(path, [&](auto c) {
        using F = typename decltype(c)::Field;
        F::mul(r, a, b);
    });
}

void fe_sqr(Fe& r, const Fe& a, Path path) {
    with_path(path, [&](auto c) {
        using F = typename decltype(c)::Field;
        F::sqr(r, a);
    });
}

void fe_inv(Fe& r, const Fe& a, Path path) {
    with_path(path, [&](auto c) { decltype(c)::inv(r, a); });
}

// ---- Points --------------------------------------------------------------------

void point_double(JPoint& r, const JPoint& a, Path path) {
    with_path(path, [&](auto c) { decltype(c)::dbl(r, a); });
}

void point_add(JPoint& r, const JPoint& a, const JPoint& b, Path path) {
    with_path(path, [&](auto c) { decltype(c)::add(r, a, b); });
}

bool point_to_affine(APoint& r, const JPoint& a, Path path) {
    return with_path(path, [&](auto c) { return decltype(c)::to_affine(r, a); });
}

void point_from_affine(JPoint& r, const APoint& a) {
    r.X = a.x;
    r.Y = a.y;
    r.Z = kOne;
}

bool point_is_valid(const unsigned char P[SM2_POINT_BYTES], Path path) {
    APoint a;
    if (!affine_from_bytes(a, P)) {
        return false;
    }
    return with_path(path, [&](auto c) { return decltype(c)::point_is_valid(a); });
}

bool mul_base(const unsigned char k[SM2_SCALAR_BYTES], unsigned char out[SM2_POINT_BYTES], Path path) {
    u64 s[5];
    scalar_from_bytes(s, k);
    return with_path(path, [&](auto c) {
        using C = decltype(c);
        JPoint r;
        C::mul_base(r, s);
        OPENSSL_cleanse(s, sizeof s);
        return C::to_bytes(r, out);
    });
}

bool mul_base_pair(const unsigned char k1[SM2_SCALAR_BYTES], const unsigned char k2[SM2_SCALAR_BYTES],
                   unsigned char out1[SM2_POINT_BYTES], unsigned char out2[SM2_POINT_BYTES], Path path) {
    return with_path(path, [&](auto c) {
        using C = decltype(c);
        using F = typename C::Field;
        u64 s[5];
        JPoint r1, r2;
        scalar_from_bytes(s, k1);
        C::mul_base(r1, s);
        scalar_from_bytes(s, k2);
        C::mul_base(r2, s);
        OPENSSL_cleanse(s, sizeof s);
        if (fe_zero_mask(r1.Z) != 0 || fe_zero_mask(r2.Z) != 0) {
            return C::to_bytes(r1, out1) && C::to_bytes(r2, out2);
        }
        // One inversion for both: 1/Z1 = Z2/(Z1 Z2), 1/Z2 = Z1/(Z1 Z2).
        Fe both, inv, zi1, zi2;
        F::mul(both, r1.Z, r2.Z);
        C::inv(inv, both);
        F::mul(zi1, inv, r2.Z);
        F::mul(zi2, inv, r1.Z);
        const JPoint* pts[2] = {&r1, &r2};
        const Fe* zis[2] = {&zi1, &zi2};
        unsigned char* outs[2] = {out1, out2};
        for (int i = 0; i < 2; ++i) {
            Fe zi2sq, zi3, x, y;
            F::sqr(zi2sq, *zis[i]);
            F::mul(zi3, zi2sq, *zis[i]);
            F::mul(x, pts[i]->X, zi2sq);
            F::mul(y, pts[i]->Y, zi3);
            fe_to_bytes(outs[i], x);
            fe_to_bytes(outs[i] + 32, y);
        }
        OPENSSL_cleanse(&r1, sizeof r1);
        OPENSSL_cleanse(&r2, sizeof r2);
        return true;
    });
}

bool mul_point(const unsigned char k[SM2_SCALAR_BYTES], const unsigned char P[SM2_POINT_BYTES],
               unsigned char out[SM2_POINT_BYTES], Path path) {
    APoint p;
    if (!affine_from_bytes(p, P)) {
        return false;
    }
    u64 s[5];
    scalar_from_bytes(s, k);
    return with_path(path, [&](auto c) {
        using C = decltype(c);
        JPoint r;
        C::mul_point(r, s, p);
        OPENSSL_cleanse(s, sizeof s);
        return C::to_bytes(r, out);
    });
}

bool mul_double(const unsigned char s[SM2_SCALAR_BYTES], const unsigned char t[SM2_SCALAR_BYTES],
                const unsigned char P[SM2_POINT_BYTES], unsigned char out[SM2_POINT_BYTES], Path path) {
    APoint p;
    if (!affine_from_bytes(p, P)) {
        return false;
    }
    u64 sl[5], tl[5];
    scalar_from_bytes(sl, s);
    scalar_from_bytes(tl, t);
    return with_path(path, [&](auto c) {
        using C = decltype(c);
        JPoint r;
        C::mul_double(r, sl, tl, p);
        return C::to_bytes(r, out);
    });
}

bool mul_double_x_is(const unsigned char s[SM2_SCALAR_BYTES], const unsigned char t[SM2_SCALAR_BYTES],
                     const unsigned char P[SM2_POINT_BYTES], const unsigned char c[SM2_SCALAR_BYTES], Path path) {
    APoint p;
    Fe cf;
    if (!affine_from_bytes(p, P) || !fe_from_bytes(cf, c)) {
        return false;
    }
    // c + n, when that is still a field element: the other x that reduces to c
    u64 cl[5], nl[5];
    scalar_from_bytes(cl, c);
    scalar_from_bytes(nl, EC_SM2_n);
    u64 carry = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 sum = static_cast<u128>(cl[i]) + nl[i] + carry;
        cl[i] = static_cast<u64>(sum);
        carry = static_cast<u64>(sum >> 64);
    }
    unsigned char c2b[SM2_SCALAR_BYTES];
    limbs_to_bytes(c2b, cl);
    Fe c2f;
    const bool second = carry == 0 && fe_from_bytes(c2f, c2b);
    u64 sl[5], tl[5];
    scalar_from_bytes(sl, s);
    scalar_from_bytes(tl, t);
    return with_path(path, [&](auto curve) {
        using C = decltype(curve);
        using F = typename C::Field;
        JPoint r;
        C::mul_double(r, sl, tl, p);
        if (fe_zero_mask(r.Z) != 0) {
            return false;
        }
        // X / Z^2 = c  <=>  X = c * Z^2
        Fe z2, want;
        F::sqr(z2, r.Z);
        F::mul(want, cf, z2);
        if (std::memcmp(want.v, r.X.v, sizeof want.v) == 0) {
            return true;
        }
        if (!second) {
            return false;
        }
        F::mul(want, c2f, z2);
        return std::memcmp(want.v, r.X.v, sizeof want.v) == 0;
    });
}

}  // namespace fast
}  // namespace sm
