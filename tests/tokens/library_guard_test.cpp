// Which files the token loaders agree to map: the ELF entry point check on
// real libraries and damaged copies, the mount table rules, a real
// loop-mounted image, and the administrator's allowlist.
#include "LibraryGuard.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using libguard::Interface;

namespace {

constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
// SYSTEM_LIBDIR is the multiarch directory of the architecture built for.
constexpr const char* kLibz = SYSTEM_LIBDIR "/libz.so.1";
constexpr const char* kLibm = SYSTEM_LIBDIR "/libm.so.6";
// A linker script: text, though its name says library (libm.so is one only
// on some architectures, libc.so on all).
constexpr const char* kLibcScript = SYSTEM_LIBDIR "/libc.so";

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Defines(const std::string& bytes, Interface iface, std::string* why) {
    return libguard::ElfDefinesAll(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                   libguard::RequiredEntryPoints(iface), why);
}

// The same shared object with its section headers gone, as a stripped
// vendor library may ship: only the dynamic segment is left to read.
std::string WithoutSections(std::string bytes) {
    ElfW(Ehdr) eh;
    std::memcpy(&eh, bytes.data(), sizeof eh);
    eh.e_shoff = 0;
    eh.e_shnum = 0;
    eh.e_shstrndx = 0;
    std::memcpy(&bytes[0], &eh, sizeof eh);
    return bytes;
}

// A scratch directory of root's that only root may write, removed at the end.
class ScratchDir {
public:
    ScratchDir() {
        char tmpl[] = "/tmp/vaultline-guard-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) m_dir = tmpl;
        chmod(m_dir.c_str(), 0755);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    std::string Copy(const std::string& from, const std::string& name, mode_t mode = 0755) const {
        const std::string to = m_dir + "/" + name;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        chmod(to.c_str(), mode);
        return to;
    }
    std::string Write(const std::string& name, const std::string& bytes, mode_t mode = 0644) const {
        const std::string to = m_dir + "/" + name;
        std::ofstream(to, std::ios::binary | std::ios::trunc) << bytes;
        chmod(to.c_str(), mode);
        return to;
    }
    const std::string& path() const { return m_dir; }

private:
    std::string m_dir;
};

// The allowlist in force for one test, restored afterwards.
class AllowListEnv {
public:
    explicit AllowListEnv(const std::string& path) { setenv(libguard::kAllowListEnv, path.c_str(), 1); }
    ~AllowListEnv() { unsetenv(libguard::kAllowListEnv); }
};

// No allowlist unless a test sets one (the machine may have none anyway).
class LibraryGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the ownership rules need files of root's: run as root";
        ASSERT_FALSE(m_scratch.path().empty());
        setenv(libguard::kAllowListEnv, (m_scratch.path() + "/no-allowlist").c_str(), 1);
    }
    void TearDown() override { unsetenv(libguard::kAllowListEnv); }

    ScratchDir m_scratch;
};

