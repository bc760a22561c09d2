// A PKCS#11 provider over SoftHSM2 reached through the forwarding module
// (which logs in as a vendor module's PIN dialog would): choosing the slot,
// listing with queries, selection by position from 0, export, requests and
// the import of an issued certificate.
#include "SMCertificate.h"
#include "SMProvider.h"
#include "SMProviderManager.h"
#include "core/base64.h"
#include "pkcs11_fixture.h"

#include <unistd.h>

#include <algorithm>

using namespace p11test;

namespace {

std::string CnOf(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    Owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    char cn[256] = "";
    if (x) X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof cn);
    return cn;
}

Owned<X509_REQ> ParseRequest(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return Owned<X509_REQ>(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
}

class Pkcs11ProviderTest : public TokenTest {
protected:
    void TearDown() override {
        m_reg.clearProviders();
        for (const char* v :
             {"P11FORWARD_FAIL", "P11FORWARD_RW_REFUSED", "P11FORWARD_REVERSE_SLOTS", "P11FORWARD_UNINITIALISED"})
            unsetenv(v);
        TokenTest::TearDown();
    }

    // The fixture and the provider load the same module: the fixture's
    // preparation ends with its C_Finalize so the provider can initialise it.
    void DoneSeeding() {
        if (m_dll.m_bLoaded) m_dll.Finalize();
    }

    SMProvider* OpenProvider() {
        std::string name = P11FORWARD_LIB;
        SMProvider* p = nullptr;
        EXPECT_EQ(m_reg.obtainProvider(name, 4, &p), 0);
        return p;
    }

    // A key pair with a certificate for it; returns the certificate.
    std::string Seed(const std::string& id, const std::string& cn) {
        KeyPair k = MakeRsa(id);
        Owned<EVP_PKEY> pub(PublicOf(k.pub));
        std::string der = Issue(pub.get(), cn);
        PutCert(der, id);
        return der;
    }

    SMProviderManager m_reg;
};

// The initialised token is chosen wherever the module lists it; a module
// whose tokens never report themselves initialised is used through its first
// token. SoftHSM2 lists the test's token "L1" first and its free slot last;
// the forwarding module can reverse that and hide the flag.
TEST_P(Pkcs11ProviderTest, TheInitialisedTokenElseTheFirstPresentOne) {
    Open();
    Seed("a", "alpha");
    DoneSeeding();
    const struct {
        bool reversed, flagHidden;
        const char* label;  // of the chosen token; "" the free slot
        int listed;         // the listing's code
    } cases[] = {
        {false, false, "L1", 0},
        {true, false, "L1", 0},  // an initialised token beats an earlier one
        {false, true, "L1", 0},
        {true, true, "", -2},  // nothing says initialised: the first present
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.reversed ? "reversed" : "in order") + (c.flagHidden ? ", hidden" : "");
        if (c.reversed) setenv("P11FORWARD_REVERSE_SLOTS", "1", 1);
        if (c.flagHidden) setenv("P11FORWARD_UNINITIALISED", "1", 1);
        SMProvider* p = OpenProvider();
        unsetenv("P11FORWARD_REVERSE_SLOTS");
        unsetenv("P11FORWARD_UNINITIALISED");
        ASSERT_NE(p, nullptr) << what;
        CK_TOKEN_INFO info;
        ASSERT_EQ(p->pkcs11Module()->m_p11Funcs->C_GetTokenInfo(p->pkcs11Slot()->m_slotID, &info), CKR_OK) << what;
        std::string label(reinterpret_cast<char*>(info.label), sizeof info.label);
        EXPECT_EQ(label.substr(0, label.find_last_not_of(' ') + 1), c.label) << what;
        certificate_info_t all;
        certlist names;
        EXPECT_EQ(p->enumerateCerts(all, names), c.listed) << what;
        EXPECT_EQ(names.size(), c.listed == 0 ? 1u : 0u) << what;
        m_reg.clearProviders();
    }

    // A module with nothing but SoftHSM2's free slot opens on it (there is
    // nothing to list), and one that has no token at all does not open.
    const std::string empty = m_dir + "/empty";
    std::filesystem::create_directory(empty + "-tokens");
    WriteFile(empty + ".conf", "directories.tokendir = " + empty + "-tokens\nobjectstore.backend = file\n");
    setenv("SOFTHSM2_CONF", (empty + ".conf").c_str(), 1);
    std::string name = P11FORWARD_LIB;
    SMProvider* p = nullptr;
    ASSERT_EQ(m_reg.obtainProvider(name, 4, &p), 0);
    ASSERT_NE(p, nullptr);
    certificate_info_t all;
    certlist names;
    EXPECT_EQ(p->enumerateCerts(all, names), -2);
    SMProvider* again = nullptr;
    EXPECT_EQ(m_reg.obtainProvider(name, 4, &again), 6);
    EXPECT_EQ(again, p);
    m_reg.clearProviders();
    setenv("P11FORWARD_FAIL", "C_GetTokenInfo", 1);
    EXPECT_EQ(m_reg.obtainProvider(name, 4, &again), 2);
    unsetenv("P11FORWARD_FAIL");

    std::string noModule = m_dir + "/missing.so";
    EXPECT_EQ(m_reg.obtainProvider(noModule, 4, &again), 2);
}

