#include "SM/sm2_asn1.h"

#include "SM/ossl_ptr.h"

#include <openssl/asn1t.h>
#include <openssl/crypto.h>

#include <cstring>

namespace sm {

namespace {

// The template decoder reads BER: long-form lengths, INTEGERs with extra
// leading octets, and (for the BIGNUM fields) a negative INTEGER read as its
// magnitude. Signatures and cipher texts are DER by definition, and a second
// encoding of the same value lets one message pass for another, so a value
// is kept only when encoding it again gives exactly the bytes it came from,
// with nothing left over behind it, and its fields have their sizes.
template <typename T>
T* decodeDer(T** a, const unsigned char** in, long len, const ASN1_ITEM* it, bool (*fieldsOk)(const T&),
             void (*freeValue)(T*)) {
    if (in == nullptr || *in == nullptr || len <= 0) {
        return nullptr;
    }
    const unsigned char* p = *in;
    T* v = reinterpret_cast<T*>(ASN1_item_d2i(nullptr, &p, len, it));
    if (v == nullptr) {
        return nullptr;
    }
    const long used = static_cast<long>(p - *in);
    bool ok = used == len && fieldsOk(*v);
    if (ok) {
        unsigned char* der = nullptr;
        const int n = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(v), &der, it);
        const ossl::OpensslBytes again(der);
        ok = n > 0 && n == used && std::memcmp(again.get(), *in, static_cast<size_t>(n)) == 0;
    }
    if (!ok) {
        freeValue(v);
        return nullptr;
    }
    if (a != nullptr) {
        freeValue(*a);
        *a = v;
    }
    *in = p;
    return v;
}

bool signatureFieldsOk(const EC_SM2_SIG& v) {
    return v.r != nullptr && v.s != nullptr;
}

// C3 is an SM3 digest; C2 is as long as the message, which is never empty.
bool cipherFieldsOk(const EC_SM2_CIPHER& v) {
    return v.x != nullptr && v.y != nullptr && v.hash != nullptr && ASN1_STRING_length(v.hash) == 32 &&
           v.ciphertext != nullptr && ASN1_STRING_length(v.ciphertext) > 0;
}

}  // namespace

// GM/T 0009-2012, 7.2: SM2Signature ::= SEQUENCE { R INTEGER, S INTEGER }
ASN1_SEQUENCE(EC_SM2_SIG) =
    {
        ASN1_SIMPLE(EC_SM2_SIG, r, BIGNUM),
        ASN1_SIMPLE(EC_SM2_SIG, s, BIGNUM),
} ASN1_SEQUENCE_END(EC_SM2_SIG)

        IMPLEMENT_ASN1_ALLOC_FUNCTIONS(EC_SM2_SIG)

            EC_SM2_SIG
    * d2i_EC_SM2_SIG(EC_SM2_SIG * *a, const unsigned char** in, long len) {
    return decodeDer(a, in, len, ASN1_ITEM_rptr(EC_SM2_SIG), signatureFieldsOk, EC_SM2_SIG_free);
}

int i2d_EC_SM2_SIG(const EC_SM2_SIG* a, unsigned char** out) {
    return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(a), out, ASN1_ITEM_rptr(EC_SM2_SIG));
}

// GM/T 0009-2012, 7.2: SM2Cipher ::= SEQUENCE { XCoordinate INTEGER,
// YCoordinate INTEGER, HASH OCTET STRING (SIZE(32)), CipherText OCTET STRING }
ASN1_SEQUENCE(EC_SM2_CIPHER) =
    {
        ASN1_SIMPLE(EC_SM2_CIPHER, x, BIGNUM),
        ASN1_SIMPLE(EC_SM2_CIPHER, y, BIGNUM),
        ASN1_SIMPLE(EC_SM2_CIPHER, hash, ASN1_OCTET_STRING),
        ASN1_SIMPLE(EC_SM2_CIPHER, ciphertext, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(EC_SM2_CIPHER)

        IMPLEMENT_ASN1_ALLOC_FUNCTIONS(EC_SM2_CIPHER)

            EC_SM2_CIPHER
    * d2i_EC_SM2_CIPHER(EC_SM2_CIPHER * *a, const unsigned char** in, long len) {
    return decodeDer(a, in, len, ASN1_ITEM_rptr(EC_SM2_CIPHER), cipherFieldsOk, EC_SM2_CIPHER_free);
}

int i2d_EC_SM2_CIPHER(const EC_SM2_CIPHER* a, unsigned char** out) {
    return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(a), out, ASN1_ITEM_rptr(EC_SM2_CIPHER));
}

// The curve-parameter choice of RFC 5480, 2.1.1 without the explicit form:
// SM2 keys always name their curve.
ASN1_CHOICE(SM2PKPARAMETERS) =
    {
        ASN1_SIMPLE(SM2PKPARAMETERS, value.named_curve, ASN1_OBJECT),
        ASN1_SIMPLE(SM2PKPARAMETERS, value.implicitlyCA, ASN1_NULL),
} ASN1_CHOICE_END(SM2PKPARAMETERS)

        IMPLEMENT_ASN1_FUNCTIONS(SM2PKPARAMETERS)

    // RFC 5915, 3 (ECPrivateKey), which GM/T 0010 uses for SM2 keys too.
    ASN1_SEQUENCE(SM2_PRIVATEKEY) =
        {
            ASN1_EMBED(SM2_PRIVATEKEY, version, INT32),
            ASN1_SIMPLE(SM2_PRIVATEKEY, privateKey, ASN1_OCTET_STRING),
            ASN1_EXP_OPT(SM2_PRIVATEKEY, parameters, SM2PKPARAMETERS, 0),
            ASN1_EXP_OPT(SM2_PRIVATEKEY, publicKey, ASN1_BIT_STRING, 1),
} ASN1_SEQUENCE_END(SM2_PRIVATEKEY)

            IMPLEMENT_ASN1_FUNCTIONS(SM2_PRIVATEKEY)

}  // namespace sm
