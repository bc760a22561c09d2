// The SM2 ASN.1 method: SubjectPublicKeyInfo, PKCS#8, parameters and printing
// of SM2 keys. SM2-flagged keys name their curve by the SM2 identifier
// 1.2.156.10197.1.301 (GM/T 0006); other EC keys write explicit parameters.

#include "SM/sm2_lib.h"

#include "SM/sm_oid.h"
#include "SM/sm2_util.h"

#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <memory>

namespace sm {

using detail::BnCtxPtr;
using detail::BnPtr;
using detail::EcKeyPtr;
using detail::GroupPtr;
using detail::PointPtr;

namespace {

// Failures go onto the library's queue in its EC family, under this unit.
void ec_error(int reason, const char* func) {
    // Pushes one error entry: ERR_new opens it, ERR_set_debug records the unit and function (line
    // always 0), ERR_set_error fills library and reason; the three calls are needed in this order.
    ERR_new();
    ERR_set_debug("./SM/sm2_pameth", 0, func);
    ERR_set_error(ERR_LIB_EC, reason, nullptr);
}

// The EC key of pkey; null (and nothing on the error queue) for an empty or
// non-EC key object.
const EC_KEY* ec_of(const EVP_PKEY* pkey) {
    // A non-EC key gives null, so every public function below that uses this returns its failure
    // value (0 or -2) without touching the key.
    return pkey != nullptr && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_EC ? EVP_PKEY_get0_EC_KEY(pkey) : nullptr;
}

// An AlgorithmIdentifier parameter until it is handed over.
struct AlgParam {
    // V_ASN1_UNDEF with a null value means nothing is held; the destructor then frees nothing.
    int type = V_ASN1_UNDEF;
    void* value = nullptr;

