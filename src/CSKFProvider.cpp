#include "CSKFProvider.h"

#include "HashChoice.h"
#include "LibraryGuard.h"

#include "SM/ossl_ptr.h"
#include "SM/sm2_asn1.h"
#include "SM/sm2_lib.h"
#include "SM/sm_oid.h"
#include "core/Diagnostics.h"
#include "core/hexcode.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>

namespace {

// Takes an i2d-style encoding into a string; the temporary is wiped because
// it may hold request contents the caller wants kept private.
template <typename T, typename F>
bool EncodeDer(F i2d, T* obj, std::string& out) {
    unsigned char* encoded = nullptr;
    int len = i2d(obj, &encoded);
    const ossl::OpensslBytes der(encoded);
    if (len <= 0 || !der) return false;
    out.assign(reinterpret_cast<char*>(der.get()), static_cast<size_t>(len));
    OPENSSL_cleanse(der.get(), static_cast<size_t>(len));
    return true;
}

// DER tag + definite length + content.
std::string DerWrap(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<char>(n));
    } else {
        std::string len;
        while (n) {
            len.insert(len.begin(), static_cast<char>(n & 0xFF));
            n >>= 8;
        }
        out.push_back(static_cast<char>(0x80 | len.size()));
        out += len;
    }
    return out + content;
}

// ---- Diagnostic log -------------------------------------------------------
std::string& LogPathStore() {
    static std::string path = CSKFProvider::kDefaultLogPath;
    return path;
}

// Library, device, application and PIN type where the fixed PIN failed, for
// libraries that cannot report the PIN's counter: it is not presented there
// again in this process.
std::set<std::string>& RefusedFixedPin() {
    static std::set<std::string> refused;
    return refused;
}
std::mutex& RefusedMutex() {
    static std::mutex m;
    return m;
}

// A status printed with %d shows as a signed 32-bit value.
int S(ULONG v) {
    return static_cast<int>(v);
}

// Text of a message up to its first zero byte.
std::string AsText(const std::string& msg) {
    return std::string(msg.c_str());
}

BYTE* Bytes(std::string& s) {
    return reinterpret_cast<BYTE*>(&s[0]);
}
BYTE* Bytes(const std::string& s) {
    return reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
}

const BYTE* Aligned(const BYTE* field64) {
    return IsZeroBuf32(field64) ? field64 + 32 : field64;
}

// A buffer of the size a library reported; false when memory runs out (a
// library may report any length).
template <typename T>
bool Allocate(std::vector<T>& v, size_t n) {
    try {
        v.assign(n, T());
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Zero-terminated names lying one after another in the first `size` bytes of
// buf. An empty name ends the list; a last name without terminator is taken
// up to the size, never past it.
void SplitNames(const char* buf, size_t size, std::vector<std::string>& out) {
    size_t pos = 0;
    while (pos < size && buf[pos] != '\0') {
        const char* start = buf + pos;
        const void* zero = std::memchr(start, 0, size - pos);
        size_t len = zero ? static_cast<size_t>(static_cast<const char*>(zero) - start) : size - pos;
        out.emplace_back(start, len);
        pos += len + 1;
    }
}

// Size query, then the list itself.
template <typename Call>
ULONG ReadNames(Call call, std::vector<std::string>& out) {
    ULONG size = 0;
    ULONG rv = call(nullptr, &size);
    if (rv != SAR_OK) return rv;
    if (size == 0) return SAR_OK;
    std::vector<char> buf;
    if (!Allocate(buf, size)) return SAR_FAIL;
    ULONG used = size;
    rv = call(buf.data(), &used);
    if (rv != SAR_OK) return rv;
    SplitNames(buf.data(), std::min<size_t>(size, used), out);
    return SAR_OK;
}

// The two forms of an SM2 signature blob: raw takes the last 32 bytes of r and
// of s as they are; DER finds each value by the alignment rule.
bool EccSignatureOut(const ECCSIGNATUREBLOB& blob, bool bDer, std::string& out) {
    if (!bDer) {
        out.assign(reinterpret_cast<const char*>(blob.r + 32), 32);
        out.append(reinterpret_cast<const char*>(blob.s + 32), 32);
        return true;
    }
    ossl::EcSm2SigPtr sig(sm::EC_SM2_SIG_new());
    if (!sig) return false;
    if (!sig->r) sig->r = BN_new();
    if (!sig->s) sig->s = BN_new();
    if (!sig->r || !sig->s) return false;
    if (!BN_bin2bn(Aligned(blob.r), 32, sig->r) || !BN_bin2bn(Aligned(blob.s), 32, sig->s)) return false;
    return EncodeDer(sm::i2d_EC_SM2_SIG, sig.get(), out);
}

}  // namespace

// ---- Free functions -------------------------------------------------------

bool IsZeroBuf32(const BYTE* p) {
    for (int i = 0; i < 32; ++i)
        if (p[i] != 0) return false;
    return true;
}

bool GenRand16(BYTE* buf) {
    if (RAND_bytes(buf, 16) == 1) return true;
    std::memset(buf, 0, 16);
    return false;
}

PENVELOPEDKEYBLOB GetEnvelopedKeyblob(std::string key, std::string prikey, std::string cert) {
    std::string x, y, hash, cipher;
    if (key.size() > 100) {
        x = key.substr(0, 32);
        y = key.substr(32, 32);
        hash = key.substr(64, 32);
        cipher = key.substr(100);
    }
    std::string certX, certY;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(cert.data());
    ossl::X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(cert.size())));
    if (x509) {
        const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x509.get());
        if (bits && ASN1_STRING_length(bits) >= 65) {
            const char* d = reinterpret_cast<const char*>(ASN1_STRING_get0_data(bits));
            certX.assign(d + 1, 32);
            certY.assign(d + 33, 32);
        }
    }

    const size_t total = sizeof(ENVELOPEDKEYBLOB) + cipher.size();
    BYTE* raw = static_cast<BYTE*>(std::malloc(total));
    if (!raw) return nullptr;
    std::memset(raw, 0, total);
    PENVELOPEDKEYBLOB blob = reinterpret_cast<PENVELOPEDKEYBLOB>(raw);
    blob->Version = 1;
    blob->ulSymmAlgID = SGD_SM4_ECB;
    blob->ulBits = 256;
    std::memcpy(blob->cbEncryptedPriKey, prikey.data(), std::min<size_t>(prikey.size(), 64));
    blob->PubKey.BitLen = 256;
    std::memcpy(blob->PubKey.XCoordinate, certX.data(), certX.size());
    std::memcpy(blob->PubKey.YCoordinate, certY.data(), certY.size());
    std::memcpy(blob->ECCCipherBlob.XCoordinate, x.data(), x.size());
    std::memcpy(blob->ECCCipherBlob.YCoordinate, y.data(), y.size());
    std::memcpy(blob->ECCCipherBlob.HASH, hash.data(), hash.size());
    blob->ECCCipherBlob.CipherLen = static_cast<ULONG>(cipher.size());
    // The cipher text runs past the declared one-byte array into the room
    // allocated for it.
    std::memcpy(raw + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher), cipher.data(),
                cipher.size());
    return blob;
}

