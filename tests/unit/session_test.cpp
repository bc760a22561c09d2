// Sessions over the software SKF token's demo token, driven through the
// dispatcher as the page drives it: a selection, a listing and a code page
// belong to their session, and no other page's commands change them.
#include "CSKFProvider.h"
#include "KVSMLib.h"
#include "Scheduling.h"
#include "Utils.h"
#include "core/base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

Json::Value Invoke(KVSMLib& session, const std::string& command) {
    std::string out;
    session.invoke(command, out);
    Json::Value v;
    EXPECT_TRUE(JsonParseStrict(out, v)) << out;
    return v;
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vaultline-session-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("SOFTSKF_DIR", m_dir.c_str(), 1);
        unsetenv("SOFTSKF_DIALOG_PIN");
        CSKFProvider::SetLogPath(m_dir + "/log.txt");
        const std::string cmd = std::string("'") + SOFTSKF_TOOL + "' demo >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    void TearDown() override {
        CSKFProvider::SetLogPath(CSKFProvider::kDefaultLogPath);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
        unsetenv("SOFTSKF_DIR");
    }
    std::string m_dir;
};

const std::string kOpen = std::string("{\"pcode\":0,\"name\":\"") + SKF_LIB + "\",\"type\":3}";
const std::string kList = "{\"pcode\":5,\"pid\":0,\"query\":{}}";

std::string Sign(const std::string& text) {
    return "{\"ccode\":1,\"pid\":0,\"sign\":\"" + Base64::encode64(text) + "\",\"flags\":5}";
}

std::string SelectedPub(KVSMLib& session) {
    return Invoke(session, "{\"ccode\":0,\"pid\":0}")["certinfo"]["pub"].asString();
}

TEST_F(SessionTest, SelectionsAndListingsBelongToTheirSession) {
    KVSMLib a;
    KVSMLib b;
    ASSERT_EQ(Invoke(a, kOpen)["code"].asInt(), 0);
    ASSERT_EQ(Invoke(b, kOpen)["code"].asInt(), 0);  // shared provider, the second session's own index 0
    const Json::Value listed = Invoke(a, kList);
    ASSERT_EQ(listed["certnumber"].asInt(), 2);
    ASSERT_EQ(Invoke(a, "{\"pcode\":6,\"pid\":0,\"type\":1,\"certid\":1}")["code"].asInt(), 0);
    const std::string first = listed["certlist"][0]["pub"].asString();
    ASSERT_EQ(SelectedPub(a), first);

    // b has selected nothing.
    const Json::Value none = Invoke(b, Sign("hello"));
    EXPECT_EQ(none["code"].asInt(), -2);
    EXPECT_EQ(none["signed"].asString(), "");

    // b lists with a filter that leaves only a's second certificate: a's
    // selection stays, and a's "position 1" is still its own first entry.
    const Json::Value filtered = Invoke(b, "{\"pcode\":5,\"pid\":0,\"query\":{\"cn\":\"Vaultline Demo User\"}}");
    ASSERT_EQ(filtered["certnumber"].asInt(), 1);
    ASSERT_EQ(filtered["certlist"][0]["pub"].asString(), listed["certlist"][1]["pub"].asString());
    EXPECT_EQ(SelectedPub(a), first);
    EXPECT_EQ(Invoke(a, Sign("hello"))["code"].asInt(), 0);
    ASSERT_EQ(Invoke(a, "{\"pcode\":6,\"pid\":0,\"type\":1,\"certid\":1}")["code"].asInt(), 0);
    EXPECT_EQ(SelectedPub(a), first);
    // b's position 1 is its own listing's only entry; 2 is past its list.
    ASSERT_EQ(Invoke(b, "{\"pcode\":6,\"pid\":0,\"type\":1,\"certid\":1}")["code"].asInt(), 0);
    EXPECT_EQ(SelectedPub(b), filtered["certlist"][0]["pub"].asString());
    EXPECT_EQ(Invoke(b, "{\"pcode\":6,\"pid\":0,\"type\":1,\"certid\":2}")["code"].asInt(), -2);
    EXPECT_EQ(SelectedPub(a), first);
}

TEST_F(SessionTest, CodePageIsPerSession) {
    const std::string text = "\xe4\xb8\xad\xe6\x96\x87";  // two CJK characters, UTF-8
    const std::string gb = "\xd6\xd0\xce\xc4";            // the same in GB2312
    KVSMLib a;
    KVSMLib b;
    for (KVSMLib* s : {&a, &b}) {
        ASSERT_EQ(Invoke(*s, kOpen)["code"].asInt(), 0);
        ASSERT_EQ(Invoke(*s, kList)["certnumber"].asInt(), 2);
        ASSERT_EQ(Invoke(*s, "{\"pcode\":6,\"pid\":0,\"type\":1,\"certid\":1}")["code"].asInt(), 0);
    }
    // a asks for GB2312 with a command of its own; b never sets one.
    Invoke(a, "{\"pcode\":7,\"pid\":0,\"codepage\":963}");
    const std::string byA = Base64::decode64(Invoke(a, Sign(text))["signed"].asString());
    // A session made right after a's command starts from the default, not from a's.
    KVSMLib c;
    ASSERT_EQ(Invoke(c, kOpen)["code"].asInt(), 0);
    ASSERT_EQ(Invoke(c, kList)["certnumber"].asInt(), 2);
    ASSERT_EQ(Invoke(c, "{\"pcode\":6,\"pid\":0,\"type\":1,\"certid\":1}")["code"].asInt(), 0);
    EXPECT_NE(Base64::decode64(Invoke(c, Sign(text))["signed"].asString()).find(text), std::string::npos);
    const std::string byB = Base64::decode64(Invoke(b, Sign(text))["signed"].asString());
    // Attached signed data carries the bytes that were signed.
    EXPECT_NE(byA.find(gb), std::string::npos);
    EXPECT_EQ(byB.find(gb), std::string::npos);
    EXPECT_NE(byB.find(text), std::string::npos);
}

int Capture(const std::string&) {
    return 0;
}

void Touch(const std::string& id, const std::string& origin) {
    VaultlineEntry("{\"interfacetype\":1,\"id\":\"" + id + "\"}", &Capture, nullptr, origin);
}

TEST(SessionTable, AFullTableMakesRoomFromTheOriginHoldingMost) {
    // Ten sessions of one site, then a flood of new ids from another.
    for (int i = 0; i < 10; ++i) {
        Touch("quiet-" + std::to_string(i), "https://quiet.example");
    }
    for (int i = 0; i < 1500; ++i) {
        Touch("flood-" + std::to_string(i), "https://flood.example");
    }
    EXPECT_EQ(SessionCount(), 1024u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_NE(FindSession("quiet-" + std::to_string(i)), nullptr) << i;
    }
    // The flood lost its own least recently used sessions.
    EXPECT_EQ(FindSession("flood-0"), nullptr);
    EXPECT_NE(FindSession("flood-1499"), nullptr);

    // The quiet site's next session still makes room from the flood.
    Touch("flood-1", "https://flood.example");  // used again: now the flood's newest
    Touch("quiet-new", "https://quiet.example");
    EXPECT_NE(FindSession("quiet-new"), nullptr);
    EXPECT_NE(FindSession("quiet-0"), nullptr);
    EXPECT_NE(FindSession("flood-1"), nullptr);
    EXPECT_EQ(SessionCount(), 1024u);
}

}  // namespace