    AlgParam() = default;
    AlgParam(const AlgParam&) = delete;
    AlgParam& operator=(const AlgParam&) = delete;
    ~AlgParam() {
        // The type picks the free function: an OBJECT value is an ASN1_OBJECT, every other value
        // is freed as an ASN1_STRING (the SEQUENCE case of eckey_sm2_param2type).
        if (type == V_ASN1_OBJECT) {
            ASN1_OBJECT_free(static_cast<ASN1_OBJECT*>(value));
        } else {
            ASN1_STRING_free(static_cast<ASN1_STRING*>(value));
        }
    }
    // Called only once ownership has passed to the library; the type is kept, but with a null
    // value the destructor frees nothing.
    void* release() {
        void* v = value;
        value = nullptr;
        return v;
    }
};

// Decoded keys on the SM2 group are SM2 keys.
EC_KEY* mark_if_sm2(EC_KEY* ec) {
    // Only a group that carries the curve name NID_sm2 is flagged; explicit parameters without a
    // curve name leave the key unflagged. Null passes through unchanged.
    const EC_GROUP* group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
    if (group != nullptr && EC_GROUP_get_curve_name(group) == NID_sm2) {
        EC_KEY_set_flags(ec, EC_FLAG_SM2);
    }
    return ec;
}

// Takes ec by value so that on every failure path the EcKeyPtr frees the key; only after the
// library accepts it is ownership released to pkey.
int assign(EVP_PKEY* pkey, EcKeyPtr ec) {
    if (pkey == nullptr || !ec || EVP_PKEY_assign_EC_KEY(pkey, ec.get()) != 1) {
        return 0;
    }
    ec.release();
    return 1;
}

// An EC key decoded from DER (parameters or ECPrivateKey) into pkey.
int decode_into(EC_KEY* (*d2i)(EC_KEY**, const unsigned char**, long), EVP_PKEY* pkey, const unsigned char** pder,
                int derlen, const char* func) {
    // A null pder gives a null key and so EC_R_DECODE_ERROR instead of a call into d2i; on success
    // d2i advances *pder past the bytes it read.
    EcKeyPtr ec(pder != nullptr ? d2i(nullptr, pder, derlen) : nullptr);
    if (!ec) {
        ec_error(EC_R_DECODE_ERROR, func);
        return 0;
    }
    mark_if_sm2(ec.get());
    return assign(pkey, std::move(ec));
}

// ktype selects the part printed: 0 parameters only, 1 adds the public point, 2 adds the private
// key as well.
int do_EC_SM2_KEY_print(BIO* bp, const EC_KEY* x, int off, int ktype) {
    const EC_GROUP* group = x != nullptr ? EC_KEY_get0_group(x) : nullptr;
    if (bp == nullptr || group == nullptr) {
        ec_error(ERR_R_PASSED_NULL_PARAMETER, __func__);
        return 0;
    }
    const char* ecstr = ktype == 2 ? "Private-Key" : ktype == 1 ? "Public-Key" : "ECDSA-Parameters";
    const BIGNUM* priv = ktype == 2 ? EC_KEY_get0_private_key(x) : nullptr;
    // The point is turned into one big number in the key's own conversion form, so the printed
    // "pub:" bytes match its octet encoding.
    const EC_POINT* pubPoint = ktype > 0 ? EC_KEY_get0_public_key(x) : nullptr;
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr pub;
    if (pubPoint != nullptr) {
        pub.reset(ctx ? EC_POINT_point2bn(group, pubPoint, EC_KEY_get_conv_form(x), nullptr, ctx.get()) : nullptr);
        if (!pub) {
            ec_error(ERR_R_EC_LIB, __func__);
            return 0;
        }
    }
    // Output order is header with the order's bit length, private key, public point, then the
    // group parameters; the first write that fails stops the chain and gives ERR_R_BIO_LIB.
    if (BIO_indent(bp, off, 128) != 1 || BIO_printf(bp, "%s: (%d bit)\n", ecstr, EC_GROUP_order_bits(group)) <= 0 ||
        (priv != nullptr && ASN1_bn_print(bp, "priv:", priv, nullptr, off) != 1) ||
        (pub && ASN1_bn_print(bp, "pub: ", pub.get(), nullptr, off) != 1) ||
        ECPKParameters_print(bp, group, off) != 1) {
        ec_error(ERR_R_BIO_LIB, __func__);
        return 0;
    }
    return 1;
}

// The signer's signature algorithm: the library's identifier for the digest
// algorithm already in the signer info and this key's type.
int set_signature_alg(const EVP_PKEY* pkey, X509_ALGOR* digestAlg, X509_ALGOR* sigAlg) {
    // -1 is the failure value the library's control dispatch expects from these signing controls.
    if (digestAlg == nullptr || sigAlg == nullptr) {
        return -1;
    }
    const ASN1_OBJECT* digestObj = nullptr;
    X509_ALGOR_get0(&digestObj, nullptr, nullptr, digestAlg);
    const int hnid = digestObj != nullptr ? OBJ_obj2nid(digestObj) : NID_undef;
    int snid = NID_undef;
    // The library's signature table maps (digest, key type) to a signature identifier, for example
    // SHA-256 with an EC key to ecdsa-with-SHA256; a pair not in the table fails with -1.
    if (hnid == NID_undef || OBJ_find_sigid_by_algs(&snid, hnid, EVP_PKEY_get_id(pkey)) != 1) {
        return -1;
    }
    // V_ASN1_UNDEF leaves the signature algorithm without parameters.
    return X509_ALGOR_set0(sigAlg, OBJ_nid2obj(snid), V_ASN1_UNDEF, nullptr) == 1 ? 1 : -1;
}

}  // namespace

// On failure *pptype and *ppval are left untouched, so an AlgParam passed in keeps its empty
// state.
int eckey_sm2_param2type(int* pptype, void** ppval, const EC_KEY* ec_key) {
    const EC_GROUP* group = ec_key != nullptr ? EC_KEY_get0_group(ec_key) : nullptr;
    if (pptype == nullptr || ppval == nullptr || group == nullptr) {
        ec_error(EC_R_MISSING_PARAMETERS, __func__);
        return 0;
    }
    if (EC_KEY_is_sm2(ec_key)) {
        // OBJ_dup: a copy the caller may free, whether the library's object
        // is built in or was created at run time.
        const ASN1_OBJECT* known = SM2_OBJ_nid2obj(NID_internal_sm2);
        ASN1_OBJECT* obj = known != nullptr ? OBJ_dup(known) : nullptr;
        if (obj == nullptr) {
            ec_error(EC_R_MISSING_OID, __func__);
            return 0;
        }
        *ppval = obj;
        *pptype = V_ASN1_OBJECT;
        return 1;
    }
    unsigned char* encoded = nullptr;
    // With a null output pointer i2d_ECParameters allocates the buffer itself; der owns it until
    // it is handed to the string.
    const int len = i2d_ECParameters(ec_key, &encoded);
    ossl::OpensslBytes der(encoded);
    // A length of 0 or less means encoding failed, and no string is created.
    ASN1_STRING* str = len > 0 ? ASN1_STRING_new() : nullptr;
    if (str == nullptr) {
        ec_error(ERR_R_EC_LIB, __func__);
        return 0;
    }
    ASN1_STRING_set0(str, der.release(), len);  // str holds the bytes now
    *ppval = str;
    *pptype = V_ASN1_SEQUENCE;
    return 1;
}

// The inverse of eckey_sm2_param2type, used by both public and private key decoding to build a key
// that already has its group.
EC_KEY* eckey_sm2_type2param(int ptype, const void* pval) {
    if (ptype == V_ASN1_SEQUENCE && pval != nullptr) {
        const auto* str = static_cast<const ASN1_STRING*>(pval);
        const unsigned char* p = ASN1_STRING_get0_data(str);
        // The whole string content is parsed; the key is marked when the encoded group names the
        // SM2 curve, and null passes through mark_if_sm2 unchanged.
        EC_KEY* ec = d2i_ECParameters(nullptr, &p, ASN1_STRING_length(str));
        if (ec == nullptr) {
            ec_error(EC_R_DECODE_ERROR, __func__);
        }
        return mark_if_sm2(ec);
    }
    if (ptype == V_ASN1_OBJECT && pval != nullptr) {
        const int nid = OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(pval));
        // The SM2 identifier goes through EC_KEY_SM2_init, so the key gets the SM2 group and
        // EC_FLAG_SM2 at once.
        if (nid == NID_sm2) {
            EC_KEY* ec = EC_KEY_SM2_init(nullptr);
            if (ec == nullptr) {
                ec_error(ERR_R_EC_LIB, __func__);
            }
            return ec;
        }
        // Any other identifier must be a curve the library knows; an unknown one makes
        // EC_GROUP_new_by_curve_name return null and ends in EC_R_UNKNOWN_GROUP.
        GroupPtr group(EC_GROUP_new_by_curve_name(nid));
        EcKeyPtr ec(group ? EC_KEY_new() : nullptr);
        if (!ec || EC_KEY_set_group(ec.get(), group.get()) != 1) {
            ec_error(EC_R_UNKNOWN_GROUP, __func__);
            return nullptr;
        }
        return ec.release();
    }
    ec_error(EC_R_DECODE_ERROR, __func__);
    return nullptr;
}