// ---- Object ---------------------------------------------------------------

void CSKFProvider::SetLogPath(const std::string& path) {
    LogPathStore() = path;
}
const std::string& CSKFProvider::LogPath() {
    return LogPathStore();
}

CSKFProvider::CSKFProvider(const std::string& libPath) : m_path(libPath) {
    std::memset(&m_blobCipherParam, 0, sizeof(m_blobCipherParam));
    m_blobCipherParam.PaddingType = 1;
}

CSKFProvider::~CSKFProvider() {
    UnInit();
}

ULONG CSKFProvider::LoadLib(const std::string& providerName) {
    // Only a file that passes every check (owner, filesystem, allowlist and
    // the SKF entry points) is mapped; a refused one never runs.
    std::string why;
    m_hDll = libguard::LoadChecked(providerName, libguard::Interface::kSkf, &why);
    if (!m_hDll) {
        VL_ERROR("SKF library refused: %s\n", why.c_str());
        return 0xFFFFFFFF;
    }
#define SKF_BIND(name) m_fn.name = reinterpret_cast<PFN_##name>(dlsym(m_hDll, #name));
    SKF_FUNCTION_LIST(SKF_BIND)
#undef SKF_BIND
    return SAR_OK;
}

ULONG CSKFProvider::GetDevNameList(std::vector<std::string>& devNameList) {
    if (!m_fn.SKF_EnumDev) return SAR_FAIL;
    return ReadNames([this](LPSTR b, ULONG* s) { return m_fn.SKF_EnumDev(1, b, s); }, devNameList);
}

ULONG CSKFProvider::GetAppNameList(DEVHANDLE hDev, std::vector<std::string>& appNameList) {
    if (!hDev || !m_fn.SKF_EnumApplication) return SAR_FAIL;
    return ReadNames([this, hDev](LPSTR b, ULONG* s) { return m_fn.SKF_EnumApplication(hDev, b, s); }, appNameList);
}

ULONG CSKFProvider::GetContainerNameList(HAPPLICATION hApp, std::vector<std::string>& containerNameList) {
    if (!hApp || !m_fn.SKF_EnumContainer) return SAR_FAIL;
    return ReadNames([this, hApp](LPSTR b, ULONG* s) { return m_fn.SKF_EnumContainer(hApp, b, s); }, containerNameList);
}

ULONG CSKFProvider::OpenBoundContainer(LPSTR name) {
    ++m_bindingGeneration;
    return m_fn.SKF_OpenContainer(m_hApp, name, &m_hContainer);
}

ULONG CSKFProvider::UnInit() {
    ++m_bindingGeneration;
    ULONG rv = SAR_OK;
    if (m_hContainer && m_fn.SKF_CloseContainer) {
        rv = m_fn.SKF_CloseContainer(m_hContainer);
        m_hContainer = nullptr;
    }
    if (m_hApp && m_fn.SKF_CloseApplication) {
        rv = m_fn.SKF_CloseApplication(m_hApp);
        m_hApp = nullptr;
    }
    if (m_hDev && m_fn.SKF_DisConnectDev) {
        rv = m_fn.SKF_DisConnectDev(m_hDev);
        m_hDev = nullptr;
    }
    if (m_hKey && m_fn.SKF_CloseHandle) {
        rv = m_fn.SKF_CloseHandle(m_hKey);
        m_hKey = nullptr;
    }
    if (m_hAgreementHandle && m_fn.SKF_CloseHandle) {
        rv = m_fn.SKF_CloseHandle(m_hAgreementHandle);
        m_hAgreementHandle = nullptr;
    }
    return rv;
}

// ---- Opening device, application and container ----------------------------