// A token that refuses read-write sessions lists, selects, exports and signs
// from a read-only one; only enrolment needs writing, and gets a read-write
// session of its own once the token allows it.
TEST_P(Pkcs11ProviderTest, AWriteProtectedTokenServesEverythingButEnrolment) {
    Open();
    const std::string alpha = Seed("a", "alpha");
    DoneSeeding();
    const struct {
        const char* refusal;
        int listed;
    } refusals[] = {
        {"0xE2", 0},   // CKR_TOKEN_WRITE_PROTECTED
        {"0xB8", 0},   // CKR_SESSION_READ_WRITE_SO_EXISTS
        {"0xB1", 0},   // CKR_SESSION_COUNT
        {"0x30", -2},  // CKR_DEVICE_ERROR: a failure, not a refusal to write
    };
    for (const auto& r : refusals) {
        setenv("P11FORWARD_RW_REFUSED", r.refusal, 1);
        SMProvider* p = OpenProvider();
        ASSERT_NE(p, nullptr) << r.refusal;
        certificate_info_t all;
        certlist names;
        ASSERT_EQ(p->enumerateCerts(all, names), r.listed) << r.refusal;
        if (r.listed != 0) {
            m_reg.clearProviders();
            continue;
        }
        EXPECT_TRUE(p->pkcs11Session()->ReadOnly()) << r.refusal;
        EXPECT_EQ(names, certlist{"alpha"}) << r.refusal;
        std::string exported;
        EXPECT_EQ(p->exportCert(0, exported, ""), 0) << r.refusal;
        EXPECT_EQ(exported, Base64::encode64(alpha)) << r.refusal;
        SMCertificate* sc = nullptr;
        ASSERT_EQ(p->selectCert(4, 0, &sc), 0) << r.refusal;
        ASSERT_NE(sc->m_cc.pkcs11Object(), nullptr) << r.refusal;
        std::string sig;
        ASSERT_EQ(sc->m_cc.pkcs11Object()->Sign("read-only", sig, CKM_SHA256), CKR_OK) << r.refusal;
        const unsigned char* d = reinterpret_cast<const unsigned char*>(alpha.data());
        Owned<X509> x(d2i_X509(nullptr, &d, static_cast<long>(alpha.size())));
        Owned<EVP_PKEY> pub(X509_get_pubkey(x.get()));
        EXPECT_TRUE(VerifyWith(pub.get(), EVP_sha256(), sig, "read-only")) << r.refusal;

        csr_t csr{};
        csr.CN = "enrolled";
        csr.hash = HASH_SHA256;
        std::string out = "untouched";
        EXPECT_EQ(p->genCSR(csr, out), -2) << r.refusal;
        EXPECT_EQ(out, "untouched") << r.refusal;
        std::string cert = Base64::encode64(alpha);
        EXPECT_EQ(p->importCert(cert, 0), -2) << r.refusal;
        m_reg.clearProviders();
    }

    // Writing allowed again: the provider whose listing session is
    // read-only enrols through a read-write session, and lists the result.
    setenv("P11FORWARD_RW_REFUSED", "0xE2", 1);
    SMProvider* p = OpenProvider();
    ASSERT_NE(p, nullptr);
    certificate_info_t all;
    certlist names;
    ASSERT_EQ(p->enumerateCerts(all, names), 0);
    unsetenv("P11FORWARD_RW_REFUSED");
    ASSERT_TRUE(p->pkcs11Session()->ReadOnly());
    csr_t csr{};
    csr.CN = "enrolled";
    csr.hash = HASH_SHA256;
    std::string request;
    ASSERT_EQ(p->genCSR(csr, request), 0);
    Owned<X509_REQ> req = ParseRequest(request);
    ASSERT_TRUE(req);
    Owned<EVP_PKEY> key(X509_REQ_get_pubkey(req.get()));
    std::string issued = Base64::encode64(Issue(key.get(), "enrolled"));
    ASSERT_EQ(p->importCert(issued, 0), 0);
    ASSERT_EQ(p->enumerateCerts(all, names), 0);
    EXPECT_FALSE(p->pkcs11Session()->ReadOnly());
    std::vector<std::string> got(names.begin(), names.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"alpha", "enrolled"}));
}