int eckey_sm2_pub_encode(X509_PUBKEY* pk, const EVP_PKEY* pkey) {
    const EC_KEY* ec = ec_of(pkey);
    AlgParam param;
    if (pk == nullptr || ec == nullptr || eckey_sm2_param2type(&param.type, &param.value, ec) != 1) {
        return 0;
    }
    unsigned char* encoded = nullptr;
    // The point as octets in the key's conversion form, for example 65 bytes (0x04, x, y) for an
    // uncompressed point on a 256-bit curve.
    const int penclen = i2o_ECPublicKey(ec, &encoded);
    ossl::OpensslBytes penc(encoded);
    if (penclen <= 0) {
        ec_error(ERR_R_EC_LIB, __func__);
        return 0;
    }
    // The algorithm is always id-ecPublicKey; only the parameter tells SM2 apart.
    // X509_PUBKEY_set0_param takes both buffers only when it succeeds, so neither is released
    // before.
    if (X509_PUBKEY_set0_param(pk, OBJ_nid2obj(NID_X9_62_id_ecPublicKey), param.type, param.value, penc.get(),
                               penclen) != 1) {
        ec_error(ERR_R_X509_LIB, __func__);
        return 0;
    }
    penc.release();  // pk holds the encoding now
    // On success pk owns the parameter as well.
    param.release();
    return 1;
}

int eckey_sm2_pub_decode(EVP_PKEY* pkey, const X509_PUBKEY* pubkey) {
    const unsigned char* p = nullptr;
    int pklen = 0;
    X509_ALGOR* palg = nullptr;
    // The returned pointers point into pubkey; nothing here is freed.
    if (pkey == nullptr || pubkey == nullptr || X509_PUBKEY_get0_param(nullptr, &p, &pklen, &palg, pubkey) != 1) {
        ec_error(EC_R_DECODE_ERROR, __func__);
        return 0;
    }
    int ptype = V_ASN1_UNDEF;
    const void* pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, palg);
    // The group comes from the algorithm parameter first because o2i_ECPublicKey reads the point
    // into a key that must already have its group.
    EcKeyPtr ec(eckey_sm2_type2param(ptype, pval));
    // o2i_ECPublicKey fills the existing key through this pointer and does not make a new one.
    EC_KEY* raw = ec.get();
    if (!ec || o2i_ECPublicKey(&raw, &p, pklen) == nullptr) {
        ec_error(EC_R_DECODE_ERROR, __func__);
        return 0;
    }
    return assign(pkey, std::move(ec));
}

