// The certificate object against real token code: the demo token of the
// software SKF library (an SM2 container with signing and encryption
// certificates, an RSA container) and SoftHSM2 through the forwarding module.
// What it signs is checked by OpenSSL, outside the service's own code.

#include "CSKFProvider.h"
#include "SMCertificate.h"
#include "SM/fp7.h"
#include "SM/ossl_ptr.h"
#include "core/CodePage.h"
#include "core/OsFunctions.h"
#include "core/codec.h"
#include "messages_test_util.h"
#include "pkcs11_fixture.h"
#include "skf_fixture.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using msgtest::ScratchDir;
using msgtest::Tlv;

// Content and r || s of a GM/T 0010 signed-data message, read with a plain
// DER walker. Empty content when detached; empty signature when malformed.
struct Sm2Parts {
    std::string content;
    std::string rs;
};

Sm2Parts ReadSm2Signed(const std::string& der) {
    Sm2Parts out;
    auto els = msgtest::signedDataElements(der);
    if (!els || els->size() < 4) return out;
    // version, digest algorithms, content info, [0] certificates, signer infos
    auto info = msgtest::children(der, (*els)[2]);
    if (!info) return out;
    if (info->size() == 2) {
        auto wrapped = msgtest::children(der, (*info)[1]);
        if (!wrapped || wrapped->size() != 1 || (*wrapped)[0].tag != 0x04) return out;
        out.content = der.substr((*wrapped)[0].start, (*wrapped)[0].len);
    }
    auto signers = msgtest::children(der, els->back());
    if (!signers || signers->size() != 1) return out;
    auto fields = msgtest::children(der, (*signers)[0]);
    if (!fields) return out;
    for (const Tlv& t : *fields)
        if (t.tag == 0x04) out.rs = der.substr(t.start, t.len);
    return out;
}

bool OpensslSm2Verify(const std::string& certDer, const std::string& rs, const std::string& msg) {
    auto pub = skftest::PubOfCert(certDer);
    return pub && rs.size() == 64 && skftest::VerifySm2(pub.get(), skftest::RawToDer(rs), msg);
}

// `openssl cms -verify` of a DER PKCS#7 signed-data message, content from the
// message or, for a detached one, from `detached`. The content it saw, or
// nullopt when it refused.
std::optional<std::string> OpensslCmsVerify(const std::string& p7, const std::string* detached) {
    ScratchDir dir;
    dir.put("sig.der", p7);
    std::string args = "cms -verify -noverify -binary -inform DER -in sig.der -out content.bin";
    if (detached != nullptr) {
        dir.put("msg.bin", *detached);
        args += " -content msg.bin";
    }
    if (dir.openssl(args) != 0) return std::nullopt;
    return dir.get("content.bin");
}

// The digest algorithm the (only) signer of a PKCS#7 signed-data message
// names, as the crypto library reads it; NID_undef when it cannot.
int NamedDigest(const std::string& p7der) {
    const auto* p = reinterpret_cast<const unsigned char*>(p7der.data());
    const ossl::Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(p7der.size())));
    if (!p7 || !PKCS7_type_is_signed(p7.get())) return NID_undef;
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
    if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return NID_undef;
    const PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
    return si->digest_alg != nullptr ? OBJ_obj2nid(si->digest_alg->algorithm) : NID_undef;
}

// A byte of the message changed inside the signature (attached content).
std::string TamperContent(std::string sig, const std::string& msg) {
    const size_t at = sig.find(msg);
    if (at != std::string::npos) sig[at + msg.size() - 1] ^= 0x01;
    return sig;
}

const std::string kMessage = "vaultline \x01\xfe payload";

// ---- SKF ----------------------------------------------------------------

class SkfCertificate : public skftest::SkfTest {
protected:
    void SetUp() override {
        skftest::SkfTest::SetUp();
        auto r = p11test::Shell(std::string(SOFTSKF_TOOL) + " demo");
        ASSERT_EQ(r.status, 0) << r.out;
        m_skf = std::make_unique<CSKFProvider>(SKF_LIB);
        ASSERT_EQ(m_skf->LoadLib(SKF_LIB), SAR_OK);
        m_sm2Sign = Export(kSm2, true);
        m_sm2Enc = Export(kSm2, false);
        m_rsaSign = Export(kRsa, true);
        ASSERT_FALSE(m_sm2Sign.empty());
        ASSERT_FALSE(m_sm2Enc.empty());
        ASSERT_FALSE(m_rsaSign.empty());
        ASSERT_NE(m_sm2Sign, m_sm2Enc);
    }

