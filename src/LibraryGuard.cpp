/*
 * Vets a shared library before this process loads it, then loads it. CheckedLibrary::Open runs the
 * checks in order: it resolves the path and requires the file and every directory above it to be
 * root's and not writable by others. It refuses files on FUSE, network, loop, removable or
 * desktop-mounted filesystems, matches an optional allowlist with SHA-256 digests, and requires
 * the ELF to be a matching shared object that exports the interface's required functions. All
 * checks after the open use one descriptor. LoadChecked then passes dlopen a /proc/self/fd name
 * for that descriptor and keeps first-load descriptors in a mutex-guarded registry keyed by device
 * and inode. Failures return false or nullptr, with the reason in an optional string.
 */
#include "LibraryGuard.h"

#include <openssl/evp.h>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace libguard {

// Default allowlist location. kAllowListEnv names an environment variable whose non-empty value
// replaces it. Files named directly in kInstallDir skip the allowlist in Open.
const char kAllowListPath[] = "/etc/vaultline/libraries";
const char kAllowListEnv[] = "VAULTLINE_LIBRARIES_FILE";
const char kInstallDir[] = "/opt/vaultlineservice.kq";

namespace {

// Always returns false, so a check can end with "return Refuse(...)". why may be null when the
// caller wants no reason. Callers that return nullptr call it only to set the reason.
bool Refuse(std::string* why, const std::string& text) {
    if (why != nullptr) *why = text;
    return false;
}

// ---- ELF ------------------------------------------------------------------

using Ehdr = ElfW(Ehdr);
using Shdr = ElfW(Shdr);
using Phdr = ElfW(Phdr);
using Dyn = ElfW(Dyn);
using Sym = ElfW(Sym);
using Addr = ElfW(Addr);

#if defined(__x86_64__)
// Machine, word size and byte order of this process. A library must match all three to be loadable
// here; on an architecture not listed, -1 turns the machine check off.
constexpr int kMachine = EM_X86_64;
#elif defined(__i386__)
constexpr int kMachine = EM_386;
#elif defined(__aarch64__)
constexpr int kMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr int kMachine = EM_ARM;
#elif defined(__riscv)
constexpr int kMachine = EM_RISCV;
#else
constexpr int kMachine = -1;  // not checked
#endif

constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kData = ELFDATA2LSB;
#else
constexpr unsigned char kData = ELFDATA2MSB;
#endif

// [off, off+len) lies inside a buffer of size bytes.
bool InRange(uint64_t off, uint64_t len, size_t size) {
    // Written as a subtraction so off+len cannot wrap. With size 100, off 90 and len 20, 20 <= 10
    // fails. An off past size fails the first test, so size - off never underflows.
    return off <= size && len <= size - off;
}

template <typename T>
bool ReadAt(const unsigned char* data, size_t size, uint64_t off, T* out) {
    if (!InRange(off, sizeof(T), size)) return false;
    std::memcpy(out, data + off, sizeof(T));
    return true;
}

// A symbol that a caller could bind to: defined here, global or weak, code.
bool IsDefinedFunction(const Sym& s) {
    // Skips local symbols, undefined imports and data objects. Indirect functions (STT_GNU_IFUNC)
    // count because callers bind to them like plain functions.
    const unsigned bind = ELF64_ST_BIND(s.st_info);
    const unsigned type = ELF64_ST_TYPE(s.st_info);
    return s.st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK) &&
           (type == STT_FUNC || type == STT_GNU_IFUNC);
}

// Collects the defined functions of count symbols at symOff, names in the
// string table [strOff, strOff+strSize).
bool CollectSymbols(const unsigned char* data, size_t size, uint64_t symOff, uint64_t count, uint64_t strOff,
                    uint64_t strSize, std::vector<std::string>* names, std::string* why) {
    // The first test keeps count * sizeof(Sym) from overflowing before the range check uses it.
    if (count > size / sizeof(Sym) || !InRange(symOff, count * sizeof(Sym), size))
        return Refuse(why, "symbol table outside the file");
    if (!InRange(strOff, strSize, size)) return Refuse(why, "string table outside the file");
    const char* strings = reinterpret_cast<const char*>(data + strOff);
    for (uint64_t i = 0; i < count; ++i) {
        Sym s{};
        std::memcpy(&s, data + symOff + i * sizeof(Sym), sizeof s);
        // st_name is an offset into the string table. The memchr limited to the rest of the table
        // makes sure the name ends inside it.
        if (!IsDefinedFunction(s) || s.st_name >= strSize) continue;
        const void* end = std::memchr(strings + s.st_name, '\0', strSize - s.st_name);
        if (end == nullptr) continue;  // unterminated: no name a caller could ask for
        names->emplace_back(strings + s.st_name);
    }
    return true;
}

