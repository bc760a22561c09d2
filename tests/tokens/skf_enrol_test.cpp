// Key pairs and certificate requests on the token, certificate and key import.
#include "skf_fixture.h"

#include "SM/sm2_asn1.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <regex>
#include <set>

using namespace skftest;

namespace {

// Every subject field the test compares at its subject check is set here, plus a 1024-bit key size
// and the chosen hash; `csr{}` zeroes anything not named.
csr_t FullCsr(hash_algo_t hash) {
    csr_t csr{};
    csr.CN = "Zhang San";
    csr.C = "CN";
    csr.O = "Vaultline";
    csr.OU = "Enrolment";
    csr.E = "zs@example.cn";
    csr.ST = "Beijing";
    csr.L = "Haidian";
    csr.keySize = 1024;
    csr.hash = hash;
    return csr;
}

// Returns an empty Owned when the bytes are not a DER request, so callers `ASSERT_TRUE` on the
// result before using it.
Owned<X509_REQ> ParseReq(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return Owned<X509_REQ>(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
}

// DER SubjectPublicKeyInfo, compared byte for byte with what the store reports; if encoding fails,
// n is not positive and the result is an empty string.
std::string PubDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

// Tags of the elements of the request information, read from the DER.
std::vector<int> RequestInfoTags(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* end = p + der.size();
    long len;
    int tag, cls;
    std::vector<int> tags;
    // ASN1_get_object sets bit 0x80 on a bad header and moves p past the header only, so this
    // first call steps into the outer request SEQUENCE.
    if (ASN1_get_object(&p, &len, &tag, &cls, end - p) & 0x80) return tags;  // request
    if (ASN1_get_object(&p, &len, &tag, &cls, end - p) & 0x80) return tags;  // request information
    // Only the elements inside the request information are walked, not the signature algorithm or
    // the signature that follow it.
    const unsigned char* infoEnd = p + len;
    while (p < infoEnd) {
        const unsigned char* start = p;
        if (ASN1_get_object(&p, &len, &tag, &cls, infoEnd - p) & 0x80) break;
        // The raw identifier byte is kept, with its class and constructed bits, so INTEGER gives
        // 0x02, SEQUENCE 0x30 and a context [0] attributes element 0xA0.
        tags.push_back(static_cast<int>(*start));
        // The header call moved p only to the contents, so the contents are skipped here to reach
        // the next element.
        p += len;
    }
    return tags;
}

// `openssl req -verify` on the DER request; true when it reports the
// self-signature good (its exit status is 0 either way).
bool OpensslAccepts(const std::string& dir, const std::string& der, bool sm2) {
    const std::string path = dir + "/req.der";
    // The temporary stream is flushed and closed at the end of this statement, before openssl
    // reads the file.
    std::ofstream(path, std::ios::binary) << der;
    std::string cmd = "openssl req -inform DER -in '" + path + "' -verify -noout";
    // An SM2 request is checked with the same distinguishing identity that VerifySm2 uses.
    if (sm2) cmd += " -vfyopt distid:1234567812345678";
    // stderr is merged so the verdict text is captured whichever stream openssl writes it to.
    cmd += " 2>&1";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return false;
    std::string out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof(buf), f)) out.append(buf, n);
    ::pclose(f);
    // The exit status is 0 either way, so the verdict comes from this text alone.
    return out.find("self-signature verify OK") != std::string::npos;
}

// A set, so comparisons ignore listing order and NewName can take a sorted difference.
std::set<std::string> Containers(softskf::Store& s, const char* app) {
    auto v = s.ListContainers(kDev, app);
    return std::set<std::string>(v.begin(), v.end());
}

// Returns the name only when exactly one container appeared. Zero or several new ones give "",
// which fails the later regex or non-empty checks.
std::string NewName(const std::set<std::string>& before, const std::set<std::string>& after) {
    std::vector<std::string> diff;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(diff));
    return diff.size() == 1 ? diff[0] : "";
}

}  // namespace

