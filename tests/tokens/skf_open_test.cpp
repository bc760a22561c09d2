// Loading the library, opening device, application and container, name
// lists, certificate export and listing, the diagnostic log.
#include "skf_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

using namespace skftest;

namespace {

// Compares the table byte for byte with a freshly constructed one, so it is true only when loading
// left every entry as the constructor set it.
bool TableIsEmpty(const SkfFunctionTable& t) {
    SkfFunctionTable empty;
    return std::memcmp(&t, &empty, sizeof(t)) == 0;
}

// The tests expect this status wherever the token is handed a handle that was already closed or
// was never opened.
constexpr ULONG kSarInvalidHandle = 0x0A000005;  // GM/T 0016 SAR_INVALIDHANDLEERR

// The expected log text shows statuses in decimal through an int, so 0x0A00001B becomes
// "167772187".
std::string StatusText(ULONG v) {
    return std::to_string(static_cast<int>(v));
}

}  // namespace

// A plain text file given as the library: LoadLib fails with 0xFFFFFFFF, reports exactly one line
// on stderr and binds no entry.
TEST_F(SkfTest, NonLibraryPathWritesOneLineAndBindsNothing) {
    const std::string notLib = m_dir + "/not-a-library.so";
    std::ofstream(notLib) << "plain text\n";
    CSKFProvider p(notLib);
    ::testing::internal::CaptureStderr();
    ULONG rv = p.LoadLib(notLib);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rv, 0xFFFFFFFFu);
    ASSERT_FALSE(err.empty());
    // The first newline must be the last character, so the message is a single line that ends in a
    // newline.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_TRUE(TableIsEmpty(p.Functions()));

    // The opening operations report the loader's failure as they got it.
    CSKFProvider q(notLib);
    ::testing::internal::CaptureStderr();
    // Init and Init_SM3 return the loader's 0xFFFFFFFF unchanged, while getConnectType reports a
    // library that did not load as -2, apart from -1 for a missing container.
    EXPECT_EQ(q.Init("", "", "", ""), 0xFFFFFFFFu);
    EXPECT_EQ(q.Init_SM3("", "", "", ""), 0xFFFFFFFFu);
    EXPECT_EQ(q.getConnectType("C1"), -2);
    ::testing::internal::GetCapturedStderr();
}

// Entries the partial build does not export stay null in the table, and every operation that needs
// one returns SAR_FAIL before it reaches the token.
TEST_F(SkfTest, PartialLibraryLeavesMissingEntriesNullAndRefusesWithoutCalling) {
    BuildToken();
    CSKFProvider p(SKF_PARTIAL_LIB);
    ASSERT_EQ(p.Init_SM3("", kApp, "C1", ""), SAR_OK);
    const SkfFunctionTable& fn = p.Functions();
    EXPECT_EQ(fn.SKF_ECCSignHash, nullptr);
    EXPECT_EQ(fn.SKF_RSASignHash, nullptr);
    EXPECT_EQ(fn.SKF_ImportECCKeyPair, nullptr);
    EXPECT_EQ(fn.SKF_DigestInit, nullptr);
    EXPECT_NE(fn.SKF_ECCSignData, nullptr);
    EXPECT_NE(fn.SKF_ExportPublicKey, nullptr);
    EXPECT_EQ(fn.SKF_Transmit, nullptr);  // exported by no build of the token

    // Had any of these called into the library, the injected status would
    // come back instead of SAR_FAIL.
    ::setenv("SOFTSKF_FAIL",
             "SKF_ExportPublicKey=0x0A0000F1,SKF_ECCSignData=0x0A0000F2,SKF_RSASignData=0x0A0000F3,"
             "SKF_ImportCertificate=0x0A0000F4,SKF_OpenContainer=0x0A0000F5,SKF_CreateContainer=0x0A0000F6",
             1);
    // A sentinel value: any write to the output would show up in the check further down.
    std::string out = "untouched";
    EXPECT_EQ(p.Sign(out, "m", false), SAR_FAIL);
    EXPECT_EQ(p.Signex(out, "m", false), SAR_FAIL);
    EXPECT_EQ(p.SignWDC1(out, "m", true, true), SAR_FAIL);
    EXPECT_EQ(p.SignRsa(out, "m", false, SGD_SHA256), SAR_FAIL);
    EXPECT_EQ(p.SignRsaWDC1(out, "m", false, SGD_SHA256, true), SAR_FAIL);
    EXPECT_EQ(p.ImportCert(m_c1Cert, true), SAR_FAIL);
    csr_t csr{};
    csr.CN = "partial";
    csr.hash = HASH_SM3;
    EXPECT_EQ(p.GenCSR(&csr, out, true, ""), SAR_FAIL);
    EXPECT_EQ(out, "untouched");
    // BuildToken leaves three containers in the application, and the count is still three, so the
    // refused GenCSR did not create one.
    EXPECT_EQ(m_store->ListContainers(kDev, kApp).size(), 3u);
}

