#pragma once
// The optional machine-wide list of web origins allowed to use the service.
// Without the file every origin is served, as the service always did; with
// it, an administrator limits the service to the sites that need it.

#include <sys/types.h>

#include <ctime>
#include <set>
#include <string>

class OriginPolicy {
public:
    enum class Decision {
        kNoPolicy,  // no list in force: serve every origin
        kAllowed,   // the origin is on the list
        kRefused,   // a list is in force and the origin is not on it (or unknown)
    };

    static constexpr const char* kDefaultPath = "/etc/vaultline/origins";
    // The list's path: VAULTLINE_ORIGINS_FILE when set (for tests; the same
    // ownership rule applies), else kDefaultPath.
    static std::string ConfiguredPath();

    explicit OriginPolicy(std::string path = ConfiguredPath());

    // Decides for the origin a request came from ("" when it named none).
    // Re-reads the file whenever it changed since the last call.
    Decision Check(const std::string& origin);

    // "scheme://host[:port]" in the form browsers send in Origin: scheme and
    // host in lower case, the scheme's default port dropped. Empty when the
    // text is no http(s) origin or URL (an opaque "null" origin included).
    static std::string Normalize(const std::string& originOrUrl);

private:
    void Reload();

    std::string m_path;
    bool m_inForce = false;
    std::set<std::string> m_allowed;
    // What the list was read from, to notice a change.
    bool m_seen = false;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    off_t m_size = 0;
    timespec m_mtime{};
    timespec m_ctime{};  // changes with owner and mode too
};