int eckey_sm2_pub_cmp(const EVP_PKEY* a, const EVP_PKEY* b) {
    // The group is taken from b alone; a point of a on another group gives EC_POINT_cmp's error.
    const EC_KEY* ea = ec_of(a);
    const EC_KEY* eb = ec_of(b);
    const EC_GROUP* group = eb != nullptr ? EC_KEY_get0_group(eb) : nullptr;
    const EC_POINT* pa = ea != nullptr ? EC_KEY_get0_public_key(ea) : nullptr;
    const EC_POINT* pb = eb != nullptr ? EC_KEY_get0_public_key(eb) : nullptr;
    if (group == nullptr || pa == nullptr || pb == nullptr) {
        return -2;
    }
    const int r = EC_POINT_cmp(group, pa, pb, nullptr);
    // EC_POINT_cmp gives 0 equal, 1 different, -1 error; these become 1, 0 and -2, for example -1
    // maps to -2.
    return r == 0 ? 1 : r == 1 ? 0 : -2;
}

int eckey_sm2_priv_decode(EVP_PKEY* pkey, const PKCS8_PRIV_KEY_INFO* p8) {
    const unsigned char* p = nullptr;
    int pklen = 0;
    const X509_ALGOR* palg = nullptr;
    if (pkey == nullptr || p8 == nullptr || PKCS8_pkey_get0(nullptr, &p, &pklen, &palg, p8) != 1) {
        ec_error(EC_R_DECODE_ERROR, __func__);
        return 0;
    }
    int ptype = V_ASN1_UNDEF;
    const void* pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, palg);
    EcKeyPtr ec(eckey_sm2_type2param(ptype, pval));
    EC_KEY* raw = ec.get();
    // ECPrivateKey is read into the key that already carries the group from the
    // AlgorithmIdentifier.
    if (!ec || d2i_ECPrivateKey(&raw, &p, pklen) == nullptr) {
        ec_error(EC_R_DECODE_ERROR, __func__);
        return 0;
    }
    // After decoding, a key whose group names the SM2 curve is flagged whichever path set that
    // group.
    mark_if_sm2(ec.get());
    // The public point is optional in ECPrivateKey (RFC 5915): derive it.
    if (EC_KEY_get0_public_key(ec.get()) == nullptr) {
        const EC_GROUP* group = EC_KEY_get0_group(ec.get());
        BnCtxPtr ctx(BN_CTX_new());
        PointPtr pub(EC_POINT_new(group));
        // The public point is computed as private key times the group generator.
        if (!ctx || !pub ||
            EC_POINT_mul(group, pub.get(), EC_KEY_get0_private_key(ec.get()), nullptr, nullptr, ctx.get()) != 1 ||
            EC_KEY_set_public_key(ec.get(), pub.get()) != 1) {
            ec_error(ERR_R_EC_LIB, __func__);
            return 0;
        }
    }
    return assign(pkey, std::move(ec));
}

int eckey_sm2_priv_encode(PKCS8_PRIV_KEY_INFO* p8, const EVP_PKEY* pkey) {
    const EC_KEY* ec = ec_of(pkey);
    AlgParam param;
    if (p8 == nullptr || ec == nullptr || eckey_sm2_param2type(&param.type, &param.value, ec) != 1) {
        return 0;
    }
    // The parameters go into the AlgorithmIdentifier, not into ECPrivateKey;
    // a copy carries that encoding flag so the caller's key is not touched.
    EcKeyPtr copy(EC_KEY_dup(ec));
    if (!copy) {
        ec_error(ERR_R_EC_LIB, __func__);
        return 0;
    }
    // EC_PKEY_NO_PARAMETERS keeps the optional parameters field out of the ECPrivateKey encoding.
    EC_KEY_set_enc_flags(copy.get(), EC_KEY_get_enc_flags(copy.get()) | EC_PKEY_NO_PARAMETERS);
    unsigned char* ep = nullptr;
    const int eplen = i2d_ECPrivateKey(copy.get(), &ep);
    if (eplen <= 0) {
        ec_error(ERR_R_EC_LIB, __func__);
        return 0;
    }
    // Version 0; PKCS8_pkey_set0 takes ep and the parameter only when it succeeds.
    if (PKCS8_pkey_set0(p8, OBJ_nid2obj(NID_X9_62_id_ecPublicKey), 0, param.type, param.value, ep, eplen) != 1) {
        // ep holds private key bytes, so it is wiped before being freed.
        OPENSSL_clear_free(ep, static_cast<size_t>(eplen));
        ec_error(ERR_R_ASN1_LIB, __func__);
        return 0;
    }
    param.release();
    return 1;
}