// Each case opens C1 for enrolment, then asks GenCSR to create a new container. It checks the
// name, that OpenSSL accepts the request, that the public key matches the store, that a
// certificate can be imported into the new container, the subject order, the request info layout
// and the signature algorithm.
TEST_F(SkfTest, GenCsrMakesAContainerKeyAndAVerifiableRequest) {
    BuildToken();
    const struct {
        const char* name;
        hash_algo_t hash;
        bool leftAligned;
        const char* sigOid;
    } cases[] = {
        {"SM2", HASH_SM3, false, "1.2.156.10197.1.501"},
        {"SM2 on a left-aligned token", HASH_SM3, true, "1.2.156.10197.1.501"},
        {"RSA", HASH_SHA256, false, "1.2.840.113549.1.1.11"},
    };
    // The names the binding generates for new containers are 32 uppercase hex digits.
    const std::regex hexName("[0-9A-F]{32}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the provider is made so the token sees it in this case only; if an assertion
        // stops the case early, TearDown's ClearHooks removes it.
        if (c.leftAligned) ::setenv("SOFTSKF_LEFT_ALIGN", "1", 1);
        CSKFProvider p(SKF_LIB);
        OpenForEnrol(p, "C1");
        // Taken after OpenForEnrol, so only the container GenCSR adds shows up in the difference.
        const auto before = Containers(*m_store, kApp);
        const csr_t csr = FullCsr(c.hash);
        std::string der;
        ASSERT_EQ(p.GenCSR(&csr, der, true, ""), SAR_OK);
        ASSERT_FALSE(der.empty());
        ::unsetenv("SOFTSKF_LEFT_ALIGN");

        const std::string name = NewName(before, Containers(*m_store, kApp));
        EXPECT_TRUE(std::regex_match(name, hexName)) << name;
        const bool sm2 = c.hash == HASH_SM3;
        EXPECT_TRUE(OpensslAccepts(m_dir, der, sm2));
        std::string spoiled = der;
        // The last five bytes of the DER lie inside the signature value for both SM2 and RSA.
        // Flipping one bit there must make openssl reject the request, which proves OpensslAccepts
        // can return false.
        spoiled[spoiled.size() - 5] ^= 0x01;
        EXPECT_FALSE(OpensslAccepts(m_dir, spoiled, sm2)) << "the check must be able to fail";

        Owned<X509_REQ> req = ParseReq(der);
        ASSERT_TRUE(req);
        EXPECT_EQ(PubDer(X509_REQ_get0_pubkey(req.get())), Str(m_store->PublicKey(kDev, kApp, name, KeyUsage::Sign)))
            << "the request carries the new container's key";
        // The new container is the object's open one: a certificate for the
        // request's key goes there.
        const std::string issued = MakeCert(X509_REQ_get0_pubkey(req.get()), "issued");
        // A signing certificate goes to the object's open container, which is now the new one.
        ASSERT_EQ(p.ImportCert(issued, true), SAR_OK);
        EXPECT_EQ(Str(m_store->Certificate(kDev, kApp, name, KeyUsage::Sign)), issued);

        // Subject entries in the fixed order.
        const std::vector<std::pair<int, std::string>> want = {
            {NID_commonName, csr.CN},        {NID_countryName, csr.C},
            {NID_organizationName, csr.O},   {NID_organizationalUnitName, csr.OU},
            {NID_pkcs9_emailAddress, csr.E}, {NID_stateOrProvinceName, csr.ST},
            {NID_localityName, csr.L},
        };
        X509_NAME* subject = X509_REQ_get_subject_name(req.get());
        // The count must match exactly, so extra or missing subject entries fail before the order
        // is compared.
        ASSERT_EQ(X509_NAME_entry_count(subject), static_cast<int>(want.size()));
        for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
            X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
            const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
            EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), want[i].first) << i;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v)),
                      want[i].second);
        }
        // Version, subject, public key: no [0] attributes element at all.
        EXPECT_EQ(RequestInfoTags(der), (std::vector<int>{0x02, 0x30, 0x30}));

        const ASN1_BIT_STRING* sig = nullptr;
        const X509_ALGOR* alg = nullptr;
        // The signature algorithm OID must match the case, and its parameters must be present as
        // an explicit NULL.
        X509_REQ_get0_signature(req.get(), &sig, &alg);
        const ASN1_OBJECT* oid = nullptr;
        int ptype = 0;
        X509_ALGOR_get0(&oid, &ptype, nullptr, alg);
        char text[64];
        OBJ_obj2txt(text, sizeof(text), oid, 1);
        EXPECT_STREQ(text, c.sigOid);
        EXPECT_EQ(ptype, V_ASN1_NULL);
        if (sm2) {
            const unsigned char* s = ASN1_STRING_get0_data(sig);
            // For SM2 the signature must decode as DER r and s, not a raw concatenation.
            Owned<ECDSA_SIG> rs(d2i_ECDSA_SIG(nullptr, &s, ASN1_STRING_length(sig)));
            EXPECT_TRUE(rs) << "signature value is a SEQUENCE of two INTEGERs";
        }
    }
}

