// SM2 signed data (GM/T 0010) around an SM2 signature made by OpenSSL's own
// SM2, and the raw SM2 signature checks.

#include "SM/fp7.h"
#include "SM/sm_oid.h"
#include "core/OsOpenssl.h"
#include "messages_test_util.h"

#include <openssl/objects.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

using namespace msgtest;

namespace {

// Identity string passed to opensslSign for every signature these tests make.
const char kId[] = "1234567812345678";
// Holds CR LF and the bytes 0x01 and 0xfe, so any text conversion or line-ending change on the way
// would break the byte comparisons below.
const char kRawContent[] = "SM2 signed text\r\n\x01\xfe end";
// sizeof counts the terminating zero, so subtracting one gives the 23 written bytes; building with
// an explicit length keeps every byte as written.
const std::string kContent(kRawContent, sizeof kRawContent - 1);

// Deleter that lets Sm2P7 free a decoded structure through SM2_P7_free when the owning pointer
// goes out of scope.
struct Sm2P7Free {
    void operator()(sm::SM2_P7* p) const { sm::SM2_P7_free(p); }
};
using Sm2P7 = std::unique_ptr<sm::SM2_P7, Sm2P7Free>;

// Decodes a whole DER message; d2i advances only the local pointer, not the string. A failed
// decode yields an empty pointer, which each caller checks with ASSERT_TRUE before use.
Sm2P7 decodeSm2(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return Sm2P7(sm::d2i_SM2_P7(nullptr, &p, static_cast<long>(der.size())));
}

// The SM2 checks take non-const unsigned char pointers, so callers pass writable copies of their
// strings through this cast.
unsigned char* ubytes(std::string& s) {
    return reinterpret_cast<unsigned char*>(&s[0]);
}

// Turns big-endian r || s into each half in reversed byte order: r bytes 00 01 .. 1f become 1f ..
// 00, and s likewise. The string must hold at least 32 bytes.
std::string reverseHalves(std::string rs) {
    std::reverse(rs.begin(), rs.begin() + 32);
    std::reverse(rs.begin() + 32, rs.end());
    return rs;
}

// Each test gets the SM2 signing certificate twice: as DER, compared byte for byte with what
// messages carry, and decoded. It also gets the certificate's private key.
class Sm2Message : public ::testing::Test {
protected:
    void SetUp() override {
        certDer_ = fixture("sm2.der");
        key_ = fixtureKey("sm2.key.pem");
        // An ASSERT in SetUp ends the test before its body runs on a missing key or certificate.
        ASSERT_TRUE(key_);
        cert_ = decodeCert(certDer_);
        ASSERT_TRUE(cert_);
    }
    // OpenSSL's SM2 over data with the default identity, as r || s.
    std::string rawSign(const std::string& data) const {
        // opensslSign returns the DER SEQUENCE of two integers, and derToRaw turns it into
        // fixed-width r || s. EXPECT is used rather than ASSERT because gtest's fatal assertions
        // need a void function.
        std::string rs = derToRaw(opensslSign(key_.get(), EVP_sm3(), data, kId));
        EXPECT_EQ(rs.size(), 64u);
        return rs;
    }
    // Callers treat an empty result as a refusal, so emptiness is flagged here while the string is
    // still returned.
    std::string make(const std::string& text, const std::string& rs, int hashNid = sm::NID_internal_sm3) const {
        std::string der = MakeSM2P7Signed(text, certDer_, rs, hashNid);
        EXPECT_FALSE(der.empty());
        return der;
    }

