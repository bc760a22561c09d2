// Key-pair generation, certificate requests (builder and token) and
// installing an issued certificate next to its key.
#include "pkcs11_fixture.h"

#include <openssl/pem.h>

#include <sys/wait.h>

#include <set>

namespace p11test {
namespace {

namespace kc = korvane::crypto;

// Tags of the elements inside the request information, in order.
std::vector<int> InfoTags(const std::string& der) {
    // Goes down two levels of headers, into the request's outer SEQUENCE and then into its
    // information SEQUENCE. It then reads the header of each child in turn and records its tag. If
    // either outer header fails to parse, it returns the empty list; if a child header fails, it
    // returns {-1}, so a broken encoding never matches an expected list.
    std::vector<int> tags;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* end = p + der.size();
    long len;
    int tag, cls;
    // ASN1_get_object sets bit 0x80 of its result on error. It leaves p at the start of the
    // contents rather than past them, so the second pass reads the information header and leaves
    // len holding that element's length.
    for (int level = 0; level < 2; ++level)  // into the request, then its information
        if (ASN1_get_object(&p, &len, &tag, &cls, end - p) & 0x80) return tags;
    // Narrows the walk to the information's contents, so the signature algorithm and the signature
    // that follow it in the request are not counted.
    end = p + len;
    while (p < end) {
        if (ASN1_get_object(&p, &len, &tag, &cls, end - p) & 0x80) return {-1};
        // Context-specific tags are marked with 0x80 so they cannot be mistaken for universal
        // ones. The version INTEGER gives 2 and the subject and key SEQUENCEs give 16 each, while
        // an [0] attributes element would give 0x80|0 = 128.
        tags.push_back(cls == V_ASN1_CONTEXT_SPECIFIC ? 0x80 | tag : tag);
        // The header call stopped at the contents, so this skips them to reach the next sibling.
        p += len;
    }
    return tags;
}

// d2i advances its pointer, so a local copy is handed over. Malformed DER gives a null request,
// which the tests catch with ASSERT_NE before using it.
Owned<X509_REQ> ParseReq(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return Owned<X509_REQ>(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
}

// Returns the NIDs of the subject's entries in their encoded order, so the tests can check the
// order and not just which fields are present.
std::vector<int> SubjectNids(X509_REQ* req) {
    std::vector<int> nids;
    X509_NAME* n = X509_REQ_get_subject_name(req);
    for (int i = 0; i < X509_NAME_entry_count(n); ++i)
        nids.push_back(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(n, i))));
    return nids;
}

// A software delegate: the builder's own behaviour, away from any token.
class SoftDelegate final : public kc::CsrDelegate {
public:
    // Takes an extra reference before returning, so the returned pointer carries a reference of
    // its own and m_key keeps its own as well.
    EVP_PKEY* GetEvpKey() override {
        if (!m_key) return nullptr;
        EVP_PKEY_up_ref(m_key.get());
        return m_key.get();
    }
    std::string Sign(const std::string& data) override {
        // Counted before the refusal checks, so tests can tell "never asked to sign" (0) apart
        // from "asked and refused" (1).
        ++m_signed;
        if (!m_key || m_refuse) return std::string();
        Owned<EVP_MD_CTX> m(EVP_MD_CTX_new());
        size_t len = 0;
        // A 512-byte buffer leaves ample room for a 1024-bit RSA signature of 128 bytes. len goes
        // in as the capacity and comes out as the length written, and sig is then cut to that
        // length.
        std::string sig(512, '\0');
        len = sig.size();
        // With m_signWith set, the signature does not verify against the key placed in the
        // request.
        EVP_PKEY* signer = m_signWith ? m_signWith.get() : m_key.get();
        // The digest is always SHA-1, whatever hash the Csr was built with; the loop over hashes
        // in the next test depends on this.
        if (EVP_DigestSignInit(m.get(), nullptr, EVP_sha1(), nullptr, signer) != 1 ||
            EVP_DigestSign(m.get(), reinterpret_cast<unsigned char*>(&sig[0]), &len,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
            return std::string();
        sig.resize(len);
        return sig;
    }
    // Each delegate makes its own 1024-bit RSA key, and reset() turns it into a keyless delegate.
    Owned<EVP_PKEY> m_key{EVP_RSA_gen(1024)};
    Owned<EVP_PKEY> m_signWith;  // a key other than m_key, when set
    bool m_refuse = false;
    int m_signed = 0;
};

TEST(CsrBuilder, SubjectInFixedOrderAndNoAttributesElement) {
    SoftDelegate d;
    kc::Csr all("Alice", "Org", "Unit", "CN", "a@example.com", "State", "Town", HASH_SHA256);
    all.SetDelegate(&d);
    std::string der = all.GenCsr();
    Owned<X509_REQ> req = ParseReq(der);
    ASSERT_NE(req, nullptr);
    // The constructor takes the country fourth, yet the encoded order is CN, C, O, OU, email, ST,
    // L: the builder fixes the order, not the caller.
    EXPECT_EQ(SubjectNids(req.get()),
              (std::vector<int>{NID_commonName, NID_countryName, NID_organizationName, NID_organizationalUnitName,
                                NID_pkcs9_emailAddress, NID_stateOrProvinceName, NID_localityName}));
    // Version, subject, key and nothing more: there is no [0] attributes element, not even an
    // empty one.
    EXPECT_EQ(InfoTags(der), (std::vector<int>{V_ASN1_INTEGER, V_ASN1_SEQUENCE, V_ASN1_SEQUENCE}));
    // The subject a token key is labelled with is the request's, byte for byte.
    unsigned char* name = nullptr;
    // With a null *name, i2d allocates the buffer, which is why OPENSSL_free follows.
    int nameLen = i2d_X509_NAME(X509_REQ_get_subject_name(req.get()), &name);
    ASSERT_GT(nameLen, 0);
    EXPECT_EQ(all.SubjectDer(), std::string(reinterpret_cast<char*>(name), nameLen));
    OPENSSL_free(name);
    // A version value of 0 stands for a v1 request.
    EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
    EXPECT_EQ(X509_REQ_verify(req.get(), d.m_key.get()), 1);
    const X509_ALGOR* alg = nullptr;
    X509_REQ_get0_signature(req.get(), nullptr, &alg);
    const ASN1_OBJECT* oid = nullptr;
    int ptype = 0;
    X509_ALGOR_get0(&oid, &ptype, nullptr, alg);
    EXPECT_EQ(OBJ_obj2nid(oid), NID_sha1WithRSAEncryption);
    // The parameters are present as an explicit NULL rather than left out.
    EXPECT_EQ(ptype, V_ASN1_NULL);  // explicit NULL parameter

    // Empty fields are left out of the subject, so only CN remains.
    kc::Csr cnOnly("Bob", "", "", "", "", "", "", HASH_SHA1);
    cnOnly.SetDelegate(&d);
    der = cnOnly.GenCsr();
    req = ParseReq(der);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(SubjectNids(req.get()), std::vector<int>{NID_commonName});
    EXPECT_EQ(InfoTags(der), (std::vector<int>{V_ASN1_INTEGER, V_ASN1_SEQUENCE, V_ASN1_SEQUENCE}));
}

TEST(CsrBuilder, EmptyWhenTheRequestCannotBeSignedOrDoesNotVerify) {
    kc::Csr csr("Alice", "", "", "", "", "", "", HASH_SHA256);
    EXPECT_EQ(csr.GenCsr(), "");  // no delegate

    // A subject that cannot be encoded: no name, no request, nothing signed.
    const struct {
        const char* what;
        kc::Csr csr;
    } unencodable[] = {
        {"three-letter country", kc::Csr("Alice", "", "", "CHN", "", "", "", HASH_SHA256)},
        {"CN not UTF-8", kc::Csr(std::string("\xff\xfe", 2), "", "", "", "", "", "", HASH_SHA256)},
    };
    // The array is const, so each case is copied in order to attach a delegate to a Csr that can
    // be modified.
    for (auto c : unencodable) {
        SoftDelegate d;
        c.csr.SetDelegate(&d);
        EXPECT_EQ(c.csr.SubjectDer(), "") << c.what;
        EXPECT_EQ(c.csr.GenCsr(), "") << c.what;
        // Zero signatures shows that the subject is rejected before anything is handed to the
        // delegate.
        EXPECT_EQ(d.m_signed, 0) << c.what;
    }

    SoftDelegate refusing;
    refusing.m_refuse = true;
    csr.SetDelegate(&refusing);
    EXPECT_EQ(csr.GenCsr(), "");
    // The delegate was asked exactly once, and its empty signature became an empty request.
    EXPECT_EQ(refusing.m_signed, 1);

    SoftDelegate keyless;
    keyless.m_key.reset();
    csr.SetDelegate(&keyless);
    EXPECT_EQ(csr.GenCsr(), "");

    SoftDelegate mismatched;
    mismatched.m_signWith.reset(EVP_RSA_gen(1024));
    csr.SetDelegate(&mismatched);
    // The delegate signed once, but the request does not verify against the key it carries, so the
    // builder returns nothing.
    EXPECT_EQ(csr.GenCsr(), "");
    EXPECT_EQ(mismatched.m_signed, 1);

    // Whatever hash the page chose, the request names the SHA-1 the
    // delegate signs with, and verifies.
    for (hash_algo_t h : {HASH_MD5, HASH_SHA256, HASH_SM3}) {
        SoftDelegate sha1;
        kc::Csr chosen("Alice", "", "", "", "", "", "", h);
        chosen.SetDelegate(&sha1);
        Owned<X509_REQ> req = ParseReq(chosen.GenCsr());
        ASSERT_NE(req, nullptr) << h;
        EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha1WithRSAEncryption) << h;
    }
}

using ForwardedEnrolTest = TokenTest;

// The DER Name "CN=<cn>, O=Org" built with OpenSSL alone.
std::string NameDer(const std::string& cn) {
    // The request serves only to hold an X509_NAME, and the name is freed along with it.
    Owned<X509_REQ> holder(X509_REQ_new());
    X509_NAME* n = X509_REQ_get_subject_name(holder.get());
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Org"), -1, -1, 0);
    unsigned char* buf = nullptr;
    int len = i2d_X509_NAME(n, &buf);
    // A failed encoding (len <= 0) gives an empty string instead of reading from a null buffer.
    std::string der(len > 0 ? std::string(reinterpret_cast<char*>(buf), len) : std::string());
    OPENSSL_free(buf);
    return der;
}

TEST_P(ForwardedEnrolTest, GenKeyPairGivesBothHalvesOneRandomIdAndTheSubject) {
    Open();
    const struct {
        const char* what;
        std::string subject;  // "" : no CKA_SUBJECT given
    } cases[] = {{"first", NameDer("Alice")}, {"second", NameDer("Bob")}, {"no subject", ""}};
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        p11::Key key(&m_dll, m_session, 0, 0);
        ASSERT_EQ(key.GenKeyPair(2048, c.subject), CKR_OK) << c.what;
        std::vector<std::string> pub = Attrs(key.m_hPublicKey, {CKA_ID, CKA_SUBJECT, CKA_MODULUS_BITS, CKA_TOKEN});
        std::vector<std::string> prv = Attrs(key.m_hPrivateKey, {CKA_ID, CKA_SUBJECT, CKA_TOKEN, CKA_SIGN});
        ASSERT_EQ(pub.size(), 4u) << c.what;
        ASSERT_EQ(prv.size(), 4u) << c.what;
        // The shared CKA_ID is 20 bytes long.
        EXPECT_EQ(pub[0].size(), 20u) << c.what;
        EXPECT_EQ(prv[0], pub[0]) << c.what;
        EXPECT_EQ(pub[1], c.subject) << c.what;
        EXPECT_EQ(prv[1], c.subject) << c.what;
        CK_ULONG bits = 0;
        // CKA_MODULUS_BITS comes back as the raw bytes of a CK_ULONG.
        memcpy(&bits, pub[2].data(), sizeof bits);
        EXPECT_EQ(bits, 2048u) << c.what;
        // A CK_BBOOL is a single byte.
        EXPECT_EQ(pub[3], std::string(1, CK_TRUE)) << c.what;
        EXPECT_EQ(prv[2], std::string(1, CK_TRUE)) << c.what;
        ids.push_back(pub[0]);

        std::string id, subject;
        ASSERT_EQ(key.GetSubjectAndId(id, subject), CKR_OK) << c.what;
        EXPECT_EQ(id, pub[0]) << c.what;
        EXPECT_EQ(subject, pub[1]) << c.what;
        // The new key reads back as the public key the token holds.
        Owned<EVP_PKEY> evp(key.GetEvpKey());
        EXPECT_EQ(SpkiOf(evp.get()), SpkiOf(PublicOf(key.m_hPublicKey).get())) << c.what;
        EXPECT_EQ(key.GetPubKeyFromePriv(), SpkiOf(evp.get())) << c.what;
        EXPECT_EQ(key.GetPubKeyFromePrivFT(), "") << c.what;  // a 256-byte modulus is no SM2 point
    }
    // The set is only as large as the vector if all three ids differ.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

// Ids drawn in processes that start from the same state (two children of
// this one) differ: they come from no generator that is a function of the
// process start.
TEST(Pkcs11Random, FreshProcessesDrawDifferentIds) {
    std::set<std::string> seen;
    for (int child = 0; child < 3; ++child) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // Child: draws 20 bytes and writes them to the pipe. The exit code is 1 if the draw fails
        // or the write comes up short.
        if (pid == 0) {
            CK_BYTE id[20];
            bool ok = p11::Key::GenRand(id, sizeof id);
            ssize_t n = ok ? write(fds[1], id, sizeof id) : -1;
            // _exit skips the atexit handlers and stdio flushing that the child shares with the
            // test process.
            _exit(n == static_cast<ssize_t>(sizeof id) ? 0 : 1);
        }
        // The parent closes its copy of the write end, so the read sees end-of-file if the child
        // dies without writing.
        close(fds[1]);
        std::string got(20, '\0');
        ssize_t n = read(fds[0], &got[0], got.size());
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(n, 20);
        seen.insert(got);
    }
    CK_BYTE mine[20];
    ASSERT_TRUE(p11::Key::GenRand(mine, sizeof mine));
    seen.insert(std::string(reinterpret_cast<char*>(mine), sizeof mine));
    // Three children plus the parent, all different.
    EXPECT_EQ(seen.size(), 4u);
    // A null buffer is refused with false instead of being written to.
    EXPECT_FALSE(p11::Key::GenRand(nullptr, 20));
}

TEST_P(ForwardedEnrolTest, GenCsrGivesARequestOpensslAccepts) {
    Open();
    kc::Csr csr("Alice", "Org", "Unit", "CN", "a@example.com", "", "", HASH_SHA256);
    std::string der;
    ASSERT_EQ(m_slot->GenCsr(csr, *m_session, der, 2048), CKR_OK);
    ASSERT_FALSE(der.empty());
    // The slot leaves no delegate attached to the caller's Csr once it has finished.
    EXPECT_EQ(csr.m_delegate, nullptr);
    EXPECT_EQ(InfoTags(der), (std::vector<int>{V_ASN1_INTEGER, V_ASN1_SEQUENCE, V_ASN1_SEQUENCE}));

    // The request carries the key pair just made on the token, whose
    // CKA_SUBJECT is the subject the request names.
    std::vector<CK_OBJECT_HANDLE> pubs = Objects(CKO_PUBLIC_KEY);
    ASSERT_EQ(pubs.size(), 1u);
    Owned<X509_REQ> req = ParseReq(der);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(SpkiOf(X509_REQ_get0_pubkey(req.get())), SpkiOf(PublicOf(pubs[0]).get()));
    unsigned char* nameBuf = nullptr;
    int nameLen = i2d_X509_NAME(X509_REQ_get_subject_name(req.get()), &nameBuf);
    ASSERT_GT(nameLen, 0);
    const std::string requested(reinterpret_cast<char*>(nameBuf), nameLen);
    OPENSSL_free(nameBuf);
    std::vector<CK_OBJECT_HANDLE> privs = Objects(CKO_PRIVATE_KEY);
    ASSERT_EQ(privs.size(), 1u);
    EXPECT_EQ(Attrs(pubs[0], {CKA_SUBJECT}), std::vector<std::string>{requested});
    EXPECT_EQ(Attrs(privs[0], {CKA_SUBJECT}), std::vector<std::string>{requested});
    const std::string firstId = Attrs(pubs[0], {CKA_ID}).at(0);

    WriteFile(m_dir + "/req.der", der);
    ShellResult r = Shell("openssl req -inform DER -in " + m_dir + "/req.der -verify -noout -text");
    EXPECT_EQ(r.status, 0) << r.out;
    // openssl may exit 0 on a bad signature: its words are what count.
    EXPECT_TRUE(r.out.find("verify OK") != std::string::npos || r.out.find("self-signature ok") != std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("fail"), std::string::npos) << r.out;
    // SHA-256 was asked for, but the request names sha1WithRSAEncryption.
    EXPECT_NE(r.out.find("Signature Algorithm: sha1WithRSAEncryption"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Subject: CN = Alice, C = CN, O = Org, OU = Unit, emailAddress = a@example.com"),
              std::string::npos)
        << r.out;

    // MD5, the enrolment command's default, names what the key signs with
    // too, so the request verifies.
    kc::Csr md5("Bob", "", "", "", "", "", "", HASH_MD5);
    std::string second;
    ASSERT_EQ(m_slot->GenCsr(md5, *m_session, second, 2048), CKR_OK);
    Owned<X509_REQ> md5Req = ParseReq(second);
    ASSERT_NE(md5Req, nullptr);
    EXPECT_EQ(X509_REQ_get_signature_nid(md5Req.get()), NID_sha1WithRSAEncryption);
    EXPECT_EQ(X509_REQ_verify(md5Req.get(), X509_REQ_get0_pubkey(md5Req.get())), 1);
    // Two enrolments leave two key pairs.
    EXPECT_EQ(Objects(CKO_PUBLIC_KEY).size(), 2u);
    EXPECT_EQ(Objects(CKO_PRIVATE_KEY).size(), 2u);
    // The second enrolment's key has an id of its own.
    for (CK_OBJECT_HANDLE h : Objects(CKO_PUBLIC_KEY)) {
        if (h == pubs[0]) continue;
        EXPECT_NE(Attrs(h, {CKA_ID}).at(0), firstId);
    }

    // A token whose signature does not check against the key it made: no
    // request, a failure, and the pair made for it is gone again.
    setenv("P11FORWARD_BAD_SIGNATURE", "1", 1);
    std::string none = "unchanged";
    EXPECT_EQ(m_slot->GenCsr(csr, *m_session, none, 2048), CKR_FUNCTION_FAILED);
    unsetenv("P11FORWARD_BAD_SIGNATURE");
    EXPECT_EQ(none, "");
    // The count is still two: the pair made for the failed request was destroyed.
    EXPECT_EQ(Objects(CKO_PUBLIC_KEY).size(), 2u);
    EXPECT_EQ(Objects(CKO_PRIVATE_KEY).size(), 2u);

    // A subject the request cannot carry (a country is two letters): no
    // request, and no key pair left behind for it.
    kc::Csr badCountry("Carol", "", "", "China", "", "", "", HASH_SHA256);
    none = "unchanged";
    // "China" is five letters where a country takes two, so the subject cannot be encoded and the
    // call fails before any pair is left.
    ASSERT_EQ(m_slot->GenCsr(badCountry, *m_session, none, 2048), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(none, "");
    EXPECT_EQ(Objects(CKO_PUBLIC_KEY).size(), 2u);
    EXPECT_EQ(Objects(CKO_PRIVATE_KEY).size(), 2u);
}

// The route is forwarded only, so each session the forwarder opens is logged in with
// P11FORWARD_PIN.
INSTANTIATE_TEST_SUITE_P(Route, ForwardedEnrolTest, ::testing::Values(Route::Forward), RouteName);

// Without a login SoftHSM2 refuses to generate private keys; its status
// reaches the caller and no request is written.
using UnauthenticatedEnrolTest = TokenTest;

// This test is instantiated only with Route::Direct, and its expectations rely on the session
// having no user login.
TEST_P(UnauthenticatedEnrolTest, KeyGenerationRefusalIsPassedOn) {
    Open();
    p11::Key key(&m_dll, m_session, 0, 0);
    EXPECT_EQ(key.GenKeyPair(2048), CKR_USER_NOT_LOGGED_IN);
    kc::Csr csr("Alice", "", "", "", "", "", "", HASH_SHA256);
    std::string out = "unchanged";
    EXPECT_EQ(m_slot->GenCsr(csr, *m_session, out, 2048), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(Objects(CKO_PRIVATE_KEY).empty());
}

INSTANTIATE_TEST_SUITE_P(Route, UnauthenticatedEnrolTest, ::testing::Values(Route::Direct), RouteName);

using InstallTest = TokenTest;

// A certificate for key, issued by a test CA with the openssl command line.
std::string IssueWithCli(const std::string& dir, EVP_PKEY* key) {
    // The PEM public key is passed to -force_pubkey, so the certificate certifies the token's key
    // and not the throwaway holder key.
    FILE* f = fopen((dir + "/pub.pem").c_str(), "w");
    if (f == nullptr) return std::string();
    PEM_write_PUBKEY(f, key);
    fclose(f);
    // The CA and holder keys are throwaway P-256 keys; only the CA's signature and the forced
    // public key end up in the certificate.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    ShellResult r =
        Shell("cd " + dir + " && openssl req -x509" + ec + "-keyout ca.key -out ca.pem -subj '/CN=Test CA' -days 1" +
              " && openssl req -new" + ec + "-keyout holder.key -subj '/CN=Holder' -out holder.csr" +
              " && openssl x509 -req -in holder.csr -CA ca.pem -CAkey ca.key -set_serial 7" +
              " -force_pubkey pub.pem -days 1 -outform DER -out cert.der");
    EXPECT_EQ(r.status, 0) << r.out;
    return ReadFile(dir + "/cert.der");
}

TEST_P(InstallTest, InstallsNextToItsKeyAndRefusesOthers) {
    Open();
    // A second pair is present, so the installation has to find the matching key rather than take
    // the only one there is.
    MakeRsa("decoy");
    KeyPair k = MakeRsa("holder");
    std::string cert = IssueWithCli(m_dir, PublicOf(k.pub).get());
    ASSERT_FALSE(cert.empty());

    // The certificate for this key is well formed but matches no key on the token.
    Owned<EVP_PKEY> foreign(EVP_RSA_gen(1024));
    const struct {
        const char* what;
        std::string der;
    } refused[] = {
        {"foreign key", IssueWithCli(m_dir, foreign.get())},
        {"garbage", "not a certificate"},
        {"empty", ""},
        {"truncated", cert.substr(0, cert.size() / 2)},
    };
    // Every refused input leaves the token without any certificate object.
    for (const auto& c : refused) {
        EXPECT_EQ(m_slot->InstallCert(*m_session, c.der), CKR_FUNCTION_FAILED) << c.what;
        EXPECT_TRUE(Objects(CKO_CERTIFICATE).empty()) << c.what;
    }

    ASSERT_EQ(m_slot->InstallCert(*m_session, cert), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> certs = Objects(CKO_CERTIFICATE);
    ASSERT_EQ(certs.size(), 1u);
    std::vector<std::string> got =
        Attrs(certs[0], {CKA_ID, CKA_SUBJECT, CKA_LABEL, CKA_TOKEN, CKA_VALUE, CKA_CERTIFICATE_TYPE});
    std::vector<std::string> key = Attrs(k.pub, {CKA_ID, CKA_SUBJECT});
    ASSERT_EQ(got.size(), 6u);
    ASSERT_EQ(key.size(), 2u);
    // The certificate's own subject is CN=Holder, yet the object carries the key's CKA_ID and
    // CKA_SUBJECT, which are taken from the pair.
    EXPECT_EQ(got[0], "holder");
    EXPECT_EQ(got[0], key[0]);
    EXPECT_EQ(got[1], key[1]);
    EXPECT_EQ(got[1], "subject of holder");
    EXPECT_EQ(got[2], "A certificate object");
    EXPECT_EQ(got[3], std::string(1, CK_TRUE));
    EXPECT_EQ(got[4], cert);
    // CKC_X_509 is 0, so starting from ~0 keeps a short or empty attribute from passing the check
    // by accident.
    CK_CERTIFICATE_TYPE type = ~0UL;
    memcpy(&type, got[5].data(), sizeof type);
    EXPECT_EQ(type, CKC_X_509);

    // Installed, the certificate finds its pair like any other.
    std::vector<std::unique_ptr<p11::Cert>> listed;
    ASSERT_EQ(m_session->GetAllCert(listed), CKR_OK);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]->GetKey(), CKR_OK);
    // The listed certificate finds the private key of the pair it was installed next to.
    EXPECT_EQ(listed[0]->m_key->m_hPrivateKey, k.priv);
}

// Installation is checked over both routes.
INSTANTIATE_TEST_SUITE_P(Route, InstallTest, ::testing::Values(Route::Direct, Route::Forward), RouteName);

}  // namespace
}  // namespace p11test