TEST_P(Pkcs11ProviderTest, ListingQueriesSelectionAndExport) {
    Open();
    const std::string alpha = Seed("a", "alpha");  // serial 1
    const std::string beta = Seed("b", "Beta");    // serial 2
    DoneSeeding();
    SMProvider* p = OpenProvider();
    ASSERT_NE(p, nullptr);

    struct Case {
        const char* what;
        std::string certificate_info_t::*field;
        std::string value;
        std::vector<std::string> cns;  // in any order: the module's object order
    } cases[] = {
        {"all", nullptr, "", {"Beta", "alpha"}},
        {"CN ignoring case", &certificate_info_t::CN, "ALPHA", {"alpha"}},
        {"CN prefix", &certificate_info_t::CN, "alp", {}},
        {"serial with zeros", &certificate_info_t::sn, "0002", {"Beta"}},
        {"subject", &certificate_info_t::subject, "CN=alpha", {}},
    };
    for (const Case& c : cases) {
        certificate_info_t q;
        if (c.field != nullptr) q.*c.field = c.value;
        certlist names{"stale"};
        EXPECT_EQ(p->enumerateCerts(q, names), c.cns.empty() ? -2 : 0) << c.what;
        std::vector<std::string> got(names.begin(), names.end()), want = c.cns;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.what;
        // Name i and published certificate i are the same certificate.
        ASSERT_EQ(my_publist.size(), names.size()) << c.what;
        size_t i = 0;
        for (const std::string& n : names) EXPECT_EQ(CnOf(Base64::decode64(my_publist[i++])), n) << c.what;
    }

    certificate_info_t all;
    certlist names;
    ASSERT_EQ(p->enumerateCerts(all, names), 0);
    ASSERT_EQ(names.size(), 2u);
    for (int index : {0, 1}) {
        SMCertificate* sc = nullptr;
        ASSERT_EQ(p->selectCert(4, index, &sc), 0);
        certificate_info_t info;
        ASSERT_EQ(sc->getCertInfo(info), 1);
        EXPECT_EQ(info.CN, *std::next(names.begin(), index));
        std::string exported;
        EXPECT_EQ(p->exportCert(index, exported, ""), 0);
        EXPECT_EQ(exported, my_publist[index]);
        EXPECT_EQ(exported, Base64::encode64(info.CN == "alpha" ? alpha : beta));
    }
    for (int index : {2, -1}) {
        SMCertificate* sc = nullptr;
        EXPECT_EQ(p->selectCert(4, index, &sc), -2) << index;
        EXPECT_EQ(sc, nullptr);
        std::string out = "untouched";
        EXPECT_EQ(p->exportCert(index, out, ""), -2) << index;
        EXPECT_EQ(out, "untouched");
    }
    EXPECT_EQ(p->deleteCert(0), -1);
    EXPECT_EQ(p->m_certvec.size(), 2u);
}

