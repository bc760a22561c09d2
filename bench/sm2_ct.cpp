// sm2_ct: timing evidence that the SM2 work on secrets runs in constant
// time, in the manner of dudect (Reparaz, Balasch, Verbauwhede 2017).
//
// One operation is timed many times. Before each batch of measurements every
// slot is given a class, 0 or 1, at random, and an input drawn from that
// class; then the batch is timed slot by slot, so that both classes share the
// same moments, caches and load. The tick counts of the two classes are held
// against each other with Welch's t statistic, over all measurements and over
// the measurements below each of dudect's percentiles (cropping cuts off the
// long tail that interrupts and other processes add). |t| above 4.5 says the
// classes most likely differ in time, so the secret leaks; below it, no
// difference was found at this number of measurements (which is evidence, not
// proof: a larger count sees smaller differences).
//
// Class pairs:
//   fixed  class 0 one fixed secret, class 1 fresh uniform secrets (dudect's
//          own test);
//   zeros  class 0 zero-heavy secrets (below 2^16, or full width with most
//          bytes zero), class 1 fresh uniform secrets: what skipped zero
//          windows or a bit-length-dependent loop would give away.
//
// Operations: k*G, k*P, the whole signature (the private key the secret) on a
// fresh key and on a key that has signed before, and the inversion mod n. The
// point code runs on the fastest field code of this CPU, or with --portable
// on the portable one that CPUs without MULX/ADX (arm64 among them) run. The
// control, modexp_vartime, is
// OpenSSL's BN_mod_exp without BN_FLG_CONSTTIME on a secret exponent; it is
// variable time by design and must show a leak, or the harness is blind.
//
// Output: one line per operation and class pair with the number of
// measurements, the largest |t| and the set it came from (all, or those below
// a percentile, with their count), the median ticks of one call, 4.5 standard
// errors of the steadiest test (about the smallest difference of the class
// means, in ticks, that would have been flagged) and the verdict.
//
// Run: build/bench/sm2_ct [--count N] [--seed S] [--portable] [--list] [OP[:fixed|:zeros]]...
// (no OP: all of them, about a minute and a half). The exit status is 0 when
// every verdict is the expected one (no leak for the operations, a leak for the
// control), 1 otherwise, 2 on a usage error or a failed operation.

#include "SM/sm2.h"
#include "SM/sm2_field.h"
#include "SM/sm2_internal.h"
#include "SM/sm3.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <x86intrin.h>
#elif !defined(__aarch64__)
#include <ctime>
#endif