namespace {

// The points of an opening where its caller may write a log line.
enum class OpenStep {
    kDevice,             // name chosen, rv: the device list's status (SAR_OK unlisted)
    kApplication,        // name chosen, rv: the application list's status
    kApplicationOpened,  // rv: SKF_OpenApplication's status
    kContainerListed,    // listed: names listed to pick an unnamed container (0 named)
    kContainerType,      // rv, type: the first container's type query
    kSearchType,         // type: a container opened while searching
    kDone,               // rv: what the opening returns
};

struct OpenNote {
    OpenStep step;
    const char* name = "";
    ULONG rv = SAR_OK;
    ULONG type = 0;
    size_t listed = 0;
};

void InitTrace(const OpenNote& n) {
    switch (n.step) {
    case OpenStep::kDevice:
        VL_TRACE("\nInit 000 dev anme: %s\n  ret = %d\n", n.name, S(n.rv));
        break;
    case OpenStep::kApplication:
        VL_TRACE("\nInit 000 app name: %s\n  ret = %d\n", n.name, S(n.rv));
        break;
    case OpenStep::kApplicationOpened:
        VL_TRACE("\nInit SKF_OpenApplication: ret = %d\n", S(n.rv));
        break;
    case OpenStep::kContainerListed:
        VL_TRACE("\nInit containerNameList: = %d\n", static_cast<int>(n.listed));
        break;
    case OpenStep::kContainerType:
        VL_TRACE("\ncontainer_type_ok == %d, container_type == %d\n", S(n.rv), S(n.type));
        break;
    case OpenStep::kSearchType:
    case OpenStep::kDone:
        break;
    }
}

void InitSm3Trace(const OpenNote& n) {
    switch (n.step) {
    case OpenStep::kDevice:
        VL_TRACE("\n Init_SM3 devName: %s\n", n.name);
        break;
    case OpenStep::kApplication:
        VL_TRACE("\n Init_SM3 appName: %s\n", n.name);
        break;
    case OpenStep::kApplicationOpened:
        VL_TRACE("\n Init_SM3 SKF_OpenApplication ret: %d\n", S(n.rv));
        break;
    case OpenStep::kContainerListed:
        break;
    case OpenStep::kContainerType:
        VL_TRACE("\n Init_SM3 SKF_GetContainerType == : %d\n", S(n.type));
        break;
    case OpenStep::kSearchType:
        VL_TRACE("\n Init_SM3 \xE9\x87\x8D\xE6\x96\xB0\xE6\x89\x93\xE5\xBC\x80 SKF_GetContainerType == : %d\n",
                 S(n.type));
        break;
    case OpenStep::kDone:
        VL_TRACE("\n Init_SM3  ret == : %d\n", S(n.rv));
        break;
    }
}

}  // namespace

struct CSKFProvider::OpenWay {
    // Init and Init_SM3 bind what they open: a device or application that
    // does not open ends the opening, an unnamed container is the first one
    // listed, and its name becomes the binding's whether it opens or not.
    // getConnectType only probes the container it names: it goes on past the
    // device and application (their failure shows as the container's) and
    // stops when the container does not open, before asking its type.
    bool bind;
    // When the first container is of type searchFrom, the containers are
    // searched in list order for the first of type preferred (0: never);
    // with needSeveral, only when it was picked from a list of more than one.
    ULONG searchFrom;
    ULONG preferred;
    bool needSeveral;
    // The caller's log lines, or null for none.
    void (*trace)(const OpenNote&);
};

struct CSKFProvider::Opened {
    enum Ended { kNotLoaded, kIncomplete, kDevice, kApplication, kContainer, kDone };
    Ended ended = kDone;
    // The status the opening ended with; for a full one, that of the
    // container opened last.
    ULONG rv = SAR_OK;
    // The first container's type query (SAR_FAIL without the entry).
    ULONG typeRv = SAR_FAIL;
    ULONG type = 0;
};

CSKFProvider::Opened CSKFProvider::Open(const OpenWay& way, std::string devName, std::string appName,
                                        std::string containerName) {
    const auto note = [&way](const OpenNote& n) {
        if (way.trace) way.trace(n);
    };
    Opened o;
    if (!m_hDll) {
        o.rv = LoadLib(m_path);
        if (o.rv != SAR_OK) {
            o.ended = Opened::kNotLoaded;
            return o;
        }
    }
    if (!m_fn.SKF_ConnectDev || !m_fn.SKF_OpenApplication || !m_fn.SKF_OpenContainer) {
        o.rv = SAR_FAIL;
        o.ended = Opened::kIncomplete;
        return o;
    }
    UnInit();

    ULONG listRv = SAR_OK;
    if (devName.empty()) {
        std::vector<std::string> names;
        listRv = GetDevNameList(names);
        if (!names.empty()) devName = names[0];
    }
    note({OpenStep::kDevice, devName.c_str(), listRv});
    o.rv = m_fn.SKF_ConnectDev(&devName[0], &m_hDev);
    if (o.rv != SAR_OK && way.bind) {
        o.ended = Opened::kDevice;
        return o;
    }

    listRv = SAR_OK;
    if (appName.empty()) {
        std::vector<std::string> names;
        listRv = GetAppNameList(m_hDev, names);
        if (!names.empty()) appName = names[0];
    }
    note({OpenStep::kApplication, appName.c_str(), listRv});
    o.rv = m_fn.SKF_OpenApplication(m_hDev, &appName[0], &m_hApp);
    note({OpenStep::kApplicationOpened, "", o.rv});
    if (o.rv != SAR_OK && way.bind) {
        o.ended = Opened::kApplication;
        return o;
    }
    m_devName = devName;
    m_appName = appName;

    size_t listed = 0;
    if (way.bind && containerName.empty()) {
        std::vector<std::string> names;
        if (GetContainerNameList(m_hApp, names) == SAR_OK && !names.empty()) containerName = names[0];
        listed = names.size();
    }
    note({OpenStep::kContainerListed, "", SAR_OK, 0, listed});
    if (way.bind) m_containerName = containerName;
    o.rv = OpenBoundContainer(&containerName[0]);
    if (o.rv != SAR_OK && !way.bind) {
        o.ended = Opened::kContainer;
        return o;
    }
    if (m_fn.SKF_GetContainerType) o.typeRv = m_fn.SKF_GetContainerType(m_hContainer, &o.type);
    note({OpenStep::kContainerType, "", o.typeRv, o.type});

    if (way.preferred != 0 && o.type == way.searchFrom && (!way.needSeveral || listed > 1))
        o.rv = SearchContainer(way, o.rv);
    note({OpenStep::kDone, "", o.rv});
    return o;
}

ULONG CSKFProvider::SearchContainer(const OpenWay& way, ULONG rv) {
    std::vector<std::string> names;
    GetContainerNameList(m_hApp, names);
    for (std::string& name : names) {
        if (m_hContainer && m_fn.SKF_CloseContainer) m_fn.SKF_CloseContainer(m_hContainer);
        m_hContainer = nullptr;
        rv = OpenBoundContainer(&name[0]);
        ULONG type = 0;
        if (m_fn.SKF_GetContainerType) m_fn.SKF_GetContainerType(m_hContainer, &type);
        if (way.trace) way.trace({OpenStep::kSearchType, "", SAR_OK, type});
        if (type == way.preferred) break;
    }
    return rv;
}

