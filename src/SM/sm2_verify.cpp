// SM2 signatures checked against a certificate's key: raw r || s alone, and
// the signers of GM/T 0010 signed data (r || s or DER, with or without signed
// attributes); and the conversions between the two signature forms.

#include "SM/fp7.h"
#include "SM/ossl_ptr.h"
#include "SM/sm2_asn1.h"
#include "SM/sm2_lib.h"
#include "SM/sm3.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

namespace sm {

namespace {

constexpr size_t kHalf = SM2_RAW_SIG_LEN / 2;

// The order n of the SM2 curve: r and s of a signature lie in [1, n-1].
const BIGNUM* sm2Order() {
    static const BIGNUM* n = [] {
        BIGNUM* bn = nullptr;
        BN_hex2bn(&bn, "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");
        return bn;
    }();
    return n;
}

bool inRange(const BIGNUM* v) {
    return v != nullptr && !BN_is_negative(v) && !BN_is_zero(v) && BN_cmp(v, sm2Order()) < 0;
}

// An SM2 verification context for the certificate's key with the method's
// defaults (SM3, identity "1234567812345678"), which are what the tokens sign
// with and what other SM2 software assumes when nothing else is agreed.
struct Verifier {
    ossl::EvpPkeyPtr pkey;
    ossl::EvpPkeyCtxPtr ctx;

    explicit Verifier(X509* x509) {
        ossl::EcKeyPtr ec(x509 != nullptr ? EC_KEY_from_X509(x509) : nullptr);
        if (!ec) {
            return;
        }
        pkey.reset(EVP_PKEY_SM2_init(ec.get()));
        if (!pkey) {
            return;
        }
        ec.release();  // the key object holds it now
        ctx.reset(EVP_PKEY_CTX_new(pkey.get(), nullptr));
        if (ctx && EVP_PKEY_verify_init(ctx.get()) <= 0) {
            ctx.reset();
        }
    }
    bool ok() const { return ctx != nullptr; }
    bool verify(const unsigned char* rs, const unsigned char* msg, size_t msglen) const {
        return EVP_PKEY_verify(ctx.get(), rs, SM2_RAW_SIG_LEN, msg, msglen) > 0;
    }
};

// sig holds at least 64 bytes. Some tokens hand out r and s little-endian:
// when the first attempt fails, each half is reversed in place and tried once
// more.
int verifyRaw(const Verifier& v, unsigned char* sig, const unsigned char* msg, size_t msglen) {
    if (v.verify(sig, msg, msglen)) {
        return 1;
    }
    std::reverse(sig, sig + kHalf);
    std::reverse(sig + kHalf, sig + SM2_RAW_SIG_LEN);
    return v.verify(sig, msg, msglen) ? 1 : 0;
}

// What the signature of a signer info covers: its content, or, when it has
// signed attributes, their DER as a SET OF (the [0] IMPLICIT tag replaced by
// SET), in the order received. The attributes must then name the content
// type of the message and hold the SM3 digest of the content, each exactly
// once with exactly one value; "" with ok false otherwise.
std::string signedBytes(const SM2_P7* p7, const SM2_SIGNER_INFO* si, const unsigned char* msg, size_t msglen,
                        bool& ok) {
    ok = false;
    const STACK_OF(X509_ATTRIBUTE)* attrs = si->auth_attr;
    if (attrs == nullptr) {
        ok = true;
        return std::string(reinterpret_cast<const char*>(msg), msglen);
    }
    const ASN1_OBJECT* innerType = nullptr;
    if (translateinternalnid(OBJ_obj2nid(p7->type)) == NID_internal_sm2p7signed && p7->d.sign != nullptr &&
        p7->d.sign->contents != nullptr) {
        innerType = p7->d.sign->contents->type;
    }
    if (innerType == nullptr || OBJ_length(innerType) == 0) {
        return {};
    }
    const ASN1_OBJECT* digestOid = OBJ_nid2obj(NID_pkcs9_messageDigest);
    const ASN1_OBJECT* typeOid = OBJ_nid2obj(NID_pkcs9_contentType);
    int digests = 0;
    int types = 0;
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attrs); ++i) {
        X509_ATTRIBUTE* attr = sk_X509_ATTRIBUTE_value(attrs, i);
        const ASN1_OBJECT* id = X509_ATTRIBUTE_get0_object(attr);
        const bool isDigest = OBJ_cmp(id, digestOid) == 0;
        const bool isType = OBJ_cmp(id, typeOid) == 0;
        if (!isDigest && !isType) {
            continue;
        }
        const ASN1_TYPE* value = X509_ATTRIBUTE_count(attr) == 1 ? X509_ATTRIBUTE_get0_type(attr, 0) : nullptr;
        if (isDigest) {
            ++digests;
            unsigned char md[32];
            if (value == nullptr || value->type != V_ASN1_OCTET_STRING ||
                ASN1_STRING_length(value->value.octet_string) != static_cast<int>(sizeof md) ||
                SM3(msg, msglen, md) == nullptr ||
                CRYPTO_memcmp(md, ASN1_STRING_get0_data(value->value.octet_string), sizeof md) != 0) {
                return {};
            }
        } else {
            ++types;
            if (value == nullptr || value->type != V_ASN1_OBJECT || OBJ_cmp(value->value.object, innerType) != 0) {
                return {};
            }
        }
    }
    if (digests != 1 || types != 1) {
        return {};
    }
    unsigned char* der = nullptr;
    const int len = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(attrs), &der, ASN1_ITEM_rptr(SM2_ATTR_VERIFY));
    ossl::OpensslBytes owned(der);
    if (len <= 0) {
        return {};
    }
    ok = true;
    return std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
}

}  // namespace