TEST(ElfEntryPoints, RealLibrariesAndDamagedFiles) {
    const std::string skf = Slurp(SKF_LIB);
    const std::string hsm = Slurp(kSoftHsm);
    ASSERT_GT(skf.size(), 1000u);
    ASSERT_GT(hsm.size(), 1000u);
    ElfW(Ehdr) eh;
    std::memcpy(&eh, skf.data(), sizeof eh);
    const struct {
        const char* what;
        std::string bytes;
        bool skf;     // passes as an SKF library
        bool pkcs11;  // passes as a PKCS#11 module
    } cases[] = {
        {"SoftHSM2", hsm, false, true},
        {"the software SKF token", skf, true, false},
        {"the SKF token without section headers", WithoutSections(skf), true, false},
        {"SoftHSM2 without section headers", WithoutSections(hsm), false, true},
        {"libz", Slurp(kLibz), false, false},
        {"libm", Slurp(kLibm), false, false},
        {"a linker script", Slurp(kLibcScript), false, false},
        {"empty", std::string(), false, false},
        {"the ELF header alone", skf.substr(0, sizeof(ElfW(Ehdr))), false, false},
        {"cut inside the program headers", skf.substr(0, sizeof(ElfW(Ehdr)) + 20), false, false},
        {"cut in the middle", skf.substr(0, skf.size() / 2), false, false},
        {"cut before the section headers end", skf.substr(0, skf.size() - 8), false, false},
        {"cut, without section headers", WithoutSections(skf).substr(0, 4096), false, false},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(Defines(c.bytes, Interface::kSkf, &why), c.skf) << c.what << ": " << why;
        if (!c.skf) {
            EXPECT_FALSE(why.empty()) << c.what;
        }
        why.clear();
        EXPECT_EQ(Defines(c.bytes, Interface::kPkcs11, &why), c.pkcs11) << c.what << ": " << why;
        if (!c.pkcs11) {
            EXPECT_FALSE(why.empty()) << c.what;
        }
    }

    // The names read are the library's own exports, not its imports: the
    // token calls into OpenSSL but defines none of it.
    std::vector<std::string> names;
    std::string why;
    ASSERT_TRUE(
        libguard::ElfDefinedFunctions(reinterpret_cast<const unsigned char*>(skf.data()), skf.size(), &names, &why))
        << why;
    EXPECT_NE(std::find(names.begin(), names.end(), "SKF_ECCSignData"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "BIO_new"), names.end());
    std::vector<std::string> stripped;
    const std::string bare = WithoutSections(skf);
    ASSERT_TRUE(libguard::ElfDefinedFunctions(reinterpret_cast<const unsigned char*>(bare.data()), bare.size(),
                                              &stripped, &why))
        << why;
    std::sort(names.begin(), names.end());
    std::sort(stripped.begin(), stripped.end());
    EXPECT_EQ(names, stripped) << "sections and dynamic segment disagree";
}

// Small hand-built objects (the fuzz seeds): both hash table kinds, with
// and without section headers. Only defined functions count: not data, not
// what the object imports. The seeds are x86-64 objects; elsewhere they are
// read as this architecture's (the machine field of the software token's
// library), since another machine is refused before any table is read.
TEST(ElfEntryPoints, HashTableKindsWithAndWithoutSections) {
    const std::string skf = Slurp(SKF_LIB);
    ASSERT_GT(skf.size(), sizeof(ElfW(Ehdr)));
    ElfW(Ehdr) own;
    std::memcpy(&own, skf.data(), sizeof own);
    for (const char* seed : {"gnu-hash", "sysv-hash", "no-sections-gnu-hash", "no-sections-sysv-hash"}) {
        std::string bytes = Slurp(std::string(ELF_SEEDS) + "/" + seed);
        ASSERT_GT(bytes.size(), sizeof(ElfW(Ehdr))) << seed;
        ElfW(Ehdr) eh;
        std::memcpy(&eh, bytes.data(), sizeof eh);
        if (eh.e_machine != own.e_machine) {
            std::vector<std::string> none;
            std::string why;
            EXPECT_FALSE(libguard::ElfDefinedFunctions(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                       bytes.size(), &none, &why))
                << seed << ": another machine's object was read";
            eh.e_machine = own.e_machine;
            std::memcpy(&bytes[0], &eh, sizeof eh);
        }
        std::vector<std::string> names;
        std::string why;
        ASSERT_TRUE(libguard::ElfDefinedFunctions(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                                  &names, &why))
            << seed << ": " << why;
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"C_GetFunctionList", "SKF_EnumDev", "calls", "weak_entry"})) << seed;
    }
}