TEST_P(Pkcs11ProviderTest, NameWithAZeroByteIsListedAndQueriedWhole) {
    Open();
    Seed("z", std::string("bank.example\0.attacker.test", 27));
    DoneSeeding();
    SMProvider* p = OpenProvider();
    ASSERT_NE(p, nullptr);
    const std::string shown = "bank.example\\x00.attacker.test";

    certificate_info_t all;
    certlist names;
    ASSERT_EQ(p->enumerateCerts(all, names), 0);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), std::vector<std::string>{shown});
    SMCertificate* sc = nullptr;
    ASSERT_EQ(p->selectCert(4, 0, &sc), 0);
    certificate_info_t info;
    ASSERT_EQ(sc->getCertInfo(info), 1);
    EXPECT_EQ(info.CN, shown);

    const struct {
        std::string cn;
        size_t listed;
    } queries[] = {{"bank.example", 0}, {shown, 1}, {std::string("bank.example\0.attacker.test", 27), 1}};
    for (const auto& q : queries) {
        certificate_info_t query;
        query.CN = q.cn;
        certlist found;
        p->enumerateCerts(query, found);
        EXPECT_EQ(found.size(), q.listed) << q.cn;
    }
}

TEST_P(Pkcs11ProviderTest, RequestsAndImportNeedAnEnumeratedSession) {
    DoneSeeding();
    SMProvider* p = OpenProvider();
    ASSERT_NE(p, nullptr);

    csr_t csr{};
    csr.CN = "enrolled";
    csr.O = "Vaultline";
    csr.hash = HASH_SHA256;
    std::string out = "untouched";
    EXPECT_EQ(p->genCSR(csr, out), -2);  // no session before a listing
    EXPECT_EQ(out, "untouched");
    Owned<EVP_PKEY> stray(EVP_RSA_gen(1024));
    std::string strayCert = Base64::encode64(Issue(stray.get(), "stray"));
    EXPECT_EQ(p->importCert(strayCert, 0), -2);

    certificate_info_t all;
    certlist names;
    EXPECT_EQ(p->enumerateCerts(all, names), -2);  // an empty token, but the session is open now
    EXPECT_TRUE(names.empty());

    // The token signs every request with SHA-1 and the request says so,
    // whatever the page chose (MD5 is the command's default).
    std::string request;
    for (int hash : {static_cast<int>(HASH_SHA256), static_cast<int>(HASH_NULL), 9, static_cast<int>(HASH_MD5)}) {
        csr.hash = static_cast<hash_algo_t>(hash);
        std::string der = "untouched";
        ASSERT_EQ(p->genCSR(csr, der), 0) << hash;
        Owned<X509_REQ> req = ParseRequest(der);
        ASSERT_TRUE(req) << hash;
        EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha1WithRSAEncryption) << hash;
        WriteFile(m_dir + "/req.der", der);
        ShellResult r = Shell("openssl req -inform DER -in '" + m_dir + "/req.der' -verify -noout");
        EXPECT_NE(r.out.find("self-signature verify OK"), std::string::npos) << r.out;
        if (hash == HASH_SHA256) request = der;
    }

    Owned<X509_REQ> req = ParseRequest(request);
    ASSERT_TRUE(req);
    Owned<EVP_PKEY> key(X509_REQ_get_pubkey(req.get()));
    std::string issued = Base64::encode64(Issue(key.get(), "enrolled"));
    std::string empty;
    EXPECT_EQ(p->importCert(empty, 0), -2);
    EXPECT_EQ(p->importCert(strayCert, 0), -2);  // its key is not on the token
    ASSERT_EQ(p->importCert(issued, 0), 0);

    ASSERT_EQ(p->enumerateCerts(all, names), 0);
    EXPECT_EQ(names, certlist{"enrolled"});
    EXPECT_EQ(my_publist, std::vector<std::string>{issued});
}

