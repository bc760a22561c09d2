/*
 * Keeps the whole token state as one JSON file in a directory: devices, their applications with
 * PINs and retry counters, and containers with PEM key pairs and hex-coded DER certificates. Read
 * takes a shared flock on a separate lock file and parses the file into a State snapshot. Update
 * takes an exclusive flock, reads, lets a callback change the State in memory, then writes it back
 * through a temporary file and a rename. A missing file reads as an empty state. Failures throw
 * StoreError: Invalid for bad input, Exists for duplicates, NotFound for missing names, and Io for
 * system errors and bad file content.
 */
#include "store.h"

#include <json/json.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace softskf {
namespace {

using Code = StoreError::Code;

const char kStateFile[] = "token.json";
const char kLockFile[] = "lock";
// Written as "format"; a file with any other value is refused.
constexpr int kFormatVersion = 1;

// Must be called right after the failing call, while errno still holds its error.
[[noreturn]] void IoFail(const std::string& what) {
    throw StoreError(Code::Io, what + ": " + std::strerror(errno));
}

// File descriptor owner.
class Fd {
public:
    // Takes ownership of fd; -1 means nothing is owned.
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    // Gives up ownership so the caller can close the descriptor itself and check the result, as
    // WriteUnlocked does.
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// Holds flock on the store's lock file for its lifetime.
class DirLock {
public:
    // Creates the lock file with mode 0600 if it is missing, then blocks until the lock is
    // granted, retrying when a signal interrupts the wait. The lock sits on a separate file
    // because token.json is replaced by rename, and a lock on the old file would not cover the new
    // one.
    DirLock(const std::string& dir, bool exclusive)
        : m_fd(::open((dir + "/" + kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (m_fd.get() < 0) {
            IoFail("cannot open lock file in " + dir);
        }
        while (::flock(m_fd.get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) {
                IoFail("flock");
            }
        }
    }

private:
    Fd m_fd;  // closing the descriptor releases the lock
};

// Creates every prefix that ends before a '/'. For "/home/u/.softskf" that means "/home" and
// "/home/u" with mode 0755, then "/home/u/.softskf" with 0700. Existing directories keep their
// mode.
void MakeDirs(const std::string& dir) {
    // Parents with the usual mode, the store itself private.
    std::string path;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        path = dir.substr(0, pos);
        if (path.empty()) {
            continue;
        }
        const bool last = pos == std::string::npos;
        if (::mkdir(path.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) {
            IoFail("cannot create " + path);
        }
    }
    struct stat st {};
    // EEXIST is also returned when a non-directory sits at the path, so stat checks that the store
    // really is a directory.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        IoFail("not a directory: " + dir);
    }
}

// Lowercase, two digits per byte; for example {0x0A, 0xFF} gives "0aff".
std::string Hex(const Bytes& b) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(b.size() * 2);
    for (const std::uint8_t v : b) {
        out.push_back(kDigits[v >> 4]);
        out.push_back(kDigits[v & 15]);
    }
    return out;
}

// Accepts either letter case. An empty string gives empty bytes, so an empty certificate slot
// survives a round trip. Any other character, or an odd length, is an Io error.
Bytes Unhex(const std::string& s) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw StoreError(Code::Io, "token file: bad hexadecimal");
    };
    if (s.size() % 2 != 0) {
        throw StoreError(Code::Io, "token file: odd hexadecimal length");
    }
    Bytes out(s.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
    }
    return out;
}

// --- JSON mapping -----------------------------------------------------------

std::string Str(const Json::Value& v, const char* key) {
    // A missing member reads as a null value and so fails the type check. Required members
    // therefore cannot be left out.
    const Json::Value& m = v[key];
    if (!m.isString()) {
        throw StoreError(Code::Io, std::string("token file: ") + key + " is not a string");
    }
    return m.asString();
}

std::uint32_t U32(const Json::Value& v, const char* key) {
    const Json::Value& m = v[key];
    // Only non-negative integers that fit 32 bits pass; a negative or fractional value is refused.
    if (!m.isUInt()) {
        throw StoreError(Code::Io, std::string("token file: ") + key + " is not a count");
    }
    return m.asUInt();
}

