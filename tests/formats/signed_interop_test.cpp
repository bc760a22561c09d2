// Signed data as other software makes and reads it: GM/T 0010 signers with
// the DER signature and with signed attributes, PKCS#7 with signed
// attributes (tests/fixtures/signed, see its README), the strict reading of
// the DER SM2 signature, and the messages this system makes: unchanged by
// default, and with the DER signature checked by Botan.

#include "SM/fp7.h"
#include "SM/sm3.h"
#include "SM/sm_oid.h"
#include "core/OsOpenssl.h"
#include "messages_test_util.h"

#include <botan/ec_group.h>
#include <botan/pubkey.h>
#include <botan/sm2.h>

#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace msgtest;

namespace {

// Distinguishing identifier for SM2 signing: it is passed both to opensslSign and, joined with
// ",SM3", to Botan's verifier, and the two must match or no signature checks.
const char kId[] = "1234567812345678";

// Reads from VAULTLINE_FIXTURES/signed. A missing file records a non-fatal failure and returns
// empty, so the test still runs and fails later where the empty data is decoded.
std::string signedFixture(const std::string& name) {
    const std::string data = readFile(std::string(VAULTLINE_FIXTURES) + "/signed/" + name);
    EXPECT_FALSE(data.empty()) << "fixture signed/" << name << " missing; run tests/fixtures/make-signed.mjs";
    return data;
}

struct Sm2P7Free {
    void operator()(sm::SM2_P7* p) const { sm::SM2_P7_free(p); }
};
using Sm2P7 = std::unique_ptr<sm::SM2_P7, Sm2P7Free>;

// d2i advances the local pointer only, so der is not changed. A parse failure gives an empty
// Sm2P7, which callers test before use.
Sm2P7 decodeSm2(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return Sm2P7(sm::d2i_SM2_P7(nullptr, &p, static_cast<long>(der.size())));
}

// As the verify command checks a GM/T 0010 message: the attached content, or
// msg for a detached one.
bool verifyGm(const std::string& der, std::string msg) {
    Sm2P7 p7 = decodeSm2(der);
    // An empty msg passes nullptr, so an attached message is checked against its own content. An
    // empty detached content cannot be told apart from "use the attached one".
    return p7 && SM2P7Verify(p7.get(), msg.empty() ? nullptr : &msg[0], static_cast<int>(msg.size()));
}

// Offset of the first signer's signature (the contents of its OCTET STRING).
size_t signatureAt(const std::string& der) {
    // back() is the signerInfos SET. Starting at field 3 skips the three SignerInfo fields before
    // the optional attributes, so the first OCTET STRING found after them is the encrypted digest.
    auto el = signedDataElements(der);
    if (!el) return std::string::npos;
    auto signers = children(der, el->back());
    if (!signers || signers->empty()) return std::string::npos;
    auto fields = children(der, (*signers)[0]);
    if (!fields) return std::string::npos;
    for (size_t i = 3; i < fields->size(); ++i) {
        if ((*fields)[i].tag == 0x04) return (*fields)[i].start;
    }
    return std::string::npos;
}

sm::SM2_SIGNER_INFO* firstSigner(sm::SM2_P7* p7) {
    // Index 0 only: every fixture here carries a single signer.
    return sm::sk_SM2_SIGNER_INFO_value(sm::SM2_P7_get_signer_info(p7), 0);
}

// Returns the 32 raw digest bytes, not hex, to match what a messageDigest attribute holds.
std::string sm3(const std::string& data) {
    unsigned char md[32];
    sm::SM3(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// ---- Messages made by other software ----------------------------------------

TEST(SignedInterop, MessagesFromOtherSoftwareVerifyAndAChangedByteDoesNot) {
    const std::string content = signedFixture("content.txt");
    struct Case {
        const char* file;
        bool gm;
        bool detached;
    };
    // gm picks the GM/T 0010 reader (verifyGm) rather than PKCS7Verify. detached means the content
    // must be given to the verifier.
    const Case cases[] = {
        {"gm-der-attached.der", true, false},       {"gm-der-detached.der", true, true},
        {"gm-der-attrs-attached.der", true, false}, {"gm-der-attrs-detached.der", true, true},
        {"rsa-cms-attached.der", false, false},     {"rsa-cms-detached.der", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string der = signedFixture(c.file);
        // Empty for attached messages, so the verifier uses the embedded content.
        const std::string msg = c.detached ? content : std::string();
        auto verify = [&](const std::string& m, const std::string& text) {
            return c.gm ? verifyGm(m, text) : PKCS7Verify(m, text);
        };
        EXPECT_TRUE(verify(der, msg));

        // One byte of the content: inside the message, or the message given.
        std::string changedText = content;
        // Flipping the low bit of byte 5 needs content of at least six bytes. The same offset is
        // used inside the message below.
        changedText[5] ^= 0x01;
        if (c.detached) {
            EXPECT_FALSE(verify(der, changedText));
        } else {
            // The first occurrence of the content bytes is taken as the embedded content.
            const size_t at = der.find(content);
            ASSERT_NE(at, std::string::npos);
            std::string changed = der;
            changed[at + 5] ^= 0x01;
            EXPECT_FALSE(verify(changed, msg)) << "content";
        }
        // One byte of the signature.
        const size_t sigAt = signatureAt(der);
        ASSERT_NE(sigAt, std::string::npos);
        std::string changed = der;
        // Offset 12 lies inside the signature value. For a DER SM2 signature such as 30 44 02 20
        // followed by r, it is the ninth byte of r.
        changed[sigAt + 12] ^= 0x01;
        EXPECT_FALSE(verify(changed, msg)) << "signature";
    }
}

// Signer infos with signed attributes, varied one thing at a time and signed
// again with OpenSSL: the verifier must check the attributes, not only the
// signature over them.
class SignedAttributes : public ::testing::Test {
protected:
    // A failed ASSERT here stops the test body from running, so the tests never see a null cert_
    // or key_.
    void SetUp() override {
        certDer_ = fixture("sm2.der");
        cert_ = decodeCert(certDer_);
        key_ = fixtureKey("sm2.key.pem");
        ASSERT_TRUE(cert_ && key_);
        content_ = signedFixture("content.txt");
    }
    std::string certDer_;
    X509Ptr cert_;
    Pkey key_;
    std::string content_;
};

X509_ATTRIBUTE* typeAttr(int nid) {
    // -1 selects the internal GM/T sm2p7data OID, and any other value a standard NID. OBJ_dup
    // gives the attribute its own object.
    ASN1_OBJECT* obj = nid == -1 ? sm::SM2_OBJ_nid2obj(sm::NID_internal_sm2p7data) : OBJ_nid2obj(nid);
    return X509_ATTRIBUTE_create(NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_dup(obj));
}

X509_ATTRIBUTE* digestAttr(const std::string& md) {
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(md.data()), static_cast<int>(md.size()));
    // The attribute takes the octet string, which is freed with it when the signer's attribute
    // stack is freed.
    return X509_ATTRIBUTE_create(NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, os);
}

TEST_F(SignedAttributes, Gm0010SignerChecksItsAttributes) {
    const std::string good = sm3(content_);
    // kDerOverAttrs signs the attribute encoding and stores DER. kRawOverAttrs stores the same
    // signature as 64-byte r || s. kDerOverContent signs the bare content although attributes are
    // present.
    enum Sign { kDerOverAttrs, kRawOverAttrs, kDerOverContent };
    struct Case {
        const char* name;
        std::vector<X509_ATTRIBUTE*> attrs;  // in DER (sorted) order
        Sign how;
        int expect;
    };
    std::vector<Case> cases;
    // Only the first two cases must verify (expect 1). Every other case changes one thing: what is
    // signed, the digest, the content type, or the count of attributes.
    cases.push_back({"content type and digest", {typeAttr(-1), digestAttr(good)}, kDerOverAttrs, 1});
    cases.push_back({"raw r || s over them", {typeAttr(-1), digestAttr(good)}, kRawOverAttrs, 1});
    cases.push_back({"signature over the content", {typeAttr(-1), digestAttr(good)}, kDerOverContent, 0});
    cases.push_back({"digest of other content", {typeAttr(-1), digestAttr(sm3(content_ + "."))}, kDerOverAttrs, 0});
    cases.push_back({"content type id-data", {typeAttr(NID_pkcs7_data), digestAttr(good)}, kDerOverAttrs, 0});
    cases.push_back({"no content type", {digestAttr(good)}, kDerOverAttrs, 0});
    cases.push_back({"no digest", {typeAttr(-1)}, kDerOverAttrs, 0});
    cases.push_back({"digest twice", {typeAttr(-1), digestAttr(good), digestAttr(good)}, kDerOverAttrs, 0});
    cases.push_back({"empty set", {}, kDerOverAttrs, 0});

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Decoded afresh for every case because the signer is rewritten in place below.
        Sm2P7 p7 = decodeSm2(signedFixture("gm-der-attrs-attached.der"));
        ASSERT_TRUE(p7);
        sm::SM2_SIGNER_INFO* si = firstSigner(p7.get());
        // The fixture's attributes are dropped, and the case's take their place in the signer.
        sk_X509_ATTRIBUTE_pop_free(si->auth_attr, X509_ATTRIBUTE_free);
        si->auth_attr = sk_X509_ATTRIBUTE_new_null();
        for (X509_ATTRIBUTE* a : c.attrs) {
            ASSERT_TRUE(a != nullptr && sk_X509_ATTRIBUTE_push(si->auth_attr, a) > 0);
        }
        unsigned char* der = nullptr;
        // Encodes the attribute set in the form that gets signed. The verifier must rebuild this
        // same encoding, or even the good cases fail.
        const int len = sm::i2d_SM2_ATTR_SIGN(si->auth_attr, &der);
        ASSERT_GT(len, 0);
        const std::string attrsDer(reinterpret_cast<char*>(der), static_cast<size_t>(len));
        OPENSSL_free(der);
        // Signing content_ instead of attrsDer checks that a signer with attributes is never
        // accepted on a signature over the raw content.
        std::string sig = opensslSign(key_.get(), EVP_sm3(), c.how == kDerOverContent ? content_ : attrsDer, kId);
        // The raw case expects 1, so the GM/T path must accept r || s as well as DER over the
        // attributes.
        if (c.how == kRawOverAttrs) sig = derToRaw(sig);
        ASSERT_FALSE(sig.empty());
        ASSERT_EQ(ASN1_OCTET_STRING_set(si->enc_digest, reinterpret_cast<const unsigned char*>(sig.data()),
                                        static_cast<int>(sig.size())),
                  1);
        // A copy, because the verify call takes a non-const pointer.
        std::string msg = content_;
        EXPECT_EQ(sm::SM2_P7_signatureVerify(p7.get(), si, cert_.get(), reinterpret_cast<unsigned char*>(&msg[0]),
                                             static_cast<int>(msg.size())),
                  c.expect);
    }
}

// The same checks on the PKCS#7 path, with an RSA signer made by `openssl
// cms -sign` and its attributes replaced and signed again.
TEST(SignedAttributesRsa, Pkcs7SignerChecksItsAttributes) {
    const std::string content = signedFixture("content.txt");
    Pkey key = fixtureKey("rsa-email.key.pem");
    ASSERT_TRUE(key);
    unsigned char sha[32];
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), sha);
    // The SHA-256 of the content is the only messageDigest value that should pass.
    const std::string good(reinterpret_cast<char*>(sha), sizeof sha);
    struct Case {
        const char* name;
        std::vector<X509_ATTRIBUTE*> attrs;
        bool overContent;
        bool expect;
    };
    std::vector<Case> cases;
    // For PKCS#7 the expected content type is id-data, and only this case must verify.
    cases.push_back({"content type and digest", {typeAttr(NID_pkcs7_data), digestAttr(good)}, false, true});
    cases.push_back({"signature over the content", {typeAttr(NID_pkcs7_data), digestAttr(good)}, true, false});
    cases.push_back(
        {"digest of other content", {typeAttr(NID_pkcs7_data), digestAttr(std::string(32, 'x'))}, false, false});
    // Naming signedData as the content type must be refused even with the right digest.
    cases.push_back({"content type signedData", {typeAttr(NID_pkcs7_signed), digestAttr(good)}, false, false});
    cases.push_back({"no content type", {digestAttr(good)}, false, false});

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fixtureDer = signedFixture("rsa-cms-attached.der");
        const unsigned char* p = reinterpret_cast<const unsigned char*>(fixtureDer.data());
        std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(fixtureDer.size())),
                                                         PKCS7_free);
        ASSERT_TRUE(p7);
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
        sk_X509_ATTRIBUTE_pop_free(si->auth_attr, X509_ATTRIBUTE_free);
        si->auth_attr = sk_X509_ATTRIBUTE_new_null();
        for (X509_ATTRIBUTE* a : c.attrs) {
            ASSERT_TRUE(a != nullptr && sk_X509_ATTRIBUTE_push(si->auth_attr, a) > 0);
        }
        unsigned char* der = nullptr;
        // PKCS7_ATTR_SIGN encodes the attributes as a SET, the form the RSA signature covers.
        const int len =
            ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &der, ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
        ASSERT_GT(len, 0);
        const std::string attrsDer(reinterpret_cast<char*>(der), static_cast<size_t>(len));
        OPENSSL_free(der);
        // No identity argument: RSA has no distinguishing identifier.
        const std::string sig = opensslSign(key.get(), EVP_sha256(), c.overContent ? content : attrsDer);
        ASSERT_FALSE(sig.empty());
        ASSERT_EQ(ASN1_OCTET_STRING_set(si->enc_digest, reinterpret_cast<const unsigned char*>(sig.data()),
                                        static_cast<int>(sig.size())),
                  1);
        unsigned char* out = nullptr;
        // The whole message is re-encoded because PKCS7Verify reads DER, not the in-memory PKCS7.
        const int outLen = i2d_PKCS7(p7.get(), &out);
        ASSERT_GT(outLen, 0);
        const std::string message(reinterpret_cast<char*>(out), static_cast<size_t>(outLen));
        OPENSSL_free(out);
        // Empty text: the content is attached.
        EXPECT_EQ(PKCS7Verify(message, ""), c.expect);
    }
}