std::string SM2_sig_der_to_raw(const unsigned char* der, size_t len) {
    if (der == nullptr || len == 0 || len > 128) {
        return {};
    }
    const unsigned char* p = der;
    ossl::EcSm2SigPtr sig(d2i_EC_SM2_SIG(nullptr, &p, static_cast<long>(len)));
    if (!sig || p != der + len || !inRange(sig->r) || !inRange(sig->s)) {
        return {};
    }
    // The decoder takes BER and reads INTEGER contents without their sign;
    // only an input that is exactly the DER of what was read is DER.
    unsigned char* again = nullptr;
    const int againLen = i2d_EC_SM2_SIG(sig.get(), &again);
    ossl::OpensslBytes owned(again);
    if (againLen != static_cast<int>(len) || memcmp(again, der, len) != 0) {
        return {};
    }
    std::string rs(SM2_RAW_SIG_LEN, '\0');
    auto* out = reinterpret_cast<unsigned char*>(&rs[0]);
    if (BN_bn2binpad(sig->r, out, kHalf) != static_cast<int>(kHalf) ||
        BN_bn2binpad(sig->s, out + kHalf, kHalf) != static_cast<int>(kHalf)) {
        return {};
    }
    return rs;
}

std::string SM2_sig_raw_to_der(const std::string& rs) {
    if (rs.size() != SM2_RAW_SIG_LEN) {
        return {};
    }
    ossl::EcSm2SigPtr sig(EC_SM2_SIG_new());
    if (!sig) {
        return {};
    }
    const auto* in = reinterpret_cast<const unsigned char*>(rs.data());
    if (BN_bin2bn(in, kHalf, sig->r) == nullptr || BN_bin2bn(in + kHalf, kHalf, sig->s) == nullptr) {
        return {};
    }
    unsigned char* der = nullptr;
    const int len = i2d_EC_SM2_SIG(sig.get(), &der);
    ossl::OpensslBytes owned(der);
    return len > 0 ? std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(len)) : std::string();
}

int SM2Verify(X509* x509, unsigned char* puchsig, int isiglen, unsigned char* puchmsg, int imsglen) {
    if (x509 == nullptr || puchsig == nullptr || puchmsg == nullptr || isiglen <= 0 || imsglen <= 0 ||
        static_cast<size_t>(isiglen) < SM2_RAW_SIG_LEN) {
        return 0;
    }
    const Verifier v(x509);
    return v.ok() ? verifyRaw(v, puchsig, puchmsg, static_cast<size_t>(imsglen)) : 0;
}

int SM2VerifyDer(X509* x509, const unsigned char* der, size_t derlen, const unsigned char* msg, size_t msglen) {
    const std::string rs = SM2_sig_der_to_raw(der, derlen);
    if (x509 == nullptr || rs.empty() || msg == nullptr || msglen == 0) {
        return 0;
    }
    const Verifier v(x509);
    return v.ok() && v.verify(reinterpret_cast<const unsigned char*>(rs.data()), msg, msglen) ? 1 : 0;
}

int SM2_P7_signatureVerify(SM2_P7* p7, SM2_SIGNER_INFO* si, X509* x509, unsigned char* msg, int msglen) {
    if (msg == nullptr || msglen <= 0 || p7 == nullptr || p7->type == nullptr || si == nullptr) {
        return 0;
    }
    const int type = translateinternalnid(OBJ_obj2nid(p7->type));
    if (type != NID_internal_sm2p7signed && type != NID_internal_sm2p7signenvdata) {
        return 0;
    }
    ASN1_OCTET_STRING* sig = si->enc_digest;
    if (sig == nullptr || ASN1_STRING_length(sig) <= 0) {
        return 0;
    }
    bool covered = false;
    const std::string tbs = signedBytes(p7, si, msg, static_cast<size_t>(msglen), covered);
    const Verifier v(x509);
    if (!covered || !v.ok()) {
        return 0;
    }
    const auto* tbsBytes = reinterpret_cast<const unsigned char*>(tbs.data());
    // Read the DER form before the raw attempt may reverse the bytes.
    const size_t siglen = static_cast<size_t>(ASN1_STRING_length(sig));
    std::string fromDer = SM2_sig_der_to_raw(sig->data, siglen);
    // The digest is SM3 whatever the signer names. The signature is r || s
    // (this system's own form, tried in both byte orders) or the DER
    // SEQUENCE { r, s } that other SM2 software writes.
    if (siglen == SM2_RAW_SIG_LEN && verifyRaw(v, sig->data, tbsBytes, tbs.size()) == 1) {
        return 1;
    }
    if (!fromDer.empty() && v.verify(reinterpret_cast<const unsigned char*>(fromDer.data()), tbsBytes, tbs.size())) {
        return 1;
    }
    return 0;
}

}  // namespace sm
