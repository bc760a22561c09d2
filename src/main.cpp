// Vaultline: the local signing service. The parent serves IPv4; a forked
// supervisor keeps an IPv6 listener running in a child of its own. Each
// runs until it is killed.

#include "httpsservice.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#include <pthread.h>
#include <sanitizer/lsan_interface.h>

#include <thread>

namespace {

// Sanitizer builds only. The service runs until it is killed, and a process
// ended by SIGTERM never reaches the leak check at exit, so the tests (which
// stop it with SIGTERM) would never see what it leaked while serving. Here a
// thread takes SIGTERM, runs the leak check and exits; a leak makes a report
// in the sanitizer log and the status 23.
void LeakCheckOnSigterm() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    std::thread([term] {
        int sig = 0;
        sigwait(&term, &sig);
        _exit(__lsan_do_recoverable_leak_check() ? 23 : 0);
    }).detach();
}

}  // namespace
#endif

namespace {

// The IPv6 listener runs in a child of a small supervisor forked before the
// parent has anything but its standard streams: whatever takes the listener
// down, the supervisor starts a fresh one, and that one inherits no client
// connection, session or token library (forking the serving parent would
// hand it all three). Quick deaths back off, 1 s doubling to 30 s, so a
// listener that cannot start does not spin; one that ran a minute counts as
// healthy again. Once the parent (the service itself) is gone, no new
// listener is started: the running one serves on, as it always did, and the
// supervisor ends with it.
[[noreturn]] void SuperviseIPv6Listener(pid_t parent) {
    constexpr auto kHealthy = std::chrono::seconds(60);
    constexpr unsigned kMaxDelaySeconds = 30;
    unsigned delay = 1;
    for (;;) {
        const auto started = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0) {
            ipflag = 1;
#if defined(__SANITIZE_ADDRESS__)
            LeakCheckOnSigterm();  // after the fork: threads do not survive it
#endif
            startservice();
            _exit(0);
        }
        if (child > 0) {
            int status = 0;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (std::chrono::steady_clock::now() - started >= kHealthy) delay = 1;
        if (getppid() != parent) _exit(0);
        sleep(delay);
        if (getppid() != parent) _exit(0);
        delay = std::min(delay * 2, kMaxDelaySeconds);
    }
}

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
    // A write to a peer that has gone must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Line-buffered so the processes' lines do not interleave or repeat.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const pid_t parent = getpid();
    if (fork() == 0) SuperviseIPv6Listener(parent);
    ipflag = 0;
#if defined(__SANITIZE_ADDRESS__)
    LeakCheckOnSigterm();  // after the fork: threads do not survive it
#endif
    startservice();
    return 0;
}
