#include "core/Certificate.h"

#include "CSKFProvider.h"
#include "HashChoice.h"
#include "Pkcs11.h"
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

constexpr unsigned kFlagSignex = 0x2000;
constexpr unsigned kFlagWdc1 = 0x4000;
// GM/T 0010 messages carry the SM2 signature as DER SEQUENCE { r, s } instead
// of the 64 bytes r || s that relying servers have parsed so far.
constexpr unsigned kFlagSm2Der = 0x8000;

sig_type_t signForm(unsigned flags)
{
    switch (flags & 0xF0) {
    case 0x10: return SIG_DETACH;
    case 0x20: return SIG_RAW;
    default: return SIG_ATTACH;
    }
}

// Verification reads every form it does not know as a bare signature, unlike
// signing, which falls back to attached.
sig_type_t verifyForm(unsigned flags)
{
    switch (flags & 0xF0) {
    case 0x00: return SIG_ATTACH;
    case 0x10: return SIG_DETACH;
    default: return SIG_RAW;
    }
}

ossl::X509Ptr decodeX509(const std::string& der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return ossl::X509Ptr(der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

ossl::Sm2P7Ptr decodeSm2P7(const std::string& der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return ossl::Sm2P7Ptr(der.empty() ? nullptr : sm::d2i_SM2_P7(nullptr, &p, static_cast<long>(der.size())));
}

// The DER signature for a token's r || s over msg. Some tokens hand out r and
// s little-endian, which this system's own verifier forgives but no one else
// does: the byte order that verifies with the certificate is the one encoded.
std::string sm2DerSignature(const std::string& rs, const std::string& msg, const std::string& certDer)
{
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

// Whether an RSA signature a token made verifies with the certificate's key
// (PKCS#1 v1.5) over msg hashed with digestNid, the digest the answer is about
// to name. What an SKF library does with the data it is given is its own
// business: some hash it with a digest of their choosing whatever was asked,
// and their signature must not be handed out as one made with another.
//
// A bare signature may also be one over msg itself as the PKCS#1 DigestInfo:
// a page that hands over a DigestInfo it made gets from such a library the
// signature of that digest, which is what it asked for.
bool rsaSignatureMatches(const std::string& certDer, int digestNid, const std::string& msg, const std::string& sig,
                         bool bare)
{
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
void wrapSignature(unsigned flags, bool sm2, const std::string& msg, const std::string& certDer, int nid,
                   std::string& sig)
{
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

}  // namespace

CCertificate::CCertificate(bool bsign) : m_bsign(bsign) {}

CCertificate::~CCertificate() { Uninitialize(); }

bool CCertificate::InitializeWith(std::unique_ptr<Cert> pcert)
{
    m_p11cert = std::move(pcert);
    if (m_p11cert) m_openssl.FromDER(m_p11cert->toDer());
    return false;
}

bool CCertificate::InitializeWith(CSKFProvider* skf, std::string con)
{
    m_skf = skf;
    m_skfCon = std::move(con);
    return false;
}

bool CCertificate::valid() const { return m_p11cert != nullptr || m_skf != nullptr; }

bool CCertificate::InitSKF()
{
    if (m_skf == nullptr) return false;
    m_skf->UnInit();
    m_skf->Init("", "", m_skfCon, "");
    std::string der;
    m_skf->ExportCert(der, true);
    m_openssl.FromDER(der);
    return false;
}

bool CCertificate::InitSKF(int eHash)
{
    if (m_skf == nullptr) return false;
    const HashChoice* row = HashChoiceOf(eHash);
    const SkfReopen how = row != nullptr ? row->skfReopen : SkfReopen::Keep;
    if (how == SkfReopen::Keep) return false;
    m_skf->UnInit();
    if (how == SkfReopen::Sm3)
        m_skf->Init_SM3("", "", m_skfCon, "");
    else
        m_skf->Init("", "", m_skfCon, "");
    return false;
}

bool CCertificate::BindingMoved() const
{
    return !m_bskf || m_skf->BindingGeneration() != m_bindingGeneration;
}

void CCertificate::MarkBound()
{
    m_bskf = true;
    m_bindingGeneration = m_skf->BindingGeneration();
}

std::string CCertificate::toDer()
{
    if (m_p11cert != nullptr) return m_p11cert->toDer();
    if (m_skf == nullptr) return std::string();
    if (BindingMoved()) {
        InitSKF();
        MarkBound();
    }
    std::string der;
    if (m_skf->ExportCert(der, m_bsign) != 0) der.clear();
    return der;
}

std::string CCertificate::toString()
{
    std::string der;
    if (m_p11cert != nullptr) {
        der = m_p11cert->toDer();
    } else if (m_skf != nullptr) {
        if (BindingMoved()) {
            InitSKF();
            MarkBound();
        }
        if (m_skf->ExportCert(der, true) != 0) der.clear();
    }
    return ICodec::encode(der);
}

bool CCertificate::isgmcert()
{
    std::string der = toDer();
    return !der.empty() && ::isgmcert(der);
}

bool CCertificate::GetInfo(certificate_info_t* p)
{
    if (p == nullptr) return false;
    std::string der;
    if (m_p11cert != nullptr) {
        der = m_p11cert->toDer();
    } else if (m_skf != nullptr) {
        if (BindingMoved()) {
            InitSKF();
            MarkBound();
        }
        if (m_skf->ExportCert(der, true) != 0) {
            der.clear();
            if (m_skf->ExportCert(der, false) != 0) der.clear();
        }
    } else {
        return false;
    }
    GetInfoEx(p, der);
    return true;
}

bool CCertificate::sign(const std::string& msg, unsigned flags, std::string& sig)
{
    if (!valid() || msg.empty()) return false;
    const HashChoice& hash = HashChoiceOfFlags(flags);
    const hash_algo_t eHash = hash.hash;

    if (m_p11cert != nullptr) {
        if (m_p11cert->Sign(msg, sig, static_cast<int>(hash.p11Digest)) != 0) return false;
        wrapSignature(flags, hash.p11Nid == sm::NID_internal_sm3, msg, toDer(), hash.p11Nid, sig);
        return true;
    }

    if (BindingMoved()) {
        // On first use other hashes keep the binding as it is; once this
        // certificate has opened its container, it must get it back.
        const bool reopens = hash.skfReopen != SkfReopen::Keep;
        if (m_bskf && !reopens)
            InitSKF();
        else
            InitSKF(eHash);
        MarkBound();
    }
    // The token's own signing call decides; a refused PIN only shows there.
    ULONG retry = 0;
    m_skf->VerifyPin(1, CSKFProvider::kFixedPin, retry);

    if (eHash == HASH_SM3) {
        ULONG rv;
        if (flags & kFlagSignex)
            rv = m_skf->Signex(sig, msg, false);
        else if (flags & kFlagWdc1)
            rv = m_skf->SignWDC1(sig, msg, false, m_bsign);
        else
            rv = m_skf->Sign(sig, msg, false);
        if (rv != 0) return false;
        wrapSignature(flags, true, msg, toDer(), hash.skfNid, sig);
        return true;
    }

    const ULONG alg = hash.skfAlg;
    const int nid = hash.skfNid;
    const int digestNid = hash.skfCheckNid;  // what nid names as the message digest
    const ULONG rv = (flags & kFlagWdc1) ? m_skf->SignRsaWDC1(sig, msg, true, alg, m_bsign)
                                         : m_skf->SignRsa(sig, msg, true, alg);
    if (rv != 0) return false;
    const std::string certDer = toDer();
    if (!rsaSignatureMatches(certDer, digestNid, msg, sig, signForm(flags) == SIG_RAW)) {
        sig.clear();
        return false;
    }
    wrapSignature(flags, false, msg, certDer, nid, sig);
    return true;
}

bool CCertificate::verify(const std::string& msg, const std::string& sig, unsigned flags)
{
    std::string signerDer;
    return verify(msg, sig, flags, signerDer);
}

bool CCertificate::verify(const std::string& msg, const std::string& sig, unsigned flags, std::string& signerDer)
{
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
        const bool ok = form == SIG_ATTACH
                            ? SM2P7Verify(p7.get(), nullptr, 0, signers)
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

bool CCertificate::encrypt(const std::string& msg, unsigned /*flags*/, std::string& cipher)
{
    if (m_p11cert == nullptr) return false;
    return m_p11cert->Encrypt(msg, cipher) == 0;
}

bool CCertificate::decrypt(const std::string& cipher, unsigned /*flags*/, std::string& msg)
{
    if (m_p11cert == nullptr) return false;
    return m_p11cert->Decrypt(cipher, msg) == 0;
}

void CCertificate::Uninitialize() { m_openssl.Destory(); }
