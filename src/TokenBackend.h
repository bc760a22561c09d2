#pragma once
// What differs between the token kinds, behind SMProvider and CCertificate:
// a TokenBackend is one opened library of a kind (listing, selection,
// enrolment, import, export), a CertBackend one listed certificate of that
// kind (its value, and signing, encryption and decryption with its key).
// SMProvider and CCertificate keep what the kinds share and delegate the
// rest, so neither asks which kind it holds.

#include "SMProvider.h"
#include "core/Certificate.h"
#include "struct.h"

#include <memory>
#include <string>

class COpensslCertificate;
class CSKFProvider;
struct HashChoice;

class TokenBackend {
public:
    using Pkcs11Dll = SMProvider::Pkcs11Dll;
    using Slot = SMProvider::Slot;
    using Session = SMProvider::Session;

    virtual ~TokenBackend() = default;

    // Opens the library at path, which has passed the trust checks; true
    // when it can be used.
    virtual bool open(const std::string& path) = 0;
    // Back to the first device, application and container, where the kind
    // keeps such a position.
    virtual void reset() {}
    // Lists the token's certificates matching ci into certs, their display
    // names into names (both empty on entry), and their Base64 into
    // my_publist. SMProvider::enumerateCerts tells what it returns.
    virtual int enumerate(certificate_info_t& ci, certverctor& certs, certlist& names) = 0;
    // Entry index of list into sc (SMProvider::selectCert).
    virtual int select(int index, const certverctor& list, std::shared_ptr<SMCertificate>* sc) = 0;
    virtual int genCSR(csr_t& csrinfo, std::string& result) = 0;
    virtual int importCert(std::string& response) = 0;
    virtual int exportCert(int index, const certverctor& list, std::string& result) = 0;
    virtual int deleteCert(int index) = 0;
    // Lets go of the library (finalising what this provider initialised);
    // called before the provider's certificates are released.
    virtual void unload() = 0;

    // The token objects themselves, for diagnostics and tests; null where
    // the kind has none or nothing is open.
    virtual CSKFProvider* skfBinding() { return nullptr; }
    virtual Pkcs11Dll* pkcs11Module() { return nullptr; }
    virtual Slot* pkcs11Slot() { return nullptr; }
    virtual Session* pkcs11Session() { return nullptr; }
};

// The backend for provider type itype (3 SKF, 4 PKCS#11); null for any other.
std::unique_ptr<TokenBackend> MakeTokenBackend(int itype);

class CertBackend {
public:
    using Cert = CCertificate::Cert;

    virtual ~CertBackend() = default;

    // The certificate's DER as the signing certificate (bsign) or as stored;
    // "" when it cannot be had.
    virtual std::string der() = 0;
    // The DER the Base64 text is made of.
    virtual std::string textDer() = 0;
    // The DER the summary is made of.
    virtual std::string infoDer() = 0;
    // Signs msg with the hash row picked by flags and wraps the signature in
    // the form the flags ask for; false when the token refuses.
    virtual bool sign(const std::string& msg, unsigned flags, const HashChoice& hash, std::string& sig) = 0;
    virtual bool encrypt(const std::string& /*msg*/, std::string& /*cipher*/) { return false; }
    virtual bool decrypt(const std::string& /*cipher*/, std::string& /*msg*/) { return false; }

    // Reopening a shared binding (CCertificate::InitSKF and friends); kinds
    // without one keep nothing to reopen.
    virtual bool reopen() { return false; }
    virtual bool reopen(int /*eHash*/) { return false; }
    virtual bool bindingMoved() const { return true; }
    virtual void markBound() {}

    // The PKCS#11 object, where there is one.
    virtual Cert* pkcs11Object() { return nullptr; }
};

// Shared by the certificate kinds' signing (core/Certificate.cpp).
namespace certsign {
// The message form chosen by the flags around a signature the token made;
// sm2 picks the GM/T 0010 form, nid the digest the message names.
void wrapSignature(unsigned flags, bool sm2, const std::string& msg, const std::string& certDer, int nid,
                   std::string& sig);
// Whether an RSA signature an SKF token made verifies with the certificate's
// key over msg hashed with digestNid (bare: or over msg as a DigestInfo).
bool rsaSignatureMatches(const std::string& certDer, int digestNid, const std::string& msg, const std::string& sig,
                         bool bare);
// The flags ask for a bare signature.
bool bareForm(unsigned flags);
}  // namespace certsign
