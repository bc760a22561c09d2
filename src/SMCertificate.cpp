/*
 * Adapts CCertificate (m_cc) for one listed certificate, turning its true/false results into the
 * ResultCode values the command handlers report. The certificate is bound through InitialzeSKF or
 * initFromCertObj, and every other method forwards to m_cc.
 */
#include "SMCertificate.h"

#include "Pkcs11.h"
#include "ResultCode.h"
#include "core/CodePage.h"
#include "core/OsFunctions.h"
#include "core/codec.h"

SMCertificate::SMCertificate(bool bsign) : m_cc(bsign), m_bsign(bsign) {}

int SMCertificate::InitialzeSKF(CSKFProvider* skf, const std::string& con) {
    m_skf = skf;
    m_skfCon = con;
    m_cc.InitializeWith(skf, con);
    return ResultCode::kOk;
}

int SMCertificate::initFromCertObj(std::unique_ptr<Cert> pcert) {
    if (!pcert) return ResultCode::kBadCommand;
    m_cc.InitializeWith(std::move(pcert));
    return ResultCode::kOk;
}

int SMCertificate::getCertInfo(certificate_info_t& ci) {
    certificate_info_t info;
    // This command succeeds with 1; its failure is the 0 that means
    // success to every other command.
    if (!m_cc.GetInfo(&info)) return ResultCode::kOk;
    ci.subject = info.subject;
    ci.sn = info.sn;
    ci.CN = info.CN;
    ci.C = info.C;
    ci.E = info.E;
    ci.O = info.O;
    ci.OU = info.OU;
    // PUB comes from m_cc's own text, not from the info that GetInfo filled.
    ci.PUB = m_cc.toString();
    return ResultCode::kCertInfoOk;
}

int SMCertificate::sign(std::string& msg, int iflags, std::string& sign) {
    // An empty message is rejected before translation or any token call.
    if (msg.empty()) return ResultCode::kBadCommand;
    const std::string translated = CodePage::GetTranslate(msg);
    return m_cc.sign(translated, static_cast<unsigned>(iflags), sign) ? ResultCode::kOk : ResultCode::kBadCommand;
}

int SMCertificate::verify(std::string& sign, int iflags, std::string msg) {
    return m_cc.verify(msg, sign, static_cast<unsigned>(iflags)) ? ResultCode::kOk : ResultCode::kVerifyFailed;
}

int SMCertificate::verify(std::string& sign, int iflags, std::string msg, certificate_info_t& signer, bool& selected) {
    // Cleared first, so a failed verification leaves signer empty and selected false whatever the
    // caller passed in.
    signer = certificate_info_t();
    selected = false;
    std::string signerDer;
    if (!m_cc.verify(msg, sign, static_cast<unsigned>(iflags), signerDer)) return ResultCode::kVerifyFailed;
    GetInfoEx(&signer, signerDer);
    // Set after GetInfoEx, so the one-line subject replaces whatever GetInfoEx put there.
    signer.subject = SubjectLine(signerDer);
    signer.PUB = ICodec::encode(signerDer);
    // The same key, not merely the same name: anyone can make a certificate
    // with the user's subject, nobody else can sign with the user's key.
    const std::string signerKey = GetPubkey(signerDer);
    // The emptiness test matters: if no key could be read from the signer's certificate, two empty
    // strings would otherwise compare equal and count as selected.
    selected = !signerKey.empty() && signerKey == GetPubkey(m_cc.toDer());
    return ResultCode::kOk;
}

int SMCertificate::encrypt(std::string& msg, std::string& result, int itype) {
    // Any failure from m_cc maps to kEncryptUnsupported, not only a missing capability.
    return m_cc.encrypt(msg, static_cast<unsigned>(itype), result) ? ResultCode::kOk : ResultCode::kEncryptUnsupported;
}

int SMCertificate::decrypt(std::string& msg, std::string& result, int itype) {
    return m_cc.decrypt(msg, static_cast<unsigned>(itype), result) ? ResultCode::kOk : ResultCode::kDecryptUnsupported;
}
