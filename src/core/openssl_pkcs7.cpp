// The PKCS#7 signer-info and message handles.

#include "core/openssl++.h"

#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <climits>
#include <utility>

namespace Openssl {

namespace {

// AlgorithmIdentifier { the object of nid, NULL }.
int setAlgorithm(X509_ALGOR* alg, int nid) {
    // OBJ_nid2obj gives null for an unknown nid, so a bad nid returns 0 and leaves alg as it was.
    ASN1_OBJECT* obj = OBJ_nid2obj(nid);
    if (alg == nullptr || obj == nullptr) {
        return 0;
    }
    // The parameter is the ASN.1 NULL type, which carries no value, hence the null value pointer.
    return X509_ALGOR_set0(alg, obj, V_ASN1_NULL, nullptr);
}

// Every accessor below reads p7->d.sign only after this check: a signedData object whose signed
// part exists.
bool isSigned(const PKCS7* p7) {
    return p7 != nullptr && p7->type != nullptr && OBJ_obj2nid(p7->type) == NID_pkcs7_signed && p7->d.sign != nullptr;
}

}  // namespace

// ---- CPKCS7_SIGNER_INFO ----------------------------------------------------

CPKCS7_SIGNER_INFO::CPKCS7_SIGNER_INFO() : m_p7_si(PKCS7_SIGNER_INFO_new()) {
    // A signer info whose version cannot be set is dropped, leaving the handle empty, and every
    // setter then returns 0.
    if (m_p7_si && !ASN1_INTEGER_set(m_p7_si->version, 1)) {
        m_p7_si.reset();
    }
}

int CPKCS7_SIGNER_INFO::set_digest_alg(int hash_nid) {
    return m_p7_si ? setAlgorithm(m_p7_si->digest_alg, hash_nid) : 0;
}

int CPKCS7_SIGNER_INFO::set_digest_enc_alg(int enc_nid) {
    return m_p7_si ? setAlgorithm(m_p7_si->digest_enc_alg, enc_nid) : 0;
}

int CPKCS7_SIGNER_INFO::set_enc_digest(const std::string& enc_digest) {
    // The library takes an int length, so longer input is refused rather than cut short by the
    // cast.
    if (!m_p7_si || enc_digest.size() > static_cast<size_t>(INT_MAX)) {
        return 0;
    }
    return ASN1_OCTET_STRING_set(m_p7_si->enc_digest, reinterpret_cast<const unsigned char*>(enc_digest.data()),
                                 static_cast<int>(enc_digest.size()));
}

int CPKCS7_SIGNER_INFO::set_issuer_and_serial(const CX509& cert) {
    X509* x = cert;
    if (!m_p7_si || x == nullptr) {
        return 0;
    }
    PKCS7_ISSUER_AND_SERIAL* ias = m_p7_si->issuer_and_serial;
    // The certificate's issuer is copied into the signer info; this 1 or 0 is what the method
    // returns.
    const int named = X509_NAME_set(&ias->issuer, X509_get_issuer_name(x));
    // The serial is duplicated before the old one is freed, so a failed duplicate leaves the
    // previous serial in place.
    ASN1_INTEGER* serial = ASN1_INTEGER_dup(X509_get0_serialNumber(x));
    if (serial != nullptr) {
        ASN1_INTEGER_free(ias->serial);
        ias->serial = serial;
    }
    return named;
}

PKCS7_SIGNER_INFO* CPKCS7_SIGNER_INFO::Detach() {
    // From here the caller owns the signer info and this handle is empty.
    return m_p7_si.release();
}

// ---- CPKCS7 ----------------------------------------------------------------

CPKCS7::CPKCS7() : m_p7(PKCS7_new()) {}

CPKCS7::CPKCS7(PKCS7* p, bool bTakeOwner) {
    if (p != nullptr) {
        // Without ownership the object is duplicated, so the handle always owns what it holds; a
        // null p leaves it empty.
        m_p7.reset(bTakeOwner ? p : PKCS7_dup(p));
    }
}

int CPKCS7::type() const {
    return (m_p7 && m_p7->type != nullptr) ? OBJ_obj2nid(m_p7->type) : NID_undef;
}

int CPKCS7::set_type(int type) {
    // PKCS7_set_type also creates the content structure for the type, which is what later makes
    // isSigned true for signed data.
    return m_p7 ? PKCS7_set_type(m_p7.get(), type) : 0;
}

bool CPKCS7::detached() const {
    // The library's control reads the inner content without checking it is
    // there.
    if (!isSigned(m_p7.get()) || m_p7->d.sign->contents == nullptr) {
        return false;
    }
    return PKCS7_get_detached(m_p7.get()) != 0;
}

int CPKCS7::set_detached() {
    return isSigned(m_p7.get()) ? static_cast<int>(PKCS7_set_detached(m_p7.get(), 1)) : 0;
}

std::string CPKCS7::sign_content() const {
    // Detached or unsigned messages give an empty string, the same as empty content.
    if (!isSigned(m_p7.get()) || detached()) {
        return {};
    }
    // Content of another type than data (a time-stamp token's TSTInfo, for
    // one) is an OCTET STRING too, the way CMS carries every content type.
    const PKCS7* inner = m_p7->d.sign->contents;
    const ASN1_OCTET_STRING* os = nullptr;
    // Data content keeps its OCTET STRING in d.data; any other type keeps a generic value in
    // d.other, used only when that is an OCTET STRING.
    if (PKCS7_type_is_data(inner)) {
        os = inner->d.data;
    } else if (inner->d.other != nullptr && inner->d.other->type == V_ASN1_OCTET_STRING) {
        os = inner->d.other->value.octet_string;
    }
    if (os == nullptr) {
        return {};
    }
    // The length comes from the string, so zero bytes inside the content are kept.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(os)),
                       static_cast<size_t>(ASN1_STRING_length(os)));
}

