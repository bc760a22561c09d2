#include "core/Certificate.h"

#include "HashChoice.h"
#include "Pkcs11.h"
#include "Pkcs11Backend.h"
#include "SkfBackend.h"
#include "TokenBackend.h"
#include "SM/fp7.h"
#include "SM/ossl_ptr.h"
#include "core/OsFunctions.h"
#include "core/codec.h"
#include "core/openssl++.h"
#include "struct.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace {

// GM/T 0010 messages carry the SM2 signature as DER SEQUENCE { r, s } instead
// of the 64 bytes r || s that relying servers have parsed so far.
constexpr unsigned kFlagSm2Der = 0x8000;

sig_type_t signForm(unsigned flags) {
    switch (flags & 0xF0) {
    case 0x10:
        return SIG_DETACH;
    case 0x20:
        return SIG_RAW;
    default:
        return SIG_ATTACH;
    }
}

// Verification reads every form it does not know as a bare signature, unlike
// signing, which falls back to attached.
sig_type_t verifyForm(unsigned flags) {
    switch (flags & 0xF0) {
    case 0x00:
        return SIG_ATTACH;
    case 0x10:
        return SIG_DETACH;
    default:
        return SIG_RAW;
    }
}

ossl::X509Ptr decodeX509(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return ossl::X509Ptr(der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

ossl::Sm2P7Ptr decodeSm2P7(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return ossl::Sm2P7Ptr(der.empty() ? nullptr : sm::d2i_SM2_P7(nullptr, &p, static_cast<long>(der.size())));
}

// The DER signature for a token's r || s over msg. Some tokens hand out r and
// s little-endian, which this system's own verifier forgives but no one else
// does: the byte order that verifies with the certificate is the one encoded.
std::string sm2DerSignature(const std::string& rs, const std::string& msg, const std::string& certDer) {
    if (rs.size() != 64) return rs;
    std::string ordered = rs;
    std::string msgCopy = msg;
    auto x509 = decodeX509(certDer);
    // SM2Verify leaves the halves reversed exactly when only that order verified.
    if (!x509 || msgCopy.empty() ||
        sm::SM2Verify(x509.get(), reinterpret_cast<unsigned char*>(&ordered[0]), 64,
                      reinterpret_cast<unsigned char*>(&msgCopy[0]), static_cast<int>(msgCopy.size())) != 1)
        ordered = rs;
    return sm::SM2_sig_raw_to_der(ordered);
}

}  // namespace

// Whether an RSA signature a token made verifies with the certificate's key
// (PKCS#1 v1.5) over msg hashed with digestNid, the digest the answer is about
// to name. What an SKF library does with the data it is given is its own
// business: some hash it with a digest of their choosing whatever was asked,
// and their signature must not be handed out as one made with another.
//
// A bare signature may also be one over msg itself as the PKCS#1 DigestInfo:
// a page that hands over a DigestInfo it made gets from such a library the
// signature of that digest, which is what it asked for.
bool certsign::rsaSignatureMatches(const std::string& certDer, int digestNid, const std::string& msg,
                                   const std::string& sig, bool bare) {
    auto x509 = decodeX509(certDer);
    if (!x509) return false;
    // X509_get_pubkey hands out a new reference, which the wrapper releases.
    const Openssl::CEVP_PKEY key(X509_get_pubkey(x509.get()));
    if (key.HashVerify(digestNid, sig, msg)) return true;
    if (!bare || !key.m_key) return false;
    const ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.m_key.get(), nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
           EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                           reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// The message form chosen by the flags around a signature the token made.
void certsign::wrapSignature(unsigned flags, bool sm2, const std::string& msg, const std::string& certDer, int nid,
                             std::string& sig) {
    const sig_type_t form = signForm(flags);
    if (form == SIG_RAW) return;
    const std::string content = form == SIG_ATTACH ? msg : std::string();
    if (!sm2) {
        sig = MakePKCS7Signed(content, certDer, sig, nid);
        return;
    }
    const std::string signature = (flags & kFlagSm2Der) ? sm2DerSignature(sig, msg, certDer) : sig;
    sig = MakeSM2P7Signed(content, certDer, signature, nid);
}

bool certsign::bareForm(unsigned flags) {
    return signForm(flags) == SIG_RAW;
}

CCertificate::CCertificate(bool bsign) : m_bsign(bsign) {}

CCertificate::~CCertificate() {
    Uninitialize();
}

bool CCertificate::InitializeWith(std::unique_ptr<Cert> pcert) {
    m_backend.reset();
    if (pcert) m_backend = std::make_unique<Pkcs11CertBackend>(std::move(pcert), m_openssl);
    return false;
}

bool CCertificate::InitializeWith(CSKFProvider* skf, std::string con) {
    m_backend.reset();
    if (skf != nullptr) m_backend = std::make_unique<SkfCertBackend>(skf, std::move(con), m_bsign, m_openssl);
    return false;
}

bool CCertificate::valid() const {
    return m_backend != nullptr;
}

bool CCertificate::InitSKF() {
    return m_backend ? m_backend->reopen() : false;
}

bool CCertificate::InitSKF(int eHash) {
    return m_backend ? m_backend->reopen(eHash) : false;
}

bool CCertificate::BindingMoved() const {
    return !m_backend || m_backend->bindingMoved();
}

void CCertificate::MarkBound() {
    if (m_backend) m_backend->markBound();
}

std::string CCertificate::toDer() {
    return m_backend ? m_backend->der() : std::string();
}

std::string CCertificate::toString() {
    return ICodec::encode(m_backend ? m_backend->textDer() : std::string());
}

bool CCertificate::isgmcert() {
    std::string der = toDer();
    return !der.empty() && ::isgmcert(der);
}

bool CCertificate::GetInfo(certificate_info_t* p) {
    if (p == nullptr || !m_backend) return false;
    std::string der = m_backend->infoDer();
    GetInfoEx(p, der);
    return true;
}

bool CCertificate::sign(const std::string& msg, unsigned flags, std::string& sig) {
    if (!valid() || msg.empty()) return false;
    return m_backend->sign(msg, flags, HashChoiceOfFlags(flags), sig);
}

bool CCertificate::verify(const std::string& msg, const std::string& sig, unsigned flags) {
    std::string signerDer;
    return verify(msg, sig, flags, signerDer);
}

bool CCertificate::verify(const std::string& msg, const std::string& sig, unsigned flags, std::string& signerDer) {
    signerDer.clear();
    const sig_type_t form = verifyForm(flags);
    std::string own = toDer();
    if (!own.empty() && ::isgmcert(own)) {
        if (form == SIG_RAW) {
            auto x509 = decodeX509(own);
            if (!x509 || sig.empty() || msg.empty()) return false;
            // r || s as the tokens make it (SM2Verify may reverse its halves
            // in place), or the DER SEQUENCE { r, s } of other SM2 software.
            std::string sigCopy = sig;
            std::string msgCopy = msg;
            const auto* text = reinterpret_cast<const unsigned char*>(msg.data());
            if (sm::SM2Verify(x509.get(), reinterpret_cast<unsigned char*>(&sigCopy[0]),
                              static_cast<int>(sigCopy.size()), reinterpret_cast<unsigned char*>(&msgCopy[0]),
                              static_cast<int>(msgCopy.size())) != 1 &&
                sm::SM2VerifyDer(x509.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), text,
                                 msg.size()) != 1)
                return false;
            signerDer = own;
            return true;
        }
        auto p7 = decodeSm2P7(sig);
        if (!p7) return false;
        std::vector<std::string> signers;
        std::string msgCopy = msg;
        const bool ok = form == SIG_ATTACH ? SM2P7Verify(p7.get(), nullptr, 0, signers)
                                           : SM2P7Verify(p7.get(), msgCopy.empty() ? nullptr : &msgCopy[0],
                                                         static_cast<int>(msgCopy.size()), signers);
        if (!ok) return false;
        // Of several signers that verify, name the one holding this
        // certificate's key if there is one: that answers whether the
        // selected certificate signed.
        signerDer = signers.front();
        const std::string ownKey = GetPubkey(own);
        for (const std::string& s : signers) {
            if (!ownKey.empty() && GetPubkey(s) == ownKey) {
                signerDer = s;
                break;
            }
        }
        return true;
    }
    if (form == SIG_RAW) {
        if (m_openssl.m_x509 == nullptr) m_openssl.FromDER(own);
        if (m_openssl.m_x509 == nullptr || !m_openssl.HashVerify(HashChoiceOfFlags(flags).verifyNid, sig, msg))
            return false;
        // The key that verified is the one held here, whatever the token
        // exports now.
        unsigned char* encoded = nullptr;
        const int len = i2d_X509(m_openssl.m_x509, &encoded);
        const ossl::OpensslBytes der(encoded);
        if (len > 0) signerDer.assign(reinterpret_cast<const char*>(der.get()), static_cast<size_t>(len));
        return true;
    }
    return PKCS7Verify(sig, msg, signerDer);
}

bool CCertificate::encrypt(const std::string& msg, unsigned /*flags*/, std::string& cipher) {
    return m_backend && m_backend->encrypt(msg, cipher);
}

bool CCertificate::decrypt(const std::string& cipher, unsigned /*flags*/, std::string& msg) {
    return m_backend && m_backend->decrypt(cipher, msg);
}

void CCertificate::Uninitialize() {
    m_openssl.Destory();
}

CCertificate::Cert* CCertificate::pkcs11Object() const {
    return m_backend ? m_backend->pkcs11Object() : nullptr;
}