// Two enrolments in the same second must not share a container (and key).
TEST_F(SkfTest, GenCsrTwiceWithinOneSecondMakesTwoContainers) {
    BuildToken();
    CSKFProvider p(SKF_LIB);
    OpenForEnrol(p, "C1");
    const csr_t csr = FullCsr(HASH_SM3);
    std::string first, second;
    std::time_t t0, t1;
    int tries = 0;
    // Two GenCSR calls are retried, up to five passes, until both fall within one `time()` second.
    do {
        t0 = std::time(nullptr);
        first.clear();
        second.clear();
        ASSERT_EQ(p.GenCSR(&csr, first, true, ""), SAR_OK);
        ASSERT_EQ(p.GenCSR(&csr, second, true, ""), SAR_OK);
        t1 = std::time(nullptr);
    } while (t0 != t1 && ++tries < 5);
    ASSERT_EQ(t0, t1) << "could not make two requests within one second";
    Owned<X509_REQ> a = ParseReq(first), b = ParseReq(second);
    ASSERT_TRUE(a && b);
    EXPECT_NE(PubDer(X509_REQ_get0_pubkey(a.get())), PubDer(X509_REQ_get0_pubkey(b.get())));
    // BuildToken made three APP1 containers (C1, C2, C0), and every pass adds two. For example,
    // success on the first pass (tries 0) gives 3 + 2 = 5 containers.
    EXPECT_EQ(Containers(*m_store, kApp).size(), 3u + 2u * static_cast<size_t>(tries + 1));
}

// The token hashes what SignRsa hands it with SHA-256, so a request that
// names SHA-1 carries a signature that does not match: the request is
// withheld and the caller told so.
TEST_F(SkfTest, GenCsrWithholdsARequestWhoseSignatureDoesNotVerify) {
    BuildToken();
    CSKFProvider p(SKF_LIB);
    OpenForEnrol(p, "C1");
    const auto before = Containers(*m_store, kApp);
    const csr_t csr = FullCsr(HASH_SHA1);
    std::string der = "untouched";
    // SAR_FAIL is the binding's own status for a request it refuses to return, as opposed to a
    // token error.
    EXPECT_EQ(p.GenCSR(&csr, der, true, ""), SAR_FAIL);
    EXPECT_EQ(der, "untouched");
    const std::string name = NewName(before, Containers(*m_store, kApp));
    ASSERT_FALSE(name.empty());
    // The key generated before signing is not rolled back: the new container keeps its key pair.
    EXPECT_FALSE(m_store->PublicKey(kDev, kApp, name, KeyUsage::Sign).empty()) << "the key pair stays";
}