int CPKCS7::set_sign_content(const std::string& content) {
    // Empty content makes the message detached instead of storing an empty OCTET STRING.
    if (content.empty()) {
        return set_detached();
    }
    // PKCS7_content_new puts a fresh data object in place of the inner content; its OCTET STRING
    // is filled below.
    if (!isSigned(m_p7.get()) || content.size() > static_cast<size_t>(INT_MAX) ||
        !PKCS7_content_new(m_p7.get(), NID_pkcs7_data)) {
        return 0;
    }
    return ASN1_OCTET_STRING_set(m_p7->d.sign->contents->d.data, reinterpret_cast<const unsigned char*>(content.data()),
                                 static_cast<int>(content.size()));
}

int CPKCS7::add_certificate(const CX509& cert) {
    X509* x = cert;
    return (m_p7 && x != nullptr) ? PKCS7_add_certificate(m_p7.get(), x) : 0;
}

int CPKCS7::add_signer(CPKCS7_SIGNER_INFO& si) {
    PKCS7_SIGNER_INFO* p = si;
    if (!m_p7 || p == nullptr || !PKCS7_add_signer(m_p7.get(), p)) {
        return 0;  // si keeps what it held
    }
    // The library keeps the pointer itself in its signer list, so ownership passes only after
    // success; detaching earlier would lose the object on failure.
    si.Detach();
    return 1;
}

std::string CPKCS7::toDER() const {
    if (!m_p7) {
        return {};
    }
    // A null output pointer only measures; the second call writes into the sized string.
    const int len = i2d_PKCS7(m_p7.get(), nullptr);
    if (len <= 0) {
        return {};
    }
    std::string der(static_cast<size_t>(len), '\0');
    unsigned char* out = reinterpret_cast<unsigned char*>(&der[0]);
    // i2d advances the pointer it is given, hence the local copy; a length that differs from the
    // measured one gives an empty string.
    if (i2d_PKCS7(m_p7.get(), &out) != len) {
        return {};
    }
    return der;
}

CPKCS7 CPKCS7::FromDER(const unsigned char* der, long len) {
    if (der == nullptr || len <= 0) {
        return CPKCS7(nullptr, true);
    }
    const unsigned char* p = der;
    // d2i advances p, a copy, so der stays as given; a parse failure gives null and so an empty
    // handle.
    return CPKCS7(d2i_PKCS7(nullptr, &p, len), true);
}

}  // namespace Openssl