ULONG CSKFProvider::Init(std::string devName, std::string appName, std::string containerName, std::string) {
    const diag::TraceScope trace(LogPathStore());
    VL_TRACE("\n=====================Init============================\n");
    VL_TRACE("\nInit containerName: %s\n", containerName.c_str());
    // Callers of Init want an RSA key: when the first container picked is
    // ECC and others exist, the first RSA one.
    static const OpenWay way{/*bind=*/true, /*searchFrom=*/SKF_CONTAINER_ECC, /*preferred=*/SKF_CONTAINER_RSA,
                             /*needSeveral=*/true, InitTrace};
    return Open(way, std::move(devName), std::move(appName), std::move(containerName)).rv;
}

ULONG CSKFProvider::Init_SM3(std::string devName, std::string appName, std::string containerName, std::string) {
    const diag::TraceScope trace(LogPathStore());
    VL_TRACE("\n=====================Init_SM3============================\n");
    VL_TRACE("\nInit_SM3 containerName: %s\n", containerName.c_str());
    // Callers of Init_SM3 want an SM2 key, even when they named an RSA
    // container: the first ECC one.
    static const OpenWay way{/*bind=*/true, /*searchFrom=*/SKF_CONTAINER_RSA, /*preferred=*/SKF_CONTAINER_ECC,
                             /*needSeveral=*/false, InitSm3Trace};
    return Open(way, std::move(devName), std::move(appName), std::move(containerName)).rv;
}

int CSKFProvider::getConnectType(std::string containerName) {
    static const OpenWay way{/*bind=*/false, /*searchFrom=*/0, /*preferred=*/0, /*needSeveral=*/false, nullptr};
    const Opened o = Open(way, "", "", std::move(containerName));
    switch (o.ended) {
    // Loading is tried before the entries are looked at: on an object that
    // never loaded the library every entry is null, and the caller must be
    // able to tell "cannot load" (-2) from "loaded but incomplete".
    case Opened::kNotLoaded:
        return -2;
    case Opened::kContainer:
        m_hContainer = nullptr;
        return -1;
    case Opened::kIncomplete:
        return static_cast<int>(o.rv);
    case Opened::kDevice:
    case Opened::kApplication:  // a probe goes on past these
    case Opened::kDone:
        break;
    }
    // A failing type query is the token's status, not an empty container:
    // a listing must be able to tell the page so.
    if (m_fn.SKF_GetContainerType && o.typeRv != SAR_OK) return static_cast<int>(o.typeRv);
    return static_cast<int>(o.type);
}

ULONG CSKFProvider::ExportCert(std::string& cert, bool sigFlag) {
    if (!m_hContainer || !m_fn.SKF_ExportCertificate) return SAR_FAIL;
    ULONG len = 0;
    ULONG rv = m_fn.SKF_ExportCertificate(m_hContainer, sigFlag, nullptr, &len);
    if (rv != SAR_OK) return rv;
    std::vector<BYTE> buf;
    if (!Allocate(buf, std::max<ULONG>(len, 1))) return SAR_FAIL;
    ULONG used = len;
    rv = m_fn.SKF_ExportCertificate(m_hContainer, sigFlag, buf.data(), &used);
    if (rv != SAR_OK) return rv;
    cert.assign(reinterpret_cast<const char*>(buf.data()), std::min(len, used));
    return SAR_OK;
}

ULONG CSKFProvider::GetCertList(std::vector<CertContext>& certList, bool signFlag) {
    if (!m_fn.SKF_EnumDev || !m_fn.SKF_ConnectDev || !m_fn.SKF_EnumApplication || !m_fn.SKF_OpenApplication ||
        !m_fn.SKF_EnumContainer || !m_fn.SKF_OpenContainer || !m_fn.SKF_ExportCertificate || !m_fn.SKF_CloseContainer ||
        !m_fn.SKF_CloseApplication || !m_fn.SKF_DisConnectDev)
        return SAR_FAIL;
    certList.clear();
    std::vector<std::string> devs;
    ULONG rv = GetDevNameList(devs);
    for (std::string& dev : devs) {
        DEVHANDLE hDev = nullptr;
        rv = m_fn.SKF_ConnectDev(&dev[0], &hDev);
        if (rv != SAR_OK) continue;
        std::vector<std::string> apps;
        rv = GetAppNameList(hDev, apps);
        for (std::string& app : apps) {
            HAPPLICATION hApp = nullptr;
            rv = m_fn.SKF_OpenApplication(hDev, &app[0], &hApp);
            if (rv != SAR_OK) continue;
            std::vector<std::string> conts;
            rv = GetContainerNameList(hApp, conts);
            for (std::string& cont : conts) {
                HCONTAINER hCont = nullptr;
                rv = m_fn.SKF_OpenContainer(hApp, &cont[0], &hCont);
                if (rv != SAR_OK) continue;
                ULONG len = 0;
                rv = m_fn.SKF_ExportCertificate(hCont, signFlag, nullptr, &len);
                std::vector<BYTE> buf;
                if (rv == SAR_OK && !Allocate(buf, std::max<ULONG>(len, 1))) rv = SAR_FAIL;
                if (rv == SAR_OK) {
                    ULONG used = len;
                    rv = m_fn.SKF_ExportCertificate(hCont, signFlag, buf.data(), &used);
                    if (rv == SAR_OK) {
                        CertContext c;
                        c.devName = dev;
                        c.appName = app;
                        c.containerName = cont;
                        c.cert.assign(reinterpret_cast<const char*>(buf.data()), std::min(len, used));
                        c.path = m_path;
                        certList.push_back(std::move(c));
                    }
                }
                m_fn.SKF_CloseContainer(hCont);
            }
            m_fn.SKF_CloseApplication(hApp);
        }
        m_fn.SKF_DisConnectDev(hDev);
    }
    return rv;
}

// ---- Signing --------------------------------------------------------------

namespace {

// A handle the token library closes with SKF_CloseHandle (a digest). Once
// held, it is closed when its holder goes out of scope; a holder's scope
// ends right after the handle's last use, so the close comes before any
// later call into the library.
class SkfHandle {
public:
    explicit SkfHandle(PFN_SKF_CloseHandle close) : m_close(close) {}
    ~SkfHandle() {
        if (m_held) m_close(m_h);
    }
    SkfHandle(const SkfHandle&) = delete;
    SkfHandle& operator=(const SkfHandle&) = delete;