// Reads only the first SHT_DYNSYM section and its linked string table. It returns true with *found
// false when there are no section headers or no such section, so the caller can fall back to the
// dynamic segment. A malformed table is refused, not skipped.
bool FromSections(const unsigned char* data, size_t size, const Ehdr& eh, bool* found, std::vector<std::string>* names,
                  std::string* why) {
    *found = false;
    if (eh.e_shoff == 0 || eh.e_shnum == 0) return true;
    if (eh.e_shentsize != sizeof(Shdr)) return Refuse(why, "unexpected section header size");
    if (!InRange(eh.e_shoff, static_cast<uint64_t>(eh.e_shnum) * sizeof(Shdr), size))
        return Refuse(why, "section headers outside the file");
    // ReadAt results go unchecked here because the whole header array was range-checked above, and
    // sh_link < e_shnum keeps the string table's header inside that array too.
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Shdr sh{};
        ReadAt(data, size, eh.e_shoff + static_cast<uint64_t>(i) * sizeof(Shdr), &sh);
        if (sh.sh_type != SHT_DYNSYM) continue;
        if (sh.sh_entsize != sizeof(Sym)) return Refuse(why, "unexpected symbol size");
        if (sh.sh_link >= eh.e_shnum) return Refuse(why, "symbol table without a string table");
        Shdr str{};
        ReadAt(data, size, eh.e_shoff + static_cast<uint64_t>(sh.sh_link) * sizeof(Shdr), &str);
        if (str.sh_type != SHT_STRTAB) return Refuse(why, "symbol table without a string table");
        *found = true;
        return CollectSymbols(data, size, sh.sh_offset, sh.sh_size / sizeof(Sym), str.sh_offset, str.sh_size, names,
                              why);
    }
    return true;
}

// File offset of a virtual address, through the loadable segments.
bool AddrToOffset(const std::vector<Phdr>& loads, uint64_t addr, uint64_t* off) {
    // Example: a segment with p_vaddr 0x1000, p_offset 0x800 and p_filesz 0x500 maps address
    // 0x1200 to offset 0xA00. Addresses past p_filesz exist only in memory and map to nothing.
    for (const Phdr& p : loads) {
        if (addr >= p.p_vaddr && addr - p.p_vaddr < p.p_filesz) {
            *off = p.p_offset + (addr - p.p_vaddr);
            return true;
        }
    }
    return false;
}

// Number of dynamic symbols from a GNU hash table: one past the highest
// index any bucket's chain reaches.
bool GnuHashSymbolCount(const unsigned char* data, size_t size, uint64_t off, uint64_t* count) {
    // Header words are bucket count, index of the first hashed symbol, bloom word count and bloom
    // shift. Bloom words are address-sized, so buckets start after 16 bytes plus bloomWords *
    // sizeof(Addr).
    uint32_t head[4];
    if (!ReadAt(data, size, off, &head)) return false;
    const uint64_t nbuckets = head[0], symoffset = head[1], bloomWords = head[2];
    const uint64_t buckets = off + sizeof head + bloomWords * sizeof(Addr);
    // Bounding both counts by the file size first keeps the multiplications from overflowing.
    if (bloomWords > size || nbuckets > size || !InRange(buckets, nbuckets * 4, size)) return false;
    uint64_t last = 0;
    for (uint64_t b = 0; b < nbuckets; ++b) {
        uint32_t v = 0;
        ReadAt(data, size, buckets + b * 4, &v);
        last = std::max<uint64_t>(last, v);
    }
    // Each bucket holds the lowest symbol index of its chain, so the highest bucket value starts
    // the chain reaching the last symbol. If no bucket reaches symoffset, only the unhashed
    // symbols below it exist.
    if (last < symoffset) {
        *count = symoffset;
        return true;
    }
    const uint64_t chains = buckets + nbuckets * 4;
    // Walk the last chain to its end marker (low bit set); bounded by the
    // file size since each step reads four more bytes.
    for (uint64_t i = last;; ++i) {
        uint32_t v = 0;
        if (!ReadAt(data, size, chains + (i - symoffset) * 4, &v)) return false;
        if (v & 1u) {
            *count = i + 1;
            return true;
        }
    }
}

