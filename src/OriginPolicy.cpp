/*
 * Decides whether a request's web origin may use the service, from a list an administrator keeps.
 * Check calls Reload every time; Reload stats the file and reparses it only when its device,
 * inode, size, mtime or ctime changed. A missing file, or one that is not a regular file owned by
 * root and writable only by root, puts no policy in force. Both list entries and request origins
 * pass through Normalize before they are compared, so case and default ports make no difference.
 */
#include "OriginPolicy.h"

#include "core/Diagnostics.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>

namespace {

std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

std::string Trim(const std::string& s) {
    const size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return std::string();
    }
    // "  a b \r" becomes "a b".
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

std::string OriginPolicy::ConfiguredPath() {
    const char* path = std::getenv("VAULTLINE_ORIGINS_FILE");
    // An empty variable counts as unset.
    return path && *path ? std::string(path) : std::string(kDefaultPath);
}

OriginPolicy::OriginPolicy(std::string path) : m_path(std::move(path)) {}

std::string OriginPolicy::Normalize(const std::string& text) {
    const size_t sep = text.find("://");
    if (sep == std::string::npos) {
        return std::string();
    }
    const std::string scheme = Lower(text.substr(0, sep));
    if (scheme != "https" && scheme != "http") {
        return std::string();
    }
    const size_t start = sep + 3;
    const size_t end = text.find_first_of("/?#", start);
    std::string authority = Lower(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    // Credentials, spaces or controls have no place in an origin.
    if (authority.empty() || authority.find_first_of("@ \t\r\n\\") != std::string::npos) {
        return std::string();
    }
    const std::string defaultPort = scheme == "https" ? ":443" : ":80";
    // Only a suffix is stripped, and only when a host precedes it: the authority ":443" stays as
    // it is.
    if (authority.size() > defaultPort.size() &&
        authority.compare(authority.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0) {
        authority.resize(authority.size() - defaultPort.size());
    }
    return scheme + "://" + authority;
}

void OriginPolicy::Reload() {
    struct stat st {};
    // Resetting m_seen makes the file be read afresh once it appears again.
    if (stat(m_path.c_str(), &st) != 0) {
        m_inForce = false;
        m_allowed.clear();
        m_seen = false;
        return;
    }
    // An unchanged file keeps its earlier verdict, including "ignored". ctime catches chown and
    // chmod, which leave mtime alone.
    if (m_seen && st.st_dev == m_dev && st.st_ino == m_ino && st.st_size == m_size &&
        st.st_mtim.tv_sec == m_mtime.tv_sec && st.st_mtim.tv_nsec == m_mtime.tv_nsec &&
        st.st_ctim.tv_sec == m_ctime.tv_sec && st.st_ctim.tv_nsec == m_ctime.tv_nsec) {
        return;
    }
    m_seen = true;
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    m_size = st.st_size;
    m_mtime = st.st_mtim;
    m_ctime = st.st_ctim;
    // The entries are cleared before the ownership test, so a file that stops qualifying also
    // drops its old origins.
    m_allowed.clear();
    // Only an administrator's list counts: a file anyone else could write
    // would let that someone choose which sites reach the user's tokens.
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        VL_INFO("origin policy: %s ignored (not a root-owned file that only root can write)\n", m_path.c_str());
        m_inForce = false;
        return;
    }
    std::ifstream in(m_path);
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::string origin = Normalize(line);
        if (origin.empty()) {
            VL_INFO("origin policy: %s: not an origin, skipped: %s\n", m_path.c_str(), line.c_str());
            continue;
        }
        m_allowed.insert(origin);
    }
    // A file with no valid lines, or one that fails to open, is still in force with an empty set,
    // so every origin is refused.
    m_inForce = true;
    VL_INFO("origin policy: %zu origin(s) allowed from %s\n", m_allowed.size(), m_path.c_str());
}

OriginPolicy::Decision OriginPolicy::Check(const std::string& origin) {
    Reload();
    if (!m_inForce) {
        return Decision::kNoPolicy;
    }
    const std::string normal = Normalize(origin);
    // "" and "null" normalise to empty and are refused while a list is in force.
    return !normal.empty() && m_allowed.count(normal) ? Decision::kAllowed : Decision::kRefused;
}
