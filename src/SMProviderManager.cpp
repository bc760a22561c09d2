#include "SMProviderManager.h"

#include "LibraryGuard.h"
#include "ResultCode.h"
#include "SMProvider.h"
#include "SM/sm_oid.h"

#include <sys/stat.h>

#include <memory>

bool IsTrustedLibraryPath(const std::string& path, std::string* why, std::string* realOut) {
    return libguard::CheckPathChain(path, why, realOut);
}

SMProviderManager::SMProviderManager() {
    sm::initsm2internalnid();
}

SMProviderManager::~SMProviderManager() = default;

SMProviderManager* SMProviderManager::shareInstance() {
    // Made once and never destroyed: at exit the token libraries' own static
    // objects are gone before the exit handlers would reach this registry, so
    // closing its providers then would call into freed library state.
    static SMProviderManager* const instance = std::make_unique<SMProviderManager>().release();
    return instance;
}

int SMProviderManager::obtainProvider(std::string& strname, int itype, SMProvider** psmp) {
    const auto found = m_smps.find(strname);
    if (found != m_smps.end()) {
        if (psmp != nullptr) *psmp = found->second.get();
        return ResultCode::kProviderAlreadyOpen;
    }
    // Another name of an opened file (a link, "..", a bind mount, a bare name
    // in the install directory) is the same provider: loading and
    // initialising the module once more would meet the first provider's
    // initialisation, and a failure there must not end it.
    std::string real;
    struct stat st;
    if (IsTrustedLibraryPath(ResolveLibraryPath(strname), nullptr, &real) && stat(real.c_str(), &st) == 0) {
        for (const auto& e : m_smps) {
            SMProvider* known = e.second.get();
            if (known != nullptr && known->m_fileKnown &&
                known->m_fileDev == static_cast<unsigned long long>(st.st_dev) &&
                known->m_fileIno == static_cast<unsigned long long>(st.st_ino)) {
                if (psmp != nullptr) *psmp = known;
                return ResultCode::kProviderAlreadyOpen;
            }
        }
    }
    auto p = std::make_unique<SMProvider>(strname, itype);
    // A refused name leaves no entry: the page chooses the names, and an entry
    // per refused name would let it grow the registry without bound.
    if (!p->isValid()) return ResultCode::kLibraryUnusable;
    SMProvider* made = p.get();
    m_smps.emplace(strname, std::move(p));
    if (psmp != nullptr) *psmp = made;
    return ResultCode::kOk;
}

int SMProviderManager::clearProviders() {
    // One by one, each gone before the next goes, as the registry has always
    // torn down.
    for (auto& e : m_smps) e.second.reset();
    m_smps.clear();
    return 0;
}