int int_ec_sm2_size(const EVP_PKEY* pkey) {
    const EC_KEY* ec = ec_of(pkey);
    // The largest DER ECDSA signature for the group, for example 72 bytes for a 256-bit order.
    return ec != nullptr ? ECDSA_size(ec) : 0;
}

int ec_bits(const EVP_PKEY* pkey) {
    const EC_KEY* ec = ec_of(pkey);
    const EC_GROUP* group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
    // The bit length of the group order, for example 256 on the SM2 curve; 0 without a group.
    return group != nullptr ? EC_GROUP_order_bits(group) : 0;
}

int ec_sm2_missing_parameters(const EVP_PKEY* pkey) {
    const EC_KEY* ec = ec_of(pkey);
    // 1 means parameters are missing, the library's convention for this slot.
    return ec == nullptr || EC_KEY_get0_group(ec) == nullptr ? 1 : 0;
}

int ec_sm2_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from) {
    const EC_KEY* source = ec_of(from);
    const EC_GROUP* group = source != nullptr ? EC_KEY_get0_group(source) : nullptr;
    if (to == nullptr || group == nullptr) {
        ec_error(EC_R_MISSING_PARAMETERS, __func__);
        return 0;
    }
    // get1 adds a reference that target drops when it goes out of scope; the EC_KEY inside to
    // stays.
    EcKeyPtr target(ec_of(to) != nullptr ? EVP_PKEY_get1_EC_KEY(to) : nullptr);
    if (!target) {
        EcKeyPtr fresh(EC_KEY_new());
        // A key object without an EC key gets a new empty one; set1 gives to its own reference,
        // and target keeps this one to set the group.
        if (!fresh || EVP_PKEY_set1_EC_KEY(to, fresh.get()) != 1) {
            ec_error(ERR_R_EC_LIB, __func__);
            return 0;
        }
        target = std::move(fresh);
    }
    // EC_KEY_set_group stores its own copy of the group, so from keeps its own.
    if (EC_KEY_set_group(target.get(), group) != 1) {
        ec_error(ERR_R_EC_LIB, __func__);
        return 0;
    }
    // The SM2 marking follows the parameters, so a key given SM2 parameters becomes an SM2 key.
    if (EC_KEY_is_sm2(source)) {
        EC_KEY_set_flags(target.get(), EC_FLAG_SM2);
    }
    return 1;
}

int ec_sm2_cmp_parameters(const EVP_PKEY* a, const EVP_PKEY* b) {
    const EC_KEY* ea = ec_of(a);
    const EC_KEY* eb = ec_of(b);
    const EC_GROUP* ga = ea != nullptr ? EC_KEY_get0_group(ea) : nullptr;
    const EC_GROUP* gb = eb != nullptr ? EC_KEY_get0_group(eb) : nullptr;
    if (ga == nullptr || gb == nullptr) {
        return -2;
    }
    // EC_GROUP_cmp gives 0 for equal groups, 1 for different, -1 on error; mapped as in
    // eckey_sm2_pub_cmp.
    const int r = EC_GROUP_cmp(ga, gb, nullptr);
    return r == 0 ? 1 : r == 1 ? 0 : -2;
}

int eckey_sm2_param_decode(EVP_PKEY* pkey, const unsigned char** pder, int derlen) {
    return decode_into(d2i_ECParameters, pkey, pder, derlen, __func__);
}

int eckey_sm2_param_encode(const EVP_PKEY* pkey, unsigned char** pder) {
    const EC_KEY* ec = ec_of(pkey);
    // i2d convention: with pder null only the length is returned, otherwise the DER is written and
    // *pder advanced or allocated.
    return ec != nullptr ? i2d_ECParameters(ec, pder) : 0;
}

int eckey_sm2_param_print(BIO* bp, const EVP_PKEY* pkey, int indent, ASN1_PCTX*) {
    return do_EC_SM2_KEY_print(bp, ec_of(pkey), indent, 0);
}