TEST(MountTable, RulesPerMount) {
    const std::string text =
        "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "40 28 0:40 / /tmp rw,nosuid,nodev - tmpfs tmpfs rw\n"
        "41 28 8:17 / /media/alice/STICK rw,nosuid,nodev - vfat /dev/sdb1 rw,uid=1000\n"
        "42 28 8:33 / /run/media/bob/DATA rw,nosuid,nodev - ext4 /dev/sdc1 rw\n"
        "43 28 7:3 / /mnt/image rw - ext4 /dev/loop3 rw\n"
        "44 28 0:50 / /home/u/remote rw,nosuid,nodev - fuse.sshfs u@host: rw,user_id=1000\n"
        "45 28 0:51 / /srv/nfs rw shared:7 - nfs4 server:/export rw\n"
        "46 28 0:52 / /srv/smb rw - cifs //server/share rw\n"
        "47 28 0:53 / /srv/9p rw - 9p hostshare rw\n"
        "48 28 8:49 / /srv/disk rw - ext4 /dev/sdd1 rw,x-udisks-auth\n"
        "49 28 8:2 / /opt rw - ext4 /dev/sda2 rw\n"
        "50 49 0:54 / /opt/vendor rw - fuse /dev/fuse rw\n"
        "51 28 8:65 / /media/a\\040b rw - ext4 /dev/sde1 rw\n"
        "52 28 0:55 / /srv/gvfs rw - fuse.gvfsd-fuse gvfsd-fuse rw\n"
        "53 28 8:2 / /srv/over rw - ext4 /dev/sda2 rw\n"
        "54 53 0:56 / /srv/over rw - nfs server:/x rw\n"
        "this line is not a mount\n"
        "55 28 xx / /srv/bad rw - ext4 /dev/sdf1 rw\n";
    const std::vector<libguard::MountEntry> mounts = libguard::ParseMountInfo(text);
    ASSERT_EQ(mounts.size(), 16u);  // the last two lines are malformed
    EXPECT_EQ(mounts[12].mountPoint, "/media/a b");
    EXPECT_EQ(mounts[4].source, "/dev/loop3");
    EXPECT_EQ(mounts[6].fsType, "nfs4");  // past the optional "shared:7" field

    const struct {
        const char* path;
        unsigned major, minor;
        bool refused;
    } cases[] = {
        {"/usr/lib/x86_64-linux-gnu/libtoken.so", 254, 0, false},
        {"/tmp/dir/libtoken.so", 0, 40, false},
        {"/media/alice/STICK/libtoken.so", 8, 17, true},       // udisks mount point
        {"/run/media/bob/DATA/lib/libtoken.so", 8, 33, true},  // the same, other distributions
        {"/media/a b/libtoken.so", 8, 65, true},
        {"/mnt/image/libtoken.so", 7, 3, true},       // loop device
        {"/home/u/remote/libtoken.so", 0, 50, true},  // FUSE
        {"/srv/nfs/libtoken.so", 0, 51, true},
        {"/srv/smb/libtoken.so", 0, 52, true},
        {"/srv/9p/libtoken.so", 0, 53, true},
        {"/srv/disk/libtoken.so", 8, 49, true},  // udisks option
        {"/srv/gvfs/libtoken.so", 0, 55, true},
        {"/opt/libtoken.so", 8, 2, false},
        {"/opt/vendor/libtoken.so", 0, 54, true},   // the innermost mount decides
        {"/opt/vendorx/libtoken.so", 8, 2, false},  // a name prefix is not a path prefix
        {"/srv/over/libtoken.so", 0, 56, true},     // the later of two mounts on one point
        // The path looks local, but the file's device is a loop image.
        {"/usr/lib/libtoken.so", 7, 3, true},
    };
    for (const auto& c : cases) {
        const std::string why = libguard::MountRefusal(mounts, c.path, c.major, c.minor);
        EXPECT_EQ(!why.empty(), c.refused) << c.path << ": " << why;
    }
    EXPECT_FALSE(libguard::MountRefusal({}, "/usr/lib/libtoken.so", 254, 0).empty()) << "no mount at all";
}

TEST(AllowListText, Lines) {
    std::vector<libguard::AllowEntry> e;
    std::string why;
    const std::string hash(64, 'A');
    ASSERT_TRUE(libguard::ParseAllowList("# vendor libraries\n\n/usr/lib/a.so\n  /usr/lib/b#1.so " + hash +
                                             "  # pinned\n/usr/lib/c.so\t" + std::string(64, '0') + "\n",
                                         &e, &why))
        << why;
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].path, "/usr/lib/a.so");
    EXPECT_TRUE(e[0].sha256.empty());
    EXPECT_EQ(e[1].path, "/usr/lib/b#1.so");
    EXPECT_EQ(e[1].sha256, std::string(64, 'a'));
    EXPECT_EQ(e[2].sha256, std::string(64, '0'));
    for (const char* bad :
         {"lib.so\n", "/a.so 1234\n",
          "/a.so " /* 63 digits */
          "000000000000000000000000000000000000000000000000000000000000000\n",
          "/a.so x000000000000000000000000000000000000000000000000000000000000000\n", "/a.so 0 extra\n"}) {
        EXPECT_FALSE(libguard::ParseAllowList(bad, &e, &why)) << bad;
        EXPECT_FALSE(why.empty());
    }
}