    std::string certDer_;
    X509Ptr cert_;
    Pkey key_;
};

// ---- Raw SM2 signatures -----------------------------------------------------

TEST_F(Sm2Message, RawSignatureFormsAndLengths) {
    const std::string rs = rawSign(kContent);
    X509Ptr p256 = decodeCert(fixture("p256.der"));
    ASSERT_TRUE(p256);
    struct Case {
        const char* name;
        X509* cert;
        std::string sig;
        std::string msg;
        int expect;
    };
    // Both byte orders and bytes past the 64th are accepted. A short signature, swapped halves, a
    // different message, a non-SM2 key and a null certificate each give 0.
    const Case cases[] = {
        {"big-endian r || s", cert_.get(), rs, kContent, 1},
        {"each half byte-reversed", cert_.get(), reverseHalves(rs), kContent, 1},
        {"bytes after the 64th are ignored", cert_.get(), rs + "xyz", kContent, 1},
        {"63 bytes", cert_.get(), rs.substr(0, 63), kContent, 0},
        {"other message", cert_.get(), rs, kContent + ".", 0},
        {"halves swapped", cert_.get(), rs.substr(32) + rs.substr(0, 32), kContent, 0},
        {"P-256 certificate", p256.get(), rs, kContent, 0},
        {"no certificate", nullptr, rs, kContent, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies, because ubytes needs writable strings and the cases are const.
        std::string sig = c.sig;
        std::string msg = c.msg;
        EXPECT_EQ(
            sm::SM2Verify(c.cert, ubytes(sig), static_cast<int>(sig.size()), ubytes(msg), static_cast<int>(msg.size())),
            c.expect);
    }

    // Missing pieces and non-positive lengths.
    std::string sig = rs;
    std::string msg = kContent;
    // Each call passes one null buffer, zero length or negative length while everything else is
    // valid.
    EXPECT_EQ(sm::SM2Verify(cert_.get(), nullptr, 64, ubytes(msg), static_cast<int>(msg.size())), 0);
    EXPECT_EQ(sm::SM2Verify(cert_.get(), ubytes(sig), 64, nullptr, 5), 0);
    EXPECT_EQ(sm::SM2Verify(cert_.get(), ubytes(sig), 64, ubytes(msg), 0), 0);
    EXPECT_EQ(sm::SM2Verify(cert_.get(), ubytes(sig), -64, ubytes(msg), static_cast<int>(msg.size())), 0);
    EXPECT_EQ(sm::SM2Verify(cert_.get(), ubytes(sig), 64, ubytes(msg), static_cast<int>(msg.size())), 1)
        << "the refusals above were for the arguments, not the signature";
}

// A certificate whose key carries the SM2 curve as explicit parameters is an
// SM2 certificate: its key verifies OpenSSL's SM2 signature.
TEST(Sm2ExplicitCurve, RawSignatureVerifies) {
    const std::string der = fixture("sm2-explicit-self.der");
    X509Ptr cert = decodeCert(der);
    Pkey key = fixtureKey("sm2-explicit-self.key.pem");
    ASSERT_TRUE(cert && key);
    // The matching key signs through OpenSSL, so the verifier sees a signature made outside its
    // own code.
    std::string sig = derToRaw(opensslSign(key.get(), EVP_sm3(), kContent, kId));
    ASSERT_EQ(sig.size(), 64u);
    std::string msg = kContent;
    EXPECT_EQ(sm::SM2Verify(cert.get(), ubytes(sig), 64, ubytes(msg), static_cast<int>(msg.size())), 1);
    std::string other = kContent + ".";
    // A single added byte in the message must fail, which shows the 1 above comes from a real
    // check of this key.
    EXPECT_EQ(sm::SM2Verify(cert.get(), ubytes(sig), 64, ubytes(other), static_cast<int>(other.size())), 0);
}

// ---- Making SM2 signed data -------------------------------------------------

// The OBJECT lines of `openssl asn1parse`, in order, as the tool names them.
std::vector<std::string> objectsSeenByTool(const std::string& der) {
    // ScratchDir gives a working directory where the openssl command runs against the file written
    // into it.
    ScratchDir dir;
    dir.put("m.der", der);
    EXPECT_EQ(dir.openssl("asn1parse -inform DER -in m.der"), 0) << dir.errors();
    std::vector<std::string> objects;
    std::istringstream lines(dir.output());
    for (std::string line; std::getline(lines, line);) {
        // Only lines with OBJECT count. The name follows the first colon after it; a line without
        // a colon still adds an empty entry, so positions stay aligned.
        const size_t at = line.find("OBJECT");
        if (at != std::string::npos) {
            const size_t colon = line.find(':', at);
            objects.push_back(colon == std::string::npos ? "" : line.substr(colon + 1));
        }
    }
    return objects;
}

TEST_F(Sm2Message, ToolSeesTheSm2IdentifiersWhateverHashNumberIsGiven) {
    const std::string rs = rawSign(kContent);
    // The tool names what it knows by its long name and writes the rest in
    // dotted form.
    const std::string sm3 = OBJ_nid2ln(NID_sm3);
    const std::string sm2 = OBJ_nid2ln(NID_sm2);
    const std::string der = make(kContent, rs);
    // int{} makes every element of the braced list an int, so range-for can deduce one
    // initializer_list type. The loop shows the hash number changes none of the bytes, even for
    // unrelated digests.
    for (const int hashNid : {NID_sha256, NID_md2, int{sm::NID_internal_sm3}}) {
        SCOPED_TRACE(hashNid);
        EXPECT_EQ(make(kContent, rs, hashNid), der) << "the digest is always SM3";
    }
    const auto objects = objectsSeenByTool(der);
    // Objects from the embedded certificate sit between the first three and the last two, so those
    // two are taken from the end.
    ASSERT_GE(objects.size(), 6u);
    EXPECT_EQ(objects[0], "1.2.156.10197.6.1.4.2.2");
    EXPECT_EQ(objects[1], sm3) << "digest-algorithm set";
    EXPECT_EQ(objects[2], "1.2.156.10197.6.1.4.2.1") << "content type";
    EXPECT_EQ(objects[objects.size() - 2], sm3) << "signer's digest algorithm";
    EXPECT_EQ(objects.back(), sm2) << "signer's signature algorithm";

    // Layout: version 1, one SM3 with NULL, the content, the certificate,
    // one signer of version 1 whose signature is r || s.
    auto elements = signedDataElements(der);
    ASSERT_TRUE(elements);
    // Five elements: version, digest-algorithm set, content info, certificates and signer infos.
    ASSERT_EQ(elements->size(), 5u);
    const auto& el = *elements;
    EXPECT_EQ(elementBytes(der, el[0]), std::string("\x02\x01\x01", 3));
    const std::string sm3Alg("\x30\x0c\x06\x08\x2a\x81\x1c\xcf\x55\x01\x83\x11\x05\x00", 14);
    // The SET holds exactly one identifier, the same encoding the signer's digest algorithm must
    // have.
    EXPECT_EQ(elementBytes(der, el[1]), "\x31\x0e" + sm3Alg);
    const std::string dataType("\x06\x0a\x2a\x81\x1c\xcf\x55\x06\x01\x04\x02\x01", 12);
    const auto content = children(der, el[2]);
    ASSERT_TRUE(content && content->size() == 2u);
    EXPECT_EQ(elementBytes(der, (*content)[0]), dataType);
    // The wrapper's length counts the inner two-byte header plus the content. With kContent at 23
    // bytes it is 25, and the inner length is 23; one length byte each suffices only while the
    // content stays under 128 bytes.
    EXPECT_EQ(elementBytes(der, (*content)[1]), "\xa0" + std::string(1, char(kContent.size() + 2)) + "\x04" +
                                                    std::string(1, char(kContent.size())) + kContent);
    // For the certificates field, the element's start and length cover its contents, which must be
    // the fixture certificate's DER unchanged.
    EXPECT_EQ(der.substr(el[3].start, el[3].len), certDer_);
    const auto signers = children(der, el[4]);
    ASSERT_TRUE(signers && signers->size() == 1u);
    // The five signer-info fields are version, issuer and serial, digest algorithm, signature
    // algorithm and signature. The issuer and serial are checked after decoding instead of by
    // bytes.
    const auto si = children(der, (*signers)[0]);
    ASSERT_TRUE(si && si->size() == 5u);
    EXPECT_EQ(elementBytes(der, (*si)[0]), std::string("\x02\x01\x01", 3));
    EXPECT_EQ(elementBytes(der, (*si)[2]), sm3Alg);
    EXPECT_EQ(elementBytes(der, (*si)[3]), std::string("\x30\x0c\x06\x08\x2a\x81\x1c\xcf\x55\x01\x82\x2d\x05\x00", 14));
    // The signature's OCTET STRING contents are the 64 raw bytes, with no DER wrapping of r and s.
    EXPECT_EQ(der.substr((*si)[4].start, (*si)[4].len), rs);

    // The signer is named by the certificate's issuer and serial number.
    Sm2P7 p7 = decodeSm2(der);
    ASSERT_TRUE(p7);
    // First and only signer of the decoded message.
    const sm::SM2_SIGNER_INFO* psi = sm::sk_SM2_SIGNER_INFO_value(sm::SM2_P7_get_signer_info(p7.get()), 0);
    EXPECT_EQ(X509_NAME_cmp(psi->issuer_and_serial->issuer, X509_get_issuer_name(cert_.get())), 0);
    EXPECT_EQ(ASN1_INTEGER_cmp(psi->issuer_and_serial->serial, X509_get0_serialNumber(cert_.get())), 0);
}

TEST_F(Sm2Message, DetachedFormWritesAnEmptyContentInfo) {
    const std::string der = make("", rawSign(kContent));
    auto elements = signedDataElements(der);  // well-formed, minimal lengths
    ASSERT_TRUE(elements);
    ASSERT_EQ(elements->size(), 5u);
    // The detached form keeps an empty content-info SEQUENCE in place, so the element count stays
    // five.
    EXPECT_EQ(elementBytes(der, (*elements)[2]), std::string("\x30\x00", 2));
    // The signed text appears nowhere in the message.
    EXPECT_EQ(der.find(kContent), std::string::npos);
    EXPECT_EQ(objectsSeenByTool(der).front(), "1.2.156.10197.6.1.4.2.2");
}

TEST_F(Sm2Message, NoCertificateNoMessage) {
    const std::string rs = rawSign(kContent);
    // An empty certificate, and one cut short by its last byte, both give an empty string rather
    // than a message.
    EXPECT_EQ(MakeSM2P7Signed(kContent, "", rs, sm::NID_internal_sm3), "");
    EXPECT_EQ(MakeSM2P7Signed(kContent, certDer_.substr(0, certDer_.size() - 1), rs, sm::NID_internal_sm3), "");
}

// ---- Verifying SM2 signed data ----------------------------------------------

TEST_F(Sm2Message, AttachedContentStandsInForAnAbsentMessage) {
    // Signature and attached content are over the same text, so verification can rely on the
    // attached content alone.
    Sm2P7 p7 = decodeSm2(make(kContent, rawSign(kContent)));
    ASSERT_TRUE(p7);
    std::string other = kContent;
    // Flips the lowest bit of the third byte, so other differs from kContent in one byte only.
    other[2] ^= 0x01;
    // A message whose first byte is zero is treated like no message: here verification succeeds
    // against the attached content.
    std::string zeroFirst = std::string(1, '\0') + "anything";
    std::string same = kContent;
    struct Case {
        const char* name;
        std::string* msg;
        bool expect;
    };
    const Case cases[] = {
        {"no message", nullptr, true},
        {"message starting with a zero byte", &zeroFirst, true},
        {"the same text given", &same, true},
        {"another text given", &other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null message is always paired with length 0.
        EXPECT_EQ(SM2P7Verify(p7.get(), c.msg ? &(*c.msg)[0] : nullptr, c.msg ? static_cast<int>(c.msg->size()) : 0),
                  c.expect);
    }

    // A signature over other text is refused with the attached content.
    Sm2P7 wrong = decodeSm2(make(kContent, rawSign(other)));
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(SM2P7Verify(wrong.get(), nullptr, 0));
}

// A detached message as this system writes it (30 00 for the content info)
// reads back and verifies against the message it was made for.
TEST_F(Sm2Message, DetachedMessageVerifiesWithTheMessage) {
    Sm2P7 p7 = decodeSm2(make("", rawSign(kContent)));
    ASSERT_TRUE(p7);
    // The empty content info decodes as detached, so the checks that follow depend on the message
    // given.
    ASSERT_EQ(sm::SM2_P7_ctrl(p7.get(), sm::SM2_P7_CTRL_GET_DETACHED, 0, nullptr), 1);
    std::string msg = kContent;
    EXPECT_TRUE(SM2P7Verify(p7.get(), &msg[0], static_cast<int>(msg.size())));
    std::string other = kContent;
    other.back() ^= 0x01;
    EXPECT_FALSE(SM2P7Verify(p7.get(), &other[0], static_cast<int>(other.size())));
    // With neither content nor message there is nothing to check, and the result is false.
    EXPECT_FALSE(SM2P7Verify(p7.get(), nullptr, 0)) << "no content and no message";
}

// The same with a structure whose content was dropped after decoding, as a
// caller holding the structure would have it.
TEST_F(Sm2Message, DetachedStructureVerifiesWithTheMessage) {
    Sm2P7 p7 = decodeSm2(make(kContent, rawSign(kContent)));
    ASSERT_TRUE(p7);
    // Setting detached drops the attached content from the decoded structure. Reading the flag
    // back confirms this before verifying.
    ASSERT_EQ(sm::SM2_P7_ctrl(p7.get(), sm::SM2_P7_CTRL_SET_DETACHED, 1, nullptr), 1);
    ASSERT_EQ(sm::SM2_P7_ctrl(p7.get(), sm::SM2_P7_CTRL_GET_DETACHED, 0, nullptr), 1);

    std::string msg = kContent;
    EXPECT_TRUE(SM2P7Verify(p7.get(), &msg[0], static_cast<int>(msg.size())));
    std::string other = kContent;
    other.back() ^= 0x01;
    EXPECT_FALSE(SM2P7Verify(p7.get(), &other[0], static_cast<int>(other.size())));
    EXPECT_FALSE(SM2P7Verify(p7.get(), nullptr, 0)) << "no content and no message";
}

TEST_F(Sm2Message, AnySignerThatVerifiesIsEnough) {
    const std::string good = rawSign(kContent);
    // Made with the same key over different text, so it names the same certificate but fails.
    const std::string bad = rawSign("other text");
    const std::string goodLittleEndian = reverseHalves(good);

    struct Case {
        const char* name;
        std::string first, second;
        bool expect;
    };
    const Case cases[] = {
        {"only the second verifies", bad, good, true},
        {"only the first verifies", good, bad, true},
        {"the second in little-endian order", bad, goodLittleEndian, true},
        {"neither verifies", bad, bad, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both messages carry the same certificate, so the moved signer finds its certificate in
        // p7.
        Sm2P7 p7 = decodeSm2(make(kContent, c.first));
        Sm2P7 donor = decodeSm2(make(kContent, c.second));
        ASSERT_TRUE(p7 && donor);
        // Move the donor's signer over.
        sm::SM2_SIGNER_INFO* si = sm::sk_SM2_SIGNER_INFO_pop(sm::SM2_P7_get_signer_info(donor.get()));
        ASSERT_NE(si, nullptr);
        if (!sm::SM2_P7_add_signer(p7.get(), si)) {
            sm::SM2_SIGNER_INFO_free(si);
            FAIL() << "add_signer";
        }
        ASSERT_EQ(sm::sk_SM2_SIGNER_INFO_num(sm::SM2_P7_get_signer_info(p7.get())), 2);
        // True when at least one of the two signers verifies, whichever position it holds.
        EXPECT_EQ(SM2P7Verify(p7.get(), nullptr, 0), c.expect);
    }
}

// Each signer is checked with the carried certificate that has the issuer and
// serial number it names, and the certificates of those that verify come
// back in signer order: a forger's certificate copying the user's names
// verifies as the forger's, not the user's.
TEST_F(Sm2Message, VerifiedSignersAreNamedByIssuerAndSerial) {
    // A certificate that no signer names. It is carried to show that lookup goes by issuer and
    // serial, not by position.
    const std::string other = fixture("sm2-utf8.der");
    Pkey forgerKey = freshKey("SM2");
    ASSERT_TRUE(forgerKey);
    // Serial 0x0F0E1D gives the forged certificate its own issuer-and-serial pair, so lookup can
    // tell it from the user's while the names match.
    const std::string forged = forgeCertificate(certDer_, forgerKey.get(), 0x0F0E1D, EVP_sm3());
    ASSERT_FALSE(forged.empty());
    const std::string byUser = rawSign(kContent);
    const std::string byForger = derToRaw(opensslSign(forgerKey.get(), EVP_sm3(), kContent, kId));
    ASSERT_EQ(byForger.size(), 64u);

    struct Signer {
        std::string rs;
        std::string named;  // the certificate whose issuer and serial it gives
    };
    struct Case {
        const char* name;
        std::vector<Signer> signers;
        std::vector<std::string> carried;
        std::vector<std::string> verified;
    };
    const Case cases[] = {
        {"signer's certificate second", {{byUser, certDer_}}, {other, certDer_}, {certDer_}},
        {"named certificate not carried", {{byUser, certDer_}}, {other}, {}},
        {"forger's certificate with the user's names", {{byForger, forged}}, {forged}, {forged}},
        {"forger's signature naming the user's certificate", {{byForger, certDer_}}, {forged, certDer_}, {}},
        {"forger and user both sign", {{byForger, forged}, {byUser, certDer_}}, {certDer_, forged}, {forged, certDer_}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first signer's certificate builds the message; further signers are moved in from
        // donor messages.
        Sm2P7 p7 = decodeSm2(MakeSM2P7Signed(kContent, c.signers[0].named, c.signers[0].rs, sm::NID_internal_sm3));
        ASSERT_TRUE(p7);
        for (size_t i = 1; i < c.signers.size(); ++i) {
            Sm2P7 donor = decodeSm2(MakeSM2P7Signed(kContent, c.signers[i].named, c.signers[i].rs, 0));
            ASSERT_TRUE(donor);
            sm::SM2_SIGNER_INFO* si = sm::sk_SM2_SIGNER_INFO_pop(sm::SM2_P7_get_signer_info(donor.get()));
            ASSERT_NE(si, nullptr);
            if (!sm::SM2_P7_add_signer(p7.get(), si)) {
                sm::SM2_SIGNER_INFO_free(si);
                FAIL() << "add_signer";
            }
        }
        // Replace what MakeSM2P7Signed carried with the case's list, in order.
        STACK_OF(X509)* certs = p7->d.sign->cert;
        while (sk_X509_num(certs) > 0) {
            X509_free(sk_X509_pop(certs));
        }
        for (const std::string& der : c.carried) {
            X509Ptr x = decodeCert(der);
            ASSERT_TRUE(x);
            // On success the stack owns the certificate, so release stops X509Ptr from freeing it
            // too. On failure the assert returns with x still owning it.
            ASSERT_GT(sk_X509_push(certs, x.get()), 0);
            x.release();  // the message owns it now
        }

        // Seeded with a stale entry, so the expectation shows SM2P7Verify replaces the list rather
        // than appending. The result is true exactly when some signer verifies.
        std::vector<std::string> verified = {"left over"};
        EXPECT_EQ(SM2P7Verify(p7.get(), nullptr, 0, verified), !c.verified.empty());
        EXPECT_EQ(verified, c.verified);
    }
}

TEST_F(Sm2Message, SignerWithoutItsCertificateFails) {
    Sm2P7 p7 = decodeSm2(make(kContent, rawSign(kContent)));
    ASSERT_TRUE(p7);
    ASSERT_TRUE(SM2P7Verify(p7.get(), nullptr, 0));
    sm::SM2_SIGNER_INFO* si = sm::sk_SM2_SIGNER_INFO_value(sm::SM2_P7_get_signer_info(p7.get()), 0);
    // No carried certificate has this serial, so the signer's certificate cannot be found and the
    // message that verified above now fails.
    ASSERT_EQ(ASN1_INTEGER_set(si->issuer_and_serial->serial, 424242), 1);
    EXPECT_FALSE(SM2P7Verify(p7.get(), nullptr, 0));

    // No signers, no structure.
    Sm2P7 empty(sm::SM2_P7_new());
    ASSERT_TRUE(empty);
    // Signed type but no signers is refused, and so is a null structure.
    ASSERT_EQ(sm::SM2_P7_set_type(empty.get(), sm::NID_internal_sm2p7signed), 1);
    EXPECT_FALSE(SM2P7Verify(empty.get(), nullptr, 0));
    EXPECT_FALSE(SM2P7Verify(nullptr, nullptr, 0));
}

TEST_F(Sm2Message, OneSignerCheckTakesRawAndDerSignaturesOfSignedData) {
    std::string der = opensslSign(key_.get(), EVP_sm3(), kContent, kId);
    // A DER signature of exactly 72 bytes (both integers with a leading zero).
    for (int i = 0; i < 200 && der.size() != 72; ++i) {
        der = opensslSign(key_.get(), EVP_sm3(), kContent, kId);
    }
    ASSERT_EQ(der.size(), 72u);
    // derToRaw gives the same r and s as 64 raw bytes, which make stores in the message.
    const std::string rs = derToRaw(der);

    Sm2P7 p7 = decodeSm2(make(kContent, rs));
    ASSERT_TRUE(p7);
    sm::SM2_SIGNER_INFO* si = sm::sk_SM2_SIGNER_INFO_value(sm::SM2_P7_get_signer_info(p7.get()), 0);
    std::string msg = kContent;
    const int len = static_cast<int>(msg.size());
    EXPECT_EQ(sm::SM2_P7_signatureVerify(p7.get(), si, cert_.get(), ubytes(msg), len), 1);
    // Zero length, a null message and a null certificate each give 0 with the same signer that
    // just verified.
    EXPECT_EQ(sm::SM2_P7_signatureVerify(p7.get(), si, cert_.get(), ubytes(msg), 0), 0);
    EXPECT_EQ(sm::SM2_P7_signatureVerify(p7.get(), si, cert_.get(), nullptr, len), 0);
    EXPECT_EQ(sm::SM2_P7_signatureVerify(p7.get(), si, nullptr, ubytes(msg), len), 0);

    // The type must be signed or signed-and-enveloped data.
    Sm2P7 data(sm::SM2_P7_new());
    ASSERT_TRUE(data);
    // A data-type structure, not signed data; the signer from p7 is reused with it.
    ASSERT_EQ(sm::SM2_P7_set_type(data.get(), sm::NID_internal_sm2p7data), 1);
    EXPECT_EQ(sm::SM2_P7_signatureVerify(data.get(), si, cert_.get(), ubytes(msg), len), 0);

    // Exactly 64 bytes: unlike SM2Verify, trailing bytes are refused.
    const std::string longer = rs + "xy";
    // Overwrites the signer's stored signature in place, and p7 keeps using this signer.
    ASSERT_EQ(ASN1_OCTET_STRING_set(si->enc_digest, reinterpret_cast<const unsigned char*>(longer.data()), 66), 1);
    EXPECT_EQ(sm::SM2_P7_signatureVerify(p7.get(), si, cert_.get(), ubytes(msg), len), 0) << "66 bytes";

    // The DER SEQUENCE { r, s } of other SM2 software verifies too, also at
    // exactly 72 bytes; a changed byte in it does not.
    ASSERT_EQ(ASN1_OCTET_STRING_set(si->enc_digest, reinterpret_cast<const unsigned char*>(der.data()), 72), 1);
    EXPECT_EQ(sm::SM2_P7_signatureVerify(p7.get(), si, cert_.get(), ubytes(msg), len), 1) << "DER form";
    EXPECT_TRUE(SM2P7Verify(p7.get(), nullptr, 0));
    std::string bad = der;
    // Offset 40 lies in s's value bytes, since r's integer runs through offset 36. The signature
    // still parses but no longer matches.
    bad[40] ^= 0x01;
    ASSERT_EQ(ASN1_OCTET_STRING_set(si->enc_digest, reinterpret_cast<const unsigned char*>(bad.data()), 72), 1);
    EXPECT_EQ(sm::SM2_P7_signatureVerify(p7.get(), si, cert_.get(), ubytes(msg), len), 0) << "changed DER form";
}

}  // namespace