    std::string Export(const std::string& con, bool sign) {
        m_skf->UnInit();
        std::string der;
        if (m_skf->Init("", "", con, "") != SAR_OK || m_skf->ExportCert(der, sign) != SAR_OK) der.clear();
        return der;
    }

    // Bound the way enumeration binds: the shared binding and a container.
    std::unique_ptr<SMCertificate> Bind(const std::string& con, bool bsign = true) {
        auto c = std::make_unique<SMCertificate>(bsign);
        EXPECT_EQ(c->InitialzeSKF(m_skf.get(), con), 0);
        return c;
    }

    static constexpr const char* kSm2 = "SM2Demo";
    static constexpr const char* kRsa = "RSADemo";
    std::unique_ptr<CSKFProvider> m_skf;
    std::string m_sm2Sign, m_sm2Enc, m_rsaSign;
};

struct SkfSignCase {
    unsigned flags;
    bool sm2;
};

TEST_F(SkfCertificate, SignsEveryFormAndOpensslAgrees) {
    const SkfSignCase cases[] = {{0x05, true},  {0x15, true},  {0x25, true},  {0x2025, true}, {0x4005, true},
                                 {0x06, false}, {0x16, false}, {0x26, false}, {0x4006, false}};
    for (const SkfSignCase& tc : cases) {
        SCOPED_TRACE(::testing::Message() << "flags 0x" << std::hex << tc.flags);
        // A fresh binding per case: an RSA signature on a binding stops it
        // from hashing on the token, which the WDC1 variant relies on.
        CSKFProvider skf(SKF_LIB);
        ASSERT_EQ(skf.LoadLib(SKF_LIB), SAR_OK);
        SMCertificate owned(true);
        ASSERT_EQ(owned.InitialzeSKF(&skf, tc.sm2 ? kSm2 : kRsa), 0);
        SMCertificate* c = &owned;
        const std::string& cert = tc.sm2 ? m_sm2Sign : m_rsaSign;
        std::string msg = kMessage, sig;
        ASSERT_EQ(c->sign(msg, static_cast<int>(tc.flags), sig), 0);
        ASSERT_FALSE(sig.empty());
        const unsigned form = tc.flags & 0xF0;

        EXPECT_EQ(c->verify(sig, static_cast<int>(tc.flags), kMessage), 0);
        if (form == 0x00) {
            std::string bad = TamperContent(sig, kMessage);
            EXPECT_EQ(c->verify(bad, static_cast<int>(tc.flags), ""), 3);
        } else
            EXPECT_EQ(c->verify(sig, static_cast<int>(tc.flags), kMessage + "!"), 3);

        if (tc.sm2 && form == 0x20) {
            EXPECT_EQ(sig.size(), 64u);
            EXPECT_TRUE(OpensslSm2Verify(cert, sig, kMessage));
        } else if (tc.sm2) {
            Sm2Parts parts = ReadSm2Signed(sig);
            EXPECT_EQ(parts.content, form == 0x00 ? kMessage : std::string());
            EXPECT_TRUE(OpensslSm2Verify(cert, parts.rs, kMessage));
        } else if (form == 0x20) {
            auto pub = skftest::PubOfCert(cert);
            ASSERT_TRUE(pub);
            EXPECT_TRUE(skftest::VerifyRsaSha256(pub.get(), sig, kMessage));
        } else {
            auto seen = OpensslCmsVerify(sig, form == 0x10 ? &kMessage : nullptr);
            ASSERT_TRUE(seen.has_value());
            EXPECT_EQ(*seen, kMessage);
        }
    }
}

