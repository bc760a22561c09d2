// Signing on the token (SM2 and RSA), checked by OpenSSL, and PIN
// verification.
#include "skf_fixture.h"

using namespace skftest;

namespace {

// The tests below expect this status when the token is handed a null or closed handle.
constexpr ULONG kSarInvalidHandle = 0x0A000005;  // GM/T 0016 SAR_INVALIDHANDLEERR

using EccOp = ULONG (*)(CSKFProvider&, std::string&, const std::string&, bool);

// Adapters give the three ECC signers one signature so the test can loop over them.
ULONG DoSign(CSKFProvider& p, std::string& s, const std::string& m, bool der) {
    return p.Sign(s, m, der);
}
ULONG DoSignex(CSKFProvider& p, std::string& s, const std::string& m, bool der) {
    return p.Signex(s, m, der);
}
// The last argument true selects the signing key pair; the encryption-key test passes false.
ULONG DoSignWdc1(CSKFProvider& p, std::string& s, const std::string& m, bool der) {
    return p.SignWDC1(s, m, der, true);
}

}  // namespace

// Raw form: bytes 32-63 of r and of s, whatever the token's alignment. DER
// form: the values found by the alignment rule.
TEST_F(SkfTest, Sm2SignaturesInBothFormsOnRightAndLeftAlignedTokens) {
    BuildToken();
    // C1's public key from its DER encoding checks every SM2 signature here.
    Owned<EVP_PKEY> pub = PubFromDer(m_c1Pub);
    ASSERT_TRUE(pub);
    const struct {
        const char* name;
        EccOp op;
    } ops[] = {{"Sign", DoSign}, {"Signex", DoSignex}, {"SignWDC1", DoSignWdc1}};
    // The empty message checks that signing works on zero bytes.
    const std::string messages[] = {"the data to sign", std::string()};

    for (bool left : {false, true}) {
        // The token places r and s at the start of their fields only while this variable is set;
        // it is unset again at the end of each pass.
        if (left) ::setenv("SOFTSKF_LEFT_ALIGN", "1", 1);
        CSKFProvider p(SKF_LIB);
        OpenAndLogin(p, "C1");
        for (const auto& op : ops) {
            for (const std::string& msg : messages) {
                SCOPED_TRACE(std::string(op.name) + (left ? " left-aligned" : " right-aligned") +
                             (msg.empty() ? " empty message" : ""));
                std::string raw, der;
                ASSERT_EQ(op.op(p, raw, msg, false), SAR_OK);
                ASSERT_EQ(op.op(p, der, msg, true), SAR_OK);
                ASSERT_EQ(raw.size(), 64u);
                EXPECT_TRUE(VerifySm2(pub.get(), der, msg));
                // On a left-aligned token, bytes 32 to 63 of each field are zero, so the raw form
                // is 64 zero bytes, while the DER form still verifies.
                if (left)
                    EXPECT_EQ(raw, std::string(64, '\0'));
                else
                    EXPECT_TRUE(VerifySm2(pub.get(), RawToDer(raw), msg));
            }
        }
        ::unsetenv("SOFTSKF_LEFT_ALIGN");
    }
}

TEST_F(SkfTest, SignWdc1WithTheEncryptionKeyPair) {
    BuildToken();
    Owned<EVP_PKEY> enc = NewKey(true);
    // C1 gets an SM2 encryption key pair next to its signing pair.
    m_store->ImportKeyPair(kDev, kApp, "C1", KeyUsage::Encrypt, ToBytes(PrivatePem(enc.get())));
    CSKFProvider p(SKF_LIB);
    OpenAndLogin(p, "C1");
    std::string sig;
    ASSERT_EQ(p.SignWDC1(sig, "exchange", true, false), SAR_OK);
    EXPECT_TRUE(VerifySm2(enc.get(), sig, "exchange"));
    // A signature made with the encryption pair does not verify under C1's signing key, which
    // shows which pair the false argument picked.
    EXPECT_FALSE(VerifySm2(PubFromDer(m_c1Pub).get(), sig, "exchange"));
}

