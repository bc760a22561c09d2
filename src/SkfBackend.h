#pragma once
// SKF (GM/T 0016) token kind: the provider's binding over the vendor library
// and a certificate as one container of it.

#include "TokenBackend.h"

#include <memory>
#include <string>

class SkfTokenBackend : public TokenBackend {
public:
    SkfTokenBackend();
    ~SkfTokenBackend() override;

    bool open(const std::string& path) override;
    void reset() override;
    int enumerate(certificate_info_t& ci, certverctor& certs, certlist& names) override;
    int select(int index, const certverctor& list, std::shared_ptr<SMCertificate>* sc) override;
    int genCSR(csr_t& csrinfo, std::string& result) override;
    int importCert(std::string& response) override;
    int exportCert(int index, const certverctor& list, std::string& result) override;
    int deleteCert(int index) override;
    void unload() override;

    CSKFProvider* skfBinding() override { return m_skf.get(); }

private:
    std::unique_ptr<CSKFProvider> m_skf;
};

// A container of the provider's shared binding. The binding is reopened on
// this certificate's container on first use and again whenever enumeration,
// a request or another certificate moved it since: otherwise this
// certificate would export another container's certificate or sign with
// another container's key.
class SkfCertBackend : public CertBackend {
public:
    // skf is the provider's binding (not owned); decoded gets the
    // certificate whenever the container is reopened.
    SkfCertBackend(CSKFProvider* skf, std::string con, bool bsign, COpensslCertificate& decoded);

    std::string der() override;
    std::string textDer() override;
    std::string infoDer() override;
    bool sign(const std::string& msg, unsigned flags, const HashChoice& hash, std::string& sig) override;

    bool reopen() override;
    bool reopen(int eHash) override;
    bool bindingMoved() const override;
    void markBound() override;

private:
    void rebindIfMoved();

    CSKFProvider* m_skf;
    std::string m_con;
    bool m_bsign;
    COpensslCertificate& m_decoded;
    bool m_bound = false;
    unsigned long m_bindingGeneration = 0;
};