// A string member that token files written before it existed lack.
std::string OptionalStr(const Json::Value& v, const char* key) {
    // A missing member reads as an empty string, which the store treats as no dialog PIN.
    return v.isMember(key) ? Str(v, key) : std::string();
}

bool Flag(const Json::Value& v, const char* key) {
    const Json::Value& m = v[key];
    if (!m.isBool()) {
        throw StoreError(Code::Io, std::string("token file: ") + key + " is not a boolean");
    }
    return m.asBool();
}

const Json::Value& Arr(const Json::Value& v, const char* key) {
    const Json::Value& m = v[key];
    if (!m.isArray()) {
        throw StoreError(Code::Io, std::string("token file: ") + key + " is not a list");
    }
    return m;
}

// Private keys are stored as PEM text and certificates as hex; empty slots become "".
Json::Value ToJson(const State& s) {
    Json::Value root(Json::objectValue);
    root["format"] = kFormatVersion;
    root["devices"] = Json::Value(Json::arrayValue);
    for (const Device& d : s.devices) {
        Json::Value jd(Json::objectValue);
        jd["name"] = d.name;
        jd["label"] = d.label;
        jd["serial"] = d.serial;
        jd["applications"] = Json::Value(Json::arrayValue);
        for (const Application& a : d.applications) {
            Json::Value ja(Json::objectValue);
            ja["name"] = a.name;
            ja["user_pin"] = a.userPin;
            ja["user_max_retries"] = a.userMaxRetries;
            ja["user_retries_left"] = a.userRetriesLeft;
            ja["user_pin_default"] = a.userPinDefault;
            ja["so_pin"] = a.soPin;
            ja["so_max_retries"] = a.soMaxRetries;
            ja["so_retries_left"] = a.soRetriesLeft;
            ja["so_pin_default"] = a.soPinDefault;
            ja["dialog_pin"] = a.dialogPin;
            ja["containers"] = Json::Value(Json::arrayValue);
            for (const Container& c : a.containers) {
                Json::Value jc(Json::objectValue);
                jc["name"] = c.name;
                jc["sign_key"] = c.signKeyPem;
                jc["enc_key"] = c.encKeyPem;
                jc["sign_cert"] = Hex(c.signCert);
                jc["enc_cert"] = Hex(c.encCert);
                ja["containers"].append(jc);
            }
            jd["applications"].append(ja);
        }
        root["devices"].append(jd);
    }
    return root;
}

// Every member except dialog_pin is required. The first bad member aborts the whole read, so no
// partially read state is ever returned.
State FromJson(const Json::Value& root) {
    if (!root.isObject() || !root["format"].isInt() || root["format"].asInt() != kFormatVersion) {
        throw StoreError(Code::Io, "token file: unknown format");
    }
    State s;
    for (const Json::Value& jd : Arr(root, "devices")) {
        Device d;
        d.name = Str(jd, "name");
        d.label = Str(jd, "label");
        d.serial = Str(jd, "serial");
        for (const Json::Value& ja : Arr(jd, "applications")) {
            Application a;
            a.name = Str(ja, "name");
            a.userPin = Str(ja, "user_pin");
            a.userMaxRetries = U32(ja, "user_max_retries");
            a.userRetriesLeft = U32(ja, "user_retries_left");
            a.userPinDefault = Flag(ja, "user_pin_default");
            a.soPin = Str(ja, "so_pin");
            a.soMaxRetries = U32(ja, "so_max_retries");
            a.soRetriesLeft = U32(ja, "so_retries_left");
            a.soPinDefault = Flag(ja, "so_pin_default");
            a.dialogPin = OptionalStr(ja, "dialog_pin");
            for (const Json::Value& jc : Arr(ja, "containers")) {
                Container c;
                c.name = Str(jc, "name");
                c.signKeyPem = Str(jc, "sign_key");
                c.encKeyPem = Str(jc, "enc_key");
                c.signCert = Unhex(Str(jc, "sign_cert"));
                c.encCert = Unhex(Str(jc, "enc_cert"));
                a.containers.push_back(std::move(c));
            }
            d.applications.push_back(std::move(a));
        }
        s.devices.push_back(std::move(d));
    }
    return s;
}