TEST_F(SkfTest, RsaSigningAndTheHashOnTokenFlag) {
    BuildToken();
    Owned<EVP_PKEY> pub = PubFromDer(m_c2Pub);
    const std::string msg = "rsa data";

    // A fresh object digests on the token (SHA-256 for identifier 4) and
    // signs through the hash handle.
    CSKFProvider fresh(SKF_LIB);
    OpenAndLogin(fresh, "C2", false);
    // A new object starts with hashing on the token turned on.
    ASSERT_TRUE(fresh.HashOnToken());
    std::string viaHash;
    ASSERT_EQ(fresh.SignRsaWDC1(viaHash, msg, false, SGD_SHA256, true), SAR_OK);
    EXPECT_TRUE(VerifyRsaSha256(pub.get(), viaHash, msg));
    EXPECT_TRUE(fresh.HashOnToken());

    // SignRsa hands the data over as it is (the token hashes it with
    // SHA-256) and turns hashing on the token off for good.
    std::string sig;
    // SGD_SHA1 is passed, yet the signature verifies as SHA-256 of the data, so this argument does
    // not change what the token hashes.
    ASSERT_EQ(fresh.SignRsa(sig, msg, false, SGD_SHA1), SAR_OK);
    EXPECT_TRUE(VerifyRsaSha256(pub.get(), sig, msg));
    // After one SignRsa the flag stays off for the rest of the object's life.
    EXPECT_FALSE(fresh.HashOnToken());

    std::string after = "untouched";
    EXPECT_EQ(fresh.SignRsaWDC1(after, msg, false, SGD_SHA256, true), kSarInvalidHandle)
        << "no digest any more: the token gets a null hash handle";
    EXPECT_EQ(after, "untouched");
}

