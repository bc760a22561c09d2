#pragma once
// One way out for every diagnostic line of the service. Where a line goes
// depends on its level, and each place keeps the line format it always had:
//
//   Info   standard output  ("vaultline: listening on ...", the origin
//                            policy's summary, each command's result line)
//   Error  standard error   (TLS set-up failures, refused token modules)
//   Trace  the token log    (the SKF binding's step-by-step lines), only
//                            while a TraceScope is open on the calling thread
//
// With VAULTLINE_DEBUG=1 in the environment, lines on standard output and
// standard error start with the source file and line that wrote them.

#include <cstdio>
#include <string>

namespace diag {

enum class Level { Trace, Info, Error };

__attribute__((format(printf, 4, 5))) void Write(Level level, const char* file, int line, const char* fmt, ...);

// The token log for one operation: opened at construction, closed at
// destruction; Trace lines written on this thread in between go to it.
//
// The path is fixed and in a shared directory, and the lines hold the data
// being signed, so whatever another user may have put there first is left
// alone: a link (no following), a FIFO or device (the open never waits, and
// only a regular file is written), a second name of another file (one link
// only), or a file someone else owns (they could read what is written). In
// each case nothing is logged and the operation goes on.
class TraceScope {
public:
    explicit TraceScope(const std::string& path);
    ~TraceScope();
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

private:
    std::FILE* m_file = nullptr;
    std::FILE* m_outer = nullptr;  // the scope this one is nested in, if any
};

}  // namespace diag

#define VL_TRACE(...) ::diag::Write(::diag::Level::Trace, __FILE__, __LINE__, __VA_ARGS__)
#define VL_INFO(...) ::diag::Write(::diag::Level::Info, __FILE__, __LINE__, __VA_ARGS__)
#define VL_ERROR(...) ::diag::Write(::diag::Level::Error, __FILE__, __LINE__, __VA_ARGS__)
