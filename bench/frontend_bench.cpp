// Time from TCP connect to the end of the reply for a POST version query on
// loopback, measured against a service this program starts itself.
//
//   PostVersionQuery/connect_to_reply_end
//       a quiet service; the 100 ms pause the service keeps between commands
//       is waited out between samples, outside the measured time.
//   PostVersionQueryInCrowd/back_to_back
//       20 idle handshaken connections and 2 that trickle a request a byte
//       every 500 ms are held open; each query starts as soon as the previous
//       reply ended, so a sample includes the wait for the pause: what a page
//       sees when its requests follow one another.
//   PostVersionQueryInCrowd/pause_waited_out
//       the same crowd, with the pause waited out outside the measured time:
//       what the crowd itself costs.
// The crowd cases print `frontend <case> p50_ms=... p99_ms=... max_ms=...`.
//
// Run: build/bench/frontend_bench   (starts and stops its own service)

#include "service_process.h"

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

ServiceProcess g_service;
SslCtxPtr g_ctx(nullptr, &SSL_CTX_free);

constexpr auto kPause = std::chrono::milliseconds(110);  // the service's 100 ms, and a little
const std::string kBody = "{\"interfacetype\":1,\"id\":\"bench\"}";

std::string VersionRequest() {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            Reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void Reset() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

// A handshaken TLS connection to the IPv4 listener. The SSL object is
// declared after the socket so that it goes first.
struct TlsConnection {
    Fd fd;
    SslPtr ssl{nullptr, &SSL_free};

    bool ok() const { return ssl != nullptr; }

    static TlsConnection Open(int port) {
        TlsConnection c;
        Fd fd(socket(AF_INET, SOCK_STREAM, 0));
        if (fd.get() < 0) {
            return c;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            return c;
        }
        SslPtr ssl(SSL_new(g_ctx.get()), &SSL_free);
        if (!ssl) {
            return c;
        }
        SSL_set_fd(ssl.get(), fd.get());
        SSL_set_tlsext_host_name(ssl.get(), "localhost");
        if (SSL_connect(ssl.get()) != 1) {
            ERR_clear_error();
            return c;
        }
        c.fd = std::move(fd);
        c.ssl = std::move(ssl);
        return c;
    }

    // Whether the service has closed this connection. Reads without
    // waiting: what may be pending is session tickets or the close.
    bool ClosedByPeer() const {
        const int flags = fcntl(fd.get(), F_GETFL);
        fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
        char buf[512];
        int r;
        while ((r = SSL_read(ssl.get(), buf, sizeof buf)) > 0) {
        }
        const int err = SSL_get_error(ssl.get(), r);
        ERR_clear_error();
        fcntl(fd.get(), F_SETFL, flags);
        return err != SSL_ERROR_WANT_READ;
    }
};

// One request on a fresh connection; returns the whole reply or "" on failure.
std::string Exchange(int port, const std::string& request) {
    TlsConnection c = TlsConnection::Open(port);
    std::string reply;
    if (c.ok() && SSL_write(c.ssl.get(), request.data(), static_cast<int>(request.size())) > 0) {
        char buf[4096];
        int n;
        while ((n = SSL_read(c.ssl.get(), buf, sizeof buf)) > 0) {
            reply.append(buf, static_cast<size_t>(n));
        }
    }
    ERR_clear_error();
    return reply;
}

bool IsVersionReply(const std::string& reply) {
    return reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
           reply.find("{\"code\":0,\"data\":\"1.0.0.2") != std::string::npos;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::min(v.size(), std::max<size_t>(rank, 1)) - 1];
}

double Percentile99(const std::vector<double>& v) {
    return Percentile(v, 0.99);
}

// Connections that cost the service without asking it for anything: idle
// handshaken ones, and ones that trickle a request too slowly to finish. The
// service drops a trickler at its 10 s request bound; its thread then opens
// another, so two are always trickling.
class Crowd {
public:
    Crowd(int port, int idle, int tricklers, std::chrono::milliseconds every) : port_(port), every_(every) {
        for (int i = 0; i < idle; ++i) {
            idle_.push_back(TlsConnection::Open(port));
        }
        for (int i = 0; i < tricklers; ++i) {
            threads_.emplace_back([this] { Trickle(); });
        }
    }
    ~Crowd() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) {
            t.join();
        }
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    int IdleOpen() const {
        return static_cast<int>(std::count_if(idle_.begin(), idle_.end(),
                                              [](const TlsConnection& c) { return c.ok() && !c.ClosedByPeer(); }));
    }
    int TricklesStarted() const { return started_.load(); }