    // Where the call that opens the handle writes it.
    HANDLE* Out() { return &m_h; }
    HANDLE get() const { return m_h; }
    // Closes what the opening call wrote at scope end. Not held, nothing is
    // closed: a failed opening may leave anything in its output.
    void Hold() { m_held = true; }

private:
    PFN_SKF_CloseHandle m_close;
    HANDLE m_h = nullptr;
    bool m_held = false;
};

}  // namespace

bool CSKFProvider::HasEccSignEntries() const {
    return m_hDev && m_hContainer && m_fn.SKF_ExportPublicKey && m_fn.SKF_DigestInit && m_fn.SKF_Digest &&
           m_fn.SKF_ECCSignData && m_fn.SKF_CloseHandle;
}

ULONG CSKFProvider::Sign(std::string& sign, const std::string& msg, bool bDer) {
    if (!HasEccSignEntries()) return SAR_FAIL;
    const diag::TraceScope trace(LogPathStore());
    VL_TRACE("\n=====================Sign============================\n");
    VL_TRACE("\n Sign msg: %s\n", AsText(msg).c_str());

    ECCPUBLICKEYBLOB eccPub;
    std::memset(&eccPub, 0, sizeof(eccPub));
    ULONG ulEccpubLen = sizeof(eccPub);
    ULONG rv = m_fn.SKF_ExportPublicKey(m_hContainer, 1, reinterpret_cast<BYTE*>(&eccPub), &ulEccpubLen);
    if (rv == SAR_OK) {
        VL_TRACE("\n Sign SKF_ExportPublicKey: %d\n", S(rv));
        ECCSIGNATUREBLOB eccSign;
        std::memset(&eccSign, 0, sizeof(eccSign));
        rv = m_fn.SKF_ECCSignData(m_hContainer, Bytes(msg), static_cast<ULONG>(msg.size()), &eccSign);
        if (rv == SAR_OK) {
            VL_TRACE("\n Sign SKF_ECCSignData: %d\n", S(rv));
            std::string out;
            if (EccSignatureOut(eccSign, bDer, out))
                sign = out;
            else
                rv = SAR_FAIL;
        }
    }
    VL_TRACE("\n Sign SKF_ECCSignData  end: %d\n", S(rv));
    return rv;
}

ULONG CSKFProvider::Signex(std::string& sign, const std::string& msg, bool bDer) {
    if (!HasEccSignEntries()) return SAR_FAIL;
    ECCSIGNATUREBLOB eccSign;
    std::memset(&eccSign, 0, sizeof(eccSign));
    ULONG rv = m_fn.SKF_ECCSignData(m_hContainer, Bytes(msg), static_cast<ULONG>(msg.size()), &eccSign);
    if (rv != SAR_OK) return rv;
    std::string out;
    if (!EccSignatureOut(eccSign, bDer, out)) return SAR_FAIL;
    sign = out;
    return SAR_OK;
}

ULONG CSKFProvider::SignWDC1(std::string& sign, const std::string& msg, bool bDer, bool bSign) {
    if (!HasEccSignEntries() || !m_fn.SKF_ECCSignHash) return SAR_FAIL;
    ECCPUBLICKEYBLOB eccPub;
    std::memset(&eccPub, 0, sizeof(eccPub));
    ULONG ulEccpubLen = sizeof(eccPub);
    ULONG rv = m_fn.SKF_ExportPublicKey(m_hContainer, bSign, reinterpret_cast<BYTE*>(&eccPub), &ulEccpubLen);
    if (rv != SAR_OK) return rv;
    SkfHandle hash(m_fn.SKF_CloseHandle);
    std::string id(kSm2Id);
    rv = m_fn.SKF_DigestInit(m_hDev, SGD_SM3, &eccPub, Bytes(id), static_cast<ULONG>(id.size()), hash.Out());
    if (rv != SAR_OK) return rv;
    hash.Hold();
    BYTE pHashData[256] = {0};
    ULONG ulHashDataLen = sizeof(pHashData);
    rv = m_fn.SKF_Digest(hash.get(), Bytes(msg), static_cast<ULONG>(msg.size()), pHashData, &ulHashDataLen);
    if (rv == SAR_OK) {
        ECCSIGNATUREBLOB eccSign;
        std::memset(&eccSign, 0, sizeof(eccSign));
        rv = m_fn.SKF_ECCSignHash(m_hContainer, bSign, hash.get(), &eccSign);
        if (rv == SAR_OK) {
            std::string out;
            if (EccSignatureOut(eccSign, bDer, out))
                sign = out;
            else
                rv = SAR_FAIL;
        }
    }
    return rv;
}

ULONG CSKFProvider::SignRsa(std::string& sign, const std::string& msg, bool, ULONG) {
    if (!m_hDev || !m_hContainer || !m_fn.SKF_ExportPublicKey || !m_fn.SKF_DigestInit || !m_fn.SKF_Digest ||
        !m_fn.SKF_RSASignData || !m_fn.SKF_CloseHandle)
        return SAR_FAIL;
    const diag::TraceScope trace(LogPathStore());
    VL_TRACE("\n====================SignRsa=============================\n");
    VL_TRACE("\n SignRsa msg: %s, msg.length = %d\n", AsText(msg).c_str(), static_cast<int>(msg.size()));
    // The token signs the data as given; from now on this object never hashes
    // on the token before an RSA signature.
    m_bHash = false;
    ULONG ulSignLen = 0;
    ULONG rv = m_fn.SKF_RSASignData(m_hContainer, Bytes(msg), static_cast<ULONG>(msg.size()), nullptr, &ulSignLen);
    VL_TRACE("\n Sign SKF_RSASignData 1: %d\n", S(rv));
    std::vector<BYTE> buf;
    if (rv == SAR_OK && !Allocate(buf, static_cast<size_t>(ulSignLen) + 1)) rv = SAR_FAIL;
    if (rv == SAR_OK) {
        ULONG used = ulSignLen;
        rv = m_fn.SKF_RSASignData(m_hContainer, Bytes(msg), static_cast<ULONG>(msg.size()), buf.data(), &used);
        VL_TRACE("\n Sign SKF_RSASignData 2: %d\n", S(rv));
        if (rv == SAR_OK) sign.assign(reinterpret_cast<const char*>(buf.data()), std::min(used, ulSignLen));
    }
    VL_TRACE("\n SignRSA SKF_RSASignData  end: %d\n", S(rv));
    return rv;
}