// Pins the span IsZeroBuf32 checks: bytes 32 to 63 are ignored, and a single non-zero byte
// anywhere in 0 to 31 counts.
TEST(SkfAlignment, IsZeroBuf32LooksAtExactlyThirtyTwoBytes) {
    BYTE buf[64] = {0};
    EXPECT_TRUE(IsZeroBuf32(buf));
    for (int i = 32; i < 64; ++i) buf[i] = 0xFF;
    EXPECT_TRUE(IsZeroBuf32(buf)) << "bytes after the 32nd must not count";
    // Each pass sets one byte at a different position, covering both ends of the 32-byte span.
    for (int i = 0; i < 32; ++i) {
        BYTE one[32] = {0};
        one[i] = 1;
        EXPECT_FALSE(IsZeroBuf32(one)) << "non-zero byte at " << i;
    }
}

// One row of the container-choice table; sm3 selects Init_SM3 over Init.
struct OpenCase {
    const char* what;
    bool sm3;
    const char* app;
    const char* name;
    const char* endsOn;         // certificate of the container left open
    const char* containerName;  // m_containerName afterwards
};

TEST_F(SkfTest, InitAndInitSm3PickTheirPreferredContainer) {
    BuildToken();
    // Going by the case texts, Init settles on an RSA container and Init_SM3 on an ECC one when
    // the named or first container is of the other kind; the name stored afterwards stays the
    // first one, as the row with C2 named shows.
    const OpenCase cases[] = {
        {"Init, no names: C1 is ECC, search ends on RSA C2", false, "", "", "C2", "C1"},
        {"Init_SM3, no names: stays on ECC C1", true, "", "", "C1", "C1"},
        {"Init with C1 named: no search", false, "", "C1", "C1", "C1"},
        {"Init_SM3 with RSA C2 named: searches to C1", true, "", "C2", "C1", "C2"},
        {"Init on APP2, only ECC C3: no search", false, kApp2, "", "", "C3"},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.what);
        CSKFProvider p(SKF_LIB);
        ULONG rv = c.sm3 ? p.Init_SM3("", c.app, c.name, "") : p.Init("", c.app, c.name, "");
        EXPECT_EQ(rv, SAR_OK);
        EXPECT_NE(p.ContainerHandle(), nullptr);
        // C3 holds no certificate, so the APP2 row expects an empty name even though a container
        // is open.
        EXPECT_EQ(OpenCertName(p), c.endsOn);
        EXPECT_EQ(p.ContainerName(), c.containerName);
    }
}