namespace {

// ---- Ticks -------------------------------------------------------------------

// The fences keep the counter read from moving into or out of the timed code.
#if defined(__x86_64__)
const char kTickSource[] = "cycles (rdtsc between lfences)";
inline uint64_t ticks() {
    _mm_lfence();
    const uint64_t t = __rdtsc();
    _mm_lfence();
    return t;
}
#elif defined(__aarch64__)
const char kTickSource[] = "ticks of cntvct_el0 after isb";
inline uint64_t ticks() {
    uint64_t t;
    asm volatile("isb\n\tmrs %0, cntvct_el0" : "=r"(t) : : "memory");
    return t;
}
#else
const char kTickSource[] = "nanoseconds (CLOCK_MONOTONIC)";
inline uint64_t ticks() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
#endif

// ---- Secrets -----------------------------------------------------------------

using Scalar = std::array<unsigned char, sm::SM2_SCALAR_BYTES>;
using Rng = std::mt19937_64;

// n - 1, the bound every drawn scalar stays below: [1, n - 2] is valid as a
// nonce, a multiplier and a private key alike (d = n - 1 has no 1 + d inverse).
Scalar nMinus1() {
    Scalar s;
    std::memcpy(s.data(), sm::EC_SM2_n, s.size());
    s.back() -= 1;  // n is odd
    return s;
}

bool inRange(const Scalar& s) {
    static const Scalar bound = nMinus1();
    return std::any_of(s.begin(), s.end(), [](unsigned char b) { return b != 0; }) && s < bound;
}

Scalar uniform(Rng& rng) {
    Scalar s;
    do {
        for (auto& b : s) {
            b = static_cast<unsigned char>(rng());
        }
    } while (!inRange(s));
    return s;
}

// Half the draws a small value in [1, 2^16], half a full-width value whose
// bytes are each zero with probability 7/8.
Scalar zeroHeavy(Rng& rng) {
    Scalar s;
    do {
        s.fill(0);
        if (rng() & 1) {
            const uint64_t v = 1 + rng() % 65536;
            s[29] = static_cast<unsigned char>(v >> 16);
            s[30] = static_cast<unsigned char>(v >> 8);
            s[31] = static_cast<unsigned char>(v);
        } else {
            for (auto& b : s) {
                b = (rng() & 7) == 0 ? static_cast<unsigned char>(rng()) : 0;
            }
        }
    } while (!inRange(s));
    return s;
}

enum class Pair { Fixed, Zeros };

const char* pairName(Pair p) {
    return p == Pair::Fixed ? "fixed" : "zeros";
}

// The secret of one measurement of class cls.
class SecretSource {
public:
    SecretSource(Pair pair, Rng& rng) : m_pair(pair), m_fixed(uniform(rng)) {}
    Scalar draw(int cls, Rng& rng) const {
        if (cls == 1) {
            return uniform(rng);
        }
        return m_pair == Pair::Fixed ? m_fixed : zeroHeavy(rng);
    }

private:
    Pair m_pair;
    Scalar m_fixed;
};

// ---- Operations --------------------------------------------------------------

// One operation under measurement. prepare() sets up slot i of a batch from a
// secret outside the timing, run() is the timed call, finish() afterwards says
// whether the call did its work (a failed call would time an error path) and
// releases what the slot holds.
class Subject {
public:
    virtual ~Subject() = default;
    virtual void prepare(size_t i, const Scalar& secret) = 0;
    virtual void run(size_t i) = 0;
    virtual bool finish(size_t i) = 0;
};

// How the subjects are made: the batch size, the generator for their fixed
// values, and whether the dedicated arithmetic runs its portable field code
// (what CPUs without MULX/ADX, arm64 among them, run) instead of the fastest
// this CPU has.
struct Setup {
    size_t batch;
    Rng& rng;
    bool portable;
    sm::fast::Path path() const { return portable ? sm::fast::Path::Portable : sm::fast::best(); }
};

class MulBase : public Subject {
public:
    explicit MulBase(const Setup& setup)
        : m_path(setup.path()), m_k(setup.batch), m_out(setup.batch), m_ok(setup.batch) {}
    void prepare(size_t i, const Scalar& secret) override { m_k[i] = secret; }
    void run(size_t i) override { m_ok[i] = sm::fast::mul_base(m_k[i].data(), m_out[i].data(), m_path); }
    bool finish(size_t i) override { return m_ok[i] != 0; }

private:
    sm::fast::Path m_path;
    std::vector<Scalar> m_k;
    std::vector<std::array<unsigned char, sm::SM2_POINT_BYTES>> m_out;
    std::vector<char> m_ok;
};

class MulPoint : public Subject {
public:
    explicit MulPoint(const Setup& setup)
        : m_path(setup.path()), m_k(setup.batch), m_out(setup.batch), m_ok(setup.batch) {
        // A fixed valid point of unknown logarithm to the timed code.
        const Scalar x = uniform(setup.rng);
        m_havePoint = sm::fast::mul_base(x.data(), m_P.data()) && sm::fast::point_is_valid(m_P.data());
    }
    void prepare(size_t i, const Scalar& secret) override { m_k[i] = secret; }
    void run(size_t i) override { m_ok[i] = sm::fast::mul_point(m_k[i].data(), m_P.data(), m_out[i].data(), m_path); }
    bool finish(size_t i) override { return m_havePoint && m_ok[i] != 0; }

private:
    sm::fast::Path m_path;
    std::array<unsigned char, sm::SM2_POINT_BYTES> m_P{};
    bool m_havePoint = false;
    std::vector<Scalar> m_k;
    std::vector<std::array<unsigned char, sm::SM2_POINT_BYTES>> m_out;
    std::vector<char> m_ok;
};

struct EcKeyFree {
    void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};
using EcKeyPtr = std::unique_ptr<EC_KEY, EcKeyFree>;
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// The whole signature, as a token signs: EC_SM2_sign with the identity and a
// 32-byte message. A key keeps what depends on d alone (d*G, (1 + d)^-1) from
// its first signature on, so there are two cases: the first signature on a
// fresh key object, which computes them, and a later one (an untimed first
// signature in prepare), which finds them kept and checks them against d.
// The key holds d and d*G (from the dedicated arithmetic, which is quicker
// than the crypto library's on this curve; the crypto library checks that the
// point lies on the curve). The nonce is drawn inside, uniform in both classes.
class Sign : public Subject {
public:
    Sign(const Setup& setup, bool kept)
        : m_portable(setup.portable), m_kept(kept), m_keys(setup.batch), m_ok(setup.batch), m_ctx(BN_CTX_new()) {}
    ~Sign() override {
        BN_free(m_sig.r);
        BN_free(m_sig.s);
    }
    void prepare(size_t i, const Scalar& secret) override {
        m_keys[i].reset(EC_KEY_new_by_curve_name(NID_sm2));
        EC_KEY* key = m_keys[i].get();
        unsigned char pubBytes[1 + sm::SM2_POINT_BYTES] = {POINT_CONVERSION_UNCOMPRESSED};
        const BnPtr d(BN_bin2bn(secret.data(), static_cast<int>(secret.size()), nullptr));
        const EC_GROUP* group = key != nullptr ? EC_KEY_get0_group(key) : nullptr;
        const std::unique_ptr<EC_POINT, PointFree> pub(group != nullptr ? EC_POINT_new(group) : nullptr);
        if (!d || !pub || !sm::fast::mul_base(secret.data(), pubBytes + 1) ||
            EC_POINT_oct2point(group, pub.get(), pubBytes, sizeof pubBytes, m_ctx.get()) != 1 ||
            EC_KEY_set_private_key(key, d.get()) != 1 || EC_KEY_set_public_key(key, pub.get()) != 1 ||
            (m_kept && sign(key) != 1)) {
            m_keys[i].reset();
        }
    }
    void run(size_t i) override { m_ok[i] = sign(m_keys[i].get()) == 1; }
    bool finish(size_t i) override {
        m_keys[i].reset();
        return m_sig.r != nullptr && m_sig.s != nullptr && m_ok[i] != 0;
    }

private:
    int sign(EC_KEY* key) {
        if (m_portable) {
            return sm::sm2_sign_with_k(key, kId, m_msg.data(), m_msg.size(), &m_sig, sm::EVP_sm3(), nullptr,
                                       sm::Sm2Arith::Portable);
        }
        return sm::EC_SM2_sign(key, kId, m_msg.data(), m_msg.size(), &m_sig, sm::EVP_sm3());
    }