// The caller must hold the lock. A missing file gives an empty State, so the first Update creates
// it. The file is read in 8 KiB chunks, retrying after interrupts. Strict mode refuses comments,
// duplicate keys and text after the root value.
State ReadUnlocked(const std::string& dir) {
    const std::string path = dir + "/" + kStateFile;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return State{};
        }
        IoFail("cannot open " + path);
    }
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            IoFail("cannot read " + path);
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
        throw StoreError(Code::Io, "token file does not parse: " + errors);
    }
    return FromJson(root);
}

// Loops because write may store fewer bytes than asked, and retries after interrupts.
void WriteAll(int fd, const std::string& text, const std::string& path) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            IoFail("cannot write " + path);
        }
        done += static_cast<std::size_t>(n);
    }
}

// The caller must hold the exclusive lock. The temporary name carries the process id and is
// flushed to disk before the rename. Readers therefore see either the old file or the new one,
// never a partial write. Any failure removes the temporary file and leaves token.json unchanged.
void WriteUnlocked(const std::string& dir, const State& s) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = " ";
    builder["emitUTF8"] = true;  // names may be GB2312 bytes: pass them through unchanged
    const std::string text = Json::writeString(builder, ToJson(s)) + "\n";

    const std::string path = dir + "/" + kStateFile;
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    {
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            IoFail("cannot create " + tmp);
        }
        try {
            WriteAll(fd.get(), text, tmp);
            if (::fsync(fd.get()) != 0) {
                IoFail("fsync " + tmp);
            }
            // Closed by hand, and checked, because close can report a write error that surfaced
            // late. release keeps Fd from closing it a second time.
            if (::close(fd.release()) != 0) {
                IoFail("close " + tmp);
            }
        } catch (...) {
            ::unlink(tmp.c_str());
            throw;
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // unlink may overwrite errno, so the rename error is saved for IoFail.
        const int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        IoFail("cannot rename " + tmp);
    }
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0) {
        ::fsync(dfd.get());  // the rename itself made durable; best effort
    }
}

template <typename T>
std::vector<std::string> Names(const std::vector<T>& items) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const T& i : items) {
        out.push_back(i.name);
    }
    return out;
}

template <typename T>
void EraseNamed(std::vector<T>& items, const std::string& name, const char* what) {
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (it->name == name) {
            items.erase(it);
            return;
        }
    }
    throw StoreError(Code::NotFound, std::string(what) + " not found: " + name);
}

// Parses the whole PEM key just to learn its algorithm; a parse failure propagates.
crypto::KeyAlg AlgOfPem(const std::string& pem) {
    const Bytes b(pem.begin(), pem.end());
    return crypto::AlgOf(crypto::PrivateKeyFromBytes(b).get());
}

}  // namespace

// --- model ---------------------------------------------------------------------

std::uint32_t Container::Type() const {
    // Checks the sign key, or the encryption key when there is none; PutKey keeps both slots on
    // one algorithm, so one key tells. Returns 0 for an empty container, 1 for RSA and 2 for any
    // other algorithm.
    const std::string& pem = !signKeyPem.empty() ? signKeyPem : encKeyPem;
    if (pem.empty()) {
        return 0;
    }
    return AlgOfPem(pem) == crypto::KeyAlg::RSA ? 1 : 2;
}

// Linear search by exact name; FindApplication and FindDevice below work the same way.
Container* Application::FindContainer(const std::string& n) {
    for (Container& c : containers) {
        if (c.name == n) return &c;
    }
    return nullptr;
}

Application* Device::FindApplication(const std::string& n) {
    for (Application& a : applications) {
        if (a.name == n) return &a;
    }
    return nullptr;
}

Device* State::FindDevice(const std::string& n) {
    for (Device& d : devices) {
        if (d.name == n) return &d;
    }
    return nullptr;
}

// Unlike the Find methods, the Get methods throw NotFound instead of returning null.
Device& State::GetDevice(const std::string& dev) {
    Device* d = FindDevice(dev);
    if (d == nullptr) {
        throw StoreError(Code::NotFound, "device not found: " + dev);
    }
    return *d;
}

