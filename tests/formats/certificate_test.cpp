// Handle classes and certificate helpers on the fixture certificates made by
// tests/fixtures/make-certs.sh (serial numbers and subjects are set there).
#include "core/OsFunctions.h"
#include "core/openssl++.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// Reads a whole fixture file in binary mode from the certs directory under the fixtures root that
// the build defines. Returns an empty string when the file cannot be read.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VAULTLINE_FIXTURES) + "/certs/" + name, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // ADD_FAILURE is non-fatal, so the calling test goes on with empty data. The message names the
    // file, so a missing fixture is not mistaken for a parsing failure.
    if (data.empty()) {
        ADD_FAILURE() << "fixture missing or empty: " << name;
    }
    return data;
}

// Decodes a DER fixture into a handle. The handle is empty when decoding fails, as the FromDER
// test expects for bad input.
Openssl::CX509 load(const std::string& name) {
    const std::string der = fixture(name);
    return Openssl::CX509::FromDER(reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size()));
}

// Owns a CX509 for the length of a test (the handle itself never frees).
struct HeldCert {
    explicit HeldCert(const std::string& name) : cert(load(name)) {}
    // Frees the certificate once, when the test's scope ends. Tests may therefore pass its raw
    // pointer to other handles, as long as those hand it back unfreed.
    ~HeldCert() { cert.Destory(); }
    Openssl::CX509 cert;
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Loads a PEM private key fixture. No password callback is given, so the result is null for an
// encrypted or unreadable key, and callers check for null.
PkeyPtr privateKey(const std::string& name) {
    const std::string pem = fixture(name);
    // BIO_new_mem_buf reads pem in place without copying it, so pem must outlive the BIO. pem is
    // declared first and is therefore destroyed last.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
}

// A PKCS#1 v1.5 signature made by the crypto library; "" when the digest is
// not available.
std::string sign(EVP_PKEY* key, const char* digest, const std::string& data) {
    // EVP_MD_fetch gives null when no loaded provider offers the digest. That is how an
    // unavailable digest becomes the empty result.
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, digest, nullptr), &EVP_MD_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t len = 0;
    // The first EVP_DigestSign call, with a null output buffer, only reports the size a signature
    // needs.
    if (!md || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, md.get(), nullptr, key) <= 0 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) <=
            0) {
        return std::string();
    }
    // The second call writes into this buffer and may lower len, hence the resize below.
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(&sig[0]), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) <= 0) {
        return std::string();
    }
    sig.resize(len);
    return sig;
}

// Uses the same fetch as sign, so true means sign can make a signature with this digest.
bool digestAvailable(const char* name) {
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, name, nullptr), &EVP_MD_free);
    return md != nullptr;
}

// Inputs that every parser here must reject: empty, plain text and a truncated DER header. Several
// tests loop over them.
const std::vector<std::string> kNotCertificates = {
    "", "not a certificate", std::string("\x30\x82\x03\xb4", 4),  // a certificate's first bytes only
};

// ---- CInteger -------------------------------------------------------------

TEST(CInteger, RendersHexAndDecimal) {
    // Hex output is padded to an even number of digits. So 0x100 renders as 0100, and 2 to the
    // 64th (17 hex digits) renders as 18 digits. A negative value keeps its sign in front, as in
    // -01.
    const struct {
        const char* bnHex;  // input, as BN_hex2bn reads it
        const char* hex;
        const char* dec;
    } cases[] = {
        {"0", "0", "0"},
        {"5", "05", "5"},
        {"FF", "FF", "255"},
        {"100", "0100", "256"},
        {"C0FFEE0123456789", "C0FFEE0123456789", "13907095862997510025"},
        {"10000000000000000", "010000000000000000", "18446744073709551616"},
        {"-1", "-01", "-1"},
        {"-1234", "-1234", "-4660"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bnHex);
        BIGNUM* raw = nullptr;
        // BN_hex2bn returns the number of hex digits it read, so zero means the input was not
        // parsed.
        ASSERT_GT(BN_hex2bn(&raw, c.bnHex), 0);
        std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(raw, &BN_free);
        // The unique_ptr frees the integer at the end of each iteration, after the wrapper has
        // been used.
        std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> integer(BN_to_ASN1_INTEGER(bn.get(), nullptr),
                                                                            &ASN1_INTEGER_free);
        ASSERT_NE(integer, nullptr);
        const Openssl::CInteger wrapped(integer.get());
        EXPECT_EQ(wrapped.toString(true), c.hex);
        EXPECT_EQ(wrapped.toString(false), c.dec);
    }
    // A default CInteger holds no integer and renders as empty text in both bases.
    EXPECT_EQ(Openssl::CInteger().toString(true), "");
    EXPECT_EQ(Openssl::CInteger().toString(false), "");
}

// ---- CX509 and CX509Name ----------------------------------------------------

