#include "SMProvider.h"

#include "CSKFProvider.h"
#include "Csr.h"
#include "Pkcs11.h"
#include "ResultCode.h"
#include "SMCertificate.h"
#include "SMProviderManager.h"
#include "SM/ossl_ptr.h"
#include "core/CodePage.h"
#include "core/Diagnostics.h"
#include "core/OsFunctions.h"
#include "core/base64.h"
#include "core/codec.h"
#include "core/openssl++.h"

#include <openssl/x509.h>

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <map>

namespace p11 = korvane::crypto::pkcs11;

namespace {

constexpr int kSkf = 3;
constexpr int kPkcs11 = 4;

bool IsCertificate(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    const ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    return x != nullptr;
}

// sn, CN, C, E, O, OU of an SKF container's certificate, read through the
// UTF-8 name map; false when the bytes are no certificate with a subject.
bool SummaryFromName(const std::string& der, certificate_info_t& info) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    const ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x || X509_get_subject_name(x.get()) == nullptr) return false;
    info.sn = Openssl::CInteger(X509_get_serialNumber(x.get())).toString(true);
    Openssl::CX509Name name(X509_get_subject_name(x.get()), false);
    std::map<std::string, std::string> m = name.toMap();
    auto get = [&m](const char* key) {
        auto it = m.find(key);
        return it == m.end() ? std::string() : it->second;
    };
    info.CN = get("CN");
    info.C = get("C");
    info.E = get("emailAddress");
    info.O = get("O");
    info.OU = get("OU");
    return true;
}

}  // namespace

std::string ResolveLibraryPath(const std::string& strname) {
    if (strname.find('/') != std::string::npos) return strname;
    char buf[1024];
    snprintf(buf, sizeof buf, "/opt/vaultlineservice.kq/%s", strname.c_str());
    return buf;
}

SMProvider::SMProvider(std::string& strname, int itype) : m_name(ResolveLibraryPath(strname)), m_itype(itype) {
    if (m_itype != kSkf && m_itype != kPkcs11) return;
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
    if (m_itype == kSkf)
        openSkf(m_name);
    else
        openPkcs11(m_name);
}

void SMProvider::openSkf(const std::string& path) {
    m_skfProv = std::make_unique<CSKFProvider>(path);
    m_bisvalid = m_skfProv->Init("", "", "", "") == 0;
}

void SMProvider::openPkcs11(const std::string& path) {
    pp11 = std::make_unique<p11::Pkcs11Dll>();
    if (!pp11->Load(path)) return;
    // Already initialised in this process (another library went through
    // p11-kit's proxy to it, or it is reached through another module file):
    // usable as it is, and not this provider's to finalise.
    const CK_RV init = pp11->Initialize();
    if (init != CKR_OK && init != CKR_CRYPTOKI_ALREADY_INITIALIZED) return;
    // The slots not chosen end with the list.
    std::vector<std::unique_ptr<p11::Slot>> slots;
    if (pp11->GetSlotList(slots) != CKR_OK) return;
    const p11::Slot* chosen = pp11->ChooseSlot(slots);
    for (auto& s : slots)
        if (s.get() == chosen) pslot = std::move(s);
    m_bisvalid = pslot != nullptr;
}

SMProvider::~SMProvider() {
    // Released in this order, not the members' (certificates go after the
    // module and the binding, as they always have).
    if (pp11) {
        // Finalises only what this provider initialised itself.
        if (pp11->m_bLoaded) pp11->Finalize();
        pp11.reset();
    }
    m_skfProv.reset();
    m_bisvalid = false;
    clearCerts();
    // The session is left open on the token by design; only its handle
    // object ends here.
    pslot.reset();
    psession = nullptr;
    m_sessionOwner.reset();
}

void SMProvider::reset() {
    if (m_itype == kSkf && m_skfProv) {
        m_skfProv->UnInit();
        m_skfProv->Init("", "", "", "");
    }
}

void SMProvider::clearCerts() {
    m_certvec.clear();
    m_certlist.clear();
}