Application& State::GetApplication(const std::string& dev, const std::string& app) {
    Application* a = GetDevice(dev).FindApplication(app);
    if (a == nullptr) {
        throw StoreError(Code::NotFound, "application not found: " + app);
    }
    return *a;
}

Container& State::GetContainer(const std::string& dev, const std::string& app, const std::string& cont) {
    Container* c = GetApplication(dev, app).FindContainer(cont);
    if (c == nullptr) {
        throw StoreError(Code::NotFound, "container not found: " + cont);
    }
    return *c;
}

// --- store -----------------------------------------------------------------------

Store::Store(std::string dir) : m_dir(std::move(dir)) {
    // Trailing slashes are trimmed but a lone "/" is kept; for example "/var/x//" becomes
    // "/var/x".
    if (m_dir.empty()) {
        throw StoreError(Code::Invalid, "empty store directory");
    }
    while (m_dir.size() > 1 && m_dir.back() == '/') {
        m_dir.pop_back();
    }
}

std::string Store::DefaultDir() {
    // SOFTSKF_DIR wins when non-empty, then XDG_DATA_HOME but only when absolute, then HOME.
    if (const char* d = std::getenv("SOFTSKF_DIR"); d != nullptr && *d != '\0') {
        return d;
    }
    if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && *x == '/') {
        return std::string(x) + "/softskf";
    }
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
        return std::string(h) + "/.local/share/softskf";
    }
    throw StoreError(Code::Io, "no store directory: set SOFTSKF_DIR or HOME");
}

// Even a read creates the directories and the lock file. The shared lock lets readers run together
// while keeping out writers. The returned State is a snapshot, so changing it never reaches the
// file.
State Store::Read() const {
    MakeDirs(m_dir);
    DirLock lock(m_dir, false);
    return ReadUnlocked(m_dir);
}

// The whole read, change and write happens under one exclusive lock, so updates from different
// processes run one at a time. If fn throws, nothing is written, and DirLock's destructor releases
// the lock.
void Store::Update(const std::function<void(State&)>& fn) {
    MakeDirs(m_dir);
    DirLock lock(m_dir, true);
    State s = ReadUnlocked(m_dir);
    fn(s);
    WriteUnlocked(m_dir, s);
}

void Store::CheckName(const std::string& name, std::size_t max, const char* what) {
    // The name must be 1 to max bytes long with no NUL byte.
    if (name.empty() || name.size() > max || name.find('\0') != std::string::npos) {
        throw StoreError(Code::Invalid, std::string("invalid ") + what + " name");
    }
}

// Input is checked before the lock is taken; the label and serial may be empty.
void Store::CreateDevice(const std::string& name, const std::string& label, const std::string& serial) {
    CheckName(name, kMaxNameLen, "device");
    if (label.size() > kMaxLabelLen || serial.size() > kMaxSerialLen) {
        throw StoreError(Code::Invalid, "device label or serial too long");
    }
    Update([&](State& s) {
        if (s.FindDevice(name) != nullptr) {
            throw StoreError(Code::Exists, "device exists: " + name);
        }
        s.devices.push_back(Device{name, label, serial, {}});
    });
}

void Store::DeleteDevice(const std::string& name) {
    Update([&](State& s) { EraseNamed(s.devices, name, "device"); });
}

std::vector<std::string> Store::ListDevices() const {
    return Names(Read().devices);
}

void Store::CheckPin(const std::string& pin, const char* what) {
    // Same rule as CheckName: 1 to kMaxPinLen bytes with no NUL byte.
    if (pin.empty() || pin.size() > kMaxPinLen || pin.find('\0') != std::string::npos) {
        throw StoreError(Code::Invalid,
                         std::string("invalid ") + what + ": 1 to " + std::to_string(kMaxPinLen) + " bytes");
    }
}