TEST(SkfRandom, GenRand16DrawsFullBytes) {
    std::set<std::string> seen;
    bool sawFF = false;
    // With uniform bytes, the chance of no 0xFF in 3200 bytes is (255/256)^3200, about 4 in a
    // million. All 200 draws must also be distinct.
    for (int i = 0; i < 200; ++i) {
        BYTE buf[16];
        ASSERT_TRUE(GenRand16(buf));
        seen.insert(std::string(reinterpret_cast<char*>(buf), 16));
        sawFF = sawFF || std::find(buf, buf + 16, 0xFF) != buf + 16;
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_TRUE(sawFF) << "0xFF never drawn in 3200 bytes";
}

TEST_F(SkfTest, GenCsrNamesAndExistingKeys) {
    BuildToken();
    const csr_t csr = FullCsr(HASH_SM3);
    {
        // GenCSR presents no PIN itself: a token whose dialog is cancelled
        // refuses the key generation, and no request comes out.
        CSKFProvider p(SKF_LIB);
        // Init_SM3 without SetDialogPin, so the token's PIN dialog goes unanswered.
        ASSERT_EQ(p.Init_SM3("", kApp, "C1", ""), SAR_OK);
        std::string refused = "untouched";
        // The status must be neither OK nor SAR_FAIL, so the token's refusal reaches the caller
        // unchanged.
        const ULONG rv = p.GenCSR(&csr, refused, true, "");
        EXPECT_NE(rv, SAR_OK);
        EXPECT_NE(rv, SAR_FAIL);
        EXPECT_EQ(refused, "untouched");
    }
    CSKFProvider p(SKF_LIB);
    OpenForEnrol(p, "C1");

    // A 40-character name names the container by its first 32.
    const std::string longName = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcd";
    std::string der;
    ASSERT_EQ(p.GenCSR(&csr, der, true, longName), SAR_OK);
    EXPECT_EQ(Containers(*m_store, kApp).count(longName.substr(0, 32)), 1u);

    // bCreate false on a container with a key: that key, nothing created.
    const auto before = Containers(*m_store, kApp);
    der.clear();
    // With C1 and bCreate false, the request must carry C1's existing key and the container list
    // must stay the same.
    ASSERT_EQ(p.GenCSR(&csr, der, false, "C1"), SAR_OK);
    Owned<X509_REQ> req = ParseReq(der);
    ASSERT_TRUE(req);
    EXPECT_EQ(PubDer(X509_REQ_get0_pubkey(req.get())), m_c1Pub);
    EXPECT_EQ(Str(m_store->PublicKey(kDev, kApp, "C1", KeyUsage::Sign)), m_c1Pub);
    EXPECT_EQ(Containers(*m_store, kApp), before);

    // bCreate false on a missing container: the library's status, nothing
    // created, the previous container still open.
    HCONTAINER open = p.ContainerHandle();
    std::string none = "untouched";
    EXPECT_NE(p.GenCSR(&csr, none, false, "MISSING"), SAR_OK);
    EXPECT_EQ(none, "untouched");
    EXPECT_EQ(p.ContainerHandle(), open);
    EXPECT_EQ(Containers(*m_store, kApp), before);

    // bCreate false on an empty container: the export's status, no key made.
    EXPECT_NE(p.GenCSR(&csr, none, false, "C0"), SAR_OK);
    EXPECT_EQ(none, "untouched");
    // C0 was created without a key, so the store throws instead of returning a public key.
    EXPECT_THROW(m_store->PublicKey(kDev, kApp, "C0", KeyUsage::Sign), softskf::StoreError);
}

TEST_F(SkfTest, ImportSigningCertificateIgnoresKeyMaterial) {
    BuildToken();
    CSKFProvider p(SKF_LIB);
    OpenForEnrol(p, "C1");
    const std::string fresh = MakeCert(PubFromDer(m_c1Pub).get(), "renewed");
    ASSERT_EQ(p.ImportCert(fresh, true), SAR_OK);
    EXPECT_EQ(Str(m_store->Certificate(kDev, kApp, "C1", KeyUsage::Sign)), fresh);

    const std::string again = MakeCert(PubFromDer(m_c1Pub).get(), "again");
    // Key material passed with a signing certificate is ignored, so the encryption slot stays
    // empty.
    ASSERT_EQ(p.ImportCert(again, true, std::string(120, 'k'), std::string(32, 'p'), SGD_SM4_ECB), SAR_OK);
    EXPECT_EQ(Str(m_store->Certificate(kDev, kApp, "C1", KeyUsage::Sign)), again);
    EXPECT_THROW(m_store->Certificate(kDev, kApp, "C1", KeyUsage::Encrypt), softskf::StoreError);

    // A certificate for another key is the library's to refuse.
    const std::string foreign = MakeCert(NewKey(true).get(), "foreign");
    // The certificate's key is a fresh SM2 key unrelated to C1's. The refusal must be the
    // library's status, not the binding's SAR_FAIL.
    ULONG rv = p.ImportCert(foreign, true);
    EXPECT_NE(rv, SAR_OK);
    EXPECT_NE(rv, SAR_FAIL);
}

TEST_F(SkfTest, ImportEncryptionKeyPairAndCertificate) {
    BuildToken();
    Owned<EVP_PKEY> enc = NewKey(true);
    const std::string encCert = MakeCert(enc.get(), "exchange");
    const Wrapped w = WrapForContainer(PubFromDer(m_c1Pub).get(), enc.get());
    // X, Y and hash take 32 bytes each, plus 4 skipped bytes and a 16-byte SM2 ciphertext of the
    // 16-byte SM4 key: 116 bytes.
    ASSERT_GT(w.key.size(), 100u);

    CSKFProvider p(SKF_LIB);
    // Only Init_SM3, with no VerifyPin, so the import relies on the token's dialog to log in.
    ASSERT_EQ(p.Init_SM3("", kApp, "C1", ""), SAR_OK);
    ::setenv("SOFTSKF_DIALOG_PIN", CSKFProvider::kFixedPin, 1);  // the user answers the token's dialog
    ASSERT_EQ(p.ImportCert(encCert, false, w.key, w.prikey, SGD_SM4_ECB), SAR_OK);
    EXPECT_EQ(Str(m_store->Certificate(kDev, kApp, "C1", KeyUsage::Encrypt)), encCert);
    std::string sig;
    ASSERT_EQ(p.SignWDC1(sig, "with the imported key", true, false), SAR_OK);
    // The signature verifies under the encryption certificate's key, so the imported private key
    // is the one the token used.
    EXPECT_TRUE(VerifySm2(PubOfCert(encCert).get(), sig, "with the imported key"));
}

TEST_F(SkfTest, ImportWithAHundredByteKeyLetsTheLibraryDecide) {
    BuildToken();
    const std::string encCert = MakeCert(NewKey(true).get(), "exchange");
    // A key of 100 bytes or fewer leaves the envelope's ciphertext fields zero, with a ciphertext
    // length of 0.
    const std::string key100(100, '\x11');

    CSKFProvider p(SKF_LIB);
    OpenForEnrol(p, "C1");
    ULONG rv = p.ImportCert(encCert, false, key100, std::string(32, 'p'), SGD_SM4_ECB);
    EXPECT_NE(rv, SAR_OK) << "an empty cipher cannot unwrap a key";
    EXPECT_THROW(m_store->Certificate(kDev, kApp, "C1", KeyUsage::Encrypt), softskf::StoreError);

    ::setenv("SOFTSKF_FAIL", "SKF_ImportECCKeyPair=0", 1);  // the library accepts it
    EXPECT_EQ(p.ImportCert(encCert, false, key100, std::string(32, 'p'), SGD_SM4_ECB), SAR_OK);
    EXPECT_EQ(Str(m_store->Certificate(kDev, kApp, "C1", KeyUsage::Encrypt)), encCert);

    CSKFProvider q(SKF_LIB);
    ASSERT_EQ(q.Init("", kApp, "C0", ""), SAR_OK);
    // C0 holds no key, and ImportKey answers SAR_FAIL itself instead of passing a library status
    // through.
    EXPECT_EQ(q.ImportKey(key100, "p", encCert, SGD_SM4_ECB), SAR_FAIL) << "container without a key";
}

// Byte offsets of the envelope as the library reads it.
TEST(SkfEnvelope, LayoutOfTheEnvelopedKeyBlob) {
    Owned<EVP_PKEY> k = NewKey(true);
    const std::string cert = MakeCert(k.get(), "envelope");
    // An uncompressed EC point is 65 bytes: a 0x04 prefix, then X in bytes 1–32 and Y in bytes
    // 33–64.
    std::string point(65, '\0');
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(k.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                              reinterpret_cast<unsigned char*>(&point[0]), point.size(), &len),
              1);
    std::string key;
    // Bytes 1 to 120, so each slice placed in the blob can be told apart by its values.
    for (int i = 0; i < 120; ++i) key.push_back(static_cast<char>(i + 1));
    const std::string prikey(70, '\x7E');  // only the first 64 fit

    const struct {
        const char* name;
        std::string key;
        std::string cert;
    } cases[] = {
        {"wrapped key and certificate", key, cert},
        {"100-byte key", key.substr(0, 100), cert},
        {"undecodable certificate", key, "not DER"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The blob is released with std::free.
        std::unique_ptr<ENVELOPEDKEYBLOB, void (*)(void*)> blob(GetEnvelopedKeyblob(c.key, prikey, c.cert), std::free);
        ASSERT_TRUE(blob);
        const BYTE* b = reinterpret_cast<const BYTE*>(blob.get());
        auto u32 = [b](size_t off) {
            ULONG v;
            std::memcpy(&v, b + off, 4);
            return v;
        };
        auto at = [b](size_t off, size_t n) { return std::string(reinterpret_cast<const char*>(b + off), n); };
        const std::string zero32(32, '\0');
        // Only keys longer than 100 bytes fill the ciphertext fields. With 120 bytes, the length
        // at offset 368 is 120 − 100 = 20, and bytes 100–119 follow at 372.
        const bool wrapped = c.key.size() > 100;
        const bool certOk = c.cert == cert;

        EXPECT_EQ(u32(0), 1u);
        EXPECT_EQ(u32(4), SGD_SM4_ECB);
        EXPECT_EQ(u32(8), 256u);
        EXPECT_EQ(at(12, 64), prikey.substr(0, 64));
        EXPECT_EQ(u32(76), 256u);
        // Each 32-byte coordinate fills the first half of a 64-byte field, with zeros after it. An
        // undecodable certificate leaves both public key coordinates zero.
        EXPECT_EQ(at(80, 32), certOk ? point.substr(1, 32) : zero32);
        EXPECT_EQ(at(112, 32), zero32);
        EXPECT_EQ(at(144, 32), certOk ? point.substr(33, 32) : zero32);
        EXPECT_EQ(at(176, 32), zero32);
        EXPECT_EQ(at(208, 32), wrapped ? c.key.substr(0, 32) : zero32);
        EXPECT_EQ(at(240, 32), zero32);
        EXPECT_EQ(at(272, 32), wrapped ? c.key.substr(32, 32) : zero32);
        // Key bytes 96–99, the skipped four, appear nowhere in the blob; bytes 64–95 go to offset
        // 336.
        EXPECT_EQ(at(336, 32), wrapped ? c.key.substr(64, 32) : zero32);
        EXPECT_EQ(u32(368), wrapped ? 20u : 0u);
        if (wrapped) {
            EXPECT_EQ(at(372, 20), c.key.substr(100));
        }
    }
}