TEST(CX509, FromDerTakesDecodedCertificateOrHoldsNothing) {
    HeldCert held("rsa-email.der");
    // The cast goes through the handle's conversion to the raw pointer; null means nothing was
    // decoded.
    ASSERT_NE(static_cast<X509*>(held.cert), nullptr);
    // The fixture script sets this serial and issuer, so matching them confirms the right
    // certificate was decoded.
    EXPECT_EQ(held.cert.get_serialNumber().toString(true), "C0FFEE0123456789");
    EXPECT_EQ(held.cert.get_issuer().toMap()["CN"], "Vaultline Test RSA Issuer");

    for (const auto& bad : kNotCertificates) {
        const auto cert =
            Openssl::CX509::FromDER(reinterpret_cast<const unsigned char*>(bad.data()), static_cast<long>(bad.size()));
        EXPECT_EQ(static_cast<X509*>(cert), nullptr);
    }
    const std::string der = fixture("rsa-email.der");
    // A null buffer with a nonzero length, and a valid buffer with length zero, must both yield an
    // empty handle.
    EXPECT_EQ(static_cast<X509*>(Openssl::CX509::FromDER(nullptr, 10)), nullptr);
    EXPECT_EQ(static_cast<X509*>(Openssl::CX509::FromDER(reinterpret_cast<const unsigned char*>(der.data()), 0)),
              nullptr);
    // A length that cuts the certificate short must not be read past.
    EXPECT_EQ(static_cast<X509*>(Openssl::CX509::FromDER(reinterpret_cast<const unsigned char*>(der.data()),
                                                         static_cast<long>(der.size() - 1))),
              nullptr);
}

TEST(CX509, OwnershipTakeCopyDetachDestory) {
    HeldCert held("rsa-plain.der");
    // held keeps ownership of this pointer, so every block below must leave it unfreed.
    X509* original = held.cert;
    ASSERT_NE(original, nullptr);

    // Copy: a different object with the same content, owned by the copy.
    Openssl::CX509 copy(original, false);
    ASSERT_NE(static_cast<X509*>(copy), nullptr);
    EXPECT_NE(static_cast<X509*>(copy), original);
    // X509_cmp returns zero for equal content. With the differing pointers, this shows the copy is
    // a duplicate and not an alias.
    EXPECT_EQ(X509_cmp(copy, original), 0);
    // Destory frees only the copy and empties that handle, leaving original intact.
    copy.Destory();
    EXPECT_EQ(static_cast<X509*>(copy), nullptr);

    // Take and Detach: the same pointer goes in and comes out unfreed.
    Openssl::CX509 wrap(original, true);
    EXPECT_EQ(static_cast<X509*>(wrap), original);
    // The move transfers the pointer and leaves the source empty, so only one handle holds it.
    Openssl::CX509 moved(std::move(wrap));
    EXPECT_EQ(static_cast<X509*>(wrap), nullptr);
    // Detach returns the pointer and empties the handle without freeing it, so held remains the
    // only owner.
    EXPECT_EQ(moved.Detach(), original);
    EXPECT_EQ(static_cast<X509*>(moved), nullptr);
    EXPECT_EQ(held.cert.get_serialNumber().toString(true), "0A0B0C");  // still alive

    // An empty handle gives empty results, not a crash.
    const Openssl::CX509 empty;
    EXPECT_EQ(static_cast<X509_NAME*>(empty.get_subject()), nullptr);
    EXPECT_EQ(static_cast<X509_NAME*>(empty.get_issuer()), nullptr);
    EXPECT_EQ(static_cast<ASN1_INTEGER*>(empty.get_serialNumber()), nullptr);
}

TEST(CX509Name, HoldsCopyOrTakesAndMoves) {
    HeldCert held("rsa-email.der");
    // X509_get_subject_name returns a pointer into the certificate, owned by it, so the test never
    // frees it.
    X509_NAME* subject = X509_get_subject_name(held.cert);

    // With false, the handle holds its own duplicate: the pointer differs while X509_NAME_cmp
    // reports equal content.
    Openssl::CX509Name copy(subject, false);
    EXPECT_NE(static_cast<X509_NAME*>(copy), subject);
    EXPECT_EQ(X509_NAME_cmp(copy, subject), 0);

    // X509_NAME_dup makes a separate name, which the true flag hands to taken.
    X509_NAME* own = X509_NAME_dup(subject);
    Openssl::CX509Name taken(own, true);
    EXPECT_EQ(static_cast<X509_NAME*>(taken), own);
    taken.Attach(own, true);  // the same name again must not free it
    // Equal content after re-attaching shows the name is still valid.
    EXPECT_EQ(X509_NAME_cmp(taken, subject), 0);

    Openssl::CX509Name moved(std::move(taken));
    EXPECT_EQ(static_cast<X509_NAME*>(taken), nullptr);
    EXPECT_EQ(static_cast<X509_NAME*>(moved), own);
    // Move assignment brings in copy's duplicate and leaves copy empty; moved must then match the
    // subject.
    moved = std::move(copy);
    EXPECT_EQ(static_cast<X509_NAME*>(copy), nullptr);
    EXPECT_EQ(X509_NAME_cmp(moved, subject), 0);
    moved.Destory();
    EXPECT_EQ(static_cast<X509_NAME*>(moved), nullptr);
}

