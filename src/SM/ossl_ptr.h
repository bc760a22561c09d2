#pragma once
// Owning handles for the crypto library's objects and for the SM layer's own
// ASN.1 types, one deleter template over the library's free function, so
// that every object a function makes is released on every return path and
// no unit needs a deleter of its own. Pointers the library only lends
// ("get0" results, members of another object) stay raw.

#include "SM/fp7.h"
#include "SM/sm2_asn1.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pkcs7.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace ossl {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { Free(p); }
};

// unique_ptr freeing with Free; a unit with an object of its own kind (an
// engine, a method table) names its alias over this.
template <class T, void (*Free)(T*)>
using Ptr = std::unique_ptr<T, Deleter<T, Free>>;

// OPENSSL_free is a macro (it records the caller's file and line), so it gets
// a function per buffer type.
inline void FreeBytes(unsigned char* p) noexcept {
    OPENSSL_free(p);
}
inline void FreeChars(char* p) noexcept {
    OPENSSL_free(p);
}

// Buffers the library allocates: i2d_* output, BN_bn2hex text.
using OpensslBytes = Ptr<unsigned char, FreeBytes>;
using OpensslString = Ptr<char, FreeChars>;

using BioPtr = Ptr<BIO, BIO_free_all>;
using BnPtr = Ptr<BIGNUM, BN_free>;
// For numbers derived from secrets (nonces, private scalars).
using SecretBnPtr = Ptr<BIGNUM, BN_clear_free>;
using BnCtxPtr = Ptr<BN_CTX, BN_CTX_free>;
using EcGroupPtr = Ptr<EC_GROUP, EC_GROUP_free>;
using EcPointPtr = Ptr<EC_POINT, EC_POINT_free>;
using SecretEcPointPtr = Ptr<EC_POINT, EC_POINT_clear_free>;
using EcKeyPtr = Ptr<EC_KEY, EC_KEY_free>;
using EvpPkeyPtr = Ptr<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = Ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpMdPtr = Ptr<EVP_MD, EVP_MD_free>;
using EvpMdCtxPtr = Ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
using EvpCipherCtxPtr = Ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using ParamBldPtr = Ptr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamsPtr = Ptr<OSSL_PARAM, OSSL_PARAM_free>;
using Asn1ObjectPtr = Ptr<ASN1_OBJECT, ASN1_OBJECT_free>;
using Asn1OctetStringPtr = Ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using X509Ptr = Ptr<X509, X509_free>;
using X509ReqPtr = Ptr<X509_REQ, X509_REQ_free>;
using X509NamePtr = Ptr<X509_NAME, X509_NAME_free>;
using X509AlgorPtr = Ptr<X509_ALGOR, X509_ALGOR_free>;
using Pkcs7Ptr = Ptr<PKCS7, PKCS7_free>;
using Pkcs7SignerInfoPtr = Ptr<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>;
using SslPtr = Ptr<SSL, SSL_free>;
using SslCtxPtr = Ptr<SSL_CTX, SSL_CTX_free>;

// The SM layer's DER types.
using EcSm2SigPtr = Ptr<sm::EC_SM2_SIG, sm::EC_SM2_SIG_free>;
using Sm2P7Ptr = Ptr<sm::SM2_P7, sm::SM2_P7_free>;
using Sm2SignerInfoPtr = Ptr<sm::SM2_SIGNER_INFO, sm::SM2_SIGNER_INFO_free>;

}  // namespace ossl
