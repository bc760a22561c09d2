#pragma once
// Object layer over a PKCS#11 module's function list: the module, its slots
// and sessions, certificate objects and the key pairs that belong to them.
// Every call goes through the list from C_GetFunctionList; the service never
// logs in and never closes a session (the module authenticates the user).

#include "Csr.h"
#include "HashChoice.h"

#include <p11-kit/pkcs11.h>

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

namespace korvane {
namespace crypto {
namespace pkcs11 {

class Slot;
class Session;
class Cert;

class Pkcs11Dll {
public:
    Pkcs11Dll()
        : m_handle(nullptr), m_GetFuncList(nullptr), m_bLoaded(false), m_p11Funcs(nullptr), m_bInitialized(false) {}
    Pkcs11Dll(const Pkcs11Dll&) = delete;
    Pkcs11Dll& operator=(const Pkcs11Dll&) = delete;

    // Loads the module (never unloaded) and obtains its function list.
    bool Load(const std::string& path);
    // The module's C_Initialize status, unchanged. Only CKR_OK makes this
    // object the one that initialised the module; CKR_CRYPTOKI_ALREADY_INITIALIZED
    // means someone else in the process did (and still uses it).
    CK_RV Initialize();
    // Ends this object's own initialisation; a module it did not initialise
    // is left as it is (CKR_OK: nothing of ours to end).
    CK_RV Finalize();
    // Appends a new Slot per slot with a token.
    CK_RV GetSlotList(std::vector<std::unique_ptr<Slot>>& slots);
    // The slot to use among slots (still theirs): the first whose token
    // reports itself initialised, else the first whose token answers
    // C_GetTokenInfo at all (some read-only modules never set the flag);
    // nullptr when none does.
    Slot* ChooseSlot(const std::vector<std::unique_ptr<Slot>>& slots);

    void* m_handle;
    CK_C_GetFunctionList m_GetFuncList;
    bool m_bLoaded;
    CK_FUNCTION_LIST_PTR m_p11Funcs;
    // Whether this object's C_Initialize is what initialised the module.
    bool m_bInitialized;
};

class Session {
public:
    Session(CK_SESSION_HANDLE h, Pkcs11Dll* dll, bool readOnly = false)
        : m_hSession(h), m_dll(dll), m_readOnly(readOnly) {}
    // One object per token session: a copy would be a second owner of the
    // same handle.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CK_SESSION_HANDLE GetHandle() const { return m_hSession; }
    // Opened without CKF_RW_SESSION: the token refused to write.
    bool ReadOnly() const { return m_readOnly; }
    // Appends a new Cert per certificate object.
    CK_RV GetAllCert(std::vector<std::unique_ptr<Cert>>& certs);
    CK_RV Login(CK_USER_TYPE type, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);

    CK_SESSION_HANDLE m_hSession;
    Pkcs11Dll* m_dll;
    bool m_readOnly;
};

class Slot {
public:
    Slot(CK_SLOT_ID id, Pkcs11Dll* dll) : m_slotID(id), m_dll(dll) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    CK_RV GetSlotInfo(CK_SLOT_INFO& info);
    // Read-write session without login into *session (untouched on failure).
    CK_RV OpenSession(std::unique_ptr<Session>* session);
    // A session for reading: read-write where the token allows it (an
    // enrolment may go on in it), read-only where the token refuses a
    // read-write one (write-protected, a security officer's session open,
    // no read-write session left).
    CK_RV OpenReadSession(std::unique_ptr<Session>* session);
    // A session that can write: current when it is read-write, else one
    // read-write session this slot opens once and keeps (opened again when
    // the module has ended it). The module's status (and *out nullptr) when
    // the token refuses it. *out is borrowed: current or this slot's own.
    CK_RV WriteSession(Session* current, Session** out);
    // Subject and ID of the token public key whose SubjectPublicKeyInfo DER
    // equals pubkey (the last match wins); untouched when none matches.
    void GetPubkeyInfo(Session& session, std::string pubkey, std::string& subject, std::string& id);
    CK_RV CreateCert(Session& session, std::string cert, std::string subject, std::string id);
    // Stores cert next to its key: same CKA_ID and CKA_SUBJECT.
    CK_RV InstallCert(Session& session, std::string cert);
    // New RSA key pair of bit bits whose CKA_SUBJECT is the request's
    // subject, then the request signed by it into csrout. A subject the
    // request cannot carry gives CKR_ARGUMENTS_BAD before any key is made;
    // a request that cannot be made or fails its own check gives
    // CKR_FUNCTION_FAILED and the new pair is removed again. csrout is
    // empty whenever the result is not CKR_OK.
    CK_RV GenCsr(Csr& csr, Session& session, std::string& csrout, size_t bit);