int eckey_sm2_pub_print(BIO* bp, const EVP_PKEY* pkey, int indent, ASN1_PCTX*) {
    return do_EC_SM2_KEY_print(bp, ec_of(pkey), indent, 1);
}

int eckey_sm2_priv_print(BIO* bp, const EVP_PKEY* pkey, int indent, ASN1_PCTX*) {
    return do_EC_SM2_KEY_print(bp, ec_of(pkey), indent, 2);
}

void int_ec_sm2_free(EVP_PKEY* pkey) {
    // The slot frees the key object's EC_KEY when the library releases it.
    EC_KEY_free(const_cast<EC_KEY*>(ec_of(pkey)));
}

// digestAlg and sigAlg point into the signer info; set_signature_alg changes sigAlg in place.
int ec_sm2_pkey_ctrl(EVP_PKEY* pkey, int op, long arg1, void* arg2) {
    X509_ALGOR* digestAlg = nullptr;
    X509_ALGOR* sigAlg = nullptr;
    switch (op) {
    case ASN1_PKEY_CTRL_PKCS7_SIGN:
        // Any other arg1 is accepted with 1 and nothing changed.
        if (arg1 != 0) {
            return 1;
        }
        if (arg2 == nullptr) {
            return -1;
        }
        PKCS7_SIGNER_INFO_get0_algs(static_cast<PKCS7_SIGNER_INFO*>(arg2), nullptr, &digestAlg, &sigAlg);
        return set_signature_alg(pkey, digestAlg, sigAlg);
    case ASN1_PKEY_CTRL_CMS_SIGN:
        if (arg1 != 0) {
            return 1;
        }
        if (arg2 == nullptr) {
            return -1;
        }
        CMS_SignerInfo_get0_algs(static_cast<CMS_SignerInfo*>(arg2), nullptr, nullptr, &digestAlg, &sigAlg);
        return set_signature_alg(pkey, digestAlg, sigAlg);
    case ASN1_PKEY_CTRL_DEFAULT_MD_NID:
        if (arg2 == nullptr) {
            return -1;
        }
        *static_cast<int*>(arg2) = NID_sha1;
        return 2;
    default:
        return -2;
    }
}

int old_ec_sm2_priv_decode(EVP_PKEY* pkey, const unsigned char** pder, int derlen) {
    return decode_into(d2i_ECPrivateKey, pkey, pder, derlen, __func__);
}

int old_ec_sm2_priv_encode(const EVP_PKEY* pkey, unsigned char** pder) {
    const EC_KEY* ec = ec_of(pkey);
    return ec != nullptr ? i2d_ECPrivateKey(ec, pder) : 0;
}

EVP_PKEY_ASN1_METHOD* sm2_pameth_new() {
    // The key type is the number the library gives SM2; no valid number means no method.
    const int id = sm_library_nid(NID_internal_sm2);
    if (id <= 0) {
        return nullptr;
    }
    // Flags 0: a method of its own, not an alias of another key type.
    EVP_PKEY_ASN1_METHOD* ameth = EVP_PKEY_asn1_new(id, 0, "SM2", "SM2 algorithm");
    if (ameth == nullptr) {
        return nullptr;
    }
    // The public slots: decode, encode, compare, print, signature size and bit count, in the order
    // EVP_PKEY_asn1_set_public takes them.
    EVP_PKEY_asn1_set_public(ameth, eckey_sm2_pub_decode, eckey_sm2_pub_encode, eckey_sm2_pub_cmp, eckey_sm2_pub_print,
                             int_ec_sm2_size, ec_bits);
    EVP_PKEY_asn1_set_private(ameth, eckey_sm2_priv_decode, eckey_sm2_priv_encode, eckey_sm2_priv_print);
    // Parameter slots, including missing/copy/compare used when a key takes its parameters from
    // another key.
    EVP_PKEY_asn1_set_param(ameth, eckey_sm2_param_decode, eckey_sm2_param_encode, ec_sm2_missing_parameters,
                            ec_sm2_copy_parameters, ec_sm2_cmp_parameters, eckey_sm2_param_print);
    // Without the free slot the EC_KEY held by a key object of this type would not be released.
    EVP_PKEY_asn1_set_free(ameth, int_ec_sm2_free);
    EVP_PKEY_asn1_set_ctrl(ameth, ec_sm2_pkey_ctrl);
    // The legacy raw-DER private-key slots have no setter in 3.0; the two
    // functions are there for direct callers.
    return ameth;
}

}  // namespace sm