    static constexpr char kId[] = "1234567812345678";
    const std::vector<unsigned char> m_msg = std::vector<unsigned char>(32, 0x5a);
    bool m_portable;
    bool m_kept;
    std::vector<EcKeyPtr> m_keys;
    std::vector<char> m_ok;
    std::unique_ptr<BN_CTX, BnCtxFree> m_ctx;
    sm::EC_SM2_SIG m_sig{BN_new(), BN_new()};
};

// The scalar code has one form on every CPU.
class ScInv : public Subject {
public:
    explicit ScInv(const Setup& setup) : m_a(setup.batch), m_r(setup.batch) { sm::fast::sc_one(m_one); }
    void prepare(size_t i, const Scalar& secret) override { sm::fast::sc_from_bytes(m_a[i], secret.data()); }
    void run(size_t i) override { sm::fast::sc_inv(m_r[i], m_a[i]); }
    bool finish(size_t i) override {
        sm::fast::Sc product;
        sm::fast::sc_mul(product, m_a[i], m_r[i]);
        return std::memcmp(product.v, m_one.v, sizeof product.v) == 0;
    }

private:
    sm::fast::Sc m_one{};
    std::vector<sm::fast::Sc> m_a;
    std::vector<sm::fast::Sc> m_r;
};

// The positive control: a^e mod p by OpenSSL's sliding window, which skips
// zero windows and stops at e's top bit when e is not flagged constant time.
class ModExpVartime : public Subject {
public:
    explicit ModExpVartime(const Setup& setup)
        : m_e(setup.batch), m_r(setup.batch), m_ok(setup.batch), m_ctx(BN_CTX_new()) {
        m_p.reset(BN_bin2bn(sm::EC_SM2_p, 32, nullptr));
        m_a.reset(BN_bin2bn(sm::EC_SM2_Gx, 32, nullptr));
        for (size_t i = 0; i < setup.batch; ++i) {
            m_e[i].reset(BN_new());
            m_r[i].reset(BN_new());
        }
    }
    void prepare(size_t i, const Scalar& secret) override {
        BN_bin2bn(secret.data(), static_cast<int>(secret.size()), m_e[i].get());
    }
    void run(size_t i) override { m_ok[i] = BN_mod_exp(m_r[i].get(), m_a.get(), m_e[i].get(), m_p.get(), m_ctx.get()); }
    bool finish(size_t i) override { return m_ok[i] != 0 && !BN_is_zero(m_r[i].get()); }

private:
    BnPtr m_p, m_a;
    std::vector<BnPtr> m_e, m_r;
    std::vector<char> m_ok;
    std::unique_ptr<BN_CTX, BnCtxFree> m_ctx;
};

struct Operation {
    const char* name;
    const char* what;
    size_t defaultCount;  // measurements per class pair
    bool control;         // expected to leak
    std::unique_ptr<Subject> (*make)(const Setup& setup);
};

// Default counts: about eight seconds per class pair on a 2.1 GHz x86-64 core
// with MULX/ADX (the control less), about 90 seconds for all of them; the
// portable field code takes longer.
const Operation kOperations[] = {
    {"mul_base", "k*G, k secret", 250000, false,
     [](const Setup& s) -> std::unique_ptr<Subject> { return std::make_unique<MulBase>(s); }},
    {"mul_point", "k*P, k secret, P fixed", 80000, false,
     [](const Setup& s) -> std::unique_ptr<Subject> { return std::make_unique<MulPoint>(s); }},
    {"sign", "EC_SM2_sign on a fresh key, d secret", 50000, false,
     [](const Setup& s) -> std::unique_ptr<Subject> { return std::make_unique<Sign>(s, false); }},
    {"sign_kept", "EC_SM2_sign, second on its key, d secret", 40000, false,
     [](const Setup& s) -> std::unique_ptr<Subject> { return std::make_unique<Sign>(s, true); }},
    {"sc_inv", "a^-1 mod n, a secret", 300000, false,
     [](const Setup& s) -> std::unique_ptr<Subject> { return std::make_unique<ScInv>(s); }},
    {"modexp_vartime", "control: BN_mod_exp, exponent secret", 50000, true,
     [](const Setup& s) -> std::unique_ptr<Subject> { return std::make_unique<ModExpVartime>(s); }},
};

// ---- Statistics --------------------------------------------------------------

// Welch's t over two classes, means and variances kept online (Welford).
class Welch {
public:
    void push(double x, int cls) {
        ++m_n[cls];
        const double delta = x - m_mean[cls];
        m_mean[cls] += delta / m_n[cls];
        m_m2[cls] += delta * (x - m_mean[cls]);
    }
    double count() const { return m_n[0] + m_n[1]; }
    double smallerClass() const { return std::min(m_n[0], m_n[1]); }
    // The standard error of the difference of the means; 0 while a class has
    // fewer than two measurements.
    double se() const {
        if (m_n[0] < 2 || m_n[1] < 2) {
            return 0;
        }
        const double v0 = m_m2[0] / (m_n[0] - 1);
        const double v1 = m_m2[1] / (m_n[1] - 1);
        return std::sqrt(v0 / m_n[0] + v1 / m_n[1]);
    }
    double t() const {
        const double e = se();
        return e > 0 ? (m_mean[0] - m_mean[1]) / e : 0;
    }

private:
    double m_n[2] = {0, 0};
    double m_mean[2] = {0, 0};
    double m_m2[2] = {0, 0};
};

constexpr double kThreshold = 4.5;
constexpr int kCrops = 100;
// A cropped set with fewer measurements than this of either class is left
// out: its t is too unsteady to weigh against the others.
constexpr double kMinClassCount = 1000;

struct Measurement {
    uint64_t ticks;
    int cls;
};

struct Result {
    double maxT = 0;
    double cropQuantile = 1;  // 1: all measurements
    double cropCount = 0;
    uint64_t median = 0;
    // 4.5 standard errors of the steadiest test: about the smallest
    // difference of the class means, in ticks, that would have been flagged.
    double resolution = 0;
};

// dudect's crops: the measurements below the 1 - 0.5^(10 (i + 1) / 100)
// quantile, i = 0..99, from about the 7th to the 99.9th percentile.
Result analyse(const std::vector<Measurement>& ms) {
    std::vector<uint64_t> sorted(ms.size());
    std::transform(ms.begin(), ms.end(), sorted.begin(), [](const Measurement& m) { return m.ticks; });
    std::sort(sorted.begin(), sorted.end());
    double quantile[kCrops];
    uint64_t limit[kCrops];
    for (int i = 0; i < kCrops; ++i) {
        quantile[i] = 1 - std::pow(0.5, 10.0 * (i + 1) / kCrops);
        limit[i] = sorted[static_cast<size_t>(quantile[i] * static_cast<double>(sorted.size() - 1))];
    }
    Welch all;
    std::vector<Welch> crop(kCrops);
    for (const Measurement& m : ms) {
        const double x = static_cast<double>(m.ticks);
        all.push(x, m.cls);
        for (int i = 0; i < kCrops; ++i) {
            if (m.ticks < limit[i]) {
                crop[i].push(x, m.cls);
            }
        }
    }
    Result r;
    r.median = sorted[sorted.size() / 2];
    r.maxT = std::fabs(all.t());
    r.cropCount = all.count();
    double minSe = all.se();
    for (int i = 0; i < kCrops; ++i) {
        if (crop[i].smallerClass() < kMinClassCount) {
            continue;
        }
        if (std::fabs(crop[i].t()) > r.maxT) {
            r.maxT = std::fabs(crop[i].t());
            r.cropQuantile = quantile[i];
            r.cropCount = crop[i].count();
        }
        minSe = std::min(minSe, crop[i].se());
    }
    r.resolution = kThreshold * minSe;
    return r;
}

// ---- Harness -----------------------------------------------------------------

constexpr size_t kBatch = 1000;

// count measurements of op with secrets of the class pair; false when a call
// failed.
bool measure(const Operation& op, Pair pair, size_t count, bool portable, Rng& rng, std::vector<Measurement>& out) {
    const SecretSource secrets(pair, rng);
    const auto subject = op.make(Setup{kBatch, rng, portable});
    std::vector<int> cls(kBatch);
    std::vector<uint64_t> taken(kBatch);
    out.clear();
    out.reserve(count);
    // The first batch warms caches and branch predictors and is not kept.
    for (size_t done = 0, warm = 1; done < count; warm = 0) {
        const size_t n = warm ? kBatch : std::min(kBatch, count - done);
        for (size_t i = 0; i < n; ++i) {
            cls[i] = static_cast<int>(rng() & 1);
            subject->prepare(i, secrets.draw(cls[i], rng));
        }
        for (size_t i = 0; i < n; ++i) {
            const uint64_t start = ticks();
            subject->run(i);
            taken[i] = ticks() - start;
        }
        for (size_t i = 0; i < n; ++i) {
            if (!subject->finish(i)) {
                return false;
            }
            if (!warm) {
                out.push_back({taken[i], cls[i]});
            }
        }
        if (!warm) {
            done += n;
        }
    }
    return true;
}

std::string loadAverage() {
    double load[3];
    char buf[64];
    if (getloadavg(load, 3) != 3) {
        return "unknown";
    }
    std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return buf;
}

struct Job {
    const Operation* op;
    Pair pair;
};

int usage(const char* argv0) {
    std::fprintf(stderr, "usage: %s [--count N] [--seed S] [--portable] [--list] [OP[:fixed|:zeros]]...\n", argv0);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = 0;
    bool portable = false;
    uint64_t seed = std::random_device{}();
    std::vector<Job> jobs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--count" || arg == "--seed") && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long long v = std::strtoull(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || (arg == "--count" && v < 4 * kMinClassCount)) {
                std::fprintf(stderr, "%s: bad %s (a count needs at least %.0f)\n", argv[0], arg.c_str(),
                             4 * kMinClassCount);
                return 2;
            }
            (arg == "--count" ? count : seed) = static_cast<size_t>(v);
            continue;
        }
        if (arg == "--portable") {
            portable = true;
            continue;
        }
        if (arg == "--list") {
            for (const Operation& op : kOperations) {
                std::printf("%-15s %-40s default count %zu\n", op.name, op.what, op.defaultCount);
            }
            return 0;
        }
        const auto colon = arg.find(':');
        const std::string name = arg.substr(0, colon);
        const std::string pair = colon == std::string::npos ? "" : arg.substr(colon + 1);
        const auto op = std::find_if(std::begin(kOperations), std::end(kOperations),
                                     [&](const Operation& o) { return name == o.name; });
        if (op == std::end(kOperations) || (colon != std::string::npos && pair != "fixed" && pair != "zeros")) {
            return usage(argv[0]);
        }
        if (pair != "zeros") {
            jobs.push_back({op, Pair::Fixed});
        }
        if (pair != "fixed") {
            jobs.push_back({op, Pair::Zeros});
        }
    }
    if (jobs.empty()) {
        for (const Operation& op : kOperations) {
            jobs.push_back({&op, Pair::Fixed});
            jobs.push_back({&op, Pair::Zeros});
        }
    }

    const bool adx = !portable && sm::fast::best() == sm::fast::Path::Adx;
    std::printf("sm2_ct: %s; field code %s; seed %llu; load average %s\n", kTickSource, adx ? "MULX/ADX" : "portable",
                static_cast<unsigned long long>(seed), loadAverage().c_str());
    std::printf("%-15s %-6s %12s %8s %-20s %10s %8s  %s\n", "operation", "pair", "measurements", "max|t|", "from (n)",
                "median", "4.5*se", "verdict");
    std::fflush(stdout);
    Rng rng(seed);
    std::vector<Measurement> ms;
    bool expected = true;
    for (const Job& job : jobs) {
        const size_t n = count != 0 ? count : job.op->defaultCount;
        if (!measure(*job.op, job.pair, n, portable, rng, ms)) {
            std::fprintf(stderr, "%s: %s failed\n", argv[0], job.op->name);
            return 2;
        }
        const Result r = analyse(ms);
        const bool leak = r.maxT > kThreshold;
        char from[48];
        if (r.cropQuantile >= 1) {
            std::snprintf(from, sizeof from, "all (%.0f)", r.cropCount);
        } else {
            std::snprintf(from, sizeof from, "<p%.1f (%.0f)", 100 * r.cropQuantile, r.cropCount);
        }
        const char* verdict = leak ? "leak likely" : "no leak found";
        if (job.op->control) {
            verdict = leak ? "leak likely (control: seen)" : "no leak found (control: NOT seen, harness blind?)";
        }
        std::printf("%-15s %-6s %12zu %8.2f %-20s %10llu %8.0f  %s\n", job.op->name, pairName(job.pair), ms.size(),
                    r.maxT, from, static_cast<unsigned long long>(r.median), r.resolution, verdict);
        std::fflush(stdout);
        expected = expected && leak == job.op->control;
    }
    std::printf("sm2_ct: load average %s at the end\n", loadAverage().c_str());
    return expected ? 0 : 1;
}
