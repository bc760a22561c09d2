// Where diagnostic lines go: trace lines only into the token log a scope has
// open on this thread (and back to the outer one when an inner scope ends),
// the others to standard error and output, with their source when asked for.

#include "core/Diagnostics.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Diagnostics, TraceLinesGoOnlyToTheOpenScopesLog) {
    const std::string dir = testing::TempDir() + "diag-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string outer = dir + "/outer.txt";
    const std::string inner = dir + "/inner.txt";

    VL_TRACE("before any scope\n");
    {
        const diag::TraceScope a(outer);
        VL_TRACE("outer %d\n", 1);
        {
            const diag::TraceScope b(inner);
            VL_TRACE("inner\n");
        }
        VL_TRACE("outer %d\n", 2);
    }
    VL_TRACE("after the scopes\n");

    EXPECT_EQ(ReadFile(outer), "outer 1\nouter 2\n");
    EXPECT_EQ(ReadFile(inner), "inner\n");
    std::filesystem::remove_all(dir);
}

// Standard error of a child that writes one error line, with or without
// VAULTLINE_DEBUG, set in the child only so that the rest of the run keeps
// its plain lines.
std::string ErrorLineOfAChild(bool debug) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return "pipe failed";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        if (debug) {
            ::setenv("VAULTLINE_DEBUG", "1", 1);
        } else {
            ::unsetenv("VAULTLINE_DEBUG");
        }
        VL_ERROR("refused: %s\n", "why");
        std::fflush(stderr);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

TEST(Diagnostics, ErrorLinesKeepTheirTextAndShowTheirSourceOnRequest) {
    EXPECT_EQ(ErrorLineOfAChild(false), "refused: why\n");
    const std::string shown = ErrorLineOfAChild(true);
    EXPECT_EQ(shown.rfind("[diagnostics_test.cpp:", 0), 0u) << shown;
    EXPECT_NE(shown.find("] refused: why\n"), std::string::npos) << shown;
}

}  // namespace
