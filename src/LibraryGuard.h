#pragma once
// What has to be true of a file before the service maps it as a token
// library. A page names the library, and loading runs the file's
// constructors inside the service, so a file is loaded only when
//  - it and every directory above it belong to root and nobody else may
//    write them (a download or a file the user made can never qualify);
//  - it lies on a fixed local disk: not on removable media, a loop-mounted
//    image, a FUSE or network filesystem, or anything the desktop mounted
//    for the user (those carry root-owned files that no administrator put
//    there);
//  - when the administrator keeps an allowlist, it is listed there (and has
//    the listed SHA-256, when one is given);
//  - its dynamic symbol table defines the entry points of the interface it
//    is opened as, so an unrelated system library is never mapped.
// Every check is made on one open descriptor, and the loader maps that same
// descriptor ("/proc/self/fd/N"), so the file cannot be swapped in between.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace libguard {

enum class Interface { kSkf, kPkcs11 };

// The functions a library must define to be opened as iface.
const std::vector<std::string>& RequiredEntryPoints(Interface iface);

// The names of the functions (FUNC or IFUNC, global or weak, defined) in the
// dynamic symbol table of an ELF shared object of this machine's class, byte
// order and architecture; read from the section headers (.dynsym/.dynstr) or,
// when those are stripped, from the dynamic segment. false, with why, for
// anything else or anything malformed; never reads outside [data, data+size).
bool ElfDefinedFunctions(const unsigned char* data, size_t size, std::vector<std::string>* names, std::string* why);

// Whether every name in required is among the file's defined functions.
bool ElfDefinesAll(const unsigned char* data, size_t size, const std::vector<std::string>& required, std::string* why);

// One line of /proc/self/mountinfo.
struct MountEntry {
    unsigned major = 0;
    unsigned minor = 0;
    std::string mountPoint;    // octal escapes (\040) decoded
    std::string mountOptions;  // per-mount options
    std::string fsType;
    std::string source;
    std::string superOptions;  // per-superblock options
};

// The well-formed lines of a mountinfo text, in order; malformed lines are
// left out.
std::vector<MountEntry> ParseMountInfo(const std::string& text);

// Why a file at realPath on device major:minor must not be loaded, judged
// from the mount table alone; empty when nothing in it speaks against it.
// The mount holding the file is the last one with the longest mount point
// containing realPath; mounts of the same device are judged by their type,
// source and options as well.
std::string MountRefusal(const std::vector<MountEntry>& mounts, const std::string& realPath, unsigned major,
                         unsigned minor);

// One line of the allowlist: an absolute path and, optionally, the SHA-256 of
// the file (lower-case hex; empty when none is given).
struct AllowEntry {
    std::string path;
    std::string sha256;
};

// Lines "PATH [SHA256]"; blank lines and "#" comments are ignored. false,
// with why, on a line that is not of that form (the whole list is then
// unusable: an allowlist that cannot be read allows nothing).
bool ParseAllowList(const std::string& text, std::vector<AllowEntry>* entries, std::string* why);

// The allowlist: /etc/vaultline/libraries, or the file named by
// VAULTLINE_LIBRARIES_FILE. Used only if it is a regular file of root's that
// group and others cannot write.
extern const char kAllowListPath[];
extern const char kAllowListEnv[];
// Where bare library names are looked up; names there need no listing.
extern const char kInstallDir[];

// The path checks alone: resolves links, then requires a regular file of
// root's not writable by group or others, and every directory from / down
// owned by root and not writable by group or others unless sticky.
bool CheckPathChain(const std::string& path, std::string* why, std::string* real);

// A library file that passed every check, held open for the loader.
class CheckedLibrary {
    // Only Open makes one: the constructor needs this, which only members can
    // name.
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    // Runs every check on path (as the caller named it) for iface; null, with
    // why, when any fails.
    static std::unique_ptr<CheckedLibrary> Open(const std::string& path, Interface iface, std::string* why);
    CheckedLibrary(Passkey, int fd, std::string real, dev_t dev, ino_t ino)
        : m_fd(fd), m_real(std::move(real)), m_dev(dev), m_ino(ino) {}
    ~CheckedLibrary();
    CheckedLibrary(const CheckedLibrary&) = delete;
    CheckedLibrary& operator=(const CheckedLibrary&) = delete;

    // The name to hand to dlopen: the open descriptor itself.
    std::string LoadPath() const;
    const std::string& RealPath() const { return m_real; }
    dev_t Device() const { return m_dev; }
    ino_t Inode() const { return m_ino; }
    // Hands the descriptor over to the caller (it is no longer closed here).
    int ReleaseDescriptor();

private:
    int m_fd;
    std::string m_real;
    dev_t m_dev;
    ino_t m_ino;
};

// Open's checks, then dlopen(RTLD_LAZY) of the checked descriptor; the
// handle, or null with why (nothing is mapped then). The dynamic loader
// knows an object by the name it was opened under, and a closed
// descriptor's number comes back for the next file: so the descriptor of
// each library loaded stays open for the life of the process (token
// libraries are never unloaded), and a file loaded before is opened again
// under its first descriptor's name.
void* LoadChecked(const std::string& path, Interface iface, std::string* why);

}  // namespace libguard