// An empty dialog PIN means none. Both counters start full and must be 1 to 255. The existence and
// duplicate checks run under the lock.
void Store::CreateApplication(const std::string& dev, const std::string& app, const std::string& userPin,
                              std::uint32_t userMaxRetries, const std::string& soPin, std::uint32_t soMaxRetries,
                              const std::string& dialogPin) {
    CheckName(app, kMaxNameLen, "application");
    CheckPin(userPin, "user PIN");
    CheckPin(soPin, "administrator PIN");
    if (!dialogPin.empty()) {
        CheckPin(dialogPin, "dialog PIN");
    }
    if (userMaxRetries == 0 || soMaxRetries == 0 || userMaxRetries > 255 || soMaxRetries > 255) {
        throw StoreError(Code::Invalid, "retry counts must be 1 to 255");
    }
    Update([&](State& s) {
        Device& d = s.GetDevice(dev);
        if (d.FindApplication(app) != nullptr) {
            throw StoreError(Code::Exists, "application exists: " + app);
        }
        Application a;
        a.name = app;
        a.userPin = userPin;
        a.userMaxRetries = a.userRetriesLeft = userMaxRetries;
        a.soPin = soPin;
        a.soMaxRetries = a.soRetriesLeft = soMaxRetries;
        a.dialogPin = dialogPin;
        d.applications.push_back(std::move(a));
    });
}

void Store::SetDialogPin(const std::string& dev, const std::string& app, const std::string& pin) {
    // An empty pin clears the dialog PIN instead of being checked.
    if (!pin.empty()) {
        CheckPin(pin, "dialog PIN");
    }
    Update([&](State& s) { s.GetApplication(dev, app).dialogPin = pin; });
}

void Store::DeleteApplication(const std::string& dev, const std::string& app) {
    Update([&](State& s) { EraseNamed(s.GetDevice(dev).applications, app, "application"); });
}

std::vector<std::string> Store::ListApplications(const std::string& dev) const {
    State s = Read();
    return Names(s.GetDevice(dev).applications);
}

void Store::CreateContainer(const std::string& dev, const std::string& app, const std::string& cont) {
    CheckName(cont, kMaxNameLen, "container");
    Update([&](State& s) {
        Application& a = s.GetApplication(dev, app);
        if (a.FindContainer(cont) != nullptr) {
            throw StoreError(Code::Exists, "container exists: " + cont);
        }
        // A duplicate name is reported before the container limit is checked.
        if (a.containers.size() >= kMaxContainers) {
            throw StoreError(Code::Invalid, "too many containers");
        }
        Container c;
        c.name = cont;
        a.containers.push_back(std::move(c));
    });
}

void Store::DeleteContainer(const std::string& dev, const std::string& app, const std::string& cont) {
    Update([&](State& s) { EraseNamed(s.GetApplication(dev, app).containers, cont, "container"); });
}

std::vector<std::string> Store::ListContainers(const std::string& dev, const std::string& app) const {
    State s = Read();
    return Names(s.GetApplication(dev, app).containers);
}

// The key must have the same algorithm as the key in the other slot. The slot's certificate is
// kept only if it parses and certifies the new key; otherwise it is cleared, including when it
// cannot be parsed at all.
void Store::PutKey(Container& c, KeyUsage usage, EVP_PKEY* key) {
    const crypto::KeyAlg alg = crypto::AlgOf(key);
    const std::string& other = usage == KeyUsage::Sign ? c.encKeyPem : c.signKeyPem;
    if (!other.empty() && AlgOfPem(other) != alg) {
        throw StoreError(Code::Invalid, "a container holds key pairs of one algorithm only");
    }
    (usage == KeyUsage::Sign ? c.signKeyPem : c.encKeyPem) = crypto::PrivateKeyToPem(key);
    // A certificate for the replaced key pair no longer belongs in the slot.
    Bytes& cert = usage == KeyUsage::Sign ? c.signCert : c.encCert;
    if (!cert.empty()) {
        const unsigned char* p = cert.data();
        ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(cert.size())));
        EVP_PKEY* certKey = x ? X509_get0_pubkey(x.get()) : nullptr;
        bool same = false;
        try {
            same = certKey != nullptr && crypto::SamePublicKey(certKey, key);
        } catch (const crypto::CryptoError&) {
            same = false;
        }
        if (!same) {
            cert.clear();
        }
    }
}