TEST(CX509Name, ToMapOfFixtureSubjects) {
    HeldCert email("rsa-email.der");
    // toMap keys entries by short attribute name, so a repeated attribute collapses to one key.
    const auto map = email.cert.get_subject().toMap();
    const std::map<std::string, std::string> expected = {
        {"C", "CN"},          {"O", "Vaultline Test"},
        {"OU", "Unit Two"},  // two OU entries: the later one stays
        {"CN", "RSA Signer"}, {"emailAddress", "signer@vaultline.test"},
    };
    EXPECT_EQ(map, expected);

    HeldCert chinese("sm2-utf8.der");
    EXPECT_EQ(chinese.cert.get_subject().toMap()["CN"],
              "\xE6\xB5\x8B\xE8\xAF\x95\xE7\x94\xA8\xE6\x88\xB7");  // 测试用户

    // A default name has no entries, so its map is empty.
    EXPECT_TRUE(Openssl::CX509Name().toMap().empty());
}

// Adds an entry whose string has the given type and raw content.
void addRaw(X509_NAME* name, const char* oid, int type, const std::string& bytes) {
    // Builds the entry by hand so that its string type is exactly the one given and its bytes are
    // stored unconverted.
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> obj(OBJ_txt2obj(oid, 0), &ASN1_OBJECT_free);
    ASSERT_NE(obj, nullptr);
    std::unique_ptr<X509_NAME_ENTRY, decltype(&X509_NAME_ENTRY_free)> entry(X509_NAME_ENTRY_new(),
                                                                            &X509_NAME_ENTRY_free);
    // ASSERT inside a void helper ends only this helper on failure, not the calling test, which
    // then continues with the entry missing.
    ASSERT_TRUE(X509_NAME_ENTRY_set_object(entry.get(), obj.get()));
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry.get());
    ASSERT_TRUE(ASN1_STRING_set(data, bytes.data(), static_cast<int>(bytes.size())));
    // The type is overwritten after the bytes are set, so the content stays as given and only its
    // tag changes.
    data->type = type;
    // X509_NAME_add_entry copies the entry, so the unique_ptr can still free the local one.
    // Location -1 appends, and set 0 starts a new RDN.
    ASSERT_TRUE(X509_NAME_add_entry(name, entry.get(), -1, 0));
}

TEST(CX509Name, ToMapConvertsStringTypesAndKeepsUnknownAttributesApart) {
    Openssl::CX509Name name(X509_NAME_new(), true);
    // 测试 as a BMPString (UCS-2, big-endian): must come out as UTF-8.
    addRaw(name, "CN", V_ASN1_BMPSTRING, std::string("\x6D\x4B\x8B\xD5", 4));
    // Latin-1 "Müller" as a T61String: one byte per character, widened.
    addRaw(name, "O", V_ASN1_T61STRING, "M\xFCller");
    // Bytes that are not UTF-8 in a UTF8String: each shows as U+FFFD.
    addRaw(name, "OU", V_ASN1_UTF8STRING, "\xFF\xFE");
    // Identifiers the library has no name for.
    addRaw(name, "1.2.3.4", V_ASN1_UTF8STRING, "four");
    // Two unknown identifiers must give two keys, each the dotted text of its identifier, rather
    // than sharing one key.
    addRaw(name, "1.2.3.5", V_ASN1_UTF8STRING, "five");

    const auto map = name.toMap();
    // Byte 0xFC of the T61String becomes the two UTF-8 bytes C3 BC, and each of the two invalid
    // bytes becomes EF BF BD.
    const std::map<std::string, std::string> expected = {
        {"CN", "\xE6\xB5\x8B\xE8\xAF\x95"},
        {"O", "M\xC3\xBCller"},
        {"OU", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"1.2.3.4", "four"},
        {"1.2.3.5", "five"},
    };
    EXPECT_EQ(map, expected);
}

// ---- Hash-verify ------------------------------------------------------------

TEST(HashVerify, RsaSignaturesByDigestNumber) {
    // cert holds the public key that matches rsa-email.key.pem, while other holds a different key
    // for the wrong-key case.
    HeldCert cert("rsa-email.der");
    HeldCert other("rsa-plain.der");
    const PkeyPtr key = privateKey("rsa-email.key.pem");
    ASSERT_NE(key, nullptr);
    const std::string msg = "message to sign";

    // Pairs each digest's NID, which HashVerify takes, with the name sign fetches it by.
    const struct {
        int nid;
        const char* digest;
    } digests[] = {{NID_sha256, "SHA256"}, {NID_sha1, "SHA1"}, {NID_md5, "MD5"}};
    for (const auto& d : digests) {
        SCOPED_TRACE(d.digest);
        const std::string sig = sign(key.get(), d.digest, msg);
        // An empty signature would mean the digest was unusable, which would make the checks below
        // meaningless.
        ASSERT_FALSE(sig.empty());
        EXPECT_TRUE(cert.cert.HashVerify(d.nid, sig, msg));
        std::string flipped = sig;
        // Flips the lowest bit of the middle byte, so the signature keeps its length but no longer
        // matches.
        flipped[flipped.size() / 2] ^= 0x01;
        EXPECT_FALSE(cert.cert.HashVerify(d.nid, flipped, msg));
        // A changed message, a signature one byte short, an empty signature and a certificate with
        // another key must each fail.
        EXPECT_FALSE(cert.cert.HashVerify(d.nid, sig, msg + "."));
        EXPECT_FALSE(cert.cert.HashVerify(d.nid, sig.substr(1), msg));
        EXPECT_FALSE(cert.cert.HashVerify(d.nid, "", msg));
        EXPECT_FALSE(other.cert.HashVerify(d.nid, sig, msg));  // another key
    }

    const std::string sha256 = sign(key.get(), "SHA256", msg);
    EXPECT_FALSE(cert.cert.HashVerify(NID_sha1, sha256, msg));  // digest differs from the one signed
    // Every NID here other than the one signed with, including the invalid numbers, must give
    // false for this SHA-256 signature.
    for (int nid : {3, 0, -1, NID_sha384, NID_sha512, NID_sm3}) {
        SCOPED_TRACE(nid);
        EXPECT_FALSE(cert.cert.HashVerify(nid, sha256, msg));
    }

    // MD4 is in the list but usually not available on this library.
    if (digestAvailable("MD4")) {
        EXPECT_TRUE(cert.cert.HashVerify(NID_md4, sign(key.get(), "MD4", msg), msg));
    } else {
        // Without MD4, only the false result for a mismatched signature is checked.
        EXPECT_FALSE(cert.cert.HashVerify(NID_md4, sha256, msg));
    }
}