// Handles libraries without section headers. It finds the dynamic symbol and string tables through
// PT_DYNAMIC entries, whose values are virtual addresses, and maps them to file offsets through
// the PT_LOAD segments.
bool FromDynamicSegment(const unsigned char* data, size_t size, const Ehdr& eh, std::vector<std::string>* names,
                        std::string* why) {
    if (eh.e_phoff == 0 || eh.e_phnum == 0) return Refuse(why, "no program headers");
    if (eh.e_phentsize != sizeof(Phdr)) return Refuse(why, "unexpected program header size");
    if (!InRange(eh.e_phoff, static_cast<uint64_t>(eh.e_phnum) * sizeof(Phdr), size))
        return Refuse(why, "program headers outside the file");
    std::vector<Phdr> loads;
    const Phdr* dynamic = nullptr;
    Phdr dyn{};
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Phdr p{};
        ReadAt(data, size, eh.e_phoff + static_cast<uint64_t>(i) * sizeof(Phdr), &p);
        if (p.p_type == PT_LOAD) loads.push_back(p);
        // Only the first PT_DYNAMIC is used. dyn holds a copy of it, and dynamic only marks that
        // one was seen.
        if (p.p_type == PT_DYNAMIC && dynamic == nullptr) {
            dyn = p;
            dynamic = &dyn;
        }
    }
    if (dynamic == nullptr) return Refuse(why, "no dynamic segment");
    if (!InRange(dyn.p_offset, dyn.p_filesz, size)) return Refuse(why, "dynamic segment outside the file");
    // syment defaults to the native size when DT_SYMENT is absent.
    uint64_t symtab = 0, strtab = 0, strsz = 0, syment = sizeof(Sym), hash = 0, gnuHash = 0;
    bool haveSym = false, haveStr = false;
    // Stops at DT_NULL or at the end of the segment's file bytes, whichever comes first.
    for (uint64_t i = 0; i + 1 <= dyn.p_filesz / sizeof(Dyn); ++i) {
        Dyn d{};
        ReadAt(data, size, dyn.p_offset + i * sizeof(Dyn), &d);
        if (d.d_tag == DT_NULL) break;
        switch (d.d_tag) {
        case DT_SYMTAB:
            symtab = d.d_un.d_ptr;
            haveSym = true;
            break;
        case DT_STRTAB:
            strtab = d.d_un.d_ptr;
            haveStr = true;
            break;
        case DT_STRSZ:
            strsz = d.d_un.d_val;
            break;
        case DT_SYMENT:
            syment = d.d_un.d_val;
            break;
        case DT_HASH:
            hash = d.d_un.d_ptr;
            break;
        case DT_GNU_HASH:
            gnuHash = d.d_un.d_ptr;
            break;
        default:
            break;
        }
    }
    if (!haveSym || !haveStr) return Refuse(why, "no dynamic symbol table");
    if (syment != sizeof(Sym)) return Refuse(why, "unexpected symbol size");
    uint64_t symOff = 0, strOff = 0;
    if (!AddrToOffset(loads, symtab, &symOff) || !AddrToOffset(loads, strtab, &strOff))
        return Refuse(why, "dynamic symbol table outside the loaded segments");
    uint64_t count = 0;
    // The dynamic section gives no symbol count, so a hash table supplies it. DT_GNU_HASH wins
    // when both tables are present.
    uint64_t hashOff = 0;
    if (gnuHash != 0) {
        if (!AddrToOffset(loads, gnuHash, &hashOff) || !GnuHashSymbolCount(data, size, hashOff, &count))
            return Refuse(why, "malformed GNU hash table");
    } else if (hash != 0) {
        uint32_t head[2];
        if (!AddrToOffset(loads, hash, &hashOff) || !ReadAt(data, size, hashOff, &head))
            return Refuse(why, "malformed hash table");
        count = head[1];  // nchain: one entry per symbol
    } else {
        return Refuse(why, "no hash table to size the dynamic symbol table");
    }
    // count comes from the file, but CollectSymbols checks it against the file size before
    // reading.
    return CollectSymbols(data, size, symOff, count, strOff, strsz, names, why);
}

// ---- mounts ---------------------------------------------------------------

bool IsOctal(char c) {
    return c >= '0' && c <= '7';
}

