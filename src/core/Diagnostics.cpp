/*
 * Sends each diagnostic line by level: Trace lines go to the calling thread's open log file, Info
 * to stdout and Error to stderr. TraceScope objects nest per thread. Each saves the current trace
 * file, installs its own only after the file passes its checks, and restores the saved one when it
 * closes. A scope whose file was refused changes nothing.
 */
#include "core/Diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace diag {

namespace {

// Null while no scope is open on this thread, and Write then drops Trace lines.
thread_local std::FILE* t_trace = nullptr;

// Read at each line rather than once: lines are few, and a process that
// forks (a test, for one) sees its own environment.
bool ShowSource() {
    const char* v = std::getenv("VAULTLINE_DEBUG");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

const char* BaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

void Write(Level level, const char* file, int line, const char* fmt, ...) {
    std::FILE* out = level == Level::Trace ? t_trace : level == Level::Info ? stdout : stderr;
    if (out == nullptr) {
        return;
    }
    // Trace lines never carry the source prefix.
    if (level != Level::Trace && ShowSource()) {
        std::fprintf(out, "[%s:%d] ", BaseName(file), line);
    }
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(out, fmt, ap);
    va_end(ap);
}

TraceScope::TraceScope(const std::string& path) : m_outer(t_trace) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
        ::close(fd);
        return;
    }
    m_file = ::fdopen(fd, "a");
    if (m_file == nullptr) {
        ::close(fd);
        return;
    }
    t_trace = m_file;
}

TraceScope::~TraceScope() {
    if (m_file != nullptr) {
        std::fclose(m_file);
        t_trace = m_outer;
    }
}

}  // namespace diag
