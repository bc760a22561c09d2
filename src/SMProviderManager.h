#pragma once
// The process-wide registry of opened token libraries: one provider per
// library file, kept for the life of the process, entered under the name the
// first caller spelled and found under any name that resolves to that file.

#include <map>
#include <memory>
#include <string>

class SMProvider;

typedef std::map<std::string, std::unique_ptr<SMProvider>> smproviders;

// Whether the library at path may be loaded into the service. A page names
// the library, so a file the browser saved (a download) must never run here:
// after resolving links the file has to be a regular file owned by root and
// not writable by group or others, and every directory from / down to it
// owned by root and not writable by group or others unless it carries the
// sticky bit (as /tmp does). why, when given, receives the reason of a
// refusal; real, when given, the resolved path of a trusted file. These are
// the path checks only: the loaders repeat them on the descriptor they map
// and add the filesystem, allowlist and entry point checks (LibraryGuard.h).
bool IsTrustedLibraryPath(const std::string& path, std::string* why, std::string* real = nullptr);

class SMProviderManager {
public:
    SMProviderManager();
    ~SMProviderManager();
    SMProviderManager(const SMProviderManager&) = delete;
    SMProviderManager& operator=(const SMProviderManager&) = delete;

    // The process's registry: made on first use, kept to the end; never null.
    static SMProviderManager* shareInstance();

    // itype 3: SKF library, 4: PKCS#11 module. 0: opened now, 6: already
    // registered under strname or under another name of the same file
    // (device and inode after resolving links; *psmp is that provider, and
    // no entry is added for the new name), 2: nothing usable (missing,
    // untrusted or failing library; *psmp unchanged).
    int obtainProvider(std::string& strname, int itype, SMProvider** psmp);
    // Destroys every provider and empties the registry; 0.
    int clearProviders();

    smproviders m_smps;
};
