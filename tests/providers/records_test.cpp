// The query rule between a certificate summary and a page's query, and the
// splitter the certificate import uses.
#include "core/OsFunctions.h"
#include "core/openssl++.h"
#include "struct.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The serial carries a leading zero, and subject and PUB are left empty, which several cases below
// depend on.
certificate_info_t Summary() {
    certificate_info_t s;
    s.sn = "0A1B2C";
    s.CN = "Zhang San";
    s.C = "CN";
    s.E = "zs@example.cn";
    s.O = "Vaultline";
    s.OU = "Enrolment";
    return s;
}

TEST(CertificateQuery, Matching) {
    struct Case {
        const char* what;
        std::string certificate_info_t::*field;
        std::string value;
        bool matches;
    } cases[] = {
        {"empty query", nullptr, "", true},
        {"CN ignoring case", &certificate_info_t::CN, "zhang SAN", true},
        {"CN prefix", &certificate_info_t::CN, "Zhang", false},
        {"CN longer", &certificate_info_t::CN, "Zhang San Jr", false},
        {"C", &certificate_info_t::C, "cn", true},
        {"C differs", &certificate_info_t::C, "US", false},
        {"E", &certificate_info_t::E, "ZS@EXAMPLE.CN", true},
        {"O differs", &certificate_info_t::O, "Other", false},
        {"OU", &certificate_info_t::OU, "enrolment", true},
        {"OU differs", &certificate_info_t::OU, "Enrol", false},
        {"sn exact", &certificate_info_t::sn, "0A1B2C", true},
        {"sn lower case, extra zeros", &certificate_info_t::sn, "000a1b2c", true},
        {"sn without its zero", &certificate_info_t::sn, "A1B2C", true},
        {"sn differs", &certificate_info_t::sn, "0A1B2D", false},
        {"sn with a trailing zero", &certificate_info_t::sn, "0A1B2C0", false},
        {"subject never filled", &certificate_info_t::subject, "CN=Zhang San", false},
        {"PUB ignored", &certificate_info_t::PUB, "anything", true},
    };
    const certificate_info_t cert = Summary();
    for (const Case& c : cases) {
        certificate_info_t q;
        if (c.field != nullptr) q.*c.field = c.value;
        EXPECT_EQ(cert.match(&q), c.matches) << c.what;
    }
    // A null query matches nothing, unlike an empty query, which matches everything.
    EXPECT_FALSE(cert.match(nullptr));

    // Every non-empty field must hold, not just one of them.
    certificate_info_t both;
    both.CN = "zhang san";
    both.O = "Other";
    // CN matches but O does not, so the whole query fails. Once O matches too, the query holds.
    EXPECT_FALSE(cert.match(&both));
    both.O = "vaultline";
    EXPECT_TRUE(cert.match(&both));

    // An all-zero serial only equals another all-zero serial.
    certificate_info_t zero;
    zero.sn = "00";
    // "00" against "0A1B2C" fails, while "0" and "00" are both all zeros and so match each other.
    EXPECT_FALSE(cert.match(&zero));
    certificate_info_t zeroCert;
    zeroCert.sn = "0";
    EXPECT_TRUE(zeroCert.match(&zero));
}

// A certificate whose subject has the given CN and O bytes, UTF8String, zero
// bytes included (DER).
std::string CertWithName(const std::string& cn, const std::string& o) {
    // The certificate is self-signed with an EC P-256 key. An empty string on any failure lets the
    // caller assert on emptiness.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                            &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    if (!key || !cert) return "";
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const auto& entry : {std::make_pair("CN", &cn), std::make_pair("O", &o)}) {
        // Passing the length explicitly keeps embedded zero bytes that a C-string length would cut
        // off.
        if (!X509_NAME_add_entry_by_txt(name, entry.first, V_ASN1_UTF8STRING,
                                        reinterpret_cast<const unsigned char*>(entry.second->data()),
                                        static_cast<int>(entry.second->size()), -1, 0))
            return "";
    }
    X509_set_issuer_name(cert.get(), name);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // The certificate is valid for one hour from now, which is enough for the test.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return "";
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert.get(), &der);
    // A negative length from i2d_X509 yields an empty string instead of a huge size.
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

TEST(CertificateQuery, NameWithAZeroByteIsShownAndMatchedWhole) {
    // The explicit lengths, 27 and 5, keep the zero byte inside each value.
    const std::string cn("bank.example\0.attacker.test", 27);
    const std::string o("\0Bank", 5);
    std::string der = CertWithName(cn, o);
    ASSERT_FALSE(der.empty());
    // Listings show a zero byte as the four characters \x00, so the listed name cannot look
    // shorter than it is.
    const std::string shownCn = "bank.example\\x00.attacker.test";
    const std::string shownO = "\\x00Bank";

    // Both summaries: the DER one (PKCS#11 listing, certificate info) and the
    // UTF-8 name map (SKF listing).
    certificate_info_t summary;
    ASSERT_TRUE(GetInfoEx(&summary, der));
    EXPECT_EQ(summary.CN, shownCn);
    EXPECT_EQ(summary.O, shownO);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
    ASSERT_TRUE(x);
    // The SKF listing reads names through this map, and it must show the same escape as the DER
    // summary.
    auto map = Openssl::CX509Name(X509_get_subject_name(x.get()), false).toMap();
    EXPECT_EQ(map["CN"], shownCn);
    EXPECT_EQ(map["O"], shownO);

    const struct {
        const char* what;
        std::string cn;
        bool matches;
    } cases[] = {
        {"the part before the zero byte", "bank.example", false},
        {"that part with a zero byte", std::string("bank.example\0", 13), false},
        {"the whole value, zero byte typed", cn, true},
        {"the whole value as listed", shownCn, true},
        {"as listed, other case", "BANK.example\\x00.attacker.TEST", true},
        {"the part after it", ".attacker.test", false},
    };
    for (const auto& c : cases) {
        certificate_info_t q;
        q.CN = c.cn;
        EXPECT_EQ(summary.match(&q), c.matches) << c.what;
    }
    certificate_info_t byO;
    byO.O = "Bank";
    // "Bank" alone does not match, because the listed O begins with the escaped zero byte.
    EXPECT_FALSE(summary.match(&byO)) << "O after a leading zero byte";
    byO.O = shownO;
    EXPECT_TRUE(summary.match(&byO));
}

TEST(Split, PiecesIncludingEmptyOnes) {
    struct Case {
        std::string text;
        std::string delim;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a b c", " ", {"a", "b", "c"}}, {"a  b", " ", {"a", "", "b"}},    {"abc", " ", {"abc"}}, {"", " ", {""}},
        {" a ", " ", {"", "a", ""}},     {"a,b;c", ",;", {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        // split appends to what the vector already holds, so "kept" must stay first.
        std::vector<std::string> v{"kept"};
        split(c.text, c.delim, v);
        std::vector<std::string> want{"kept"};
        want.insert(want.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(v, want) << "'" << c.text << "'";

        // certlist is filled in the same way, and the result is compared as a vector.
        certlist l;
        split(c.text, c.delim, l);
        EXPECT_EQ(std::vector<std::string>(l.begin(), l.end()), c.pieces) << "'" << c.text << "'";
    }
}

}  // namespace