int SMProvider::enumerateCerts(certificate_info_t& ci, certlist& cl) {
    if (m_itype != kSkf && m_itype != kPkcs11) return ResultCode::kBadCommand;
    clearCerts();
    ++m_generation;
    int rv = m_itype == kSkf ? enumerateSkf(ci) : enumeratePkcs11(ci);
    cl = m_certlist;
    return rv;
}

int SMProvider::enumerateSkf(certificate_info_t& ci) {
    my_publist.clear();
    if (!m_skfProv) return ResultCode::kBadCommand;
    std::vector<std::string> names;
    ULONG rv = m_skfProv->GetContainerNameList(m_skfProv->GetAppHandle(), names);
    if (rv != 0) return static_cast<int>(rv);
    int status = ResultCode::kOk;
    for (const std::string& con : names) {
        int type = m_skfProv->getConnectType(con);
        if (type != 1 && type != 2) {
            // Values past the container types are the token's status.
            if (type > 2) status = type;
            continue;
        }
        m_skfProv->UnInit();
        if (type == 1)
            m_skfProv->Init("", "", con, "");
        else
            m_skfProv->Init_SM3("", "", con, "");
        std::string der;
        const ULONG exported = m_skfProv->ExportCert(der, true);
        // A key pair whose certificate is not imported yet (between a request
        // and its import) has nothing to list; that is no failure of the
        // listing, or every listing would fail until the import.
        if (exported != SAR_CERTNOTFOUNTERR) status = static_cast<int>(exported);
        if (der.empty()) continue;
        certificate_info_t info;
        if (!SummaryFromName(der, info)) continue;
        if (!info.match(&ci)) continue;
        my_publist.push_back(Base64::encode64(der));
        auto cert = std::make_shared<SMCertificate>(true);
        cert->InitialzeSKF(m_skfProv.get(), con);
        m_certvec.push_back(std::move(cert));
        m_certlist.push_back(CodePage::GetTranslate(info.CN));
    }
    return status;
}

int SMProvider::enumeratePkcs11(certificate_info_t& ci) {
    my_publist.clear();
    if (!pslot) return ResultCode::kBadCommand;
    CK_SLOT_INFO slotInfo;
    if (pslot->GetSlotInfo(slotInfo) != CKR_OK || (slotInfo.flags & CKF_TOKEN_PRESENT) == 0) return ResultCode::kBadCommand;
    std::unique_ptr<p11::Session> session;
    // Listing only reads: a write-protected token lists from a read-only
    // session.
    if (pslot->OpenReadSession(&session) != CKR_OK || !session) return ResultCode::kBadCommand;
    // The earlier session stays open on the token, and its handle object
    // lives on while certificates listed from it are still held by a page.
    m_sessionOwner = std::move(session);
    psession = m_sessionOwner.get();
    std::vector<std::unique_ptr<p11::Cert>> certs;
    psession->GetAllCert(certs);
    for (std::unique_ptr<p11::Cert>& owned : certs) {
        std::string der = owned->toDer();
        // An object whose value the module does not give (a failing call, or
        // no X.509 certificate in it) cannot be selected or signed with:
        // listing it would show the page a certificate without a value.
        if (!IsCertificate(der)) continue;
        certificate_info_t info;
        GetInfoEx(&info, der);
        if (!info.match(&ci)) continue;
        auto cert = std::make_shared<SMCertificate>(true);
        if (cert->initFromCertObj(std::move(owned)) != 0) continue;
        cert->m_keepAlive = m_sessionOwner;
        my_publist.push_back(Base64::encode64(der));
        m_certvec.push_back(std::move(cert));
        m_certlist.push_back(CodePage::GetTranslate(info.CN));
    }
    return m_certvec.empty() ? ResultCode::kBadCommand : ResultCode::kOk;
}

int SMProvider::selectCert(int itype, int index, SMCertificate** sc) {
    std::shared_ptr<SMCertificate> chosen;
    const int rv = selectCert(itype, index, &chosen);
    if (rv == ResultCode::kOk && sc != nullptr) *sc = chosen.get();
    return rv;
}