// Undoes the \NNN escapes that the kernel writes into mount table fields. "/mnt/a\040b" becomes
// "/mnt/a b", since octal 040 is 32, a space. A backslash without three octal digits after it is
// kept as is.
std::string DecodeOctal(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && IsOctal(s[i + 1]) && IsOctal(s[i + 2]) && IsOctal(s[i + 3])) {
            out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool StartsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// path equals dir or lies below it.
bool Under(const std::string& path, const std::string& dir) {
    // Root holds every absolute path. Otherwise the character after the prefix must be a slash, so
    // "/opt/lib" is under "/opt" but "/optional" is not.
    if (dir == "/") return !path.empty() && path[0] == '/';
    return path == dir ||
           (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// Some option starts with prefix ("x-udisks" also finds "x-udisks-auth").
bool HasOption(const std::string& options, const char* prefix) {
    std::stringstream in(options);
    std::string opt;
    // Example: "rw,nosuid,x-gvfs-show" matches the prefix "x-gvfs-" on its third option.
    while (std::getline(in, opt, ',')) {
        if (StartsWith(opt, prefix)) return true;
    }
    return false;
}

// What the filesystem itself is: a type, a source or options that mark
// media the user brought or a share from elsewhere.
std::string FilesystemRefusal(const MountEntry& m) {
    // Types are matched as prefixes, so "nfs" catches "nfs4" and "smb" catches "smb3". Returns the
    // reason text, or empty when the mount shows none of these marks.
    static const char* const kNetworkOrUser[] = {"nfs",       "cifs", "smb",   "9p",   "sshfs",  "davfs",   "ceph",
                                                 "glusterfs", "afs",  "ncpfs", "coda", "lustre", "iso9660", "udf"};
    if (StartsWith(m.fsType, "fuse")) return "a FUSE filesystem (" + m.fsType + ")";
    for (const char* t : kNetworkOrUser) {
        if (StartsWith(m.fsType, t)) return "a network or removable-media filesystem (" + m.fsType + ")";
    }
    // Major 7 is the Linux loop block device, caught even when the source is not spelled
    // /dev/loop.
    if (StartsWith(m.source, "/dev/loop") || m.major == 7) return "a loop-mounted image (" + m.source + ")";
    // Both the per-mount and the superblock option fields are searched; a mark in either one
    // refuses.
    for (const std::string* opts : {&m.mountOptions, &m.superOptions}) {
        if (HasOption(*opts, "x-udisks") || HasOption(*opts, "uhelper=udisks") || HasOption(*opts, "x-gvfs-"))
            return "a filesystem the desktop mounted for the user";
    }
    return std::string();
}

// ---- files ----------------------------------------------------------------

// Owned by root and not writable by anyone else; a sticky directory may be
// writable by others since they cannot replace entries they do not own.
bool SafeOwnerAndMode(const struct stat& st, bool sticky_allowed) {
    // Example: a root file with mode 0644 passes and one with mode 0664 fails. A root directory
    // with mode 1777 passes only when sticky_allowed is set.
    if (st.st_uid != 0) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    return sticky_allowed && (st.st_mode & S_ISVTX) != 0;
}

// Closes the descriptor on every early return. release() hands it to a new owner, after which the
// destructor does nothing.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// A read that would pass limit fails the whole call rather than truncating, so an oversized file
// is refused, never checked in part. Reads interrupted by a signal are retried.
bool ReadAll(int fd, size_t limit, std::string* out) {
    out->clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (out->size() + static_cast<size_t>(n) > limit) return false;
        out->append(buf, static_cast<size_t>(n));
    }
}

// A file of the kernel's (mount table, sysfs flag); a machine with many
// mounts has a long mount table.
bool ReadSmallFile(const std::string& path, std::string* out) {
    // The 64 MiB cap bounds memory while still fitting a long mount table.
    Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return f.fd >= 0 && ReadAll(f.fd, 64u << 20, out);
}

// Returns empty if digesting fails, and callers treat empty as matching no listed digest. Each
// byte becomes two lowercase hex digits, so 0xa3 gives "a3", the same case as the allowlist
// digests after parsing.
std::string Sha256Hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) return std::string();
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

// Whether the block device (or its parent, for a partition) is removable,
// attached over USB, or a loop device; the reason, or empty.
std::string BlockDeviceRefusal(unsigned maj, unsigned min) {
    // Major 0 is the kernel's anonymous device, which has no sysfs block entry; DeviceRefusal then
    // checks the mount source instead.
    if (maj == 0) return std::string();  // no block device behind it (tmpfs, overlay, btrfs subvolume)
    if (maj == 7) return "a loop device";
    // The sysfs link resolves into the device tree, so the resolved path shows the bus the disk
    // sits on. A link that does not resolve is allowed, not refused.
    const std::string link = "/sys/dev/block/" + std::to_string(maj) + ":" + std::to_string(min);
    std::unique_ptr<char, decltype(&free)> dev(realpath(link.c_str(), nullptr), &free);
    if (!dev) return std::string();
    const std::string path(dev.get());
    if (path.find("/usb") != std::string::npos) return "a USB-attached disk";
    if (path.find("/block/loop") != std::string::npos) return "a loop device";
    // A partition's directory lies inside its disk's, so the parent directory holds the whole
    // disk's removable flag. Both directories are tried.
    for (const std::string& d : {path, path.substr(0, path.rfind('/'))}) {
        std::string flag;
        if (ReadSmallFile(d + "/removable", &flag) && !flag.empty() && flag[0] == '1') return "a removable disk";
    }
    return std::string();
}

// Runs three checks and stops at the first reason. It checks the mount table, then the block
// device behind the file's st_dev, then the block device named as the holding mount's source. An
// unreadable mount table is itself a refusal.
std::string DeviceRefusal(const std::string& real, const struct stat& st) {
    std::string text;
    if (!ReadSmallFile("/proc/self/mountinfo", &text)) return "cannot read the mount table";
    const std::vector<MountEntry> mounts = ParseMountInfo(text);
    std::string r = MountRefusal(mounts, real, major(st.st_dev), minor(st.st_dev));
    if (!r.empty()) return r;
    r = BlockDeviceRefusal(major(st.st_dev), minor(st.st_dev));
    if (!r.empty()) return "the file lies on " + r;
    // A filesystem without a device number of its own (btrfs) names its
    // device as the mount source.
    const MountEntry* holder = nullptr;
    for (const MountEntry& m : mounts) {
        // The longest mount point covering the path is the filesystem holding it. On a tie, the
        // later entry in the table wins.
        if (Under(real, m.mountPoint) && (holder == nullptr || m.mountPoint.size() >= holder->mountPoint.size()))
            holder = &m;
    }
    struct stat src;
    if (holder != nullptr && StartsWith(holder->source, "/dev/") && stat(holder->source.c_str(), &src) == 0 &&
        S_ISBLK(src.st_mode)) {
        r = BlockDeviceRefusal(major(src.st_rdev), minor(src.st_rdev));
        if (!r.empty()) return "the file lies on " + r;
    }
    return std::string();
}

// An allowlist that exists must be readable and well formed; a missing one
// allows every path (*present false).
bool LoadAllowList(bool* present, std::vector<AllowEntry>* entries, std::string* why) {
    // An empty environment value counts as unset.
    const char* env = std::getenv(kAllowListEnv);
    const std::string path = env != nullptr && *env != '\0' ? env : kAllowListPath;
    // With O_NOFOLLOW, a symlinked allowlist fails to open with an errno other than ENOENT, so it
    // is refused. O_NONBLOCK keeps a FIFO from stalling the open until S_ISREG rejects it.
    Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (f.fd < 0) {
        *present = false;
        // Only a missing file means there is no allowlist. Any other open error, such as lacking
        // permission, refuses every load.
        if (errno == ENOENT) return true;
        return Refuse(why, "cannot open the allowlist " + path);
    }
    *present = true;
    struct stat st;
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || !SafeOwnerAndMode(st, false))
        return Refuse(why, "the allowlist " + path + " is not a regular file of root's that only root may write");
    std::string text;
    if (!ReadAll(f.fd, 1 << 20, &text)) return Refuse(why, "cannot read the allowlist " + path);
    std::string bad;
    if (!ParseAllowList(text, entries, &bad)) return Refuse(why, "the allowlist " + path + ": " + bad);
    return true;
}