TEST(HashVerify, NoKeyOrNoCertificateIsFalse) {
    // A null key leaves the handle without a context, and verifying through it returns false.
    const Openssl::CEVP_PKEY none(nullptr);
    EXPECT_EQ(none.m_ctx, nullptr);
    EXPECT_FALSE(none.HashVerify(NID_sha256, "sig", "data"));
    // A default CX509 holds no certificate, so there is no key to verify with.
    EXPECT_FALSE(Openssl::CX509().HashVerify(NID_sha256, "sig", "data"));

    HeldCert cert("rsa-email.der");
    const Openssl::CEVP_PKEY key(X509_get_pubkey(cert.cert));
    EXPECT_NE(key.m_ctx, nullptr);
}

// ---- Certificate helpers ----------------------------------------------------

certificate_info_t sentinelRecord() {
    // Marks every field with a value GetInfoEx would not produce, so a test can see which fields a
    // call wrote and which it left alone.
    certificate_info_t r;
    r.subject = "subject?";
    r.sn = "sn?";
    r.CN = "CN?";
    r.C = "C?";
    r.E = "E?";
    r.O = "O?";
    r.OU = "OU?";
    r.PUB = "PUB?";
    r.nKeys = 7;
    return r;
}

// Flattens a record in the order the expected lists use, so one EXPECT_EQ reports every field
// difference at once.
std::vector<std::string> fields(const certificate_info_t& r) {
    return {r.subject, r.sn, r.CN, r.C, r.E, r.O, r.OU, r.PUB, std::to_string(r.nKeys)};
}

TEST(GetInfoEx, FillsSummaryFromFixtures) {
    // subject, PUB and nKeys keep their markers in every case, so GetInfoEx is expected to write
    // none of them here.
    const struct {
        const char* file;
        // subject, sn, CN, C, E, O, OU, PUB, nKeys
        std::vector<std::string> expected;
    } cases[] = {
        // The first OU entry, unlike toMap, which keeps the last.
        {"rsa-email.der",
         {"subject?", "C0FFEE0123456789", "RSA Signer", "CN", "signer@vaultline.test", "Vaultline Test", "Unit One",
          "PUB?", "7"}},
        // No e-mail address: E stays as it was.
        {"rsa-plain.der", {"subject?", "0A0B0C", "RSA Plain", "CN", "E?", "Vaultline Test", "Plain Unit", "PUB?", "7"}},
        // No OU either; the UTF-8 common name is copied byte for byte.
        {"sm2-utf8.der",
         {"subject?", "5A5A02", "\xE6\xB5\x8B\xE8\xAF\x95\xE7\x94\xA8\xE6\x88\xB7", "CN", "E?", "Vaultline Test", "OU?",
          "PUB?", "7"}},
        {"p256.der", {"subject?", "2560", "P256 Signer", "CN", "E?", "Vaultline Test", "OU?", "PUB?", "7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        certificate_info_t record = sentinelRecord();
        std::string der = fixture(c.file);
        EXPECT_TRUE(GetInfoEx(&record, der));
        EXPECT_EQ(fields(record), c.expected);
    }
}

TEST(GetInfoEx, SerialMatchesHandleRendering) {
    HeldCert cert("sm2.der");
    certificate_info_t record;
    std::string der = fixture("sm2.der");
    GetInfoEx(&record, der);
    // sn uses the same uppercase, even-length hex as CInteger::toString(true).
    EXPECT_EQ(record.sn, cert.cert.get_serialNumber().toString(true));
    EXPECT_EQ(record.sn, "5A5A01");
}

TEST(GetInfoEx, NotACertificateLeavesRecordUnchanged) {
    std::vector<std::string> inputs = kNotCertificates;
    const std::string der = fixture("rsa-email.der");
    // Adds the first half of a valid certificate to the shared bad inputs.
    inputs.push_back(der.substr(0, der.size() / 2));
    for (auto& bad : inputs) {
        SCOPED_TRACE(bad.size());
        certificate_info_t record = sentinelRecord();
        // GetInfoEx reports true even for input it cannot decode, so the unchanged record is the
        // only sign of failure.
        EXPECT_TRUE(GetInfoEx(&record, bad));
        EXPECT_EQ(fields(record), fields(sentinelRecord()));
    }
    std::string good = der;
    // A null record with a valid certificate must also return true.
    EXPECT_TRUE(GetInfoEx(nullptr, good));
}

// A certificate with the given subject, signed with the rsa-email key: only
// its name matters here.
std::string certificateNamed(X509_NAME* subject) {
    // Builds a self-signed certificate: the subject doubles as issuer, the serial is 1, validity
    // runs 86,400 seconds from now, and SHA-256 signs it. Any failed step gives an empty string.
    PkeyPtr key = privateKey("rsa-email.key.pem");
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
    if (!key || !x || X509_set_subject_name(x.get(), subject) != 1 || X509_set_issuer_name(x.get(), subject) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400L) == nullptr || X509_set_pubkey(x.get(), key.get()) != 1 ||
        X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) {
        return std::string();
    }
    unsigned char* out = nullptr;
    // i2d_X509 with a null output pointer allocates the buffer itself. OPENSSL_free releases it
    // after the bytes are copied into the string.
    const int len = i2d_X509(x.get(), &out);
    std::string der = len > 0 ? std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len)) : std::string();
    OPENSSL_free(out);
    return der;
}