// A digest handle is closed right after its last use, also when that use
// failed, and only when the token opened one.
TEST_F(SkfTest, DigestHandlesAreClosedAfterTheirLastUseOnly) {
    BuildToken();
    constexpr ULONG kInjected = 0x0A0000D2;
    // A successful close, expected last in every case where a digest was opened.
    const std::string closed = Call("SKF_CloseHandle", SAR_OK);
    struct Case {
        const char* what;
        const char* container;
        const char* fail;  // SOFTSKF_FAIL
        std::function<ULONG(CSKFProvider&)> op;
        ULONG result;
        std::vector<std::string> lastCalls;
    };
    std::string out;
    const csr_t sm2Csr = [] {
        csr_t c{};
        c.CN = "handles";
        c.hash = HASH_SM3;
        return c;
    }();
    // Each row ends with the close exactly when DigestInit succeeded; in the row where DigestInit
    // fails, the tail stops at that failure.
    const Case cases[] = {
        {"SignWDC1",
         "C1",
         "",
         [&](CSKFProvider& p) { return p.SignWDC1(out, "m", true, true); },
         SAR_OK,
         {Call("SKF_Digest", SAR_OK), Call("SKF_ECCSignHash", SAR_OK), closed}},
        {"SignWDC1, digest fails",
         "C1",
         "SKF_Digest=0x0A0000D2",
         [&](CSKFProvider& p) { return p.SignWDC1(out, "m", true, true); },
         kInjected,
         {Call("SKF_DigestInit", SAR_OK), Call("SKF_Digest", kInjected), closed}},
        {"SignWDC1, no digest opened",
         "C1",
         "SKF_DigestInit=0x0A0000D2",
         [&](CSKFProvider& p) { return p.SignWDC1(out, "m", true, true); },
         kInjected,
         {Call("SKF_ExportPublicKey", SAR_OK), Call("SKF_DigestInit", kInjected)}},
        {"SignRsaWDC1, signature fails",
         "C2",
         "SKF_RSASignHash=0x0A0000D2",
         [&](CSKFProvider& p) { return p.SignRsaWDC1(out, "m", false, SGD_SHA256, true); },
         kInjected,
         {Call("SKF_Digest", SAR_OK), Call("SKF_RSASignHash", kInjected), closed}},
        {"GenCSR, SM2 signature fails",
         "C1",
         "SKF_ECCSignData=0x0A0000D2",
         [&](CSKFProvider& p) { return p.GenCSR(&sm2Csr, out, false, "C1"); },
         kInjected,
         {Call("SKF_Digest", SAR_OK), Call("SKF_ECCSignData", kInjected), closed}},
        {"GenCSR, SM2: the self-check calls nothing",
         "C1",
         "",
         [&](CSKFProvider& p) { return p.GenCSR(&sm2Csr, out, false, "C1"); },
         SAR_OK,
         {Call("SKF_Digest", SAR_OK), Call("SKF_ECCSignData", SAR_OK), closed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CSKFProvider p(SKF_LIB);
        // Only C1 is opened with the third argument true.
        OpenAndLogin(p, c.container, std::string(c.container) == "C1");
        ULONG result = 0;
        const std::vector<std::string> calls = CallsOf([&] { result = c.op(p); }, c.fail);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(Last(calls, c.lastCalls.size()), c.lastCalls);
    }
}

TEST_F(SkfTest, MissingHandlesRefuseEverySignature) {
    CSKFProvider p(SKF_LIB);
    ASSERT_EQ(p.LoadLib(SKF_LIB), SAR_OK);
    std::string out = "untouched";
    // Without Init there are no handles, so every signer refuses with SAR_FAIL and calls nothing.
    EXPECT_EQ(p.Sign(out, "m", false), SAR_FAIL);
    EXPECT_EQ(p.Signex(out, "m", true), SAR_FAIL);
    EXPECT_EQ(p.SignWDC1(out, "m", true, true), SAR_FAIL);
    EXPECT_EQ(p.SignRsa(out, "m", true, 4), SAR_FAIL);
    EXPECT_EQ(p.SignRsaWDC1(out, "m", true, 4, true), SAR_FAIL);
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(p.HashOnToken()) << "a refused SignRsa changes nothing";
    // Refused signatures write no log.
    EXPECT_FALSE(std::filesystem::exists(m_log)) << "nothing logged";
}

TEST_F(SkfTest, VerifyPinPresentsTheFixedPinAndAlwaysReturnsZero) {
    BuildToken();
    CSKFProvider p(SKF_LIB);
    ULONG count = 77;
    EXPECT_EQ(p.VerifyPin(USER_TYPE, "whatever", count), SAR_OK);
    // Before Init, VerifyPin returns SAR_OK without touching the count.
    EXPECT_EQ(count, 77u) << "nothing called before Init";

    ASSERT_EQ(p.Init_SM3("", kApp, "C1", ""), SAR_OK);
    std::string sig;
    EXPECT_NE(p.Sign(sig, "m", false), SAR_OK) << "not logged in yet";
    // The PIN argument is ignored: the binding presents its fixed PIN, which logs this application
    // in.
    EXPECT_EQ(p.VerifyPin(USER_TYPE, "not the pin", count), SAR_OK);
    EXPECT_EQ(p.Sign(sig, "m", false), SAR_OK) << "the fixed PIN logged the application in";

    // An application with another PIN: the token refuses, writes the retries
    // left, and the binding still reports 0.
    m_store->CreateApplication(kDev, "OTHER", "another-pin", 10, "admin-pin", 10);
    m_store->CreateContainer(kDev, "OTHER", "K");
    m_store->GenerateKeyPair(kDev, "OTHER", "K", KeyUsage::Sign, softskf::crypto::KeyAlg::SM2);
    CSKFProvider q(SKF_LIB);
    ASSERT_EQ(q.Init_SM3("", "OTHER", "K", ""), SAR_OK);
    count = 77;
    EXPECT_EQ(q.VerifyPin(USER_TYPE, "another-pin", count), SAR_OK);
    // 10 retries minus the one refused attempt leaves 9.
    EXPECT_EQ(count, 9u);
    EXPECT_NE(q.Sign(sig, "m", false), SAR_OK);

    ::setenv("SOFTSKF_FAIL", "SKF_VerifyPIN=0x0A000024", 1);
    CSKFProvider r(SKF_LIB);
    ASSERT_EQ(r.Init_SM3("", kApp, "C1", ""), SAR_OK);
    // An injected VerifyPIN failure still returns SAR_OK.
    EXPECT_EQ(r.VerifyPin(USER_TYPE, "", count), SAR_OK);
}