void Store::PutCertificate(Container& c, KeyUsage usage, const Bytes& der) {
    const unsigned char* p = der.data();
    ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // p must have moved to the end of der, so trailing bytes after the certificate are refused, as
    // is empty input.
    if (cert == nullptr || p != der.data() + der.size()) {
        throw StoreError(Code::Invalid, "not a DER certificate");
    }
    const std::string& pem = c.KeyPem(usage);
    // An empty key slot accepts any certificate unchecked.
    if (!pem.empty()) {
        // A certificate for another key is a caller's mistake that a token
        // accepting it would hide until the first failed verification.
        EVP_PKEY* certKey = X509_get0_pubkey(cert.get());
        const ossl::Pkey own = crypto::PrivateKeyFromBytes(Bytes(pem.begin(), pem.end()));
        bool same = false;
        try {
            same = certKey != nullptr && crypto::SamePublicKey(certKey, own.get());
        } catch (const crypto::CryptoError&) {
            same = false;
        }
        if (!same) {
            throw StoreError(Code::Invalid, "certificate does not match the container's key");
        }
    }
    (usage == KeyUsage::Sign ? c.signCert : c.encCert) = der;
}

Bytes Store::GenerateKeyPair(const std::string& dev, const std::string& app, const std::string& cont, KeyUsage usage,
                             crypto::KeyAlg alg, unsigned rsaBits) {
    // rsaBits is ignored for SM2.
    if (alg == crypto::KeyAlg::RSA && rsaBits != 1024 && rsaBits != 2048) {
        throw StoreError(Code::Invalid, "RSA keys are 1024 or 2048 bits");
    }
    // Generate outside the lock: RSA generation takes long.
    ossl::Pkey key = alg == crypto::KeyAlg::SM2 ? crypto::GenerateSm2() : crypto::GenerateRsa(rsaBits);
    Update([&](State& s) { PutKey(s.GetContainer(dev, app, cont), usage, key.get()); });
    // Returns the public half as DER.
    return crypto::PublicKeyDer(key.get());
}

void Store::ImportKeyPair(const std::string& dev, const std::string& app, const std::string& cont, KeyUsage usage,
                          const Bytes& pemOrDer) {
    ossl::Pkey key;
    try {
        key = crypto::PrivateKeyFromBytes(pemOrDer);
    } catch (const crypto::CryptoError& e) {
        throw StoreError(Code::Invalid, e.what());
    }
    if (crypto::AlgOf(key.get()) == crypto::KeyAlg::RSA) {
        const unsigned bits = crypto::RsaBits(key.get());
        if (bits != 1024 && bits != 2048) {
            throw StoreError(Code::Invalid, "RSA keys are 1024 or 2048 bits");
        }
    }
    Update([&](State& s) { PutKey(s.GetContainer(dev, app, cont), usage, key.get()); });
}

void Store::ImportCertificate(const std::string& dev, const std::string& app, const std::string& cont, KeyUsage usage,
                              const Bytes& der) {
    Update([&](State& s) { PutCertificate(s.GetContainer(dev, app, cont), usage, der); });
}

// Derives the public key from the stored private key on each call; an empty slot gives NotFound.
Bytes Store::PublicKey(const std::string& dev, const std::string& app, const std::string& cont, KeyUsage usage) const {
    State s = Read();
    const std::string& pem = s.GetContainer(dev, app, cont).KeyPem(usage);
    if (pem.empty()) {
        throw StoreError(Code::NotFound, "no key pair in " + cont);
    }
    return crypto::PublicKeyDer(crypto::PrivateKeyFromBytes(Bytes(pem.begin(), pem.end())).get());
}

Bytes Store::Certificate(const std::string& dev, const std::string& app, const std::string& cont,
                         KeyUsage usage) const {
    State s = Read();
    // An empty slot gives NotFound instead of an empty result.
    const Bytes& der = s.GetContainer(dev, app, cont).Cert(usage);
    if (der.empty()) {
        throw StoreError(Code::NotFound, "no certificate in " + cont);
    }
    return der;
}

}  // namespace softskf
