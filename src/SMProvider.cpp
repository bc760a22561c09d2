#include "SMProvider.h"

#include "ResultCode.h"
#include "SMCertificate.h"
#include "SMProviderManager.h"
#include "TokenBackend.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

std::string ResolveLibraryPath(const std::string& strname) {
    if (strname.find('/') != std::string::npos) return strname;
    char buf[1024];
    snprintf(buf, sizeof buf, "/opt/vaultlineservice.kq/%s", strname.c_str());
    return buf;
}

SMProvider::SMProvider(std::string& strname, int itype)
    : m_name(ResolveLibraryPath(strname)), m_itype(itype), m_backend(MakeTokenBackend(itype)) {
    if (!m_backend) return;
    // Loading runs the library's code in the service: only files that no
    // ordinary user (or a browser download) could have placed there. The
    // loaders check again, and more (LibraryGuard), on the descriptor they
    // map; they get the name as resolved here so that the install
    // directory's entries are recognised as such.
    std::string real;
    if (!IsTrustedLibraryPath(m_name, nullptr, &real)) return;
    // Who the file is, so that another name for it reaches this provider.
    struct stat st;
    if (stat(real.c_str(), &st) != 0) return;
    m_fileKnown = true;
    m_fileDev = static_cast<unsigned long long>(st.st_dev);
    m_fileIno = static_cast<unsigned long long>(st.st_ino);
    m_bisvalid = m_backend->open(m_name);
}

SMProvider::~SMProvider() {
    // Released in this order, not the members': the library first, then
    // the certificates, then the rest of the token's objects (as they
    // always have been).
    if (m_backend) m_backend->unload();
    m_bisvalid = false;
    clearCerts();
    m_backend.reset();
}

void SMProvider::reset() {
    if (m_backend) m_backend->reset();
}

void SMProvider::clearCerts() {
    m_certvec.clear();
    m_certlist.clear();
}

int SMProvider::enumerateCerts(certificate_info_t& ci, certlist& cl) {
    if (!m_backend) return ResultCode::kBadCommand;
    clearCerts();
    ++m_generation;
    const int rv = m_backend->enumerate(ci, m_certvec, m_certlist);
    cl = m_certlist;
    return rv;
}

int SMProvider::selectCert(int itype, int index, SMCertificate** sc) {
    std::shared_ptr<SMCertificate> chosen;
    const int rv = selectCert(itype, index, &chosen);
    if (rv == ResultCode::kOk && sc != nullptr) *sc = chosen.get();
    return rv;
}

int SMProvider::selectCert(int /*itype*/, int index, std::shared_ptr<SMCertificate>* sc, const certverctor* from) {
    if (!m_backend) return ResultCode::kBadCommand;
    return m_backend->select(index, from != nullptr ? *from : m_certvec, sc);
}

int SMProvider::genCSR(csr_t& csrinfo, std::string& result) {
    return m_backend ? m_backend->genCSR(csrinfo, result) : ResultCode::kBadCommand;
}

int SMProvider::importCert(std::string& response, int /*type*/) {
    return m_backend ? m_backend->importCert(response) : ResultCode::kBadCommand;
}

int SMProvider::exportCert(int index, std::string& result, std::string /*strpass*/, const certverctor* from) {
    if (!m_backend) return ResultCode::kBadCommand;
    return m_backend->exportCert(index, from != nullptr ? *from : m_certvec, result);
}

int SMProvider::deleteCert(int index) {
    return m_backend ? m_backend->deleteCert(index) : ResultCode::kBadCommand;
}

CSKFProvider* SMProvider::skfBinding() {
    return m_backend ? m_backend->skfBinding() : nullptr;
}
SMProvider::Pkcs11Dll* SMProvider::pkcs11Module() {
    return m_backend ? m_backend->pkcs11Module() : nullptr;
}
SMProvider::Slot* SMProvider::pkcs11Slot() {
    return m_backend ? m_backend->pkcs11Slot() : nullptr;
}
SMProvider::Session* SMProvider::pkcs11Session() {
    return m_backend ? m_backend->pkcs11Session() : nullptr;
}