TEST_F(LibraryGuardTest, OpensTokenLibrariesOnlyAsWhatTheyAre) {
    const struct {
        const char* what;
        std::string path;
        Interface iface;
        bool opens;
    } cases[] = {
        {"SoftHSM2 as PKCS#11", kSoftHsm, Interface::kPkcs11, true},
        {"the SKF token as SKF", SKF_LIB, Interface::kSkf, true},
        {"SoftHSM2 as SKF", kSoftHsm, Interface::kSkf, false},
        {"the SKF token as PKCS#11", SKF_LIB, Interface::kPkcs11, false},
        {"libz", kLibz, Interface::kPkcs11, false},
        {"libm", kLibm, Interface::kSkf, false},
        {"a text file", m_scratch.Write("notes.so", "just text\n"), Interface::kPkcs11, false},
        {"a truncated token", m_scratch.Write("cut.so", Slurp(SKF_LIB).substr(0, 3000), 0755), Interface::kSkf, false},
        {"a group-writable copy", m_scratch.Copy(SKF_LIB, "gw.so", 0775), Interface::kSkf, false},
        {"a directory", m_scratch.path(), Interface::kSkf, false},
        {"missing", m_scratch.path() + "/missing.so", Interface::kSkf, false},
        {"a device", "/dev/zero", Interface::kSkf, false},
    };
    for (const auto& c : cases) {
        std::string why;
        auto lib = libguard::CheckedLibrary::Open(c.path, c.iface, &why);
        EXPECT_EQ(lib != nullptr, c.opens) << c.what << ": " << why;
        if (lib) {
            EXPECT_EQ(lib->RealPath(), fs::canonical(c.path).string());
            // The descriptor to map is the very file that was checked (the
            // same inode: under an emulator that maps paths the names differ).
            EXPECT_TRUE(fs::equivalent(lib->LoadPath(), c.path)) << c.what;
        } else {
            EXPECT_FALSE(why.empty()) << c.what;
        }
    }
    // A refused file is never mapped.
    std::string why;
    EXPECT_EQ(libguard::LoadChecked(kLibz, Interface::kPkcs11, &why), nullptr);
    EXPECT_NE(why.find("C_GetFunctionList"), std::string::npos) << why;
}

// Each load closes its own descriptor only when nothing was mapped; a file
// mapped before is found again, and a different file is never taken for it
// even where the descriptor number of an earlier load comes back.
TEST_F(LibraryGuardTest, EachFileLoadsAsItselfAndOnce) {
    const std::string a = m_scratch.Copy(SKF_LIB, "liba.so");
    const std::string b = m_scratch.Copy(SKF_LIB, "libb.so");
    std::string why;
    void* ha = libguard::LoadChecked(a, Interface::kSkf, &why);
    ASSERT_NE(ha, nullptr) << why;
    void* hb = libguard::LoadChecked(b, Interface::kSkf, &why);
    ASSERT_NE(hb, nullptr) << why;
    EXPECT_NE(ha, hb) << "the second file was taken for the first";
    Dl_info info{};
    ASSERT_NE(dladdr(dlsym(hb, "SKF_EnumDev"), &info), 0);
    EXPECT_EQ(fs::canonical(info.dli_fname), fs::canonical(b));
    // The same file again, also under another name, is the same object.
    fs::create_symlink(a, m_scratch.path() + "/alias.so");
    EXPECT_EQ(libguard::LoadChecked(m_scratch.path() + "/alias.so", Interface::kSkf, &why), ha) << why;
    EXPECT_EQ(libguard::LoadChecked(a, Interface::kSkf, &why), ha) << why;
}