ULONG CSKFProvider::SignRsaWDC1(std::string& sign, const std::string& msg, bool, ULONG ulAlgID, bool bSign) {
    if (!m_hDev || !m_hContainer || !m_fn.SKF_ExportPublicKey || !m_fn.SKF_DigestInit || !m_fn.SKF_Digest ||
        !m_fn.SKF_RSASignData || !m_fn.SKF_CloseHandle || !m_fn.SKF_RSASignHash)
        return SAR_FAIL;
    SkfHandle hash(m_fn.SKF_CloseHandle);
    ULONG rv = SAR_OK;
    if (m_bHash) {
        RSAPUBLICKEYBLOB pubkey;
        std::memset(&pubkey, 0, sizeof(pubkey));
        ULONG ulPubkeyLen = sizeof(pubkey);
        rv = m_fn.SKF_ExportPublicKey(m_hContainer, 1, reinterpret_cast<BYTE*>(&pubkey), &ulPubkeyLen);
        if (rv == SAR_OK) {
            rv = m_fn.SKF_DigestInit(m_hDev, ulAlgID, nullptr, nullptr, 0, hash.Out());
            // Any handle the library wrote is closed, even after a failed start.
            if (hash.get()) hash.Hold();
        }
        if (rv == SAR_OK) {
            BYTE pHashData[256] = {0};
            ULONG ulHashDataLen = sizeof(pHashData);
            rv = m_fn.SKF_Digest(hash.get(), Bytes(msg), static_cast<ULONG>(msg.size()), pHashData, &ulHashDataLen);
        }
    }
    if (rv == SAR_OK) {
        DWORD ulSignLen = 0;
        rv = m_fn.SKF_RSASignHash(m_hContainer, bSign, hash.get(), nullptr, &ulSignLen);
        if (rv == SAR_OK) {
            std::vector<BYTE> buf;
            DWORD used = ulSignLen;
            if (Allocate(buf, std::max<DWORD>(ulSignLen, 1)))
                rv = m_fn.SKF_RSASignHash(m_hContainer, bSign, hash.get(), buf.data(), &used);
            else
                rv = SAR_FAIL;
            if (rv == SAR_OK) sign.assign(reinterpret_cast<const char*>(buf.data()), std::min(used, ulSignLen));
        }
    }
    return rv;
}

// ---- Keys, requests, import -----------------------------------------------

EVP_PKEY* CSKFProvider::ECCPUBLICKEYBLOB2EVP_PKEY(PECCPUBLICKEYBLOB blob) {
    if (!blob) return nullptr;
    ossl::BnPtr x(BN_bin2bn(Aligned(blob->XCoordinate), 32, nullptr));
    ossl::BnPtr y(BN_bin2bn(Aligned(blob->YCoordinate), 32, nullptr));
    if (!x || !y) return nullptr;
    ossl::EcKeyPtr ec(sm::EC_KEY_from_BN(x.get(), y.get(), nullptr));
    if (!ec) return nullptr;
    EVP_PKEY* pkey = sm::EVP_PKEY_SM2_init(ec.get());
    if (pkey) ec.release();  // the key took over the reference
    return pkey;
}

EVP_PKEY* CSKFProvider::RSAPUBLICKEYBLOB2EVP_PKEY(PRSAPUBLICKEYBLOB blob) {
    if (!blob) return nullptr;
    ossl::BnPtr n(BN_bin2bn(blob->Modulus, sizeof(blob->Modulus), nullptr));
    ossl::BnPtr e(BN_bin2bn(blob->PublicExponent, sizeof(blob->PublicExponent), nullptr));
    ossl::ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !bld) return nullptr;
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        return nullptr;
    ossl::ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
    return pkey;
}