// A module is known by its file: every other name of an opened file reaches
// its provider without loading or initialising anything again, and another
// file is another provider even when it leads to the same token.
TEST_P(Pkcs11ProviderTest, AnotherNameOfAnOpenedFileIsTheSameProvider) {
    Open();
    Seed("a", "alpha");
    DoneSeeding();
    SMProvider* p = OpenProvider();
    ASSERT_NE(p, nullptr);

    namespace fs = std::filesystem;
    const fs::path lib = fs::canonical(P11FORWARD_LIB);
    fs::create_symlink(lib, m_dir + "/alias.so");
    const fs::path dir(m_dir);
    // Were the module initialised once more, this would fail the open.
    setenv("P11FORWARD_FAIL", "C_Initialize,C_GetSlotList", 1);
    for (const std::string& name : {m_dir + "/alias.so", dir.string() + "/../" + dir.filename().string() + "/alias.so",
                                    lib.parent_path().string() + "/./" + lib.filename().string()}) {
        SMProvider* again = nullptr;
        EXPECT_EQ(m_reg.obtainProvider(const_cast<std::string&>(name), 4, &again), 6) << name;
        EXPECT_EQ(again, p) << name;
    }
    unsetenv("P11FORWARD_FAIL");
    EXPECT_EQ(m_reg.m_smps.size(), 1u);  // no entry per spelling

    // SoftHSM2 itself, by its link and by its file: one provider, another
    // than the forwarding module's, on a module that module initialised.
    const std::string hsmFile = fs::canonical(kSoftHsm).string();
    ASSERT_NE(hsmFile, kSoftHsm);
    std::string link = kSoftHsm;
    SMProvider* direct = nullptr;
    ASSERT_EQ(m_reg.obtainProvider(link, 4, &direct), 0);
    ASSERT_NE(direct, nullptr);
    EXPECT_NE(direct, p);
    std::string file = hsmFile;
    SMProvider* same = nullptr;
    EXPECT_EQ(m_reg.obtainProvider(file, 4, &same), 6);
    EXPECT_EQ(same, direct);

    // A copy is another file: a provider of its own. Only root can make a
    // copy the service accepts.
    if (geteuid() != 0) GTEST_SKIP() << "the copy case needs files of root's: run as root";
    const std::string copy = m_dir + "/copy.so";
    fs::copy_file(lib, copy);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    std::string copyName = copy;
    SMProvider* other = nullptr;
    ASSERT_EQ(m_reg.obtainProvider(copyName, 4, &other), 0);
    EXPECT_NE(other, p);
    EXPECT_NE(other, direct);
    EXPECT_EQ(m_reg.m_smps.size(), 3u);

    for (SMProvider* each : {p, direct, other}) {
        certificate_info_t all;
        certlist names;
        EXPECT_EQ(each->enumerateCerts(all, names), 0);
        EXPECT_EQ(names, certlist{"alpha"});
    }
}

// Someone else in the process initialised the module first: the provider
// uses it as it is and leaves it initialised when it goes.
TEST_P(Pkcs11ProviderTest, AModuleInitialisedBySomeoneElseOpensAndStaysTheirs) {
    Open();
    Seed("a", "alpha");
    SMProvider* p = OpenProvider();
    ASSERT_NE(p, nullptr);
    certificate_info_t all;
    certlist names;
    EXPECT_EQ(p->enumerateCerts(all, names), 0);
    EXPECT_EQ(names, certlist{"alpha"});

    EXPECT_EQ(m_reg.clearProviders(), 0);
    // The fixture's session on the module still works, and ending the
    // fixture's initialisation is still the fixture's to do.
    EXPECT_EQ(Objects(CKO_CERTIFICATE).size(), 1u);
    EXPECT_EQ(m_dll.Finalize(), CKR_OK);
}

