// Entry point of sm_bench. Every SM benchmark is named <Op>/<impl>, impl one
// of vaultline, openssl, botan, and reports a rate: bytes per second for
// throughput, items per second for operations. After the usual console
// table, one line per Op measured for both vaultline and openssl:
//
//   ratio <Op> <vaultline rate / openssl rate, 2 decimals>
//
// for scripts to read, then one line per cross-algorithm pair of kExtraRatios
// whose two benchmarks both ran:
//
//   ratio <pair name> <rate of the first / rate of the second, 2 decimals>
//
// Where a benchmark runs repetitions the median is used, otherwise the single
// run.
//
// Run: build/bench/sm_bench   (about a minute)

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// A benchmark by its two name parts, <Op>/<impl>.
struct BenchName {
    const char* op;
    const char* impl;
};

// Ratios across operations, not just across implementations of one: the
// system's SM2 against OpenSSL's ECDSA P-256, the usual 256-bit yardstick.
struct ExtraRatio {
    const char* name;
    BenchName ours;
    BenchName theirs;
};

constexpr ExtraRatio kExtraRatios[] = {
    {"SM2_sign_vs_P256", {"SM2_sign", "vaultline"}, {"P256_sign", "openssl"}},
    {"SM2_verify_vs_P256", {"SM2_verify", "vaultline"}, {"P256_verify", "openssl"}},
};

// A reporter handed to RunSpecifiedBenchmarks does not see the
// --benchmark_color flag: colour only when a terminal is watching, so that
// logs and scripts get plain lines.
benchmark::ConsoleReporter::OutputOptions consoleOptions() {
    return isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults : benchmark::ConsoleReporter::OO_Tabular;
}

class RatioReporter : public benchmark::BenchmarkReporter {
public:
    RatioReporter() : m_console(consoleOptions()) {}

    bool ReportContext(const Context& context) override { return m_console.ReportContext(context); }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            collect(run);
        }
        m_console.ReportRuns(runs);
    }

    void Finalize() override {
        m_console.Finalize();
        for (const auto& [op, byImpl] : m_rates) {
            const auto ours = byImpl.find("vaultline");
            const auto theirs = byImpl.find("openssl");
            if (ours != byImpl.end() && theirs != byImpl.end() && theirs->second.value > 0) {
                std::printf("ratio %s %.2f\n", op.c_str(), ours->second.value / theirs->second.value);
            }
        }
        for (const ExtraRatio& extra : kExtraRatios) {
            const double ours = rate(extra.ours);
            const double theirs = rate(extra.theirs);
            if (ours > 0 && theirs > 0) {
                std::printf("ratio %s %.2f\n", extra.name, ours / theirs);
            }
        }
        std::fflush(stdout);
    }

private:
    struct Rate {
        double value = 0;
        bool fromMedian = false;
    };

    // The collected rate of one benchmark, 0 when it did not run.
    double rate(const BenchName& bench) const {
        const auto op = m_rates.find(bench.op);
        if (op == m_rates.end()) {
            return 0;
        }
        const auto impl = op->second.find(bench.impl);
        return impl != op->second.end() ? impl->second.value : 0;
    }

    void collect(const Run& run) {
        if (run.error_occurred) {
            return;
        }
        const bool median = run.run_type == Run::RT_Aggregate;
        if (median && run.aggregate_name != "median") {
            return;
        }
        const std::string& name = run.run_name.function_name;
        const auto slash = name.rfind('/');
        if (slash == std::string::npos) {
            return;
        }
        double value = 0;
        for (const char* counter : {"bytes_per_second", "items_per_second"}) {
            const auto it = run.counters.find(counter);
            if (it != run.counters.end()) {
                value = it->second.value;
                break;
            }
        }
        if (value <= 0) {
            return;
        }
        Rate& rate = m_rates[name.substr(0, slash)][name.substr(slash + 1)];
        if (median || !rate.fromMedian) {
            rate.value = value;
            rate.fromMedian = median;
        }
    }

    benchmark::ConsoleReporter m_console;
    std::map<std::string, std::map<std::string, Rate>> m_rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