namespace {

// What the signature of a certification request is made over and with.
struct CsrParts {
    std::string tbs;     // the request information, encoded
    std::string algDer;  // the signature algorithm, encoded
    ULONG algID = 0;     // the token's digest for an RSA signature
};

// The request information is version, subject and public key only: no [0]
// attributes element, not even an empty one. It is assembled from its
// encoded parts because the crypto library always writes the attributes.
// SAR_FAIL when the crypto library refuses a part; SAR_OK with no tbs when a
// part cannot be encoded, which the caller turns into a failure.
ULONG CsrRequestInfo(const csr_t& info, EVP_PKEY* pkey, CsrParts& parts) {
    const bool sm2 = info.hash == HASH_SM3;
    sm::initsm2internalnid();

    ossl::X509ReqPtr req(X509_REQ_new());
    if (!req || !X509_REQ_set_version(req.get(), 0)) return SAR_FAIL;
    if (pkey) X509_REQ_set_pubkey(req.get(), pkey);
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    const std::pair<const char*, const std::string*> fields[] = {
        {"CN", &info.CN},          {"C", &info.C},   {"O", &info.O}, {"OU", &info.OU},
        {"emailAddress", &info.E}, {"ST", &info.ST}, {"L", &info.L},
    };
    for (const auto& f : fields) {
        if (f.second->empty()) continue;
        if (!X509_NAME_add_entry_by_txt(subject, f.first, MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(f.second->data()),
                                        static_cast<int>(f.second->size()), -1, 0))
            return SAR_FAIL;
    }

    // A value outside the enumeration is taken as no choice (SHA-256).
    const HashChoice* hash = HashChoiceOf(info.hash);
    if (hash == nullptr) hash = HashChoiceOf(HASH_NULL);
    parts.algID = hash->skfAlg;
    ASN1_OBJECT* sigObj = sm2 ? sm::SM2_OBJ_nid2obj(hash->skfCsrSigNid) : OBJ_nid2obj(hash->skfCsrSigNid);
    ossl::X509AlgorPtr alg(X509_ALGOR_new());
    if (!sigObj || !alg || !X509_ALGOR_set0(alg.get(), OBJ_dup(sigObj), V_ASN1_NULL, nullptr)) return SAR_FAIL;

    std::string nameDer, pubDer;
    bool encoded = EncodeDer(i2d_X509_NAME, subject, nameDer) &&
                   EncodeDer(i2d_X509_PUBKEY, X509_REQ_get_X509_PUBKEY(req.get()), pubDer) &&
                   EncodeDer(i2d_X509_ALGOR, alg.get(), parts.algDer);
    if (!encoded) return SAR_OK;
    parts.tbs = DerWrap(V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, std::string("\x02\x01\x00", 3) + nameDer + pubDer);
    return SAR_OK;
}

// The signed request, given out only when it verifies with its own key;
// SAR_FAIL and no request otherwise.
// OpenSSL checks an SM2 request only with the identity set; without it
// every SM2 request would look forged and be withheld.
ULONG CsrSelfChecked(bool sm2, const CsrParts& parts, const std::string& signature, std::string& request) {
    std::string der = DerWrap(V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED,
                              parts.tbs + parts.algDer + DerWrap(V_ASN1_BIT_STRING, std::string(1, '\0') + signature));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ossl::X509ReqPtr check(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    if (!check) return SAR_FAIL;
    if (sm2) {
        const char* id = CSKFProvider::kSm2Id;
        ossl::Asn1OctetStringPtr distid(ASN1_OCTET_STRING_new());
        if (!distid || !ASN1_OCTET_STRING_set(distid.get(), reinterpret_cast<const unsigned char*>(id),
                                              static_cast<int>(std::strlen(id))))
            return SAR_FAIL;
        X509_REQ_set0_distinguishing_id(check.get(), distid.release());
    }
    EVP_PKEY* reqKey = X509_REQ_get0_pubkey(check.get());
    int verified = reqKey ? X509_REQ_verify(check.get(), reqKey) : -1;
    if (verified == 0) return SAR_FAIL;
    request = der;
    return SAR_OK;
}

}  // namespace

ULONG CSKFProvider::CsrKeyPair(const csr_t& info, bool bCreate, std::string strContainerName, ECCPUBLICKEYBLOB& eccKey,
                               RSAPUBLICKEYBLOB& rsaKey) {
    if (strContainerName.empty()) {
        BYTE rnd[16];
        if (!GenRand16(rnd)) return SAR_FAIL;
        strContainerName = HexCode::encode(std::string(reinterpret_cast<char*>(rnd), sizeof(rnd)), true);
    }
    char containerName[33] = {0};
    std::memcpy(containerName, strContainerName.data(), std::min<size_t>(strContainerName.size(), 32));

    HCONTAINER hContainer = nullptr;
    ULONG rv = m_fn.SKF_OpenContainer(m_hApp, containerName, &hContainer);
    if (rv != SAR_OK && bCreate) rv = m_fn.SKF_CreateContainer(m_hApp, containerName, &hContainer);
    if (rv != SAR_OK) return rv;
    if (m_hContainer && m_fn.SKF_CloseContainer) m_fn.SKF_CloseContainer(m_hContainer);
    m_hContainer = hContainer;
    ++m_bindingGeneration;

    if (info.hash == HASH_SM3) {
        ULONG len = sizeof(eccKey);
        rv = m_fn.SKF_ExportPublicKey(m_hContainer, 1, reinterpret_cast<BYTE*>(&eccKey), &len);
        if (rv != SAR_OK && bCreate) rv = m_fn.SKF_GenECCKeyPair(m_hContainer, SGD_SM2_1, &eccKey);
    } else {
        ULONG len = sizeof(rsaKey);
        rv = m_fn.SKF_ExportPublicKey(m_hContainer, 1, reinterpret_cast<BYTE*>(&rsaKey), &len);
        if (rv != SAR_OK && bCreate)
            rv = m_fn.SKF_GenRSAKeyPair(m_hContainer, static_cast<ULONG>(info.keySize), &rsaKey);
    }
    return rv;
}

ULONG CSKFProvider::CsrSignature(bool sm2, ECCPUBLICKEYBLOB& eccKey, const std::string& tbs, ULONG algID,
                                 std::string& signature) {
    if (!sm2) return SignRsa(signature, tbs, true, algID);
    SkfHandle hash(m_fn.SKF_CloseHandle);
    std::string id(kSm2Id);
    ULONG rv = m_fn.SKF_DigestInit(m_hDev, SGD_SM3, &eccKey, Bytes(id), static_cast<ULONG>(id.size()), hash.Out());
    if (rv != SAR_OK) return rv;
    hash.Hold();
    BYTE pHashData[256] = {0};
    ULONG ulHashDataLen = sizeof(pHashData);
    rv = m_fn.SKF_Digest(hash.get(), Bytes(tbs), static_cast<ULONG>(tbs.size()), pHashData, &ulHashDataLen);
    if (rv != SAR_OK) return rv;
    ECCSIGNATUREBLOB eccSign;
    std::memset(&eccSign, 0, sizeof(eccSign));
    rv = m_fn.SKF_ECCSignData(m_hContainer, pHashData, std::min<ULONG>(ulHashDataLen, 256), &eccSign);
    if (rv == SAR_OK && !EccSignatureOut(eccSign, true, signature)) rv = SAR_FAIL;
    return rv;
}

ULONG CSKFProvider::GenCSR(const csr_t* csr_info, std::string& signedEncodedCertReq, bool bCreate,
                           std::string strContainerName) {
    if (!csr_info) return SAR_FAIL;
    const bool sm2 = csr_info->hash == HASH_SM3;
    // Every entry the enrolment will need is checked before anything is
    // created, so an incomplete library leaves the token as it was.
    if (!m_hApp || !m_fn.SKF_OpenContainer || !m_fn.SKF_ExportPublicKey || !m_fn.SKF_CloseHandle ||
        !m_fn.SKF_DigestInit || !m_fn.SKF_Digest || (bCreate && !m_fn.SKF_CreateContainer))
        return SAR_FAIL;
    if (sm2 && (!m_fn.SKF_ECCSignData || (bCreate && !m_fn.SKF_GenECCKeyPair))) return SAR_FAIL;
    if (!sm2 && (!m_fn.SKF_RSASignData || (bCreate && !m_fn.SKF_GenRSAKeyPair))) return SAR_FAIL;

    ECCPUBLICKEYBLOB eccKey;
    std::memset(&eccKey, 0, sizeof(eccKey));
    RSAPUBLICKEYBLOB rsaKey;
    std::memset(&rsaKey, 0, sizeof(rsaKey));
    ULONG rv = CsrKeyPair(*csr_info, bCreate, std::move(strContainerName), eccKey, rsaKey);
    if (rv != SAR_OK) return rv;
    ossl::EvpPkeyPtr pkey(sm2 ? ECCPUBLICKEYBLOB2EVP_PKEY(&eccKey) : RSAPUBLICKEYBLOB2EVP_PKEY(&rsaKey));

    // From here on every way to no request is a failure the caller hears
    // of: an empty request used to come back as success.
    CsrParts parts;
    rv = CsrRequestInfo(*csr_info, pkey.get(), parts);
    if (rv != SAR_OK) return rv;
    if (parts.tbs.empty()) return SAR_FAIL;

    std::string signature;
    rv = CsrSignature(sm2, eccKey, parts.tbs, parts.algID, signature);
    if (rv != SAR_OK) return rv;
    if (signature.empty()) return SAR_FAIL;
    return CsrSelfChecked(sm2, parts, signature, signedEncodedCertReq);
}

ULONG CSKFProvider::ImportCert(const std::string& cert, bool signFlag) {
    if (!m_hContainer || !m_fn.SKF_ImportCertificate || !m_fn.SKF_ImportECCKeyPair) return SAR_FAIL;
    return m_fn.SKF_ImportCertificate(m_hContainer, signFlag, Bytes(cert), static_cast<ULONG>(cert.size()));
}

ULONG CSKFProvider::ImportCert(const std::string& cert, bool signFlag, const std::string& key,
                               const std::string& prikey, ULONG ulSymAlgId) {
    if (!m_hContainer || !m_fn.SKF_ImportCertificate || !m_fn.SKF_ImportECCKeyPair) return SAR_FAIL;
    if (signFlag) return ImportCert(cert, true);
    ULONG rv = ImportKey(key, prikey, cert, ulSymAlgId);
    if (rv != SAR_OK) return rv;
    return m_fn.SKF_ImportCertificate(m_hContainer, 0, Bytes(cert), static_cast<ULONG>(cert.size()));
}

ULONG CSKFProvider::ImportKey(std::string keypairCipherKey, std::string keypairCipher, std::string cert,
                              ULONG ulSymAlgId) {
    if (!m_hContainer || !m_fn.SKF_GetContainerType) return SAR_FAIL;
    ULONG type = 0;
    ULONG rv = m_fn.SKF_GetContainerType(m_hContainer, &type);
    if (rv != SAR_OK) return rv;
    if (type == SKF_CONTAINER_RSA) {
        if (!m_fn.SKF_ImportRSAKeyPair) return SAR_FAIL;
        return m_fn.SKF_ImportRSAKeyPair(m_hContainer, ulSymAlgId, Bytes(keypairCipherKey),
                                         static_cast<ULONG>(keypairCipherKey.size()), Bytes(keypairCipher),
                                         static_cast<ULONG>(keypairCipher.size()));
    }
    if (type == SKF_CONTAINER_ECC) {
        if (!m_fn.SKF_ImportECCKeyPair) return SAR_FAIL;
        std::unique_ptr<ENVELOPEDKEYBLOB, void (*)(void*)> blob(
            GetEnvelopedKeyblob(keypairCipherKey, keypairCipher, cert), std::free);
        if (!blob) return SAR_FAIL;
        return m_fn.SKF_ImportECCKeyPair(m_hContainer, blob.get());
    }
    return SAR_FAIL;
}

// ---- PIN ------------------------------------------------------------------

ULONG CSKFProvider::VerifyPin(ULONG ulPINType, const std::string&, ULONG& retryCount) {
    if (!m_hApp || !m_fn.SKF_VerifyPIN) return SAR_OK;
    // A token whose user PIN is another one counts every presentation of the
    // fixed PIN as a wrong try; presented before each signature it would lock
    // the token within a few requests. The counter tells whether a try has
    // failed since the person last entered their own PIN: a failed try stays
    // visible (remaining below maximum) until then, so each failure of ours
    // costs at most one try, and a token whose PIN is the fixed one keeps
    // its counter full and signs as before.
    ULONG maxRetry = 0, remain = 0;
    BOOL isDefault = 0;
    if (m_fn.SKF_GetPINInfo && m_fn.SKF_GetPINInfo(m_hApp, ulPINType, &maxRetry, &remain, &isDefault) == SAR_OK) {
        retryCount = remain;
        if (remain == 0 || remain != maxRetry) return SAR_OK;
        std::string pin(kFixedPin);
        m_fn.SKF_VerifyPIN(m_hApp, ulPINType, &pin[0], &retryCount);
        return SAR_OK;
    }
    // Without the counter, one failure in this process is taken as the
    // answer for this library's application from then on.
    const std::string key = m_path + '\n' + m_devName + '\n' + m_appName + '\n' + std::to_string(ulPINType);
    {
        std::lock_guard<std::mutex> lock(RefusedMutex());
        if (RefusedFixedPin().count(key) != 0) return SAR_OK;
    }
    std::string pin(kFixedPin);
    if (m_fn.SKF_VerifyPIN(m_hApp, ulPINType, &pin[0], &retryCount) != SAR_OK) {
        std::lock_guard<std::mutex> lock(RefusedMutex());
        RefusedFixedPin().insert(key);
    }
    return SAR_OK;
}