private:
    void Trickle() {
        const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n{";
        std::unique_lock<std::mutex> lock(mu_);
        while (!stop_) {
            lock.unlock();
            TlsConnection c = TlsConnection::Open(port_);
            ++started_;
            lock.lock();
            for (size_t i = 0; c.ok() && i < request.size() && !stop_; ++i) {
                lock.unlock();
                const bool written = SSL_write(c.ssl.get(), &request[i], 1) == 1;
                ERR_clear_error();
                lock.lock();
                if (!written) {
                    break;  // dropped at the request bound: start another
                }
                cv_.wait_for(lock, every_, [this] { return stop_; });
            }
            if (!c.ok()) {
                cv_.wait_for(lock, every_, [this] { return stop_; });
            }
        }
    }

    int port_;
    std::chrono::milliseconds every_;
    std::vector<TlsConnection> idle_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::atomic<int> started_{0};
};

void BM_PostVersionQuery(benchmark::State& state) {
    const std::string request = VersionRequest();
    for (auto _ : state) {
        // Let the service finish its pause after the previous command.
        std::this_thread::sleep_for(kPause);
        const auto start = Clock::now();
        const std::string reply = Exchange(g_service.port4, request);
        const auto end = Clock::now();
        if (!IsVersionReply(reply)) {
            state.SkipWithError("wrong or missing reply");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

// state.range(0): 1 waits the pause out before each sample, 0 does not.
void BM_PostVersionQueryInCrowd(benchmark::State& state) {
    const bool waitOutPause = state.range(0) != 0;
    const std::string request = VersionRequest();
    Crowd crowd(g_service.port4, 20, 2, std::chrono::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // tricklers under way
    std::vector<double> ms;
    for (auto _ : state) {
        if (waitOutPause) {
            std::this_thread::sleep_for(kPause);
        }
        const auto start = Clock::now();
        const std::string reply = Exchange(g_service.port4, request);
        const auto end = Clock::now();
        if (!IsVersionReply(reply)) {
            state.SkipWithError("wrong or missing reply");
            break;
        }
        const double seconds = std::chrono::duration<double>(end - start).count();
        ms.push_back(seconds * 1000);
        state.SetIterationTime(seconds);
    }
    const int idleOpen = crowd.IdleOpen();
    state.counters["p50_ms"] = Percentile(ms, 0.50);
    state.counters["p99_ms"] = Percentile(ms, 0.99);
    state.counters["max_ms"] = Percentile(ms, 1.0);
    state.counters["idle_open"] = idleOpen;
    state.counters["trickles"] = crowd.TricklesStarted();
    std::printf("frontend %s p50_ms=%.2f p99_ms=%.2f max_ms=%.2f samples=%zu idle_open=%d/20 trickles_started=%d\n",
                waitOutPause ? "crowd_pause_waited_out" : "crowd_back_to_back", Percentile(ms, 0.50),
                Percentile(ms, 0.99), Percentile(ms, 1.0), ms.size(), idleOpen, crowd.TricklesStarted());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // A trickler writing into a connection the service dropped must see an
    // error, not end the program.
    signal(SIGPIPE, SIG_IGN);
    const char* path = std::getenv("VAULTLINE_SERVICE");
    if (!g_service.Start(path ? path : VAULTLINE_SERVICE_PATH)) {
        std::fprintf(stderr, "service did not start\n");
        return 1;
    }
    g_ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!g_ctx || SSL_CTX_load_verify_locations(g_ctx.get(), VAULTLINE_ROOT_CA, nullptr) != 1) {
        std::fprintf(stderr, "no TLS client context with the root %s\n", VAULTLINE_ROOT_CA);
        return 1;
    }
    SSL_CTX_set_verify(g_ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Warm up: the first version query asks the system for its distribution.
    if (!IsVersionReply(Exchange(g_service.port4, VersionRequest()))) {
        std::fprintf(stderr, "the service did not answer a version query\n");
        return 1;
    }

    benchmark::RegisterBenchmark("PostVersionQuery/connect_to_reply_end", BM_PostVersionQuery)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(200)
        ->ComputeStatistics("p99", Percentile99)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
    // 200 samples each: about 25 s, inside the service's 60 s idle bound.
    benchmark::RegisterBenchmark("PostVersionQueryInCrowd/back_to_back", BM_PostVersionQueryInCrowd)
        ->Arg(0)
        ->UseManualTime()
        ->Iterations(200)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("PostVersionQueryInCrowd/pause_waited_out", BM_PostVersionQueryInCrowd)
        ->Arg(1)
        ->UseManualTime()
        ->Iterations(200)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_ctx.reset();
    g_service.Stop();
    return 0;
}
