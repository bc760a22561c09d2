/*
 * Reads the test hooks from the environment on every call, so changing a variable affects the next
 * SKF call without reloading the library. A flag counts as set only when its value is exactly "1".
 * SOFTSKF_FAIL is split on commas, and each entry is split on its first '='. The trace writer
 * opens its file, appends one line and closes it again for each call.
 */
#include "env_options.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace softskf::env {
namespace {

// Any value other than exactly "1", such as "true" or "01", leaves the flag off.
bool FlagSet(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace

std::optional<ULONG> InjectedFailure(const char* function) {
    const char* v = std::getenv("SOFTSKF_FAIL");
    if (v == nullptr) {
        return std::nullopt;
    }
    const std::string all(v);
    std::size_t pos = 0;
    // Using <= lets the last item run even when it is empty. For "A=1,B=2" the items are "A=1"
    // (end 3, pos becomes 4), then "B=2" (end 7, pos becomes 8), and 8 > 7 ends the loop.
    while (pos <= all.size()) {
        std::size_t end = all.find(',', pos);
        if (end == std::string::npos) {
            end = all.size();
        }
        const std::string item = all.substr(pos, end - pos);
        const std::size_t eq = item.find('=');
        // The name must equal the whole text before '=', so SKF_Digest does not match an entry for
        // SKF_DigestInit.
        if (eq != std::string::npos && item.compare(0, eq, function) == 0 && eq == std::strlen(function)) {
            const std::string value = item.substr(eq + 1);
            char* stop = nullptr;
            // Base 0 takes decimal, 0x hex and leading-0 octal. The number must use all the text
            // and fit in 32 bits; otherwise the entry is skipped and later entries are still
            // searched.
            const unsigned long long status = std::strtoull(value.c_str(), &stop, 0);
            if (!value.empty() && stop != nullptr && *stop == '\0' && status <= 0xFFFFFFFFull) {
                return static_cast<ULONG>(status);
            }
        }
        pos = end + 1;
    }
    return std::nullopt;
}

bool LeftAlign() {
    return FlagSet("SOFTSKF_LEFT_ALIGN");
}
bool UnterminatedLists() {
    return FlagSet("SOFTSKF_UNTERMINATED_LISTS");
}

std::optional<std::string> DialogPin() {
    const char* v = std::getenv("SOFTSKF_DIALOG_PIN");
    if (v == nullptr) {
        return std::nullopt;
    }
    return std::string(v);
}

void TraceCall(const char* function, ULONG status) noexcept {
    const char* path = std::getenv("SOFTSKF_TRACE");
    if (path == nullptr || *path == '\0') {
        return;
    }
    char line[128];
    const int n = std::snprintf(line, sizeof line, "%s 0x%08lX\n", function, static_cast<unsigned long>(status));
    // A line that would not fit in 128 bytes is dropped rather than truncated, so the file never
    // holds a partial line.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof line) {
        return;
    }
    // One write per line on an appending descriptor: lines of several
    // threads or processes never interleave within a line.
    const int savedErrno = errno;
    // errno is restored on every path after this, so tracing leaves the caller's errno as the call
    // set it. O_NOFOLLOW refuses a symlink at the path, and mode 0600 applies only when the file
    // is created.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        errno = savedErrno;
        return;
    }
    const ssize_t written = ::write(fd, line, static_cast<std::size_t>(n));
    (void)written;
    ::close(fd);
    errno = savedErrno;
}

}  // namespace softskf::env
