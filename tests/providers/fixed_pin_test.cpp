// The fixed PIN the binding presents before an SKF signature, against tokens
// whose user PIN is another one: sign requests through the certificate
// objects must not use up the person's tries.
#include "CSKFProvider.h"
#include "SMCertificate.h"
#include "skf_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace skftest;

constexpr const char* kPersonsPin = "persons-own-pin";
constexpr ULONG kMax = 6;
constexpr int kSm3Attached = 0x05;

class FixedPin : public SkfTest {
protected:
    // One application with an SM2 container "K" and its certificate. Every
    // call makes a new application name: the binding remembers a failure of
    // the fixed PIN per library and application for the whole process.
    std::string MakeToken(const std::string& userPin, const std::string& dialogPin) {
        static int made = 0;
        const std::string app = "PINAPP" + std::to_string(++made);
        m_store->CreateDevice(kDev, "label", "serial");
        m_store->CreateApplication(kDev, app, userPin, kMax, "admin-pin", 10, dialogPin);
        m_store->CreateContainer(kDev, app, "K");
        const std::string pub =
            Str(m_store->GenerateKeyPair(kDev, app, "K", KeyUsage::Sign, softskf::crypto::KeyAlg::SM2));
        m_store->ImportCertificate(kDev, app, "K", KeyUsage::Sign, ToBytes(MakeCert(PubFromDer(pub).get(), "holder")));
        return app;
    }

    ULONG Left(const std::string& app) const {
        softskf::State s = m_store->Read();
        return s.GetApplication(kDev, app).userRetriesLeft;
    }

    // n sign requests as a page makes them: alternately on the certificate
    // object the page selected (one binding, kept across requests) and on a
    // certificate of a provider opened afresh. How many signed.
    static int SignRequests(const char* lib, int n) {
        CSKFProvider kept(lib);
        if (kept.LoadLib(lib) != SAR_OK) return -1;
        SMCertificate selected(true);
        selected.InitialzeSKF(&kept, "K");
        int signedCount = 0;
        for (int i = 0; i < n; ++i) {
            std::string msg = "request " + std::to_string(i), sig;
            if (i % 2 == 0) {
                if (selected.sign(msg, kSm3Attached, sig) == 0 && !sig.empty()) ++signedCount;
                continue;
            }
            CSKFProvider fresh(lib);
            if (fresh.LoadLib(lib) != SAR_OK) return -1;
            SMCertificate cert(true);
            cert.InitialzeSKF(&fresh, "K");
            if (cert.sign(msg, kSm3Attached, sig) == 0 && !sig.empty()) ++signedCount;
        }
        return signedCount;
    }

    // The person types their own PIN (straight to the library).
    static ULONG PersonEnters(const char* lib, const std::string& app) {
        CSKFProvider p(lib);
        if (p.Init_SM3("", app, "K", "") != SAR_OK) return SAR_FAIL;
        std::string pin(kPersonsPin);
        ULONG left = 0;
        return p.Functions().SKF_VerifyPIN(p.GetAppHandle(), USER_TYPE, &pin[0], &left);
    }
};

TEST_F(FixedPin, CostsAtMostOneTryUntilThePersonsOwnEntry) {
    const struct {
        const char* what;
        const char* lib;
        bool failPinInfo;        // SKF_GetPINInfo present but failing
        bool fixedIsUserPin;     // the token's user PIN is the fixed one
        bool dialog;             // the library asks the person (who types their PIN)
        int signs;               // of 20 requests
        ULONG leftAfter;         // tries left after them
        ULONG leftAfterReentry;  // after the person's own entry and 20 more
    } cases[] = {
        {"counter read, other PIN, no dialog", SKF_LIB, false, false, false, 0, kMax - 1, kMax - 1},
        {"no SKF_GetPINInfo, other PIN, no dialog", SKF_NOPININFO_LIB, false, false, false, 0, kMax - 1, kMax},
        {"failing SKF_GetPINInfo, other PIN", SKF_LIB, true, false, false, 0, kMax - 1, kMax},
        {"counter read, other PIN, dialog", SKF_LIB, false, false, true, 20, kMax, kMax},
        {"no SKF_GetPINInfo, other PIN, dialog", SKF_NOPININFO_LIB, false, false, true, 20, kMax, kMax},
        {"counter read, fixed PIN", SKF_LIB, false, true, false, 20, kMax, kMax},
        {"no SKF_GetPINInfo, fixed PIN", SKF_NOPININFO_LIB, false, true, false, 20, kMax, kMax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string userPin = c.fixedIsUserPin ? CSKFProvider::kFixedPin : kPersonsPin;
        const std::string app = MakeToken(userPin, c.dialog ? kPersonsPin : "");
        if (c.failPinInfo) ::setenv("SOFTSKF_FAIL", "SKF_GetPINInfo=0x0A000001", 1);

        EXPECT_EQ(SignRequests(c.lib, 20), c.signs);
        EXPECT_EQ(Left(app), c.leftAfter);

        if (!c.fixedIsUserPin) {
            EXPECT_EQ(PersonEnters(c.lib, app), SAR_OK) << "the person's PIN still works";
            EXPECT_EQ(Left(app), kMax);
        }
        // With the counter, one more try is spent after each restoration;
        // without it, none after the first failure in this process.
        EXPECT_EQ(SignRequests(c.lib, 20), c.signs);
        EXPECT_EQ(Left(app), c.leftAfterReentry);

        ::unsetenv("SOFTSKF_FAIL");
        m_store->DeleteDevice(kDev);
    }
}

TEST_F(FixedPin, NotPresentedOnceTheCounterShowsAFailedTry) {
    // A try the person got wrong themselves (or ours, elsewhere) stays on the
    // counter: the fixed PIN waits for the person's correct entry.
    const std::string app = MakeToken(CSKFProvider::kFixedPin, "");
    CSKFProvider p(SKF_LIB);
    ASSERT_EQ(p.Init_SM3("", app, "K", ""), SAR_OK);
    std::string wrong = "typed wrong";
    ULONG left = 0;
    EXPECT_NE(p.Functions().SKF_VerifyPIN(p.GetAppHandle(), USER_TYPE, &wrong[0], &left), SAR_OK);
    ASSERT_EQ(Left(app), kMax - 1);

    EXPECT_EQ(SignRequests(SKF_LIB, 4), 0);
    EXPECT_EQ(Left(app), kMax - 1);
    ULONG reported = 0;
    EXPECT_EQ(p.VerifyPin(USER_TYPE, "", reported), SAR_OK);
    EXPECT_EQ(reported, kMax - 1);
}

}  // namespace