// One module under two providers (SoftHSM2 directly and the forwarding
// module in front of it): the forwarding one failing while it opens ends
// nothing of the other's.
TEST_P(Pkcs11ProviderTest, AFailedOpenLeavesAnotherProviderOnTheModuleWorking) {
    Open();
    Seed("a", "alpha");
    DoneSeeding();
    std::string hsm = kSoftHsm;
    SMProvider* direct = nullptr;
    ASSERT_EQ(m_reg.obtainProvider(hsm, 4, &direct), 0);
    ASSERT_NE(direct, nullptr);

    for (const char* fault : {"C_Initialize", "C_GetSlotList", "C_GetTokenInfo"}) {
        setenv("P11FORWARD_FAIL", fault, 1);
        std::string name = P11FORWARD_LIB;
        SMProvider* failed = nullptr;
        EXPECT_EQ(m_reg.obtainProvider(name, 4, &failed), 2) << fault;
        EXPECT_EQ(failed, nullptr) << fault;
        unsetenv("P11FORWARD_FAIL");
        certificate_info_t all;
        certlist names;
        EXPECT_EQ(direct->enumerateCerts(all, names), 0) << fault;
        EXPECT_EQ(names, certlist{"alpha"}) << fault;
    }
    // Without a fault the forwarding module opens beside it.
    SMProvider* forwarded = OpenProvider();
    ASSERT_NE(forwarded, nullptr);
    EXPECT_NE(forwarded, direct);
    for (SMProvider* each : {direct, forwarded}) {
        certificate_info_t all;
        certlist names;
        EXPECT_EQ(each->enumerateCerts(all, names), 0);
        EXPECT_EQ(names, certlist{"alpha"});
    }
}

// p11-kit's proxy loads SoftHSM2 through its module configuration, so the
// proxy and SoftHSM2 opened directly share one module, in either order.
TEST_P(Pkcs11ProviderTest, P11KitProxyAndSoftHsmOpenSideBySide) {
    const char* proxy = SYSTEM_LIBDIR "/p11-kit-proxy.so";
    if (!std::filesystem::exists(proxy)) GTEST_SKIP() << proxy << " is not installed (package p11-kit-modules)";
    Open();
    Seed("a", "alpha");
    DoneSeeding();
    const std::vector<std::string> orders[] = {{proxy, kSoftHsm}, {kSoftHsm, proxy}};
    for (const auto& order : orders) {
        std::vector<SMProvider*> opened;
        for (std::string name : order) {
            SMProvider* p = nullptr;
            EXPECT_EQ(m_reg.obtainProvider(name, 4, &p), 0) << name;
            if (p != nullptr) opened.push_back(p);
        }
        ASSERT_EQ(opened.size(), 2u) << order[0];
        // The proxy offers the tokens of every configured module; another
        // initialised one before the test's token makes the lists differ.
        CK_TOKEN_INFO info;
        for (SMProvider* p : opened) {
            ASSERT_EQ(p->pkcs11Module()->m_p11Funcs->C_GetTokenInfo(p->pkcs11Slot()->m_slotID, &info), CKR_OK);
            if (std::string(reinterpret_cast<char*>(info.label), 3) != "L1 ")
                GTEST_SKIP() << p->name() << " chose another module's token first";
        }
        for (SMProvider* p : opened) {
            certificate_info_t all;
            certlist names;
            EXPECT_EQ(p->enumerateCerts(all, names), 0) << p->name() << " after " << order[0];
            EXPECT_EQ(names, certlist{"alpha"}) << p->name() << " after " << order[0];
        }
        m_reg.clearProviders();
    }
}

INSTANTIATE_TEST_SUITE_P(Forwarded, Pkcs11ProviderTest, ::testing::Values(Route::Forward), RouteName);

}  // namespace