// ---- The DER SM2 signature --------------------------------------------------

std::string tlv(unsigned char tag, const std::string& body) {
    // Writes a one-byte short-form length, so it fits only bodies under 128 bytes. For example,
    // tlv(0x02, 32-byte r) gives 02 20 followed by r.
    return std::string(1, static_cast<char>(tag)) + std::string(1, static_cast<char>(body.size())) + body;
}

// BN_bn2bin writes the minimal big-endian form, so leading zero bytes vanish: hex("05") is one
// byte.
std::string hex(const char* h) {
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(nullptr, BN_free);
    BIGNUM* raw = nullptr;
    BN_hex2bn(&raw, h);
    bn.reset(raw);
    std::string out(static_cast<size_t>(BN_num_bytes(bn.get())), '\0');
    BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(&out[0]));
    return out;
}

TEST(Sm2DerSignature, ReadStrictlyAsDer) {
    const std::string r = hex("11223344556677889900AABBCCDDEEFF11223344556677889900AABBCCDDEEFF");
    const std::string s = hex("0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20");
    // Its top bit is set, so as a DER INTEGER it needs a 00 prefix to read as positive.
    const std::string high = hex("F1223344556677889900AABBCCDDEEFF11223344556677889900AABBCCDDEEFF");
    // The table accepts s = nMinus1 and refuses s = n, so n is an exclusive upper bound for both
    // numbers.
    const std::string n = hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");
    const std::string nMinus1 = hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54122");
    // One zero byte, used as the DER sign pad and alone as r = 0.
    const std::string zero(1, '\0');
    auto sig = [](const std::string& a, const std::string& b) { return tlv(0x30, tlv(0x02, a) + tlv(0x02, b)); };
    std::string longForm = sig(r, s);
    longForm.insert(1, "\x81");  // 30 81 44: a length that fits the short form
    // 30 80 opens a BER indefinite length, closed by the two zero end-of-contents bytes. DER never
    // allows it.
    std::string indefinite = "\x30\x80" + tlv(0x02, r) + tlv(0x02, s) + std::string(2, '\0');

    struct Case {
        const char* name;
        std::string der;
        std::string raw;  // "" when refused
    };
    // raw is always 64 bytes when accepted: each number is left-padded to 32 bytes and its
    // sign-pad zero is removed.
    const Case cases[] = {
        {"plain", sig(r, s), r + s},
        {"r with the high bit, one zero byte", sig(zero + high, s), high + s},
        {"short s, padded on output", sig(r, hex("05")), r + std::string(31, '\0') + "\x05"},
        {"s = n - 1", sig(r, zero + nMinus1), r + nMinus1},
        {"superfluous leading zero", sig(zero + r, s), ""},
        {"negative r (high bit, no zero byte)", sig(high, s), ""},
        {"r = 0", sig(zero, s), ""},
        {"s = n", sig(r, zero + n), ""},
        {"r of 33 significant bytes", sig("\x01" + r, s), ""},
        {"trailing byte", sig(r, s) + std::string(1, '\0'), ""},
        {"long-form length", longForm, ""},
        {"indefinite length", indefinite, ""},
        {"three integers", tlv(0x30, tlv(0x02, r) + tlv(0x02, s) + tlv(0x02, s)), ""},
        {"one integer", tlv(0x30, tlv(0x02, r)), ""},
        {"SET instead of SEQUENCE", tlv(0x31, tlv(0x02, r) + tlv(0x02, s)), ""},
        {"truncated", sig(r, s).substr(0, 60), ""},
        {"64 bytes r || s", r + s, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SM2_sig_der_to_raw returns r || s, or "" for any encoding a strict DER reader would
        // refuse.
        EXPECT_EQ(sm::SM2_sig_der_to_raw(reinterpret_cast<const unsigned char*>(c.der.data()), c.der.size()), c.raw);
    }

    // And back: the DER OpenSSL writes for the same numbers.
    for (const std::string& rs : {r + s, high + s, std::string(31, '\0') + "\x05" + s}) {
        std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> e(ECDSA_SIG_new(), ECDSA_SIG_free);
        const auto* b = reinterpret_cast<const unsigned char*>(rs.data());
        // set0 hands both BIGNUMs to e, which frees them.
        ASSERT_EQ(ECDSA_SIG_set0(e.get(), BN_bin2bn(b, 32, nullptr), BN_bin2bn(b + 32, 32, nullptr)), 1);
        unsigned char* der = nullptr;
        const int len = i2d_ECDSA_SIG(e.get(), &der);
        ASSERT_GT(len, 0);
        EXPECT_EQ(sm::SM2_sig_raw_to_der(rs), std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
        OPENSSL_free(der);
    }
    // Input must be exactly 64 bytes: 65 gives "".
    EXPECT_EQ(sm::SM2_sig_raw_to_der(r + s + "x"), "");
}

// A bare DER signature, as the verify command takes it for form 0x20.
TEST(Sm2DerSignature, BareDerSignatureVerifiesBigEndianOnly) {
    X509Ptr cert = decodeCert(fixture("sm2.der"));
    Pkey key = fixtureKey("sm2.key.pem");
    ASSERT_TRUE(cert && key);
    const std::string msg = "bare SM2 signature";
    const std::string der = opensslSign(key.get(), EVP_sm3(), msg, kId);
    // derToRaw gives two 32-byte big-endian halves, checked to be 64 bytes below.
    const std::string rs = derToRaw(der);
    ASSERT_EQ(rs.size(), 64u);
    std::string reversed = rs;
    // Each half is reversed on its own, giving r and s as little-endian bytes. Their DER must
    // fail, which shows the numbers are read big-endian.
    std::reverse(reversed.begin(), reversed.begin() + 32);
    std::reverse(reversed.begin() + 32, reversed.end());
    struct Case {
        const char* name;
        std::string sig;
        std::string msg;
        int expect;
    };
    const Case cases[] = {
        {"DER", der, msg, 1},
        {"other message", der, msg + ".", 0},
        {"trailing byte", der + "x", msg, 0},
        {"DER of the halves byte-reversed", sm::SM2_sig_raw_to_der(reversed), msg, 0},
        {"r || s", rs, msg, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SM2VerifyDer returns 1 or 0. The trailing-byte case shows nothing may follow the
        // SEQUENCE.
        EXPECT_EQ(sm::SM2VerifyDer(cert.get(), reinterpret_cast<const unsigned char*>(c.sig.data()), c.sig.size(),
                                   reinterpret_cast<const unsigned char*>(c.msg.data()), c.msg.size()),
                  c.expect);
    }
}

// ---- What this system makes -------------------------------------------------

class OwnMessages : public ::testing::Test {
protected:
    void SetUp() override { content_ = signedFixture("content.txt"); }
    std::string content_;
};

// The default output stays what relying servers parse today: the golden
// messages were made with the same signatures by the build before the DER
// form existed.
TEST_F(OwnMessages, DefaultOutputIsUnchangedByteForByte) {
    const std::string sm2 = fixture("sm2.der");
    const std::string rsa = fixture("rsa-email.der");
    // A fixed r || s keeps the output deterministic, so it can be compared byte for byte with the
    // golden files.
    const std::string rs = signedFixture("own-sm2.rs");
    const std::string rsaSig = signedFixture("own-rsa.sig");
    ASSERT_EQ(rs.size(), 64u);
    EXPECT_EQ(MakeSM2P7Signed(content_, sm2, rs, sm::NID_internal_sm3), signedFixture("own-sm2-attached.der"));
    // Empty content makes the detached form.
    EXPECT_EQ(MakeSM2P7Signed("", sm2, rs, sm::NID_internal_sm3), signedFixture("own-sm2-detached.der"));
    EXPECT_EQ(MakePKCS7Signed(content_, rsa, rsaSig, NID_sha256), signedFixture("own-rsa-attached.der"));
    EXPECT_EQ(MakePKCS7Signed("", rsa, rsaSig, NID_sha256), signedFixture("own-rsa-detached.der"));
    // Checks that the golden files still verify, not only that they match.
    EXPECT_TRUE(verifyGm(signedFixture("own-sm2-attached.der"), ""));
    EXPECT_TRUE(PKCS7Verify(signedFixture("own-rsa-detached.der"), content_));
}

// A message carrying the DER signature, as the sign flag 0x8000 makes it,
// checked by Botan's SM2 with the default identity.
TEST_F(OwnMessages, DerSignatureVerifiesWithBotan) {
    const std::string certDer = fixture("sm2.der");
    X509Ptr cert = decodeCert(certDer);
    Pkey key = fixtureKey("sm2.key.pem");
    ASSERT_TRUE(cert && key);
    // Several signatures, so that r or s with a leading zero byte or the
    // high bit set turn up.
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const std::string rs = derToRaw(opensslSign(key.get(), EVP_sm3(), content_, kId));
        ASSERT_EQ(rs.size(), 64u);
        // Passing the DER form instead of r || s makes MakeSM2P7Signed embed the DER signature.
        const std::string der = MakeSM2P7Signed(content_, certDer, sm::SM2_sig_raw_to_der(rs), sm::NID_internal_sm3);
        ASSERT_FALSE(der.empty());
        EXPECT_TRUE(verifyGm(der, ""));

        Sm2P7 p7 = decodeSm2(der);
        ASSERT_TRUE(p7);
        const ASN1_OCTET_STRING* encDigest = firstSigner(p7.get())->enc_digest;
        const std::vector<uint8_t> sig(ASN1_STRING_get0_data(encDigest),
                                       ASN1_STRING_get0_data(encDigest) + ASN1_STRING_length(encDigest));
        // 0x30 is the SEQUENCE tag. An r || s signature would start with a byte of r.
        ASSERT_EQ(sig[0], 0x30) << "DER SEQUENCE, not r || s";

        // The public point as the certificate carries it (uncompressed).
        const ASN1_BIT_STRING* point = X509_get0_pubkey_bitstr(cert.get());
        // 65 bytes: the 04 prefix followed by 32-byte x and y.
        ASSERT_TRUE(point != nullptr && ASN1_STRING_length(point) == 65);
        const Botan::EC_Group group("sm2p256v1");
        // OS2ECP decodes the uncompressed point on the sm2p256v1 curve.
        const Botan::SM2_PublicKey pub(group, group.OS2ECP(ASN1_STRING_get0_data(point), 65));
        // The parameter is "identity,hash", so the same kId used when signing is needed.
        // DER_SEQUENCE makes Botan parse the signature as DER rather than fixed-length r || s.
        Botan::PK_Verifier verifier(pub, std::string(kId) + ",SM3", Botan::DER_SEQUENCE);
        const auto* text = reinterpret_cast<const uint8_t*>(content_.data());
        EXPECT_TRUE(verifier.verify_message(text, content_.size(), sig.data(), sig.size()));
        const std::string other = content_ + ".";
        // The same signature must fail on content with one extra byte.
        EXPECT_FALSE(verifier.verify_message(reinterpret_cast<const uint8_t*>(other.data()), other.size(), sig.data(),
                                             sig.size()));
    }
}

}  // namespace
