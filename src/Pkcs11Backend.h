#pragma once
// PKCS#11 token kind: the module, the slot it chose and the session of the
// latest listing; a certificate as a certificate object with its key pair.

#include "TokenBackend.h"

#include <memory>
#include <string>

class Pkcs11TokenBackend : public TokenBackend {
public:
    Pkcs11TokenBackend();
    ~Pkcs11TokenBackend() override;

    bool open(const std::string& path) override;
    int enumerate(certificate_info_t& ci, certverctor& certs, certlist& names) override;
    int select(int index, const certverctor& list, std::shared_ptr<SMCertificate>* sc) override;
    int genCSR(csr_t& csrinfo, std::string& result) override;
    int importCert(std::string& response) override;
    int exportCert(int index, const certverctor& list, std::string& result) override;
    int deleteCert(int index) override;
    void unload() override;

    Pkcs11Dll* pkcs11Module() override { return m_module.get(); }
    Slot* pkcs11Slot() override { return m_slot.get(); }
    Session* pkcs11Session() override { return m_session; }

private:
    std::unique_ptr<Pkcs11Dll> m_module;
    std::unique_ptr<Slot> m_slot;
    // The token session of the latest listing (m_sessionOwner's).
    // Certificates listed from an earlier one keep that one's handle object
    // alive themselves.
    Session* m_session = nullptr;
    std::shared_ptr<Session> m_sessionOwner;
};

// A PKCS#11 certificate object; decoded gets its certificate on creation.
class Pkcs11CertBackend : public CertBackend {
public:
    Pkcs11CertBackend(std::unique_ptr<Cert> cert, COpensslCertificate& decoded);
    ~Pkcs11CertBackend() override;

    std::string der() override;
    std::string textDer() override { return der(); }
    std::string infoDer() override { return der(); }
    bool sign(const std::string& msg, unsigned flags, const HashChoice& hash, std::string& sig) override;
    // RSA PKCS#1 v1.5; the flags are not used.
    bool encrypt(const std::string& msg, std::string& cipher) override;
    bool decrypt(const std::string& cipher, std::string& msg) override;

    Cert* pkcs11Object() override { return m_cert.get(); }

private:
    std::unique_ptr<Cert> m_cert;
};