TEST_F(SkfTest, InitLogLinesForOneOpening) {
    BuildToken();
    CSKFProvider p(SKF_LIB);
    ASSERT_EQ(p.Init("", "", "", ""), SAR_OK);
    // The expected text fixes every log line exactly, including spacing and the count of three
    // container names, so any change to the log wording breaks this check.
    EXPECT_EQ(ReadFile(m_log),
              "\n=====================Init============================\n"
              "\nInit containerName: \n"
              "\nInit 000 dev anme: D1\n  ret = 0\n"
              "\nInit 000 app name: APP1\n  ret = 0\n"
              "\nInit SKF_OpenApplication: ret = 0\n"
              "\nInit containerNameList: = 3\n"
              "\ncontainer_type_ok == 0, container_type == 2\n");

    // The log is removed first, so the next read holds only Init_SM3's lines and not the earlier
    // Init run.
    std::filesystem::remove(m_log);
    // Naming RSA C2 makes Init_SM3 log type 1, then log the reopen that ends on type 2.
    ASSERT_EQ(p.Init_SM3("", "", "C2", ""), SAR_OK);
    EXPECT_EQ(ReadFile(m_log),
              "\n=====================Init_SM3============================\n"
              "\nInit_SM3 containerName: C2\n"
              "\n Init_SM3 devName: D1\n"
              "\n Init_SM3 appName: APP1\n"
              "\n Init_SM3 SKF_OpenApplication ret: 0\n"
              "\n Init_SM3 SKF_GetContainerType == : 1\n"
              "\n Init_SM3 \xE9\x87\x8D\xE6\x96\xB0\xE6\x89\x93\xE5\xBC\x80 SKF_GetContainerType == : 2\n"
              "\n Init_SM3  ret == : 0\n");
}

