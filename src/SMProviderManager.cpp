#include "SMProviderManager.h"

#include "LibraryGuard.h"
#include "ResultCode.h"
#include "SMProvider.h"
#include "SM/sm_oid.h"

#include <sys/stat.h>

#include <memory>

SMProviderManager* SMProviderManager::s_instance = nullptr;

bool IsTrustedLibraryPath(const std::string& path, std::string* why, std::string* realOut) {
    return libguard::CheckPathChain(path, why, realOut);
}

SMProviderManager::SMProviderManager() { sm::initsm2internalnid(); }

SMProviderManager* SMProviderManager::shareInstance() {
    if (s_instance == nullptr) s_instance = new SMProviderManager();
    return s_instance;
}

int SMProviderManager::obtainProvider(std::string& strname, int itype, SMProvider** psmp) {
    const auto found = m_smps.find(strname);
    if (found != m_smps.end()) {
        if (psmp != nullptr) *psmp = found->second;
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
            const SMProvider* known = e.second;
            if (known != nullptr && known->m_fileKnown &&
                known->m_fileDev == static_cast<unsigned long long>(st.st_dev) &&
                known->m_fileIno == static_cast<unsigned long long>(st.st_ino)) {
                if (psmp != nullptr) *psmp = e.second;
                return ResultCode::kProviderAlreadyOpen;
            }
        }
    }
    std::unique_ptr<SMProvider> p(new SMProvider(strname, itype));
    // A refused name leaves no entry: the page chooses the names, and an entry
    // per refused name would let it grow the registry without bound.
    if (!p->isValid()) return ResultCode::kLibraryUnusable;
    SMProvider* made = p.release();
    m_smps.emplace(strname, made);
    if (psmp != nullptr) *psmp = made;
    return ResultCode::kOk;
}

int SMProviderManager::clearProviders() {
    for (auto& e : m_smps) {
        delete e.second;
        e.second = nullptr;
    }
    m_smps.clear();
    return 0;
}