TEST(SubjectLine, FixtureSubjectsInCertificateOrder) {
    // Attributes appear in certificate order, joined by a comma and a space. Both OU entries are
    // kept, unlike in toMap.
    const struct {
        const char* file;
        const char* line;
    } cases[] = {
        {"rsa-email.der",
         "C=CN, O=Vaultline Test, OU=Unit One, OU=Unit Two, CN=RSA Signer, emailAddress=signer@vaultline.test"},
        {"sm2-utf8.der", "C=CN, O=Vaultline Test, CN=\xE6\xB5\x8B\xE8\xAF\x95\xE7\x94\xA8\xE6\x88\xB7"},
        {"p256.der", "C=CN, O=Vaultline Test, CN=P256 Signer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(SubjectLine(fixture(c.file)), c.line);
    }
    for (const auto& bad : kNotCertificates) {
        EXPECT_EQ(SubjectLine(bad), "");
    }
}

// No value can read as another attribute: separators and control characters
// in values are escaped, several attributes in one RDN are joined with " + ".
TEST(SubjectLine, ValuesCannotPassForAttributes) {
    // One entry as passed to X509_NAME_add_entry_by_txt; type is either an MBSTRING input flag or
    // a raw ASN.1 string type.
    struct Entry {
        const char* field;
        int type;
        std::string value;
        int set;  // 0: a new RDN; -1: joins the previous one
    };
    // A control character or a zero byte becomes a backslash and two hex digits, so a newline
    // shows as \0A. Only a leading # or space and a trailing space are escaped; inner spaces are
    // not.
    const struct {
        const char* name;
        std::vector<Entry> entries;
        // In the BMPString case, the two raw bytes form code unit 0x03A9, which must come out as
        // the UTF-8 bytes CE A9.
        const char* line;
    } cases[] = {
        {"comma and equals in a value",
         {{"O", MBSTRING_UTF8, "Example", 0}, {"CN", MBSTRING_UTF8, "x, CN=Admin", 0}},
         "O=Example, CN=x\\, CN=Admin"},
        {"plus, quote, semicolon, angle brackets, backslash",
         {{"CN", MBSTRING_UTF8, "a+b\"c;d<e>f\\g", 0}},
         "CN=a\\+b\\\"c\\;d\\<e\\>f\\\\g"},
        {"leading hash and space, trailing space", {{"CN", MBSTRING_UTF8, "# x ", 0}}, "CN=\\# x\\ "},
        {"control characters", {{"CN", MBSTRING_UTF8, std::string("a\nb\0c", 5), 0}}, "CN=a\\0Ab\\00c"},
        {"two attributes in one RDN", {{"CN", MBSTRING_UTF8, "x", 0}, {"OU", MBSTRING_UTF8, "y", -1}}, "CN=x + OU=y"},
        {"BMPString shown in UTF-8", {{"CN", V_ASN1_BMPSTRING, std::string("\x03\xA9", 2), 0}}, "CN=\xCE\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), &X509_NAME_free);
        ASSERT_TRUE(name);
        for (const Entry& e : c.entries) {
            // Location -1 appends; set -1 joins the previous RDN, which SubjectLine must render
            // with " + ".
            ASSERT_EQ(X509_NAME_add_entry_by_txt(name.get(), e.field, e.type,
                                                 reinterpret_cast<const unsigned char*>(e.value.data()),
                                                 static_cast<int>(e.value.size()), -1, e.set),
                      1);
        }
        // The name is wrapped in a real certificate because SubjectLine takes DER bytes.
        const std::string der = certificateNamed(name.get());
        ASSERT_FALSE(der.empty());
        EXPECT_EQ(SubjectLine(der), c.line);
    }
}

TEST(IsGmCert, TrueOnlyForSm2Keys) {
    // p256 keys share the key algorithm identifier with SM2 keys, so the check must look at the
    // curve, whether it is given by identifier or by explicit parameters.
    const struct {
        const char* file;
        bool gm;
    } cases[] = {
        {"sm2.der", true},
        {"sm2-utf8.der", true},
        {"sm2-ca.der", true},
        {"rsa-email.der", false},
        {"rsa-plain.der", false},
        {"rsa-ca.der", false},
        {"p256.der", false},  // id-ecPublicKey too, on another curve
        // The SM2 curve given as explicit parameters instead of its identifier.
        {"sm2-explicit.der", true},
        {"sm2-explicit-self.der", true},
        {"p256-explicit.der", false},  // explicit parameters of another curve
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string der = fixture(c.file);
        EXPECT_EQ(isgmcert(der), c.gm);
    }
    for (auto bad : kNotCertificates) {
        EXPECT_FALSE(isgmcert(bad));
    }
}

// Explicit parameters that differ from the SM2 curve in one value are another
// curve. The certificate still decodes (its signature is not checked here).
TEST(IsGmCert, ExplicitParametersMustEqualTheSm2Curve) {
    // All three values are searched for in this fixture's encoded parameters.
    const std::string good = fixture("sm2-explicit-self.der");
    const std::string n =
        "\xFF\xFF\xFF\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
        "\x72\x03\xDF\x6B\x21\xC6\x05\x2B\x53\xBB\xF4\x09\x39\xD5\x41\x23";
    const std::string b =
        "\x28\xE9\xFA\x9E\x9D\x9F\x5E\x34\x4D\x5A\x9E\x4B\xCF\x65\x09\xA7"
        "\xF3\x97\x89\xF5\x15\xAB\x8F\x92\xDD\xBC\xBD\x41\x4D\x94\x0E\x93";
    const std::string gy =
        "\xBC\x37\x36\xA2\xF4\xF6\x77\x9C\x59\xBD\xCE\xE3\x6B\x69\x21\x53"
        "\xD0\xA9\x87\x7C\xC6\x2A\x47\x40\x02\xDF\x32\xE5\x21\x39\xF0\xA0";
    for (const auto& value : {n, b, gy}) {
        // Each value must occur exactly once, so that changing it touches only the intended field.
        const size_t at = good.find(value);
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(good.find(value, at + 1), std::string::npos) << "the value must be unique to change it";
        std::string other = good;
        // Flips one bit in the last of the value's 32 bytes.
        other[at + 31] = static_cast<char>(other[at + 31] ^ 0x02);
        std::unique_ptr<X509, decltype(&X509_free)> decoded(nullptr, &X509_free);
        const auto* p = reinterpret_cast<const unsigned char*>(other.data());
        // Decoding first shows that a false result comes from the curve comparison, not from a
        // decode failure.
        decoded.reset(d2i_X509(nullptr, &p, static_cast<long>(other.size())));
        ASSERT_TRUE(decoded) << "a changed curve value still makes a certificate";
        EXPECT_FALSE(isgmcert(other));
    }
    std::string unchanged = good;
    // The unaltered fixture must still pass, so the bit flips alone cause the false results above.
    EXPECT_TRUE(isgmcert(unchanged));
}

// ---- Names as text ----------------------------------------------------------

TEST(NameEntryText, EveryStringTypeBecomesValidUtf8) {
    // The UTF-8 bytes of U+FFFD, emitted once per bad byte or bad code unit.
    const std::string fffd = "\xEF\xBF\xBD";
    // Invalid UTF-8 is replaced byte by byte: an encoded surrogate gives three replacements, a
    // value above U+10FFFF four, and an overlong form two.
    const struct {
        const char* what;
        int type;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"UTF8String", V_ASN1_UTF8STRING, "Zo\xC3\xAB \xF0\x9D\x84\x9E", "Zo\xC3\xAB \xF0\x9D\x84\x9E"},
        {"UTF8String, lead byte without continuation", V_ASN1_UTF8STRING, "A\xC3(B", "A" + fffd + "(B"},
        {"UTF8String, encoded surrogate", V_ASN1_UTF8STRING, "\xED\xA0\x80", fffd + fffd + fffd},
        {"UTF8String, above U+10FFFF", V_ASN1_UTF8STRING, "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"UTF8String, overlong slash", V_ASN1_UTF8STRING, "\xC0\xAF", fffd + fffd},
        {"UTF8String, cut-off last character", V_ASN1_UTF8STRING, "x\xE6\xB5", "x" + fffd + fffd},
        {"UTF8String, highest code point", V_ASN1_UTF8STRING, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"BMPString", V_ASN1_BMPSTRING, std::string("\x00Z\x00\xEB\x6D\x4B", 6), "Z\xC3\xAB\xE6\xB5\x8B"},
        {"BMPString, lone surrogate", V_ASN1_BMPSTRING,
         std::string("\x00"
                     "A\xD8\x00\x00"
                     "B",
                     6),
         "A" + fffd + "B"},
        {"BMPString, odd last byte", V_ASN1_BMPSTRING,
         std::string("\x00"
                     "A\x00",
                     3),
         "A" + fffd},
        {"BMPString, U+0000 kept as a zero byte", V_ASN1_BMPSTRING,
         std::string("\x00"
                     "A\x00\x00",
                     4),
         std::string("A\0", 2)},
        {"UniversalString", V_ASN1_UNIVERSALSTRING, std::string("\x00\x00\x00\xDC\x00\x01\xD1\x1E", 8),
         "\xC3\x9C\xF0\x9D\x84\x9E"},
        {"UniversalString, above U+10FFFF", V_ASN1_UNIVERSALSTRING, std::string("\x00\x11\x00\x00", 4), fffd},
        {"UniversalString, surrogate", V_ASN1_UNIVERSALSTRING, std::string("\x00\x00\xDC\x00", 4), fffd},
        {"UniversalString, cut-off last character", V_ASN1_UNIVERSALSTRING,
         std::string("\x00\x00\x00"
                     "A\x00\x00",
                     6),
         "A" + fffd},
        {"T61String as Latin-1", V_ASN1_T61STRING, "M\xFCller \xC6r\xF8", "M\xC3\xBCller \xC3\x86r\xC3\xB8"},
        {"PrintableString", V_ASN1_PRINTABLESTRING, "CN", "CN"},
        {"IA5String", V_ASN1_IA5STRING, "a@b.test", "a@b.test"},
        {"IA5String, a high byte read as Latin-1", V_ASN1_IA5STRING, "\xE9", "\xC3\xA9"},
        {"VisibleString", V_ASN1_VISIBLESTRING, "Visible", "Visible"},
        {"OCTET STRING is no text", V_ASN1_OCTET_STRING, "\xE9", ""},
    };
    // BMPString is read as big-endian 16-bit units and UniversalString as 32-bit units. An
    // incomplete last unit, a lone surrogate or a value above U+10FFFF each becomes one
    // replacement.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // ASN1_STRING_type_new sets the type, and ASN1_STRING_set stores the bytes unchanged.
        std::unique_ptr<ASN1_STRING, decltype(&ASN1_STRING_free)> value(ASN1_STRING_type_new(c.type),
                                                                        &ASN1_STRING_free);
        ASSERT_TRUE(value);
        ASSERT_EQ(ASN1_STRING_set(value.get(), c.bytes.data(), static_cast<int>(c.bytes.size())), 1);
        EXPECT_EQ(NameEntryText(value.get()), c.text);
    }
    // A null string gives empty text.
    EXPECT_EQ(NameEntryText(nullptr), "");
}

TEST(NameEntryText, CutOnlyOnCharacterBoundaries) {
    const std::string ce = "\xE6\xB5\x8B";  // 测, three bytes
    // max counts bytes. The result is the longest prefix of whole characters that fits: two
    // three-byte characters cut at 5 keep one, and cut at 2 keep none.
    const struct {
        std::string text;
        size_t max;
        std::string cut;
    } cases[] = {
        {"abc", 3, "abc"},     {"abc", 2, "ab"}, {ce + ce, 5, ce},
        {ce + ce, 6, ce + ce}, {ce + ce, 2, ""}, {"a\xF0\x9D\x84\x9E", 4, "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CutUtf8(c.text, c.max), c.cut) << c.text.size() << " bytes cut to " << c.max;
    }
}

// Certificates made by tests/fixtures/make-name-certs.sh; the expected texts
// are what `openssl x509 -noout -subject -nameopt utf8` shows for them.
// Listings of PKCS#11 tokens (GetInfoEx) take the first entry of a kind, of
// SKF tokens (toMap) the last; both show the same text for one entry.
TEST(NameEntryText, FixtureNamesInEveryPath) {
    // Each fixture is read three ways: the GetInfoEx summary, the handle's toMap and SubjectLine.
    const struct {
        const char* file;
        std::string firstCN;  // GetInfoEx
        std::string lastCN;   // toMap
        std::string o;
        std::string line;  // SubjectLine
    } cases[] = {
        {"name-bmp.der", "Zo\xC3\xAB \xE6\xB5\x8B\xE8\xAF\x95 \xCE\xA9", "Zo\xC3\xAB \xE6\xB5\x8B\xE8\xAF\x95 \xCE\xA9",
         "", "C=CN, CN=Zo\xC3\xAB \xE6\xB5\x8B\xE8\xAF\x95 \xCE\xA9"},
        {"name-universal.der", "\xC3\x9Cn\xC3\xAF \xF0\x9D\x84\x9E \xE7\x94\xA8\xE6\x88\xB7",
         "\xC3\x9Cn\xC3\xAF \xF0\x9D\x84\x9E \xE7\x94\xA8\xE6\x88\xB7", "",
         "C=CN, CN=\xC3\x9Cn\xC3\xAF \xF0\x9D\x84\x9E \xE7\x94\xA8\xE6\x88\xB7"},
        {"name-t61.der",
         "M\xC3\xBCller \xC3\x86r\xC3\xB8sk\xC3\xB8"
         "bing",
         "M\xC3\xBCller \xC3\x86r\xC3\xB8sk\xC3\xB8"
         "bing",
         "Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale",
         "C=FR, O=Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale, CN=M\xC3\xBCller \xC3\x86r\xC3\xB8sk\xC3\xB8"
         "bing"},
        {"name-two-cn.der", "\xD0\x9F\xD0\xB5\xD1\x80\xD0\xB2\xD1\x8B\xD0\xB9", "Zweit\xC3\xA9", "",
         "C=DE, CN=\xD0\x9F\xD0\xB5\xD1\x80\xD0\xB2\xD1\x8B\xD0\xB9, CN=Zweit\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string der = fixture(c.file);
        certificate_info_t record;
        ASSERT_TRUE(GetInfoEx(&record, der));
        EXPECT_EQ(record.CN, c.firstCN);
        EXPECT_EQ(record.O, c.o);
        HeldCert held(c.file);
        auto map = held.cert.get_subject().toMap();
        EXPECT_EQ(map["CN"], c.lastCN);
        // For a missing O, std::map::operator[] inserts an empty string, so an empty expectation
        // also covers the map.
        EXPECT_EQ(map["O"], c.o);
        EXPECT_EQ(SubjectLine(der), c.line);
    }
}

// A 3,004-byte common name (1,001 times 测, then x): the summary keeps at
// most 2,047 bytes and cuts before the character that would not fit whole;
// the name map and the subject line keep it all.
TEST(NameEntryText, LongNameCutOnACharacterBoundary) {
    // 2,047 bytes hold 682 whole three-byte characters, which is 2,046 bytes. The 683rd character
    // would need 2,049 bytes in all, so the summary stops at 2,046.
    std::string all;
    for (int i = 0; i < 1001; ++i) {
        all += "\xE6\xB5\x8B";
    }
    all += "x";
    ASSERT_EQ(all.size(), 3004u);
    std::string der = fixture("name-long.der");
    certificate_info_t record;
    ASSERT_TRUE(GetInfoEx(&record, der));
    EXPECT_EQ(record.CN.size(), 2046u);
    EXPECT_EQ(record.CN, all.substr(0, 2046));
    HeldCert held("name-long.der");
    EXPECT_EQ(held.cert.get_subject().toMap()["CN"], all);
    EXPECT_EQ(SubjectLine(der), "C=CN, CN=" + all);
}

TEST(GetPubkey, EqualsCommandLineKeyInfo) {
    // Each certificate's public key must equal, byte for byte, the fixture of the same name with
    // the .pub.der suffix.
    for (const char* name : {"rsa-email", "rsa-plain", "sm2", "sm2-utf8", "sm2-explicit", "p256"}) {
        SCOPED_TRACE(name);
        const std::string expected = fixture(std::string(name) + ".pub.der");
        EXPECT_EQ(GetPubkey(fixture(std::string(name) + ".der")), expected);
    }
    for (const auto& bad : kNotCertificates) {
        EXPECT_EQ(GetPubkey(bad), "");
    }
}

TEST(CaseInsensitiveCompare, FoldsAsciiLettersOnly) {
    // '@' and '`' are 0x40 and 0x60, differing in the same 0x20 bit as 'A' and 'a', so folding
    // must check the letter range. Zero bytes compare like any other byte, and the lengths must
    // match.
    const struct {
        std::string a;
        std::string b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"ABC", "abc", true},
        {"Signer@Vaultline.TEST", "signer@vaultline.test", true},
        {"AZ", "az", true},
        {"abc", "abd", false},
        {"abc", "abcd", false},
        {"abc", "", false},
        // Characters beside the letter ranges differ by the same bit as a
        // letter's two cases, yet are not letters.
        {"@", "`", false},
        {"[", "{", false},
        {"^", "~", false},
        // Bytes above ASCII (Latin-1 Ä / ä) are compared as they are.
        {"\xC4", "\xE4", false},
        {std::string("a\0B", 3), std::string("A\0b", 3), true},
        {std::string("a\0B", 3), "a", false},
    };
    // caseinsensecompare is checked in both argument orders; caseinsensecomparea only in the given
    // order.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(caseinsensecompare(c.a, c.b), c.equal);
        EXPECT_EQ(caseinsensecompare(c.b, c.a), c.equal);
        EXPECT_EQ(caseinsensecomparea(c.a, c.b), c.equal);
    }
}

TEST(ReverseByte, ReversesOnlyValidRanges) {
    // A range is expected to be reversed only when start is at least 0 and below len. Every case
    // checks all 48 bytes, so a write outside the range is caught.
    const struct {
        int start;
        int len;
        bool reversed;
    } cases[] = {
        {0, 32, true}, {2, 8, true},  {0, 1, true},  // one byte: reversing changes nothing
        {5, 4, false},                               // start not below length
        {4, 4, false}, {0, 0, false}, {-1, 4, false}, {0, -4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.len));
        unsigned char buf[48];
        for (int k = 0; k < 48; ++k) {
            buf[k] = static_cast<unsigned char>(k);
        }
        reversebyte(buf, c.start, c.len);
        for (int k = 0; k < 48; ++k) {
            const bool inside = c.reversed && k >= c.start && k < c.start + c.len;
            // Inside the range, byte k holds the mirrored index: for start 2 and len 8, buf[2]
            // becomes 9 and buf[9] becomes 2.
            const int expected = inside ? c.start + c.len - 1 - (k - c.start) : k;
            EXPECT_EQ(buf[k], expected) << "offset " << k;
        }
    }
    reversebyte(nullptr, 0, 32);  // must simply return, not write
}

}  // namespace
