#pragma once
// PKCS#10 request builder for keys whose private half never leaves a token:
// the request is assembled and encoded here, and a delegate supplies the
// public key and the signature over the request information.

#include "struct.h"

#include <openssl/evp.h>

#include <string>

namespace korvane {
namespace crypto {

// Supplies the key of a request. No virtual destructor: delegates are owned
// by whoever made them and never deleted through this interface.
class CsrDelegate {
public:
    // A new public-key object for the request, or null; the builder frees it.
    virtual EVP_PKEY* GetEvpKey() = 0;
    // PKCS#1 v1.5 signature of data with SHA-1, or ""; the request names
    // sha1WithRSAEncryption.
    virtual std::string Sign(const std::string& data) = 0;

protected:
    ~CsrDelegate() = default;
};

class Csr {
public:
    Csr(const std::string& cn, const std::string& o, const std::string& ou, const std::string& c, const std::string& e,
        const std::string& st, const std::string& l, hash_algo_t hash);

    void SetDelegate(CsrDelegate* delegate) { m_delegate = delegate; }
    // The DER request, or "" when it cannot be built or its signature does
    // not verify with its own public key.
    std::string GenCsr();
    // The request's subject as a DER Name (the set fields in the request's
    // order), or "" when a field cannot be encoded (e.g. a country that is
    // not two letters, or text that is not UTF-8).
    std::string SubjectDer() const;

    std::string m_cn;
    std::string m_o;
    std::string m_ou;
    std::string m_c;
    std::string m_e;
    std::string m_st;
    std::string m_l;
    // The page's hash choice, kept as given; it does not change the
    // request, which is signed with SHA-1.
    hash_algo_t m_hash;
    CsrDelegate* m_delegate;
};

}  // namespace crypto
}  // namespace korvane