int SMProvider::selectCert(int /*itype*/, int index, std::shared_ptr<SMCertificate>* sc, const certverctor* from) {
    const certverctor& list = from != nullptr ? *from : m_certvec;
    if (m_itype == kSkf) {
        if (list.empty()) return ResultCode::kBadCommand;
        if (index < 1 || index > 2) VL_INFO("ERROR 选择证书类型错误\n");
        // Positions count from 1 here; anything outside the list is a plain
        // failure of this command rather than an exception.
        if (index < 1 || static_cast<size_t>(index) > list.size()) return ResultCode::kBadCommand;
        if (sc != nullptr) *sc = list[index - 1];
        return ResultCode::kOk;
    }
    if (m_itype == kPkcs11) {
        if (index < 0 || static_cast<size_t>(index) >= list.size()) return ResultCode::kBadCommand;
        if (sc != nullptr) *sc = list[index];
        return ResultCode::kOk;
    }
    return ResultCode::kBadCommand;
}

int SMProvider::genCSR(csr_t& csrinfo, std::string& result) {
    if (m_itype == kSkf) {
        if (!m_skfProv) return ResultCode::kBadCommand;
        std::string der;
        ULONG rv = m_skfProv->GenCSR(&csrinfo, der, true, "");
        if (rv == 0) result = der.empty() ? std::string() : ICodec::pemencode(der, "CERTIFICATE REQUEST");
        return static_cast<int>(rv);
    }
    if (m_itype == kPkcs11) {
        hash_algo_t hash = csrinfo.hash >= 1 && csrinfo.hash <= 7 ? csrinfo.hash : HASH_SHA1;
        korvane::crypto::Csr csr(csrinfo.CN, csrinfo.O, csrinfo.OU, csrinfo.C, csrinfo.E, "", "", hash);
        // A listing opens the provider's session; the key pair needs one
        // that writes (the listing's, unless the token gave it read-only).
        p11::Session* writer = nullptr;
        if (!pslot || psession == nullptr || pslot->WriteSession(psession, &writer) != CKR_OK) return ResultCode::kBadCommand;
        std::string out;
        CK_RV rv = pslot->GenCsr(csr, *writer, out, 2048);
        if (rv != CKR_OK) return ResultCode::kBadCommand;
        result = out;
        return ResultCode::kOk;
    }
    return ResultCode::kBadCommand;
}

int SMProvider::importCert(std::string& response, int /*type*/) {
    if (m_itype == kSkf) {
        if (!m_skfProv) return ResultCode::kBadCommand;
        std::vector<std::string> pieces;
        split(response, " ", pieces);
        // Two pieces are neither a certificate alone nor one with its key.
        if (pieces.size() == 2) return ResultCode::kBadCommand;
        std::string cert = Base64::decode64(pieces[0]);
        if (cert.empty()) return ResultCode::kBadCommand;
        if (pieces.size() == 1) return static_cast<int>(m_skfProv->ImportCert(cert, true));
        return static_cast<int>(m_skfProv->ImportCert(cert, false, Base64::decode64(pieces[1]),
                                                      Base64::decode64(pieces[2]), SGD_SM4_ECB));
    }
    if (m_itype == kPkcs11) {
        p11::Session* writer = nullptr;
        if (response.empty() || !pslot || psession == nullptr ||
            pslot->WriteSession(psession, &writer) != CKR_OK)
            return ResultCode::kBadCommand;
        std::string der = Base64::decode64(response);
        return pslot->InstallCert(*writer, der) == CKR_OK ? ResultCode::kOk : ResultCode::kBadCommand;
    }
    return ResultCode::kBadCommand;
}

int SMProvider::exportCert(int index, std::string& result, std::string /*strpass*/, const certverctor* from) {
    if (m_itype == kSkf) return ResultCode::kError;
    if (m_itype != kPkcs11) return ResultCode::kBadCommand;
    const certverctor& list = from != nullptr ? *from : m_certvec;
    if (index < 0 || static_cast<size_t>(index) >= list.size()) return ResultCode::kBadCommand;
    certificate_info_t info;
    if (list[index]->getCertInfo(info) != ResultCode::kCertInfoOk) return ResultCode::kBadCommand;
    result = info.PUB;
    return ResultCode::kOk;
}

int SMProvider::deleteCert(int /*index*/) {
    return m_itype == kSkf || m_itype == kPkcs11 ? ResultCode::kError : ResultCode::kBadCommand;
}
