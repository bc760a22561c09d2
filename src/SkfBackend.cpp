#include "SkfBackend.h"

#include "CSKFProvider.h"
#include "HashChoice.h"
#include "ResultCode.h"
#include "SMCertificate.h"
#include "SM/ossl_ptr.h"
#include "core/CodePage.h"
#include "core/Diagnostics.h"
#include "core/OsFunctions.h"
#include "core/OsOpenssl.h"
#include "core/base64.h"
#include "core/codec.h"
#include "core/openssl++.h"

#include <openssl/x509.h>

#include <map>
#include <vector>

namespace {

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

// SKF signing flags beyond the hash and the form: the SM2 "ex" variant and
// the WDC1 variant.
constexpr unsigned kFlagSignex = 0x2000;
constexpr unsigned kFlagWdc1 = 0x4000;

}  // namespace

// ---- the provider's binding ----

SkfTokenBackend::SkfTokenBackend() = default;
SkfTokenBackend::~SkfTokenBackend() = default;

bool SkfTokenBackend::open(const std::string& path) {
    m_skf = std::make_unique<CSKFProvider>(path);
    return m_skf->Init("", "", "", "") == 0;
}

void SkfTokenBackend::reset() {
    if (!m_skf) return;
    m_skf->UnInit();
    m_skf->Init("", "", "", "");
}

void SkfTokenBackend::unload() {
    m_skf.reset();
}

int SkfTokenBackend::enumerate(certificate_info_t& ci, certverctor& certs, certlist& names) {
    my_publist.clear();
    if (!m_skf) return ResultCode::kBadCommand;
    std::vector<std::string> containers;
    ULONG rv = m_skf->GetContainerNameList(m_skf->GetAppHandle(), containers);
    if (rv != 0) return static_cast<int>(rv);
    int status = ResultCode::kOk;
    for (const std::string& con : containers) {
        int type = m_skf->getConnectType(con);
        if (type != 1 && type != 2) {
            // Values past the container types are the token's status.
            if (type > 2) status = type;
            continue;
        }
        m_skf->UnInit();
        if (type == 1)
            m_skf->Init("", "", con, "");
        else
            m_skf->Init_SM3("", "", con, "");
        std::string der;
        const ULONG exported = m_skf->ExportCert(der, true);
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
        cert->InitialzeSKF(m_skf.get(), con);
        certs.push_back(std::move(cert));
        names.push_back(CodePage::GetTranslate(info.CN));
    }
    return status;
}

int SkfTokenBackend::select(int index, const certverctor& list, std::shared_ptr<SMCertificate>* sc) {
    if (list.empty()) return ResultCode::kBadCommand;
    if (index < 1 || index > 2) VL_INFO("ERROR 选择证书类型错误\n");
    // Positions count from 1 here; anything outside the list is a plain
    // failure of this command rather than an exception.
    if (index < 1 || static_cast<size_t>(index) > list.size()) return ResultCode::kBadCommand;
    if (sc != nullptr) *sc = list[index - 1];
    return ResultCode::kOk;
}

int SkfTokenBackend::genCSR(csr_t& csrinfo, std::string& result) {
    if (!m_skf) return ResultCode::kBadCommand;
    std::string der;
    ULONG rv = m_skf->GenCSR(&csrinfo, der, true, "");
    if (rv == 0) result = der.empty() ? std::string() : ICodec::pemencode(der, "CERTIFICATE REQUEST");
    return static_cast<int>(rv);
}

int SkfTokenBackend::importCert(std::string& response) {
    if (!m_skf) return ResultCode::kBadCommand;
    std::vector<std::string> pieces;
    split(response, " ", pieces);
    // Two pieces are neither a certificate alone nor one with its key.
    if (pieces.size() == 2) return ResultCode::kBadCommand;
    std::string cert = Base64::decode64(pieces[0]);
    if (cert.empty()) return ResultCode::kBadCommand;
    if (pieces.size() == 1) return static_cast<int>(m_skf->ImportCert(cert, true));
    return static_cast<int>(
        m_skf->ImportCert(cert, false, Base64::decode64(pieces[1]), Base64::decode64(pieces[2]), SGD_SM4_ECB));
}