// Init and Init_SM3 stop at a device or application that does not open,
// with their log lines up to there; getConnectType goes on past them to the
// container it probes, and stops there, before asking the type, when that
// one does not open.
TEST_F(SkfTest, OpeningsStopWhereTheirCallerNeedsIt) {
    BuildToken();
    constexpr ULONG kInjected = 0x0A0000D1;
    // Each row gives a failure spec, the operation to run, its result, the tail of the token calls
    // expected, and the exact log or null when no log file may exist.
    struct Case {
        const char* what;
        const char* fail;  // SOFTSKF_FAIL
        std::function<long(CSKFProvider&)> op;
        long result;
        std::vector<std::string> lastCalls;
        const char* log;  // null: nothing logged
    };
    const Case cases[] = {
        {"Init, device fails",
         "SKF_ConnectDev=0x0A0000D1",
         [](CSKFProvider& p) { return static_cast<long>(p.Init("", "", "", "")); },
         kInjected,
         {Call("SKF_EnumDev", SAR_OK), Call("SKF_ConnectDev", kInjected)},
         "\n=====================Init============================\n"
         "\nInit containerName: \n"
         "\nInit 000 dev anme: D1\n  ret = 0\n"},
        {"Init_SM3, application fails",
         "SKF_OpenApplication=0x0A0000D1",
         [](CSKFProvider& p) { return static_cast<long>(p.Init_SM3("", "", "C1", "")); },
         kInjected,
         {Call("SKF_EnumApplication", SAR_OK), Call("SKF_OpenApplication", kInjected)},
         "\n=====================Init_SM3============================\n"
         "\nInit_SM3 containerName: C1\n"
         "\n Init_SM3 devName: D1\n"
         "\n Init_SM3 appName: APP1\n"
         "\n Init_SM3 SKF_OpenApplication ret: 167772369\n"},
        {"getConnectType, device fails",
         "SKF_ConnectDev=0x0A0000D1",
         [](CSKFProvider& p) { return static_cast<long>(p.getConnectType("C1")); },
         -1,
         {Call("SKF_ConnectDev", kInjected), Call("SKF_OpenApplication", kSarInvalidHandle),
          Call("SKF_OpenContainer", kSarInvalidHandle)},
         nullptr},
        {"getConnectType, no such container",
         "",
         [](CSKFProvider& p) { return static_cast<long>(p.getConnectType("nope")); },
         -1,
         {Call("SKF_OpenApplication", SAR_OK), Call("SKF_OpenContainer", 0x0A000031 /* SAR_FILE_NOT_EXIST */)},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(m_log);
        CSKFProvider p(SKF_LIB);
        // The library is bound before the calls are collected, so the recorded tail belongs to the
        // operation alone.
        ASSERT_EQ(p.LoadLib(SKF_LIB), SAR_OK);
        long result = 0;
        // Collects the token calls made while the operation runs under this row's failure spec;
        // Last keeps only as many as the row lists.
        const std::vector<std::string> calls = CallsOf([&] { result = c.op(p); }, c.fail);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(Last(calls, c.lastCalls.size()), c.lastCalls);
        // getConnectType rows pass null, which requires that no log file was created at all.
        if (c.log)
            EXPECT_EQ(ReadFile(m_log), c.log);
        else
            EXPECT_FALSE(std::filesystem::exists(m_log));
    }
}

TEST_F(SkfTest, SignLogLinesOnSuccessAndOnFailure) {
    BuildToken();
    CSKFProvider p(SKF_LIB);
    OpenAndLogin(p, "C1");
    std::filesystem::remove(m_log);
    std::string sig;
    // The message is ten bytes with a NUL after "hello"; the expected log shows only "hello", so
    // the message is logged as text up to the NUL.
    ASSERT_EQ(p.Sign(sig, std::string("hello\0tail", 10), false), SAR_OK);
    EXPECT_EQ(ReadFile(m_log),
              "\n=====================Sign============================\n"
              "\n Sign msg: hello\n"
              "\n Sign SKF_ExportPublicKey: 0\n"
              "\n Sign SKF_ECCSignData: 0\n"
              "\n Sign SKF_ECCSignData  end: 0\n");

    std::filesystem::remove(m_log);
    // Once ExportPublicKey fails, the log skips both middle lines and goes straight to the end
    // line with the status, here printed as 167772187.
    const ULONG injected = 0x0A00001B;
    ::setenv("SOFTSKF_FAIL", "SKF_ExportPublicKey=0x0A00001B", 1);
    EXPECT_EQ(p.Sign(sig, "x", false), injected);
    EXPECT_EQ(ReadFile(m_log),
              "\n=====================Sign============================\n"
              "\n Sign msg: x\n"
              "\n Sign SKF_ECCSignData  end: " +
                  StatusText(injected) + "\n");
}

// Opening C1, presenting the PIN and signing "secret data" in a child
// process: true when it signed within 10 s, so a blocking open shows as a
// failure instead of a hung test.
static bool SignsInChildWithinTenSeconds() {
    // The child does the work, so a write that blocks on the log cannot hang the test process.
    const pid_t pid = ::fork();
    // A failed fork counts as "did not sign".
    if (pid < 0) return false;
    if (pid == 0) {
        CSKFProvider p(SKF_LIB);
        ULONG retries = 0;
        std::string sig;
        // A 64-byte signature is the raw r-and-s form requested with the DER flag false.
        const bool ok = p.Init_SM3("", "", "C1", "") == SAR_OK && p.VerifyPin(USER_TYPE, "", retries) == SAR_OK &&
                        p.Sign(sig, "secret data", false) == SAR_OK && sig.size() == 64;
        ::_exit(ok ? 0 : 1);
    }
    // 1000 polls 10 ms apart give the 10-second limit; WNOHANG keeps each poll from blocking.
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // After the timeout the child is killed and reaped, so no zombie stays behind.
    return false;
}

TEST_F(SkfTest, LogIsWrittenOnlyToAPrivateRegularFileOfItsOwn) {
    EXPECT_EQ(std::string(CSKFProvider::kDefaultLogPath), u8"/tmp/输出.txt");
    BuildToken();
    const std::string target = m_dir + "/target.txt";
    // Only root can chown a file to another owner, so without root the foreign-owner case cannot
    // be set up.
    const bool root = ::geteuid() == 0;
    const struct {
        const char* what;
        std::function<bool(const std::string& log)> plant;  // false: cannot be set up here
        bool written;
    } cases[] = {
        {"nothing there yet", [](const std::string&) { return true; }, true},
        {"own regular file",
         [](const std::string& log) {
             // A file of the test's own with mode 0600, which the log may reuse.
             std::ofstream(log) << "old\n";
             return ::chmod(log.c_str(), 0600) == 0;
         },
         true},
        {"another user's file, mode 666",
         [root](const std::string& log) {
             std::ofstream(log) << "old\n";
             // Gives the file to a different uid and gid and opens it to everyone; without root
             // this returns false and the case is skipped.
             return root && ::chmod(log.c_str(), 0666) == 0 && ::chown(log.c_str(), 65534, 65534) == 0;
         },
         false},
        {"symbolic link to own file",
         [&target](const std::string& log) {
             std::ofstream(target) << "old\n";
             // The log path becomes a link to target; the check at the end of the loop requires
             // that target still holds only "old".
             return ::symlink(target.c_str(), log.c_str()) == 0;
         },
         false},
        {"second name of own file",
         [&target](const std::string& log) {
             std::ofstream(target) << "old\n";
             // A hard link gives the file a second name, and the log must refuse it even though
             // owner and mode are its own.
             return ::chmod(target.c_str(), 0600) == 0 && ::link(target.c_str(), log.c_str()) == 0;
         },
         false},
        {"FIFO without a reader", [](const std::string& log) { return ::mkfifo(log.c_str(), 0666) == 0; }, false},
        {"directory", [](const std::string& log) { return ::mkdir(log.c_str(), 0700) == 0; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all is used because the directory case leaves a directory at the log path.
        std::filesystem::remove_all(m_log);
        std::filesystem::remove(target);
        // A case that cannot be set up is reported as skipped and the others go on.
        if (!c.plant(m_log)) {
            std::printf("[ SKIPPED  ] case \"%s\" needs root\n", c.what);
            continue;
        }
        // The signature must succeed whether or not a log is written; a FIFO with no reader would
        // block a plain open, and the child's time limit turns that into a failure.
        EXPECT_TRUE(SignsInChildWithinTenSeconds()) << "the operation runs on, logged or not";
        struct stat st {};
        // lstat does not follow links, so this sees the planted link, FIFO or directory itself,
        // which must still be there.
        ASSERT_EQ(::lstat(m_log.c_str(), &st), 0) << "what was planted stays";
        // Only a regular file is read, since reading a FIFO or a directory here would block or
        // fail.
        const std::string seen = S_ISREG(st.st_mode) ? ReadFile(m_log) : "";
        EXPECT_EQ(seen.find("Sign msg: secret data") != std::string::npos, c.written) << seen;
        if (c.written) {
            // A written log must end up with mode 0600, also when the file was already there.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        if (std::filesystem::exists(target)) {
            EXPECT_EQ(ReadFile(target), "old\n");
        }
    }

    // A FIFO someone is reading from: the open succeeds, nothing is written.
    std::filesystem::remove_all(m_log);
    ASSERT_EQ(::mkfifo(m_log.c_str(), 0666), 0);
    // The reader is opened non-blocking, so a writer's open on the FIFO would not block.
    const int reader = ::open(m_log.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(SignsInChildWithinTenSeconds());
    char buf[64];
    // read returns 0 or -1 when no data arrived, so anything above 0 means the log wrote into the
    // FIFO.
    EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "nothing came through the FIFO";
    ::close(reader);
}

// Device, application and container name lists read the same whether or not the token ends them
// with a terminator.
TEST_F(SkfTest, NameListsTerminatedOrNot) {
    // Two devices, an application X with containers A and B, and an application EMPTY with none.
    m_store->CreateDevice("A", "l", "s");
    m_store->CreateDevice("B", "l", "s");
    m_store->CreateApplication("A", "X", "pin-1234", 10, "admin-1234", 10);
    for (const char* c : {"A", "B"}) m_store->CreateContainer("A", "X", c);
    m_store->CreateApplication("A", "EMPTY", "pin-1234", 10, "admin-1234", 10);

    for (bool unterminated : {false, true}) {
        SCOPED_TRACE(unterminated ? "unterminated lists" : "terminated lists");
        // From the second pass on, the token returns lists without a terminator.
        if (unterminated) ::setenv("SOFTSKF_UNTERMINATED_LISTS", "1", 1);
        CSKFProvider p(SKF_LIB);
        ASSERT_EQ(p.Init("A", "X", "A", ""), SAR_OK);
        // devs starts with "kept" to show that the list is appended to, not replaced.
        std::vector<std::string> devs{"kept"}, conts, empty;
        EXPECT_EQ(p.GetDevNameList(devs), SAR_OK);
        EXPECT_EQ(devs, (std::vector<std::string>{"kept", "A", "B"})) << "lists are appended to";
        EXPECT_EQ(p.GetContainerNameList(p.GetAppHandle(), conts), SAR_OK);
        EXPECT_EQ(conts, (std::vector<std::string>{"A", "B"}));

        CSKFProvider q(SKF_LIB);
        // The return value is ignored because no container opens; the check below needs only the
        // application handle.
        q.Init("A", "EMPTY", "", "");  // no container to open; the application is open
        ASSERT_NE(q.GetAppHandle(), nullptr);
        EXPECT_EQ(q.GetContainerNameList(q.GetAppHandle(), empty), SAR_OK);
        EXPECT_TRUE(empty.empty());
    }
    CSKFProvider p(SKF_LIB);
    std::vector<std::string> none;
    // A null handle gives SAR_FAIL for both application and container lists.
    EXPECT_EQ(p.GetAppNameList(nullptr, none), SAR_FAIL);
    EXPECT_EQ(p.GetContainerNameList(nullptr, none), SAR_FAIL);
}

TEST_F(SkfTest, GetConnectTypeReportsTypesAndMissingContainers) {
    BuildToken();
    CSKFProvider p(SKF_LIB);
    // As the later rows show, 2 is ECC C1, 1 is RSA C2, 0 is C0 with no key, and -1 is a missing
    // container.
    EXPECT_EQ(p.getConnectType("C1"), 2);
    EXPECT_EQ(p.getConnectType("C2"), 1);
    EXPECT_EQ(p.getConnectType("C0"), 0);
    EXPECT_EQ(p.getConnectType("nope"), -1);
    // getConnectType leaves the device and application open but keeps no container handle.
    EXPECT_NE(p.DeviceHandle(), nullptr);
    EXPECT_NE(p.GetAppHandle(), nullptr);
    EXPECT_EQ(p.ContainerHandle(), nullptr);
    // A failing type query gives the token's status, never "no key".
    ::setenv("SOFTSKF_FAIL", "SKF_GetContainerType=0x0A000023", 1);
    // The token's status comes back as the result, so it cannot be mistaken for 0, 1 or 2.
    EXPECT_EQ(p.getConnectType("C1"), 0x0A000023);
    ::unsetenv("SOFTSKF_FAIL");

    CSKFProvider missing(m_dir + "/no-such-library.so");
    ::testing::internal::CaptureStderr();
    // An absent library gives -2, unlike the -1 for a missing container.
    EXPECT_EQ(missing.getConnectType("C1"), -2);
    ::testing::internal::GetCapturedStderr();
}

TEST_F(SkfTest, UnInitClosesWhatIsOpenAndCallsNothingOtherwise) {
    BuildToken();
    ::setenv("SOFTSKF_FAIL",
             "SKF_CloseContainer=0x0A0000E1,SKF_CloseApplication=0x0A0000E2,SKF_DisConnectDev=0x0A0000E3", 1);
    CSKFProvider p(SKF_LIB);
    ASSERT_EQ(p.LoadLib(SKF_LIB), SAR_OK);
    EXPECT_EQ(p.UnInit(), SAR_OK);
    ::unsetenv("SOFTSKF_FAIL");

    ASSERT_EQ(p.Init("", "", "C1", ""), SAR_OK);
    EXPECT_EQ(p.UnInit(), SAR_OK);
    EXPECT_EQ(p.ContainerHandle(), nullptr);
    EXPECT_EQ(p.GetAppHandle(), nullptr);
    EXPECT_EQ(p.DeviceHandle(), nullptr);
    // A second UnInit also returns SAR_OK, because all three handles are null.
    EXPECT_EQ(p.UnInit(), SAR_OK);

    // A second opening closes the first one's handles before connecting.
    ASSERT_EQ(p.Init("", "", "C1", ""), SAR_OK);
    HCONTAINER first = p.ContainerHandle();
    HAPPLICATION firstApp = p.GetAppHandle();
    ASSERT_EQ(p.Init("", "", "C2", ""), SAR_OK);
    ULONG type = 0;
    // The first opening's container and application handles were closed by the second Init, so the
    // token rejects them as invalid.
    EXPECT_EQ(p.Functions().SKF_GetContainerType(first, &type), kSarInvalidHandle);
    std::vector<std::string> names;
    EXPECT_EQ(p.GetContainerNameList(firstApp, names), kSarInvalidHandle);
    // The new handle belongs to C2, whose type is 1.
    EXPECT_EQ(p.Functions().SKF_GetContainerType(p.ContainerHandle(), &type), SAR_OK);
    EXPECT_EQ(type, 1u);

    // The last close's status is the result.
    ::setenv("SOFTSKF_FAIL", "SKF_DisConnectDev=0x0A0000E3", 1);
    // DisConnectDev is the last close, so its injected status is the result, and the device handle
    // is cleared all the same.
    EXPECT_EQ(p.UnInit(), 0x0A0000E3u);
    EXPECT_EQ(p.DeviceHandle(), nullptr);
}

TEST_F(SkfTest, ExportCertAndGetCertList) {
    BuildToken();
    CSKFProvider p(SKF_LIB);
    ASSERT_EQ(p.Init("", "", "C1", ""), SAR_OK);
    std::string cert = "untouched";
    // With false the encryption certificate is requested; C1 has none, so the token's own status
    // comes back, not SAR_FAIL, and the output is left alone.
    ULONG rv = p.ExportCert(cert, false);  // C1 has no encryption certificate
    EXPECT_NE(rv, SAR_OK);
    EXPECT_NE(rv, SAR_FAIL);
    EXPECT_EQ(cert, "untouched");
    ASSERT_EQ(p.ExportCert(cert, true), SAR_OK);
    EXPECT_EQ(cert, m_c1Cert);

    HCONTAINER before = p.ContainerHandle();
    // The list starts with one element to show it is cleared before anything is added.
    std::vector<CertContext> list(1);
    // The result is the last status met: the walk ends on C3, which has no
    // certificate, so it is the library's "not found".
    ULONG rv2 = p.GetCertList(list, true);
    EXPECT_NE(rv2, SAR_OK);
    EXPECT_NE(rv2, SAR_FAIL);
    ASSERT_EQ(list.size(), 2u) << "cleared, then C1 and C2 (C0 and C3 have none)";
    EXPECT_EQ(list[0].devName, kDev);
    EXPECT_EQ(list[0].appName, kApp);
    EXPECT_EQ(list[0].containerName, "C1");
    EXPECT_EQ(list[0].cert, m_c1Cert);
    EXPECT_EQ(list[0].path, SKF_LIB);
    EXPECT_EQ(list[1].containerName, "C2");
    EXPECT_EQ(list[1].cert, m_c2Cert);
    // Walking the containers leaves the object's own container handle as it was.
    EXPECT_EQ(p.ContainerHandle(), before);
    std::string again;
    EXPECT_EQ(p.ExportCert(again, true), SAR_OK) << "the object's own container is still usable";

    // No container holds an encryption certificate, so the list ends up empty.
    EXPECT_NE(p.GetCertList(list, false), SAR_FAIL);
    EXPECT_TRUE(list.empty());

    CSKFProvider closed(SKF_LIB);
    // An object that was never opened has no container, so ExportCert refuses with SAR_FAIL.
    EXPECT_EQ(closed.ExportCert(cert, true), SAR_FAIL);
}

// Every status the library returns reaches the caller unchanged, and the
// output is left as it was.
TEST_F(SkfTest, LibraryFailuresPassThroughUnchanged) {
    BuildToken();
    struct Case {
        const char* entry;
        std::function<ULONG(CSKFProvider&, std::string&)> op;
    };
    // Each row names the entry to fail and an operation that reaches it; SignWDC1 and SignRsa take
    // several rows because they pass through several entries.
    const Case cases[] = {
        {"SKF_ConnectDev", [](CSKFProvider& p, std::string&) { return p.Init("", "", "", ""); }},
        {"SKF_OpenApplication", [](CSKFProvider& p, std::string&) { return p.Init_SM3("", "", "", ""); }},
        {"SKF_OpenContainer", [](CSKFProvider& p, std::string&) { return p.Init("", "", "C1", ""); }},
        {"SKF_ExportCertificate", [](CSKFProvider& p, std::string& o) { return p.ExportCert(o, true); }},
        {"SKF_ECCSignData", [](CSKFProvider& p, std::string& o) { return p.Sign(o, "m", true); }},
        {"SKF_ECCSignData", [](CSKFProvider& p, std::string& o) { return p.Signex(o, "m", false); }},
        {"SKF_ExportPublicKey", [](CSKFProvider& p, std::string& o) { return p.SignWDC1(o, "m", true, true); }},
        {"SKF_DigestInit", [](CSKFProvider& p, std::string& o) { return p.SignWDC1(o, "m", true, true); }},
        {"SKF_Digest", [](CSKFProvider& p, std::string& o) { return p.SignWDC1(o, "m", false, true); }},
        {"SKF_ECCSignHash", [](CSKFProvider& p, std::string& o) { return p.SignWDC1(o, "m", false, true); }},
        {"SKF_RSASignData", [](CSKFProvider& p, std::string& o) { return p.SignRsa(o, "m", false, 4); }},
        {"SKF_RSASignHash", [](CSKFProvider& p, std::string& o) { return p.SignRsaWDC1(o, "m", false, 4, true); }},
        {"SKF_ImportCertificate", [this](CSKFProvider& p, std::string&) { return p.ImportCert(m_c1Cert, true); }},
        {"SKF_GetContainerType", [](CSKFProvider& p, std::string&) { return p.ImportKey("k", "p", "c", 0x401); }},
    };
    // Raised before each case, so the first case gets 0x0A0000C1 and every case expects a status
    // of its own.
    ULONG injected = 0x0A0000C0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        ++injected;
        CSKFProvider p(SKF_LIB);
        // Opening and logging in happen before the failure is set, so only the operation under
        // test meets it.
        OpenAndLogin(p, "C1");
        std::string out = "untouched";
        // The status goes into the spec in decimal, and the expected result is the same number.
        const std::string spec = std::string(c.entry) + "=" + std::to_string(injected);
        ::setenv("SOFTSKF_FAIL", spec.c_str(), 1);
        EXPECT_EQ(c.op(p, out), injected);
        EXPECT_EQ(out, "untouched");
        ::unsetenv("SOFTSKF_FAIL");
    }
}