    CK_SLOT_ID m_slotID;
    Pkcs11Dll* m_dll;
    // Kept open like every session of the service; only writes use it.
    std::unique_ptr<Session> m_writeSession;
};

// A public/private key handle pair. Final: Cert owns it as a Key.
class Key final : public CsrDelegate {
public:
    Key(Pkcs11Dll* dll, Session* session, CK_OBJECT_HANDLE hPublicKey, CK_OBJECT_HANDLE hPrivateKey)
        : m_dll(dll), m_session(session), m_hPublicKey(hPublicKey), m_hPrivateKey(hPrivateKey) {}

    static EVP_PKEY* GetRsaEvpKey(std::string n, std::string e);
    EVP_PKEY* GetEvpKey() override;
    // Request signature: always SHA-1 with RSA (see Sign below).
    std::string Sign(const std::string& csr) override;
    // No key for any object; reads CKA_MODULUS only.
    virtual EVP_PKEY* GetEvpKeyFT();

    std::string GetPubKeyFromePriv();
    // "64" when the private object's CKA_MODULUS is 65 bytes (an SM2 point).
    std::string GetPubKeyFromePrivFT();
    // hashAlg is the digest mechanism. The token hashes msg itself with the
    // combined mechanism (CKM_SHA256_RSA_PKCS, ...); for SHA-1, SHA-256 and
    // MD5 a token without it gets the DigestInfo, hashed here, to sign with
    // CKM_RSA_PKCS: PKCS#1 v1.5 gives the same signature either way.
    CK_RV Sign(const std::string& msg, std::string& sign, int hashAlg);
    CK_RV Encrypt(const std::string& plain, std::string& cipher);
    CK_RV Decrypt(const std::string& cipher, std::string& plain);
    // len bytes from the crypto library's generator; false when it fails.
    static bool GenRand(CK_BYTE* buf, size_t len);
    // New RSA key pair on the token: a random 20-byte CKA_ID shared by both
    // halves, and subjectDer (DER Name) as their CKA_SUBJECT when not empty.
    CK_RV GenKeyPair(size_t bit, const std::string& subjectDer);
    CK_RV GenKeyPair(size_t bit) { return GenKeyPair(bit, std::string()); }
    // Removes the pair GenKeyPair made: both halves are attempted; the first
    // failure is returned.
    CK_RV DestroyKeyPair();
    CK_RV GetSubjectAndId(std::string& id, std::string& subject);

    Pkcs11Dll* m_dll;
    Session* m_session;
    CK_OBJECT_HANDLE m_hPublicKey;
    CK_OBJECT_HANDLE m_hPrivateKey;
};

class Cert {
public:
    Cert(CK_OBJECT_HANDLE handle, Session* session, Pkcs11Dll* dll)
        : m_dll(dll), m_session(session), m_handle(handle) {}
    Cert(const Cert&) = delete;
    Cert& operator=(const Cert&) = delete;

    CK_RV GetAttribute(std::string& strId, std::string& strSubject, std::string& strValue);
    std::string toDer();
    bool bisgm();
    // Finds the key pair of this certificate; CKR_KEY_HANDLE_INVALID when
    // the token holds no private or no public key that matches it.
    CK_RV GetKey();
    CK_RV Sign(const std::string& msg, std::string& sign, int hashAlg);
    CK_RV Encrypt(const std::string& plain, std::string& cipher);
    CK_RV Decrypt(const std::string& cipher, std::string& plain);

    Pkcs11Dll* m_dll;
    Session* m_session;
    std::unique_ptr<Key> m_key;
    CK_OBJECT_HANDLE m_handle;
};

}  // namespace pkcs11
}  // namespace crypto
}  // namespace korvane