// A container's certificate is not handed out by index, and none is deleted.
int SkfTokenBackend::exportCert(int /*index*/, const certverctor& /*list*/, std::string& /*result*/) {
    return ResultCode::kError;
}

int SkfTokenBackend::deleteCert(int /*index*/) {
    return ResultCode::kError;
}

// ---- a container's certificate ----

SkfCertBackend::SkfCertBackend(CSKFProvider* skf, std::string con, bool bsign, COpensslCertificate& decoded)
    : m_skf(skf), m_con(std::move(con)), m_bsign(bsign), m_decoded(decoded) {}

bool SkfCertBackend::reopen() {
    m_skf->UnInit();
    m_skf->Init("", "", m_con, "");
    std::string der;
    m_skf->ExportCert(der, true);
    m_decoded.FromDER(der);
    return false;
}

bool SkfCertBackend::reopen(int eHash) {
    const HashChoice* row = HashChoiceOf(eHash);
    const SkfReopen how = row != nullptr ? row->skfReopen : SkfReopen::Keep;
    if (how == SkfReopen::Keep) return false;
    m_skf->UnInit();
    if (how == SkfReopen::Sm3)
        m_skf->Init_SM3("", "", m_con, "");
    else
        m_skf->Init("", "", m_con, "");
    return false;
}

bool SkfCertBackend::bindingMoved() const {
    return !m_bound || m_skf->BindingGeneration() != m_bindingGeneration;
}

void SkfCertBackend::markBound() {
    m_bound = true;
    m_bindingGeneration = m_skf->BindingGeneration();
}

void SkfCertBackend::rebindIfMoved() {
    if (!bindingMoved()) return;
    reopen();
    markBound();
}

std::string SkfCertBackend::der() {
    rebindIfMoved();
    std::string der;
    if (m_skf->ExportCert(der, m_bsign) != 0) der.clear();
    return der;
}

std::string SkfCertBackend::textDer() {
    rebindIfMoved();
    std::string der;
    if (m_skf->ExportCert(der, true) != 0) der.clear();
    return der;
}

std::string SkfCertBackend::infoDer() {
    rebindIfMoved();
    std::string der;
    if (m_skf->ExportCert(der, true) != 0) {
        der.clear();
        if (m_skf->ExportCert(der, false) != 0) der.clear();
    }
    return der;
}

bool SkfCertBackend::sign(const std::string& msg, unsigned flags, const HashChoice& hash, std::string& sig) {
    if (bindingMoved()) {
        // On first use hashes that do not reopen keep the binding as it is;
        // once this certificate has opened its container, it must get it
        // back.
        if (m_bound && hash.skfReopen == SkfReopen::Keep)
            reopen();
        else
            reopen(hash.hash);
        markBound();
    }
    // The token's own signing call decides; a refused PIN only shows there.
    ULONG retry = 0;
    m_skf->VerifyPin(1, CSKFProvider::kFixedPin, retry);

    if (hash.hash == HASH_SM3) {
        ULONG rv;
        if (flags & kFlagSignex)
            rv = m_skf->Signex(sig, msg, false);
        else if (flags & kFlagWdc1)
            rv = m_skf->SignWDC1(sig, msg, false, m_bsign);
        else
            rv = m_skf->Sign(sig, msg, false);
        if (rv != 0) return false;
        certsign::wrapSignature(flags, true, msg, der(), hash.skfNid, sig);
        return true;
    }

    const ULONG rv = (flags & kFlagWdc1) ? m_skf->SignRsaWDC1(sig, msg, true, hash.skfAlg, m_bsign)
                                         : m_skf->SignRsa(sig, msg, true, hash.skfAlg);
    if (rv != 0) return false;
    const std::string certDer = der();
    if (!certsign::rsaSignatureMatches(certDer, hash.skfCheckNid, msg, sig, certsign::bareForm(flags))) {
        sig.clear();
        return false;
    }
    certsign::wrapSignature(flags, false, msg, certDer, hash.skfNid, sig);
    return true;
}
