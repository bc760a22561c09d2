#pragma once
// One opened token library, SKF (type 3) or PKCS#11 (type 4), with the
// certificates its last enumeration found.

#include "struct.h"

#include <memory>
#include <string>
#include <vector>

class CSKFProvider;
class SMCertificate;
class TokenBackend;
namespace korvane {
namespace crypto {
namespace pkcs11 {
class Pkcs11Dll;
class Slot;
class Session;
}  // namespace pkcs11
}  // namespace crypto
}  // namespace korvane

// A listing's certificates. Owned jointly by the provider's latest list and by
// every session that listed or selected them, so a session keeps what it
// listed and selected while other sessions list again.
typedef std::vector<std::shared_ptr<SMCertificate>> certverctor;

// A bare library name is looked up in the service's install directory.
std::string ResolveLibraryPath(const std::string& strname);

class SMProvider {
public:
    using Pkcs11Dll = korvane::crypto::pkcs11::Pkcs11Dll;
    using Slot = korvane::crypto::pkcs11::Slot;
    using Session = korvane::crypto::pkcs11::Session;

    // Opens the library; never throws. A library whose path is not trusted
    // (IsTrustedLibraryPath) is not loaded and the provider stays invalid.
    SMProvider(std::string& strname, int itype);
    ~SMProvider();
    SMProvider(const SMProvider&) = delete;
    SMProvider& operator=(const SMProvider&) = delete;

    bool isValid() { return m_bisvalid; }
    std::string name() { return m_name; }
    // SKF: back to the first device, application and container.
    void reset();

    // Rebuilds the list from the token, keeping certificates matching ci;
    // cl gets the display names. SKF: status of the last export (0 also for
    // none); PKCS#11: 0 when something was listed, else -2.
    int enumerateCerts(certificate_info_t& ci, certlist& cl);
    // SKF: index counted from 1; PKCS#11: from 0. 0 or -2 (no such entry).
    // From the provider's latest list, or from the list given.
    int selectCert(int itype, int index, SMCertificate** sc);
    int selectCert(int itype, int index, std::shared_ptr<SMCertificate>* sc, const certverctor* from = nullptr);

    // SKF: PEM request (status of the binding); PKCS#11: DER request, 0 or -2.
    int genCSR(csr_t& csrinfo, std::string& result);
    // response: Base64 certificate, or "cert wrappedKey encryptedPair" for an
    // encryption certificate (SKF). -2 when nothing was imported.
    int importCert(std::string& response, int type);
    // PKCS#11: Base64 of listed certificate index; SKF -1; else -2.
    int exportCert(int index, std::string& result, std::string strpass, const certverctor* from = nullptr);
    // Never deletes: -1 for SKF and PKCS#11, -2 otherwise.
    int deleteCert(int index);

    // Grows with every enumeration.
    unsigned long generation() const { return m_generation; }

    // The token objects behind this provider, for diagnostics and tests;
    // null where its kind has none or nothing is open.
    CSKFProvider* skfBinding();
    Pkcs11Dll* pkcs11Module();
    Slot* pkcs11Slot();
    Session* pkcs11Session();

    std::string m_name;
    int m_itype;
    certverctor m_certvec;
    certlist m_certlist;
    bool m_bisvalid = false;
    unsigned long m_generation = 0;
    // The library file opened (device and inode of the resolved path), by
    // which the registry knows it under any other name; m_fileKnown false
    // when nothing was opened.
    bool m_fileKnown = false;
    unsigned long long m_fileDev = 0;
    unsigned long long m_fileIno = 0;

private:
    void clearCerts();

    // What the kind of token does its own way; null for a type that is no
    // kind of token, which then answers every command as a bad one.
    std::unique_ptr<TokenBackend> m_backend;
};