// realPath is in the install directory, or requested names a file directly
// there (a bare name resolved by the provider, or its full spelling).
bool InInstallDir(const std::string& requested, const std::string& realPath) {
    // Example: with install directory D, "D/libx.so" is direct, but "D/sub/libx.so", "D/." and
    // "D/" are not. Either the requested spelling or the resolved path may match.
    const std::string dir = std::string(kInstallDir) + "/";
    auto direct = [&dir](const std::string& p) {
        if (p.compare(0, dir.size(), dir) != 0) return false;
        const std::string name = p.substr(dir.size());
        return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
    };
    return direct(requested) || direct(realPath);
}

}  // namespace

// Returns references to function-local statics, valid for the rest of the process. Any interface
// other than kSkf gets the PKCS#11 list.
const std::vector<std::string>& RequiredEntryPoints(Interface iface) {
    // What the SKF binding cannot work without: walking to a container and
    // reading its certificates. Signing and the rest are optional entries.
    static const std::vector<std::string> kSkf = {"SKF_EnumDev",          "SKF_ConnectDev",      "SKF_DisConnectDev",
                                                  "SKF_EnumApplication",  "SKF_OpenApplication", "SKF_CloseApplication",
                                                  "SKF_EnumContainer",    "SKF_OpenContainer",   "SKF_CloseContainer",
                                                  "SKF_ExportCertificate"};
    static const std::vector<std::string> kPkcs11 = {"C_GetFunctionList"};
    return iface == Interface::kSkf ? kSkf : kPkcs11;
}