TEST_F(LibraryGuardTest, RefusesATokenOnALoopMountedImage) {
    const std::string image = m_scratch.path() + "/stick.img";
    const std::string mnt = m_scratch.path() + "/mnt";
    fs::create_directory(mnt);
    chmod(mnt.c_str(), 0755);
    if (std::system(("truncate -s 8M " + image + " && mkfs.ext4 -q -F " + image + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "mkfs.ext4 is not available";
    if (std::system(("mount -o loop " + image + " " + mnt + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this machine cannot loop-mount an image";
    struct Unmount {
        std::string dir;
        ~Unmount() { std::system(("umount " + dir).c_str()); }
    } unmount{mnt};
    chmod(mnt.c_str(), 0755);
    const std::string onImage = mnt + "/libtoken.so";
    fs::copy_file(SKF_LIB, onImage);
    ASSERT_EQ(chmod(onImage.c_str(), 0755), 0);
    ASSERT_EQ(chown(onImage.c_str(), 0, 0), 0);
    // The path checks alone would take it: root's file in root's directories.
    std::string why;
    ASSERT_TRUE(libguard::CheckPathChain(onImage, &why, nullptr)) << why;
    EXPECT_EQ(libguard::CheckedLibrary::Open(onImage, Interface::kSkf, &why), nullptr);
    EXPECT_NE(why.find("loop"), std::string::npos) << why;
    // The same bytes on the machine's own disk open.
    const std::string local = m_scratch.Copy(SKF_LIB, "libtoken.so");
    EXPECT_NE(libguard::CheckedLibrary::Open(local, Interface::kSkf, &why), nullptr) << why;
}

TEST_F(LibraryGuardTest, AllowListWithAndWithoutDigests) {
    const std::string listed = m_scratch.Copy(SKF_LIB, "listed.so");
    const std::string pinned = m_scratch.Copy(SKF_LIB, "pinned.so");
    const std::string other = m_scratch.Copy(SKF_LIB, "other.so");
    std::string digest;
    {
        FILE* p = popen(("sha256sum " + pinned).c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[65] = {0};
        ASSERT_EQ(fread(buf, 1, 64, p), 64u);
        pclose(p);
        digest = buf;
    }
    std::string wrong = digest;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    const std::string link = m_scratch.path() + "/link.so";
    fs::create_symlink(listed, link);

    auto opens = [](const std::string& path) {
        std::string why;
        return libguard::CheckedLibrary::Open(path, Interface::kSkf, &why) != nullptr;
    };
    {
        AllowListEnv env(
            m_scratch.Write("allow1", "# pinned and unpinned\n" + listed + "\n" + pinned + " " + digest + "\n"));
        EXPECT_TRUE(opens(listed));
        EXPECT_TRUE(opens(link)) << "a link to a listed file is that file";
        EXPECT_TRUE(opens(pinned));
        EXPECT_FALSE(opens(other));
        EXPECT_FALSE(opens(kSoftHsm));
    }
    {
        AllowListEnv env(m_scratch.Write("allow2", pinned + " " + wrong + "\n" + listed + "\n"));
        EXPECT_FALSE(opens(pinned)) << "content other than the listed digest";
        EXPECT_TRUE(opens(listed));
    }
    {
        // An allowlist that anyone could have written, or that cannot be
        // read as one, allows nothing.
        AllowListEnv env(m_scratch.Write("allow3", listed + "\n", 0666));
        EXPECT_FALSE(opens(listed));
    }
    {
        AllowListEnv env(m_scratch.Write("allow4", listed + " not-a-digest\n"));
        EXPECT_FALSE(opens(listed));
    }
    {
        const std::string nobodys = m_scratch.Write("allow5", listed + "\n");
        ASSERT_EQ(chown(nobodys.c_str(), 65534, 65534), 0);
        AllowListEnv env(nobodys);
        EXPECT_FALSE(opens(listed));
    }
    {
        AllowListEnv env(m_scratch.path() + "/absent");
        EXPECT_TRUE(opens(other)) << "without an allowlist the other checks decide";
    }
}

}  // namespace