bool OpensslRsaVerify(const std::string& certDer, const EVP_MD* md, const std::string& sig, const std::string& msg) {
    auto pub = skftest::PubOfCert(certDer);
    skftest::Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    return pub && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pub.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// The demo token signs a DigestInfo it is given as it is and hashes anything
// else with SHA-256, whatever digest was asked for; the plain RSA call hands
// it the data unchanged. An answer must never name a digest its signature was
// not made with: those are refused with no signature. The digest-on-token
// call (0x4000) gets a hash of the digest asked for, so SHA-1 works there.
TEST_F(SkfCertificate, RsaSignatureMustMatchTheDigestItNames) {
    struct Case {
        unsigned flags;
        const EVP_MD* md;  // the digest the signature verifies with; null: refused
    };
    const Case cases[] = {
        {0x00, nullptr},      {0x10, nullptr},      {0x20, nullptr},       // SHA-1
        {0x03, nullptr},      {0x13, nullptr},      {0x23, nullptr},       // MD5
        {0x4000, EVP_sha1()}, {0x4010, EVP_sha1()}, {0x4020, EVP_sha1()},  // SHA-1 hashed on the token
        {0x14, EVP_sha256()}, {0x24, EVP_sha256()},                        // "SHA-1 for RSA" signs SHA-256
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(::testing::Message() << "flags 0x" << std::hex << tc.flags);
        // A fresh binding (the digest-on-token call needs one) left on the
        // container the way enumeration leaves it: MD5 and hash 4 sign on
        // the binding as they find it.
        CSKFProvider skf(SKF_LIB);
        ASSERT_EQ(skf.LoadLib(SKF_LIB), SAR_OK);
        ASSERT_EQ(skf.Init("", "", kRsa, ""), SAR_OK);
        SMCertificate c(true);
        ASSERT_EQ(c.InitialzeSKF(&skf, kRsa), 0);
        std::string msg = kMessage, sig;
        const int code = c.sign(msg, static_cast<int>(tc.flags), sig);
        if (tc.md == nullptr) {
            EXPECT_EQ(code, -2);
            EXPECT_TRUE(sig.empty());
            continue;
        }
        ASSERT_EQ(code, 0);
        if ((tc.flags & 0xF0) == 0x20) {
            EXPECT_TRUE(OpensslRsaVerify(m_rsaSign, tc.md, sig, kMessage));
        } else {
            auto seen = OpensslCmsVerify(sig, &kMessage);
            ASSERT_TRUE(seen.has_value());
            EXPECT_EQ(*seen, kMessage);
        }
    }
}

// Every hash nibble on the RSA container, through the call that has the token
// hash with the algorithm asked for (0x4000): the digest the token used (the
// bare signature verifies with it) and the one the message names. Nibbles
// that name no hash sign SHA-1; MD2, MD4 and "SHA-1 for RSA" sign SHA-256 and
// name sha256WithRSAEncryption, unlike the SHA-256 nibble.
TEST_F(SkfCertificate, EveryHashNibbleSignsWithTheDigestItNames) {
    struct Case {
        unsigned nibble;
        const EVP_MD* md;
        int named;
    };
    const Case cases[] = {
        {0x0, EVP_sha1(), NID_sha1},
        {0x1, EVP_sha256(), NID_sha256WithRSAEncryption},
        {0x2, EVP_sha256(), NID_sha256WithRSAEncryption},
        {0x3, EVP_md5(), NID_md5},
        {0x4, EVP_sha256(), NID_sha256WithRSAEncryption},
        {0x6, EVP_sha256(), NID_sha256},
        {0x7, EVP_sha1(), NID_sha1},
        {0xA, EVP_sha1(), NID_sha1},
        {0xF, EVP_sha1(), NID_sha1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(::testing::Message() << "nibble 0x" << std::hex << tc.nibble);
        for (unsigned form : {0x00u, 0x20u}) {
            CSKFProvider skf(SKF_LIB);
            ASSERT_EQ(skf.LoadLib(SKF_LIB), SAR_OK);
            ASSERT_EQ(skf.Init("", "", kRsa, ""), SAR_OK);
            SMCertificate c(true);
            ASSERT_EQ(c.InitialzeSKF(&skf, kRsa), 0);
            const int flags = static_cast<int>(0x4000 | form | tc.nibble);
            std::string msg = kMessage, sig;
            ASSERT_EQ(c.sign(msg, flags, sig), 0);
            if (form == 0x20)
                EXPECT_TRUE(OpensslRsaVerify(m_rsaSign, tc.md, sig, kMessage));
            else
                EXPECT_EQ(NamedDigest(sig), tc.named);
        }
    }
}

TEST_F(SkfCertificate, MatchingRsaSignatureIsTheTokensOwnBytes) {
    CSKFProvider direct(SKF_LIB);
    ASSERT_EQ(direct.LoadLib(SKF_LIB), SAR_OK);
    ASSERT_EQ(direct.Init("", "", kRsa, ""), SAR_OK);
    std::string tokens;
    ASSERT_EQ(direct.SignRsa(tokens, kMessage, true, 4), SAR_OK);

    auto c = Bind(kRsa);
    std::string msg = kMessage, sig;
    ASSERT_EQ(c->sign(msg, 0x26, sig), 0);
    EXPECT_EQ(sig, tokens);  // PKCS#1 v1.5 is deterministic

    // A page that hands over a SHA-1 DigestInfo for a bare signature gets
    // the token's signature of that digest, as before; in a signed-data
    // message, which names its digest, the same signature does not verify
    // and is refused.
    const std::string sha1Prefix("\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15);
    unsigned char h[EVP_MAX_MD_SIZE];
    unsigned int hLen = 0;
    ASSERT_EQ(EVP_Digest(kMessage.data(), kMessage.size(), h, &hLen, EVP_sha1(), nullptr), 1);
    std::string info = sha1Prefix + std::string(reinterpret_cast<const char*>(h), hLen);
    ASSERT_EQ(direct.SignRsa(tokens, info, true, 2), SAR_OK);
    ASSERT_TRUE(OpensslRsaVerify(m_rsaSign, EVP_sha1(), tokens, kMessage))
        << "the token signed the DigestInfo as given";
    sig.clear();
    EXPECT_EQ(c->sign(info, 0x20, sig), 0);
    EXPECT_EQ(sig, tokens);
    sig.clear();
    EXPECT_EQ(c->sign(info, 0x00, sig), -2);
    EXPECT_TRUE(sig.empty());
}

TEST_F(SkfCertificate, FormBitsOutsideTheTableSignAttachedButVerifyBare) {
    auto c = Bind(kSm2);
    std::string msg = kMessage, sig;
    ASSERT_EQ(c->sign(msg, 0x35, sig), 0);
    EXPECT_EQ(ReadSm2Signed(sig).content, kMessage);
    EXPECT_EQ(c->verify(sig, 0x05, ""), 0);
    EXPECT_EQ(c->verify(sig, 0x35, kMessage), 3);
}

TEST_F(SkfCertificate, RefusalsAndEmptyInput) {
    auto c = Bind(kSm2);
    std::string empty, sig = "untouched";
    EXPECT_EQ(c->sign(empty, 0x25, sig), -2);
    EXPECT_EQ(sig, "untouched");

    std::string msg = "abc", out;
    EXPECT_EQ(c->encrypt(msg, out, 0), 4);
    EXPECT_EQ(c->decrypt(msg, out, 0), 5);
    EXPECT_TRUE(out.empty());

    // Garbage where a signed message or signature belongs.
    std::string junk = "\x30\x03\x02\x01";
    for (int flags : {0x05, 0x15, 0x25}) EXPECT_EQ(c->verify(junk, flags, kMessage), 3) << flags;
    auto rsa = Bind(kRsa);
    for (int flags : {0x06, 0x16, 0x26}) EXPECT_EQ(rsa->verify(junk, flags, kMessage), 3) << flags;

    SMCertificate unbound(true);
    certificate_info_t ci;
    ci.CN = "kept";
    EXPECT_EQ(unbound.getCertInfo(ci), 0);
    EXPECT_EQ(ci.CN, "kept");
    msg = "abc";
    EXPECT_EQ(unbound.sign(msg, 0x25, sig), -2);
    EXPECT_EQ(unbound.initFromCertObj(nullptr), -2);
}

TEST_F(SkfCertificate, ReopensItsOwnContainerWheneverTheBindingMoved) {
    auto sm2 = Bind(kSm2);
    auto enc = Bind(kSm2, false);
    // A later enumeration leaves the shared binding on the other container.
    ASSERT_EQ(Export(kRsa, true), m_rsaSign);
    EXPECT_EQ(sm2->GetDER(), m_sm2Sign);
    EXPECT_EQ(m_skf->ContainerName(), kSm2);
    // An encryption certificate object gives the container's other certificate.
    ASSERT_EQ(Export(kRsa, true), m_rsaSign);
    EXPECT_EQ(enc->GetDER(), m_sm2Enc);

    ASSERT_EQ(Export(kRsa, true), m_rsaSign);
    EXPECT_EQ(sm2->GetDER(), m_sm2Sign);  // reopened again, not the RSA container's
    EXPECT_EQ(m_skf->ContainerName(), kSm2);
    const unsigned long bound = m_skf->BindingGeneration();
    EXPECT_EQ(sm2->GetDER(), m_sm2Sign);
    EXPECT_EQ(m_skf->BindingGeneration(), bound);  // still bound: no needless reopening
}

TEST_F(SkfCertificate, SummaryOfTheSigningCertificate) {
    auto c = Bind(kSm2, false);
    certificate_info_t ci;
    ASSERT_EQ(c->getCertInfo(ci), 1);
    EXPECT_EQ(ci.PUB, ICodec::encode(m_sm2Sign));
    EXPECT_FALSE(ci.CN.empty());
    EXPECT_FALSE(ci.sn.empty());
    EXPECT_TRUE(c->isgmcert());
    EXPECT_FALSE(Bind(kRsa)->isgmcert());
}

TEST_F(SkfCertificate, MessageIsSignedInTheProcessCodePage) {
    const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // two Chinese characters
    const std::string gb2312 = "\xD6\xD0\xCE\xC4";
    const int saved = CodePage::Get();
    CodePage::Set(963);
    auto c = Bind(kSm2);
    std::string msg = utf8, sig;
    const int rc = c->sign(msg, 0x05, sig);
    CodePage::Set(saved);
    ASSERT_EQ(rc, 0);
    Sm2Parts parts = ReadSm2Signed(sig);
    EXPECT_EQ(parts.content, gb2312);
    EXPECT_TRUE(OpensslSm2Verify(m_sm2Sign, parts.rs, gb2312));
}

// A signed-data message carries the certificate it is checked with, so the
// verdict holds for anyone's message; the signer's summary and "selected" are
// what tell the user's own signature from a forger's who copied the user's
// names. Only a bare signature is always checked with the selected key.
TEST_F(SkfCertificate, VerifyNamesTheSignerAndWhetherItIsTheSelectedKey) {
    for (const bool sm2 : {true, false}) {
        SCOPED_TRACE(sm2 ? "SM2" : "RSA");
        CSKFProvider skf(SKF_LIB);
        ASSERT_EQ(skf.LoadLib(SKF_LIB), SAR_OK);
        SMCertificate c(true);
        ASSERT_EQ(c.InitialzeSKF(&skf, sm2 ? kSm2 : kRsa), 0);
        const std::string& own = sm2 ? m_sm2Sign : m_rsaSign;
        std::string ownCopy = own;
        certificate_info_t ownInfo;
        GetInfoEx(&ownInfo, ownCopy);
        ASSERT_FALSE(ownInfo.sn.empty());
        const int hash = sm2 ? 0x05 : 0x06;

        msgtest::Pkey forgerKey = msgtest::freshKey(sm2 ? "SM2" : "RSA");
        ASSERT_TRUE(forgerKey);
        const std::string forged =
            msgtest::forgeCertificate(own, forgerKey.get(), 0x0F0E1D, sm2 ? EVP_sm3() : EVP_sha256());
        ASSERT_FALSE(forged.empty());
        const std::string forgerSig =
            sm2 ? msgtest::derToRaw(msgtest::opensslSign(forgerKey.get(), EVP_sm3(), kMessage, "1234567812345678"))
                : msgtest::opensslSign(forgerKey.get(), EVP_sha256(), kMessage);
        ASSERT_FALSE(forgerSig.empty());

        struct Case {
            const char* name;
            int form;
            bool forger;
            int code;
        };
        const Case cases[] = {
            {"own attached", 0x00, false, 0},     {"own detached", 0x10, false, 0},     {"own raw", 0x20, false, 0},
            {"forger's attached", 0x00, true, 0}, {"forger's detached", 0x10, true, 0}, {"forger's raw", 0x20, true, 3},
        };
        for (const Case& tc : cases) {
            SCOPED_TRACE(tc.name);
            const int flags = hash | tc.form;
            std::string sig;
            if (!tc.forger) {
                std::string msg = kMessage;
                ASSERT_EQ(c.sign(msg, flags, sig), 0);
            } else if (tc.form == 0x20) {
                sig = forgerSig;
            } else {
                const std::string content = tc.form == 0x00 ? kMessage : std::string();
                sig = sm2 ? MakeSM2P7Signed(content, forged, forgerSig, 0)
                          : MakePKCS7Signed(content, forged, forgerSig, NID_sha256);
            }
            ASSERT_FALSE(sig.empty());
            const std::string msg = tc.form == 0x00 ? std::string() : kMessage;

            certificate_info_t signer;
            signer.sn = "left over";
            bool selected = tc.forger;  // the opposite of what should come back
            EXPECT_EQ(c.verify(sig, flags, msg, signer, selected), tc.code);
            EXPECT_EQ(c.verify(sig, flags, msg), tc.code) << "the verdict alone is as before";
            if (tc.code != 0) {
                EXPECT_FALSE(selected);
                EXPECT_EQ(signer.sn, "");
                EXPECT_EQ(signer.PUB, "");
                continue;
            }
            EXPECT_EQ(selected, !tc.forger);
            EXPECT_EQ(signer.sn, tc.forger ? "0F0E1D" : ownInfo.sn);
            EXPECT_EQ(signer.PUB, ICodec::encode(tc.forger ? forged : own));
            // The names are the user's either way: they prove nothing.
            EXPECT_EQ(signer.CN, ownInfo.CN);
            EXPECT_FALSE(signer.subject.empty());
            EXPECT_EQ(signer.subject, SubjectLine(own));

            // A changed message has no signer.
            std::string bad = tc.form == 0x00 ? TamperContent(sig, kMessage) : sig;
            EXPECT_EQ(c.verify(bad, flags, tc.form == 0x00 ? "" : kMessage + "!", signer, selected), 3);
            EXPECT_FALSE(selected);
            EXPECT_EQ(signer.sn, "");
            EXPECT_EQ(signer.subject, "");
        }
    }
}

// Of several SM2 signers that verify, the one with the selected key is named,
// wherever it stands among them.
TEST_F(SkfCertificate, OfSeveralSignersTheSelectedKeyIsNamed) {
    auto c = Bind(kSm2);
    msgtest::Pkey forgerKey = msgtest::freshKey("SM2");
    ASSERT_TRUE(forgerKey);
    // The shortest serial number, so the forger's signer sorts first in the
    // encoded set whatever the user's serial is.
    const std::string forged = msgtest::forgeCertificate(m_sm2Sign, forgerKey.get(), 1, EVP_sm3());
    const std::string forgerSig =
        msgtest::derToRaw(msgtest::opensslSign(forgerKey.get(), EVP_sm3(), kMessage, "1234567812345678"));
    ASSERT_FALSE(forged.empty());
    ASSERT_EQ(forgerSig.size(), 64u);

    std::string msg = kMessage, own;
    ASSERT_EQ(c->sign(msg, 0x05, own), 0);
    const std::string theirs = MakeSM2P7Signed(kMessage, forged, forgerSig, 0);
    ASSERT_FALSE(theirs.empty());

    // The forger's message with the user's signer and certificate added.
    using Sm2P7 = std::unique_ptr<sm::SM2_P7, decltype(&sm::SM2_P7_free)>;
    auto decode = [](const std::string& der) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        return Sm2P7(sm::d2i_SM2_P7(nullptr, &p, static_cast<long>(der.size())), &sm::SM2_P7_free);
    };
    Sm2P7 both = decode(theirs);
    Sm2P7 donor = decode(own);
    ASSERT_TRUE(both && donor);
    sm::SM2_SIGNER_INFO* si = sm::sk_SM2_SIGNER_INFO_pop(sm::SM2_P7_get_signer_info(donor.get()));
    ASSERT_NE(si, nullptr);
    if (!sm::SM2_P7_add_signer(both.get(), si)) {
        sm::SM2_SIGNER_INFO_free(si);
        FAIL() << "add_signer";
    }
    msgtest::X509Ptr ownCert = msgtest::decodeCert(m_sm2Sign);
    ASSERT_TRUE(ownCert);
    ASSERT_EQ(sm::SM2_P7_add_certificate(both.get(), ownCert.get()), 1);
    const int len = sm::i2d_SM2_P7(both.get(), nullptr);
    ASSERT_GT(len, 0);
    std::string der(static_cast<size_t>(len), '\0');
    unsigned char* out = reinterpret_cast<unsigned char*>(&der[0]);
    ASSERT_EQ(sm::i2d_SM2_P7(both.get(), &out), len);

    // The forger's signer comes first on the wire, so the first that
    // verifies is not the one named.
    Sm2P7 reread = decode(der);
    ASSERT_TRUE(reread);
    auto* signers = sm::SM2_P7_get_signer_info(reread.get());
    ASSERT_EQ(sm::sk_SM2_SIGNER_INFO_num(signers), 2);
    EXPECT_EQ(ASN1_INTEGER_get(sm::sk_SM2_SIGNER_INFO_value(signers, 0)->issuer_and_serial->serial), 1);

    certificate_info_t signer;
    bool selected = false;
    ASSERT_EQ(c->verify(der, 0x05, "", signer, selected), 0);
    EXPECT_TRUE(selected);
    EXPECT_EQ(signer.PUB, ICodec::encode(m_sm2Sign));
}

// ---- PKCS#11 ------------------------------------------------------------

class P11Certificate : public p11test::TokenTest {
protected:
    void SetUp() override {
        p11test::TokenTest::SetUp();
        Open();
        m_keys = MakeRsa("k1", 2048, true);
        m_pub = PublicOf(m_keys.pub);
        ASSERT_TRUE(m_pub);
        auto cert = CertFor(m_keys, "p11 signer");
        m_der = cert->toDer();
        ASSERT_FALSE(m_der.empty());
        ASSERT_EQ(m_cert.initFromCertObj(std::move(cert)), 0);
    }

    std::string OpensslRsa(bool encrypt, EVP_PKEY* key, const std::string& in) {
        p11test::Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
        if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
            return {};
        auto op = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
        const auto* p = reinterpret_cast<const unsigned char*>(in.data());
        size_t len = 0;
        if (op(ctx.get(), nullptr, &len, p, in.size()) != 1) return {};
        std::string out(len, '\0');
        if (op(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &len, p, in.size()) != 1) return {};
        out.resize(len);
        return out;
    }

    p11test::KeyPair m_keys{0, 0};
    p11test::Owned<EVP_PKEY> m_pub;
    std::string m_der;
    SMCertificate m_cert{true};
};

TEST_P(P11Certificate, SignsEveryFormAndOpensslAgrees) {
    struct Case {
        int flags;
        const EVP_MD* md;
        const char* digestName;
    };
    const Case cases[] = {{0x00, EVP_sha1(), "sha1"},
                          {0x03, EVP_md5(), "md5"},
                          {0x06, EVP_sha256(), "sha256"},
                          {0x16, EVP_sha256(), "sha256"},
                          {0x26, EVP_sha256(), "sha256"}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(::testing::Message() << "flags 0x" << std::hex << tc.flags);
        std::string msg = kMessage, sig;
        ASSERT_EQ(m_cert.sign(msg, tc.flags, sig), 0);
        EXPECT_EQ(m_cert.verify(sig, tc.flags, kMessage), 0);
        const int form = tc.flags & 0xF0;
        if (form == 0x00) {
            std::string bad = TamperContent(sig, kMessage);
            EXPECT_EQ(m_cert.verify(bad, tc.flags, ""), 3);
        } else
            EXPECT_EQ(m_cert.verify(sig, tc.flags, kMessage + "!"), 3);

        if (form == 0x20) {
            EXPECT_TRUE(p11test::VerifyWith(m_pub.get(), tc.md, sig, kMessage));
            continue;
        }
        auto seen = OpensslCmsVerify(sig, form == 0x10 ? &kMessage : nullptr);
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(*seen, kMessage);
        ScratchDir dir;
        dir.put("sig.der", sig);
        ASSERT_EQ(dir.openssl("cms -cmsout -print -inform DER -in sig.der"), 0);
        EXPECT_NE(dir.output().find(std::string("algorithm: ") + tc.digestName), std::string::npos) << dir.output();
    }
}

// Every hash nibble: the digest the token signed (the bare signature
// verifies with it, here and by this system's own check) and the one the
// message names. Nibbles that name no hash, MD4 and "SHA-1 for RSA" sign
// SHA-1; MD2 and SM3 ask for mechanisms an RSA key on this token refuses.
TEST_P(P11Certificate, EveryHashNibbleSignsWithTheDigestItNames) {
    struct Case {
        int nibble;
        const EVP_MD* md;  // null: refused
        int named;
    };
    const Case cases[] = {
        {0x0, EVP_sha1(), NID_sha1},     {0x1, nullptr, NID_undef},   {0x2, EVP_sha1(), NID_sha1},
        {0x3, EVP_md5(), NID_md5},       {0x4, EVP_sha1(), NID_sha1}, {0x5, nullptr, NID_undef},
        {0x6, EVP_sha256(), NID_sha256}, {0x7, EVP_sha1(), NID_sha1}, {0xA, EVP_sha1(), NID_sha1},
        {0xF, EVP_sha1(), NID_sha1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(::testing::Message() << "nibble 0x" << std::hex << tc.nibble);
        std::string msg = kMessage, bare, attached;
        if (tc.md == nullptr) {
            EXPECT_EQ(m_cert.sign(msg, 0x20 | tc.nibble, bare), -2);
            continue;
        }
        ASSERT_EQ(m_cert.sign(msg, 0x20 | tc.nibble, bare), 0);
        EXPECT_TRUE(p11test::VerifyWith(m_pub.get(), tc.md, bare, kMessage));
        EXPECT_EQ(m_cert.verify(bare, 0x20 | tc.nibble, kMessage), 0);
        ASSERT_EQ(m_cert.sign(msg, tc.nibble, attached), 0);
        EXPECT_EQ(NamedDigest(attached), tc.named);
    }
}

TEST_P(P11Certificate, SummaryCarriesTheObjectValue) {
    certificate_info_t ci;
    ASSERT_EQ(m_cert.getCertInfo(ci), 1);
    EXPECT_EQ(ci.PUB, ICodec::encode(m_der));
    EXPECT_EQ(ci.CN, "p11 signer");
    EXPECT_FALSE(m_cert.isgmcert());
}

TEST_P(P11Certificate, EncryptsAndDecryptsBothWaysWithOpenssl) {
    p11test::Owned<EVP_PKEY> priv(ExportPrivate(m_keys.priv));
    ASSERT_TRUE(priv);

    std::string abc = "abc", cipher, plain;
    ASSERT_EQ(m_cert.encrypt(abc, cipher, 0), 0);
    EXPECT_EQ(cipher.size(), 256u);
    EXPECT_EQ(OpensslRsa(false, priv.get(), cipher), "abc");
    ASSERT_EQ(m_cert.decrypt(cipher, plain, 0), 0);
    EXPECT_EQ(plain, "abc");

    // Not UTF-8, with a zero byte: it must come back byte for byte.
    const std::string binary("\xff\x00\xc3\x28\x80", 5);
    std::string theirs = OpensslRsa(true, m_pub.get(), binary);
    ASSERT_FALSE(theirs.empty());
    plain.clear();
    ASSERT_EQ(m_cert.decrypt(theirs, plain, 0), 0);
    EXPECT_EQ(plain, binary);

    std::string garbage(256, '\x5a');
    EXPECT_EQ(m_cert.decrypt(garbage, plain, 0), 5);
}

INSTANTIATE_TEST_SUITE_P(Routes, P11Certificate, ::testing::Values(p11test::Route::Direct, p11test::Route::Forward),
                         p11test::RouteName);

}  // namespace
