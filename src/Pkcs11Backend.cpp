#include "Pkcs11Backend.h"

#include "Csr.h"
#include "HashChoice.h"
#include "Pkcs11.h"
#include "ResultCode.h"
#include "SMCertificate.h"
#include "SM/ossl_ptr.h"
#include "core/CodePage.h"
#include "core/OsFunctions.h"
#include "core/OsOpenssl.h"
#include "core/base64.h"

#include <openssl/x509.h>

#include <vector>

namespace p11 = korvane::crypto::pkcs11;

namespace {

bool IsCertificate(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    const ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    return x != nullptr;
}

}  // namespace

// ---- the module, its slot and session ----

Pkcs11TokenBackend::Pkcs11TokenBackend() = default;

Pkcs11TokenBackend::~Pkcs11TokenBackend() {
    // The session is left open on the token by design; only its handle
    // object ends here, after the slot.
    m_slot.reset();
    m_session = nullptr;
    m_sessionOwner.reset();
}

bool Pkcs11TokenBackend::open(const std::string& path) {
    m_module = std::make_unique<p11::Pkcs11Dll>();
    if (!m_module->Load(path)) return false;
    // Already initialised in this process (another library went through
    // p11-kit's proxy to it, or it is reached through another module file):
    // usable as it is, and not this provider's to finalise.
    const CK_RV init = m_module->Initialize();
    if (init != CKR_OK && init != CKR_CRYPTOKI_ALREADY_INITIALIZED) return false;
    // The slots not chosen end with the list.
    std::vector<std::unique_ptr<p11::Slot>> slots;
    if (m_module->GetSlotList(slots) != CKR_OK) return false;
    const p11::Slot* chosen = m_module->ChooseSlot(slots);
    for (auto& s : slots)
        if (s.get() == chosen) m_slot = std::move(s);
    return m_slot != nullptr;
}

void Pkcs11TokenBackend::unload() {
    if (!m_module) return;
    // Finalises only what this provider initialised itself.
    if (m_module->m_bLoaded) m_module->Finalize();
    m_module.reset();
}

int Pkcs11TokenBackend::enumerate(certificate_info_t& ci, certverctor& certs, certlist& names) {
    my_publist.clear();
    if (!m_slot) return ResultCode::kBadCommand;
    CK_SLOT_INFO slotInfo;
    if (m_slot->GetSlotInfo(slotInfo) != CKR_OK || (slotInfo.flags & CKF_TOKEN_PRESENT) == 0)
        return ResultCode::kBadCommand;
    std::unique_ptr<p11::Session> session;
    // Listing only reads: a write-protected token lists from a read-only
    // session.
    if (m_slot->OpenReadSession(&session) != CKR_OK || !session) return ResultCode::kBadCommand;
    // The earlier session stays open on the token, and its handle object
    // lives on while certificates listed from it are still held by a page.
    m_sessionOwner = std::move(session);
    m_session = m_sessionOwner.get();
    std::vector<std::unique_ptr<p11::Cert>> objects;
    m_session->GetAllCert(objects);
    for (std::unique_ptr<p11::Cert>& owned : objects) {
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
        certs.push_back(std::move(cert));
        names.push_back(CodePage::GetTranslate(info.CN));
    }
    return certs.empty() ? ResultCode::kBadCommand : ResultCode::kOk;
}

int Pkcs11TokenBackend::select(int index, const certverctor& list, std::shared_ptr<SMCertificate>* sc) {
    if (index < 0 || static_cast<size_t>(index) >= list.size()) return ResultCode::kBadCommand;
    if (sc != nullptr) *sc = list[index];
    return ResultCode::kOk;
}

int Pkcs11TokenBackend::genCSR(csr_t& csrinfo, std::string& result) {
    hash_algo_t hash = csrinfo.hash != HASH_NULL && HashChoiceOf(csrinfo.hash) != nullptr ? csrinfo.hash : HASH_SHA1;
    korvane::crypto::Csr csr(csrinfo.CN, csrinfo.O, csrinfo.OU, csrinfo.C, csrinfo.E, "", "", hash);
    // A listing opens the provider's session; the key pair needs one that
    // writes (the listing's, unless the token gave it read-only).
    p11::Session* writer = nullptr;
    if (!m_slot || m_session == nullptr || m_slot->WriteSession(m_session, &writer) != CKR_OK)
        return ResultCode::kBadCommand;
    std::string out;
    CK_RV rv = m_slot->GenCsr(csr, *writer, out, 2048);
    if (rv != CKR_OK) return ResultCode::kBadCommand;
    result = out;
    return ResultCode::kOk;
}

int Pkcs11TokenBackend::importCert(std::string& response) {
    p11::Session* writer = nullptr;
    if (response.empty() || !m_slot || m_session == nullptr || m_slot->WriteSession(m_session, &writer) != CKR_OK)
        return ResultCode::kBadCommand;
    std::string der = Base64::decode64(response);
    return m_slot->InstallCert(*writer, der) == CKR_OK ? ResultCode::kOk : ResultCode::kBadCommand;
}

int Pkcs11TokenBackend::exportCert(int index, const certverctor& list, std::string& result) {
    if (index < 0 || static_cast<size_t>(index) >= list.size()) return ResultCode::kBadCommand;
    certificate_info_t info;
    if (list[index]->getCertInfo(info) != ResultCode::kCertInfoOk) return ResultCode::kBadCommand;
    result = info.PUB;
    return ResultCode::kOk;
}

// Objects are never deleted from the token.
int Pkcs11TokenBackend::deleteCert(int /*index*/) {
    return ResultCode::kError;
}

// ---- a certificate object ----

Pkcs11CertBackend::Pkcs11CertBackend(std::unique_ptr<Cert> cert, COpensslCertificate& decoded)
    : m_cert(std::move(cert)) {
    decoded.FromDER(m_cert->toDer());
}

Pkcs11CertBackend::~Pkcs11CertBackend() = default;

std::string Pkcs11CertBackend::der() {
    return m_cert->toDer();
}

bool Pkcs11CertBackend::sign(const std::string& msg, unsigned flags, const HashChoice& hash, std::string& sig) {
    if (m_cert->Sign(msg, sig, static_cast<int>(hash.p11Digest)) != 0) return false;
    certsign::wrapSignature(flags, hash.p11Nid == sm::NID_internal_sm3, msg, der(), hash.p11Nid, sig);
    return true;
}

bool Pkcs11CertBackend::encrypt(const std::string& msg, std::string& cipher) {
    return m_cert->Encrypt(msg, cipher) == 0;
}

bool Pkcs11CertBackend::decrypt(const std::string& cipher, std::string& msg) {
    return m_cert->Decrypt(cipher, msg) == 0;
}