// First checks identity: ELF magic, this process's class, byte order and machine, and type ET_DYN.
// It prefers the section table's dynamic symbols and uses the dynamic segment only when no such
// section exists. A malformed section table refuses without falling back.
bool ElfDefinedFunctions(const unsigned char* data, size_t size, std::vector<std::string>* names, std::string* why) {
    names->clear();
    Ehdr eh;
    if (!ReadAt(data, size, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
        return Refuse(why, "not an ELF file");
    if (eh.e_ident[EI_CLASS] != kClass || eh.e_ident[EI_DATA] != kData)
        return Refuse(why, "an ELF file of another class or byte order");
    if (kMachine >= 0 && eh.e_machine != kMachine) return Refuse(why, "an ELF file for another architecture");
    if (eh.e_type != ET_DYN) return Refuse(why, "not a shared object");
    bool found = false;
    if (!FromSections(data, size, eh, &found, names, why)) return false;
    if (found) return true;
    return FromDynamicSegment(data, size, eh, names, why);
}

// Reports the first required name, in list order, that the library lacks. A library missing only
// SKF_ExportCertificate is refused naming that function.
bool ElfDefinesAll(const unsigned char* data, size_t size, const std::vector<std::string>& required, std::string* why) {
    std::vector<std::string> names;
    if (!ElfDefinedFunctions(data, size, &names, why)) return false;
    const std::set<std::string> defined(names.begin(), names.end());
    for (const std::string& r : required) {
        if (defined.count(r) == 0) return Refuse(why, "the library does not define " + r);
    }
    return true;
}

// Skips, without reporting, any line with fewer than ten fields, no "-" followed by type and
// source, a device field not exactly MAJ:MIN, or a mount point not starting with "/".
std::vector<MountEntry> ParseMountInfo(const std::string& text) {
    // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS
    std::vector<MountEntry> out;
    std::stringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::stringstream in(line);
        std::vector<std::string> f;
        std::string w;
        while (in >> w) f.push_back(w);
        if (f.size() < 10) continue;
        // Optional fields start at index 6 and vary in number, so the separator is searched for
        // rather than assumed.
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (dash + 2 >= f.size()) continue;  // no separator, type and source
        MountEntry m;
        unsigned maj = 0, min = 0;
        char tail = 0;
        // The extra %c catches trailing text: "8:1" yields 2 and the line is kept, while "8:1x"
        // yields 3 and the line is dropped.
        if (std::sscanf(f[2].c_str(), "%u:%u%c", &maj, &min, &tail) != 2) continue;
        m.major = maj;
        m.minor = min;
        m.mountPoint = DecodeOctal(f[4]);
        if (m.mountPoint.empty() || m.mountPoint[0] != '/') continue;
        m.mountOptions = f[5];
        m.fsType = f[dash + 1];
        m.source = DecodeOctal(f[dash + 2]);
        // The earlier test guarantees only the type and source fields, so missing superblock
        // options become empty.
        m.superOptions = dash + 3 < f.size() ? f[dash + 3] : std::string();
        out.push_back(std::move(m));
    }
    return out;
}

// Refuses when no mount holds the path, when the holding mount lies under /media or /run/media, or
// when FilesystemRefusal finds a mark on it. It also refuses when any mount with the file's device
// number carries such a mark, which covers the same filesystem reached through another entry.
// Otherwise returns empty.
std::string MountRefusal(const std::vector<MountEntry>& mounts, const std::string& realPath, unsigned major,
                         unsigned minor) {
    const MountEntry* holder = nullptr;
    for (const MountEntry& m : mounts) {
        if (Under(realPath, m.mountPoint) && (holder == nullptr || m.mountPoint.size() >= holder->mountPoint.size()))
            holder = &m;
    }
    if (holder == nullptr) return "no mount holds " + realPath;
    // udisks mounts what the user plugs in or opens under /media/USER or
    // /run/media/USER.
    for (const char* dir : {"/media", "/run/media"}) {
        if (Under(holder->mountPoint, dir))
            return "the file lies on a filesystem the desktop mounted for the user (" + holder->mountPoint + ")";
    }
    std::string r = FilesystemRefusal(*holder);
    if (!r.empty()) return "the file lies on " + r;
    for (const MountEntry& m : mounts) {
        if (m.major != major || m.minor != minor) continue;
        r = FilesystemRefusal(m);
        if (!r.empty()) return "the file lies on " + r;
    }
    return std::string();
}

// Each remaining line is an absolute path, optionally followed by a digest. The first bad line
// refuses the whole list, and entries keeps only the lines parsed before it.
bool ParseAllowList(const std::string& text, std::vector<AllowEntry>* entries, std::string* why) {
    entries->clear();
    std::stringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        // Counts every line, blank and comment lines included, so "line N" in a reason points at
        // the file's Nth line.
        ++number;
        // A comment starts a line or follows white space; a "#" inside a
        // path stays part of it.
        for (size_t i = 0; i < line.size(); ++i) {
            // Example: "/opt/a#b.so" keeps its "#", while "/opt/a.so  # note" is cut to "/opt/a.so
            // ".
            if (line[i] == '#' && (i == 0 || std::isspace(static_cast<unsigned char>(line[i - 1])))) {
                line.erase(i);
                break;
            }
        }
        std::stringstream in(line);
        std::vector<std::string> f;
        std::string w;
        while (in >> w) f.push_back(w);
        if (f.empty()) continue;
        const std::string where = "line " + std::to_string(number);
        if (f.size() > 2) return Refuse(why, where + ": more than a path and a digest");
        // f[0] is a word from the stream, so it is never empty and its first character exists.
        if (f[0][0] != '/') return Refuse(why, where + ": not an absolute path");
        AllowEntry e;
        e.path = f[0];
        if (f.size() == 2) {
            std::string hex = f[1];
            if (hex.size() != 64 || !std::all_of(hex.begin(), hex.end(),
                                                 [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
                return Refuse(why, where + ": the digest is not 64 hexadecimal digits");
            // Lowercased so that comparison with Sha256Hex output is exact.
            std::transform(hex.begin(), hex.end(), hex.begin(),
                           [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
            e.sha256 = hex;
        }
        entries->push_back(std::move(e));
    }
    return true;
}

// Requires the resolved file and every directory above it to be root's and not writable by group
// or others. A directory on the way down that others could write would let them rename or replace
// what lies below it. Sticky directories are excepted.
bool CheckPathChain(const std::string& path, std::string* why, std::string* realOut) {
    if (path.empty()) return Refuse(why, "empty path");
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    if (!resolved) return Refuse(why, "cannot resolve " + path);
    const std::string real(resolved.get());

    struct stat st;
    if (stat(real.c_str(), &st) != 0) return Refuse(why, "cannot stat " + real);
    if (!S_ISREG(st.st_mode)) return Refuse(why, real + " is not a regular file");
    if (!SafeOwnerAndMode(st, false))
        return Refuse(why, real + " is not owned by root or is writable by group or others");

    // realpath gives an absolute path without links, "." or "..": each
    // prefix ending before a "/" is one directory on the way down.
    for (size_t pos = 0; pos != std::string::npos && pos < real.size(); pos = real.find('/', pos + 1)) {
        const std::string dir = pos == 0 ? std::string("/") : real.substr(0, pos);
        if (stat(dir.c_str(), &st) != 0) return Refuse(why, "cannot stat " + dir);
        if (!S_ISDIR(st.st_mode)) return Refuse(why, dir + " is not a directory");
        if (!SafeOwnerAndMode(st, true))
            return Refuse(why, dir + " is not owned by root or is writable by group or others");
    }
    if (realOut != nullptr) *realOut = real;
    return true;
}

// Each failure returns nullptr with why set. Comparing device and inode with the earlier stat
// makes sure the descriptor is the file whose path chain was checked. All later checks go through
// that descriptor.
std::unique_ptr<CheckedLibrary> CheckedLibrary::Open(const std::string& path, Interface iface, std::string* why) {
    std::string real;
    if (!CheckPathChain(path, why, &real)) return nullptr;
    struct stat before;
    if (stat(real.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) {
        Refuse(why, real + " is not a regular file");
        return nullptr;
    }
    // Non-blocking so that a file swapped for a FIFO cannot stall the open;
    // every later check is made on this descriptor.
    Fd f(open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (f.fd < 0 || fstat(f.fd, &st) != 0) {
        Refuse(why, "cannot open " + real);
        return nullptr;
    }
    // If the path was replaced between stat and open, the device or inode differs and the file is
    // refused.
    if (st.st_dev != before.st_dev || st.st_ino != before.st_ino) {
        Refuse(why, real + " changed while it was checked");
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) || !SafeOwnerAndMode(st, false)) {
        Refuse(why, real + " is not a regular file of root's that only root may write");
        return nullptr;
    }
    const std::string mountWhy = DeviceRefusal(real, st);
    if (!mountWhy.empty()) {
        Refuse(why, mountWhy);
        return nullptr;
    }
    bool listed = false;
    std::vector<AllowEntry> allow;
    if (!LoadAllowList(&listed, &allow, why)) return nullptr;
    // The entries naming this file (as written, or after resolving links).
    std::vector<const AllowEntry*> entries;
    // Libraries named directly in the install directory skip the allowlist. With no allowlist
    // present, every path passes this step.
    if (listed && !InInstallDir(path, real)) {
        for (const AllowEntry& e : allow) {
            // An entry whose path cannot be resolved can still match by its literal spelling.
            std::unique_ptr<char, decltype(&free)> r(realpath(e.path.c_str(), nullptr), &free);
            if (e.path == real || (r && real == r.get())) entries.push_back(&e);
        }
        if (entries.empty()) {
            Refuse(why, real + " is not in the library allowlist");
            return nullptr;
        }
    }
    // Token libraries are a few megabytes; the cap bounds what one request
    // can make the service read.
    constexpr size_t kMaxLibraryBytes = 256u << 20;
    std::string bytes;
    // Reads through the checked descriptor, so the digest and symbol checks see the bytes of the
    // inode that LoadPath later names.
    if (!ReadAll(f.fd, kMaxLibraryBytes, &bytes)) {
        Refuse(why, "cannot read " + real + " (or it is larger than a token library can be)");
        return nullptr;
    }
    if (!entries.empty()) {
        // A path listed more than once passes with any of its lines; a line
        // without a digest accepts any content.
        const std::string digest = Sha256Hex(bytes);
        const bool match = std::any_of(entries.begin(), entries.end(), [&digest](const AllowEntry* e) {
            return e->sha256.empty() || (!digest.empty() && e->sha256 == digest);
        });
        if (!match) {
            Refuse(why, real + " does not have the SHA-256 the allowlist gives");
            return nullptr;
        }
    }
    std::string elfWhy;
    if (!ElfDefinesAll(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), RequiredEntryPoints(iface),
                       &elfWhy)) {
        Refuse(why, real + ": " + elfWhy);
        return nullptr;
    }
    // The descriptor leaves f only once the object that closes it exists.
    auto lib = std::make_unique<CheckedLibrary>(Passkey(), f.fd, real, st.st_dev, st.st_ino);
    f.release();
    return lib;
}

CheckedLibrary::~CheckedLibrary() {
    if (m_fd >= 0) close(m_fd);
}

// A /proc/self/fd name makes dlopen open the file already checked instead of resolving the
// original path again. The name is valid only while m_fd is open.
std::string CheckedLibrary::LoadPath() const {
    return "/proc/self/fd/" + std::to_string(m_fd);
}

// Gives up ownership: afterwards the destructor leaves the descriptor open and the new owner must
// close it.
int CheckedLibrary::ReleaseDescriptor() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

namespace {

// The descriptors of the library files loaded so far, by file identity.
// Held for the life of the process: while one is open its number names
// that file alone.
class LoadedDescriptors {
public:
    // Kept descriptors close only when the static registry is destroyed at process exit.
    ~LoadedDescriptors() {
        for (const auto& e : m_fds) close(e.second);
    }
    std::mutex& lock() { return m_lock; }
    // Returns -1 when no library with this device and inode has been loaded before.
    int find(dev_t dev, ino_t ino) const {
        const auto it = m_fds.find({dev, ino});
        return it == m_fds.end() ? -1 : it->second;
    }
    // emplace keeps an existing entry, so a second keep for the same identity never replaces the
    // first descriptor.
    void keep(dev_t dev, ino_t ino, int fd) { m_fds.emplace(std::make_pair(dev, ino), fd); }

private:
    std::mutex m_lock;
    std::map<std::pair<dev_t, ino_t>, int> m_fds;
};

// Function-local static: built on first use, shared by all threads, and guarded by its own mutex.
LoadedDescriptors& Loaded() {
    static LoadedDescriptors loaded;
    return loaded;
}

}  // namespace

// Returns the dlopen handle, or nullptr with why set. The registry lock is held from lookup to
// keep, so two threads loading one file agree on a single descriptor name.
void* LoadChecked(const std::string& path, Interface iface, std::string* why) {
    std::unique_ptr<CheckedLibrary> lib = CheckedLibrary::Open(path, iface, why);
    if (!lib) return nullptr;
    LoadedDescriptors& loaded = Loaded();
    std::lock_guard<std::mutex> hold(loaded.lock());
    // The held descriptor is the same file as the one just checked: it keeps
    // that inode alive, so the identity cannot have passed to another file.
    const int before = loaded.find(lib->Device(), lib->Inode());
    // Reusing the first descriptor's name asks the loader for the same path each time a file is
    // loaded again. In that case lib's own descriptor is closed when lib is destroyed.
    const std::string name = before >= 0 ? "/proc/self/fd/" + std::to_string(before) : lib->LoadPath();
    void* handle = dlopen(name.c_str(), RTLD_LAZY);
    if (handle == nullptr) {
        const char* err = dlerror();
        Refuse(why, lib->RealPath() + ": " + (err != nullptr ? err : "cannot be loaded"));
        return nullptr;
    }
    // Only a first load moves its descriptor into the registry; ReleaseDescriptor stops lib's
    // destructor from closing it.
    if (before < 0) loaded.keep(lib->Device(), lib->Inode(), lib->ReleaseDescriptor());
    return handle;
}

}  // namespace libguard
