#include "OriginPolicy.h"
#include "Scheduling.h"
#include "httpsservice.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Traced cases: ":443" on https and ":80" on http are dropped, while ":8443" stays. Path, query
// and fragment are cut off. User info, "null", an empty string, a file scheme and an empty host
// all give "".
TEST(OriginPolicy, Normalize) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://shop.example", "https://shop.example"},
        {"HTTPS://Shop.Example:443", "https://shop.example"},
        {"https://shop.example:8443/pay?x=1#f", "https://shop.example:8443"},
        {"http://shop.example:80/", "http://shop.example"},
        {"https://user@shop.example", ""},
        {"null", ""},
        {"", ""},
        {"file:///etc/passwd", ""},
        {"https://", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OriginPolicy::Normalize(c.first), c.second) << c.first;
    }
}

class OriginPolicyFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so dir holds the real name once it returns; the
        // list file itself exists only after Write.
        char dir[] = "/tmp/vaultline-origins-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_path = m_dir + "/origins";
    }
    void TearDown() override {
        std::remove(m_path.c_str());
        rmdir(m_dir.c_str());
    }
    void Write(const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before chmod runs.
        std::ofstream(m_path, std::ios::trunc) << text;
        // Sets 0644 whatever the umask is, so the list counts as not writable by others.
        chmod(m_path.c_str(), 0644);
    }
    std::string m_dir;
    std::string m_path;
};

// Write is never called, so m_path names no file.
TEST_F(OriginPolicyFile, NoFileServesEveryOrigin) {
    OriginPolicy policy(m_path);
    EXPECT_EQ(policy.Check("https://any.example"), OriginPolicy::Decision::kNoPolicy);
    EXPECT_EQ(policy.Check(""), OriginPolicy::Decision::kNoPolicy);
}

TEST_F(OriginPolicyFile, OnlyAnAdministratorsListCounts) {
    // The comment, the blank line and "not an origin" are expected to be skipped, and the spaces
    // around the bank line trimmed.
    Write("# sites that sign\nhttps://shop.example\n\n  https://bank.example:8443  \nnot an origin\n");
    OriginPolicy policy(m_path);
    if (geteuid() != 0) {
        // A list the user (or anyone but root) could write is ignored.
        EXPECT_EQ(policy.Check("https://other.example"), OriginPolicy::Decision::kNoPolicy);
        GTEST_SKIP() << "the root-owned case needs root";
    }
    using D = OriginPolicy::Decision;
    EXPECT_EQ(policy.Check("https://shop.example"), D::kAllowed);
    EXPECT_EQ(policy.Check("https://shop.example:443"), D::kAllowed);
    EXPECT_EQ(policy.Check("https://bank.example:8443"), D::kAllowed);
    // Only the 8443 port is listed, and the plain origin normalizes to the default port, which is
    // not.
    EXPECT_EQ(policy.Check("https://bank.example"), D::kRefused);
    EXPECT_EQ(policy.Check("https://other.example"), D::kRefused);
    EXPECT_EQ(policy.Check(""), D::kRefused);
    EXPECT_EQ(policy.Check("null"), D::kRefused);

    // Changed at run time: read again.
    Write("https://other.example\n");
    // The same policy object sees the new contents, so Check reads the file again on each call.
    EXPECT_EQ(policy.Check("https://other.example"), D::kAllowed);
    EXPECT_EQ(policy.Check("https://shop.example"), D::kRefused);

    // Writable by others, or owned by another user: ignored.
    chmod(m_path.c_str(), 0666);
    EXPECT_EQ(policy.Check("https://shop.example"), D::kNoPolicy);
    chmod(m_path.c_str(), 0644);
    // Any owner other than root makes the list be ignored.
    ASSERT_EQ(chown(m_path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(policy.Check("https://shop.example"), D::kNoPolicy);
}

TEST_F(OriginPolicyFile, RefusedOriginsRunNothing) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs a root-owned list";
    }
    Write("https://shop.example\n");
    // The server reads the variable while it is being built, so unsetting it afterwards keeps it
    // from leaking into later tests.
    setenv("VAULTLINE_ORIGINS_FILE", m_path.c_str(), 1);
    CHttpsServer server;
    unsetenv("VAULTLINE_ORIGINS_FILE");
    const auto post = [&](const std::string& origin, const std::string& id) {
        const std::string body = "{\"interfacetype\":1,\"id\":\"" + id + "\"}";
        const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin +
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return server.HandleRequest(request.data(), request.size());
    };
    const std::string allowed = post("Origin: https://shop.example\r\n", "origin-allowed");
    EXPECT_NE(allowed.find("Access-Control-Allow-Origin: https://shop.example\r\nVary: Origin\r\n"), std::string::npos);
    EXPECT_NE(allowed.find("\"code\":0"), std::string::npos);

    // An empty string sends no Origin header at all, and that is refused too.
    for (const std::string origin : {"Origin: https://evil.example\r\n", ""}) {
        const std::string refused = post(origin, "origin-refused");
        EXPECT_EQ(refused.substr(refused.find("\r\n\r\n") + 4), kOriginRefusedResult) << origin;
    }
    // A refused request must not create a session for its id.
    EXPECT_EQ(FindSession("origin-refused"), nullptr);

    // A script tag names its page in Referer.
    const std::string get =
        "GET /?jsoncallback=cb&str=x HTTP/1.1\r\nHost: 127.0.0.1\r\nReferer: https://evil.example/page\r\n\r\n";
    const std::string jsonp = server.HandleRequest(get.data(), get.size());
    // With no Origin header, the origin of the Referer page is checked, and the JSONP callback
    // wraps the refusal body.
    EXPECT_EQ(jsonp.substr(jsonp.find("\r\n\r\n") + 4), std::string("cb(") + kOriginRefusedResult + ")");
}

}  // namespace
