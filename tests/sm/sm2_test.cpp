// SM2 signatures, encryption, Z/e and key checks. Every behaviour runs on every
// arithmetic: the default (dedicated, with the fastest field code of this CPU),
// the dedicated one on its portable field code, and the reference over the
// library's EC_POINT code.

#include "SM/sm2.h"
#include "SM/sm2_internal.h"
#include "SM/sm3.h"
#include "sm2_test_util.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {

using namespace sm2test;
using sm::Sm2Arith;

// Bundles the entry points of one arithmetic, so each TEST_P reaches them through api() without
// knowing which arithmetic runs. The arith field is what the tests pass to the *_with_k functions
// directly whenever a fixed k is needed, since sign and encrypt take no k.
struct Api {
    const char* name;
    Sm2Arith arith;
    BIGNUM* (*hash)(EC_KEY*, const char*, const unsigned char*, size_t, const EVP_MD*, int);
    int (*sign)(EC_KEY*, const char*, const unsigned char*, size_t, sm::EC_SM2_SIG*, const EVP_MD*);
    int (*verify)(EC_KEY*, const char*, const unsigned char*, size_t, const sm::EC_SM2_SIG*, const EVP_MD*);
    size_t (*encrypt)(EC_KEY*, const unsigned char*, size_t, unsigned char*, const EVP_MD*);
    size_t (*decrypt)(EC_KEY*, const unsigned char*, size_t, unsigned char*, const EVP_MD*);
    int (*generate)(EC_KEY*);
    int (*check)(EC_KEY*);
};

// One row per arithmetic, and INSTANTIATE_TEST_SUITE_P below runs every TEST_P once per row. The
// fast and reference rows point straight at public functions. The portable row wraps the internal
// functions in capture-free lambdas, which convert to the plain function pointers Api holds. Each
// lambda forwards Sm2Arith::Portable, and for signing and encryption a null k, which leaves the
// choice of k to the function.
const Api kApis[] = {
    {"fast", Sm2Arith::Fast, sm::EC_SM2_HashIdMessage, sm::EC_SM2_sign, sm::EC_SM2_verify, sm::EC_SM2_encrypt,
     sm::EC_SM2_decrypt, sm::EC_SM2_generate_key, sm::EC_SM2_check_key},
    {"portable", Sm2Arith::Portable,
     [](EC_KEY* k, const char* id, const unsigned char* m, size_t n, const EVP_MD* md, int flag) {
         // The flag is forwarded unchanged; the known-answer tests show that both values must give
         // the same e.
         return sm::sm2_hash_id_message(k, id, m, n, md, flag, Sm2Arith::Portable);
     },
     [](EC_KEY* k, const char* id, const unsigned char* m, size_t n, sm::EC_SM2_SIG* sig, const EVP_MD* md) {
         return sm::sm2_sign_with_k(k, id, m, n, sig, md, nullptr, Sm2Arith::Portable);
     },
     [](EC_KEY* k, const char* id, const unsigned char* m, size_t n, const sm::EC_SM2_SIG* sig, const EVP_MD* md) {
         return sm::sm2_verify(k, id, m, n, sig, md, Sm2Arith::Portable);
     },
     [](EC_KEY* k, const unsigned char* m, size_t n, unsigned char* out, const EVP_MD* md) {
         return sm::sm2_encrypt_with_k(k, m, n, out, md, nullptr, Sm2Arith::Portable);
     },
     [](EC_KEY* k, const unsigned char* c, size_t n, unsigned char* out, const EVP_MD* md) {
         return sm::sm2_decrypt(k, c, n, out, md, Sm2Arith::Portable);
     },
     [](EC_KEY* k) { return sm::sm2_generate_key(k, Sm2Arith::Portable); },
     [](EC_KEY* k) { return sm::sm2_check_key(k, Sm2Arith::Portable); }},
    {"reference", Sm2Arith::Reference, sm::ref::EC_SM2_HashIdMessage, sm::ref::EC_SM2_sign, sm::ref::EC_SM2_verify,
     sm::ref::EC_SM2_encrypt, sm::ref::EC_SM2_decrypt, sm::ref::EC_SM2_generate_key, sm::ref::EC_SM2_check_key},
};

// googletest calls this to print the parameter, so failure messages show the arithmetic's name
// instead of the raw bytes of the struct.
void PrintTo(const Api& api, std::ostream* os) {
    *os << api.name;
}

// Parameterised fixture: every test body reads the current arithmetic through api() and hashes
// with md().
class Sm2 : public ::testing::TestWithParam<Api> {
protected:
    const Api& api() const { return GetParam(); }
    // The project's SM3, which goes to the code under test. The independent helpers below call
    // ::EVP_sm3, OpenSSL's own, so the expected values do not depend on the code being checked.
    static const EVP_MD* md() { return sm::EVP_sm3(); }
};

// Adapts string literals to the unsigned char pointers the SM2 functions take; no copy is made.
const unsigned char* u8(const char* s) {
    return reinterpret_cast<const unsigned char*>(s);
}

// ---- Known answers ---------------------------------------------------------

// GB/T 32918.5-2017 Annex A (also GM/T 0003.5-2012 Annex A), recommended curve.
struct SignVector {
    // Label handed to SCOPED_TRACE, so a failure names the vector it came from.
    const char* source;
    // All numeric fields are big-endian hex: d is the private key, k the fixed per-signature
    // scalar, e the expected message representative, and r, s the expected signature.
    const char* d;
    const char* id;
    const char* msg;
    const char* k;
    const char* e;
    const char* r;
    const char* s;
};
// Only one vector is listed, but the tests loop over the array, so more rows can be added without
// changing them.
const SignVector kSignVectors[] = {
    {"GB/T 32918.5-2017 Annex A, signature", "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8",
     "1234567812345678", "message digest", "59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21",
     "F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640",
     "F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3",
     "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA"},
};

// Same layout as SignVector; c1c3c2 is the whole expected ciphertext in hex, in the order C1 || C3
// || C2.
struct EncryptVector {
    const char* source;
    const char* d;
    const char* msg;
    const char* k;
    const char* c1c3c2;
};
const EncryptVector kEncryptVectors[] = {
    {"GB/T 32918.5-2017 Annex A, encryption", "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8",
     "encryption standard", "59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21",
     "04"
     "04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
     "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0"
     "59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766"
     "21886CA989CA9C7D58087307CA93092D651EFA"},
};

// Checks e, then the signature made with the vector's fixed k, then that the same signature
// verifies through the arithmetic's own verify.
TEST_P(Sm2, SignatureKnownAnswers) {
    for (const auto& v : kSignVectors) {
        SCOPED_TRACE(v.source);
        Key key = keyFromPrivate(v.d);
        const size_t len = strlen(v.msg);
        // e with the public point recomputed from d (signing) and taken from the key (verification)
        for (int flag : {0, 1}) {
            // Bn takes ownership of the returned BIGNUM; a null result means hashing failed, and
            // the ASSERT below stops the test there.
            Bn e(api().hash(key.get(), v.id, u8(v.msg), len, md(), flag));
            ASSERT_TRUE(e);
            EXPECT_EQ(bnToHex(e.get()), v.e) << "flag " << flag;
        }
        Sig sig;
        Bn k = bnHex(v.k);
        // sm2_sign_with_k is called directly because api().sign picks its own k, and only the
        // vector's k reproduces r and s.
        ASSERT_EQ(sm::sm2_sign_with_k(key.get(), v.id, u8(v.msg), len, &sig.s, md(), k.get(), api().arith), 1);
        EXPECT_EQ(bnToHex(sig.s.r), v.r);
        EXPECT_EQ(bnToHex(sig.s.s), v.s);
        EXPECT_EQ(api().verify(key.get(), v.id, u8(v.msg), len, &sig.s, md()), 1);
    }
}

// Encrypts with the vector's fixed k and compares the bytes, then decrypts the standard's bytes
// instead of our output, so decryption is checked even if encryption went wrong.
TEST_P(Sm2, EncryptionKnownAnswers) {
    for (const auto& v : kEncryptVectors) {
        SCOPED_TRACE(v.source);
        Key key = keyFromPrivate(v.d);
        const size_t len = strlen(v.msg);
        const Bytes want = hex(v.c1c3c2);
        // Eight bytes of slack, so an output longer than expected cannot overrun the buffer; the
        // exact length is still checked by the ASSERT.
        Bytes ct(want.size() + 8);
        Bn k = bnHex(v.k);
        ASSERT_EQ(sm::sm2_encrypt_with_k(key.get(), u8(v.msg), len, ct.data(), md(), k.get(), api().arith),
                  want.size());
        // Trims the slack so the hex comparison covers exactly the expected length.
        ct.resize(want.size());
        EXPECT_EQ(toHex(ct.data(), ct.size()), toHex(want.data(), want.size()));
        Bytes pt(len);
        // The return value must be the plaintext length; with 19 bytes of "encryption standard",
        // the ciphertext is 65 + 32 + 19 = 116 bytes.
        ASSERT_EQ(api().decrypt(key.get(), want.data(), want.size(), pt.data(), md()), len);
        EXPECT_EQ(0, memcmp(pt.data(), v.msg, len));
    }
}

// What signing keeps with a key follows its private key and the identity:
// after signing with one d, the same object given the vector's d signs under
// another identity and then, under the vector's, the vector's answer (so does
// a copy), and d = n - 1 set afterwards fails as it does on a fresh key.
TEST_P(Sm2, SigningFollowsTheKeysCurrentPrivateKey) {
    // Uses the vector's message, identity and k, so the final signatures can be compared with its
    // r and s.
    const SignVector& v = kSignVectors[0];
    const size_t len = strlen(v.msg);
    Key key = randomKey();
    Sig sig;
    // The first signature uses the random key's own d, so anything the key object keeps after
    // signing belongs to a different private key.
    ASSERT_EQ(api().sign(key.get(), v.id, u8(v.msg), len, &sig.s, md()), 1);
    const Key vectorKey = keyFromPrivate(v.d);
    // Private and public keys are replaced on the same EC_KEY object, not on a fresh one.
    ASSERT_EQ(EC_KEY_set_private_key(key.get(), EC_KEY_get0_private_key(vectorKey.get())), 1);
    ASSERT_EQ(EC_KEY_set_public_key(key.get(), EC_KEY_get0_public_key(vectorKey.get())), 1);
    // a signature under another identity first, so that what the key keeps
    // was made for that one
    ASSERT_EQ(api().sign(key.get(), "another identity", u8(v.msg), len, &sig.s, md()), 1);
    EXPECT_EQ(api().verify(key.get(), "another identity", u8(v.msg), len, &sig.s, md()), 1);
    // The signature made under "another identity" must not verify under the vector's identity,
    // which shows that the identity enters e.
    EXPECT_EQ(api().verify(key.get(), v.id, u8(v.msg), len, &sig.s, md()), 0);
    Bn k = bnHex(v.k);
    for (int copy = 0; copy < 2; ++copy) {
        // The comma inside the middle operand bumps the reference count and then yields the same
        // pointer, so Key's free balances it on round 0. Round 1 signs with an EC_KEY_dup copy
        // instead.
        Key signer(copy == 0 ? EC_KEY_up_ref(key.get()), key.get() : EC_KEY_dup(key.get()));
        ASSERT_TRUE(signer);
        ASSERT_EQ(sm::sm2_sign_with_k(signer.get(), v.id, u8(v.msg), len, &sig.s, md(), k.get(), api().arith), 1);
        EXPECT_EQ(bnToHex(sig.s.r), v.r) << "copy " << copy;
        EXPECT_EQ(bnToHex(sig.s.s), v.s) << "copy " << copy;
    }
    // The group order n minus one; the next test explains why it cannot sign.
    Bn nMinus1 = bnHex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54122");
    ASSERT_EQ(EC_KEY_set_private_key(key.get(), nMinus1.get()), 1);
    // Must fail here just as on a fresh key, so no earlier result kept with the object lets this
    // private key sign.
    EXPECT_EQ(api().sign(key.get(), v.id, u8(v.msg), len, &sig.s, md()), 0);
}

// d = n - 1 has no (1 + d)^-1: signing fails cleanly.
TEST_P(Sm2, PrivateKeyNMinus1CannotSign) {
    Key key = keyFromPrivate("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54122");
    Sig sig;
    // A null identity selects the default one; the failure comes from d alone, whatever the
    // message.
    EXPECT_EQ(api().sign(key.get(), nullptr, u8("m"), 1, &sig.s, md()), 0);
}

// A fixed k that the algorithm would have to reject fails instead of looping.
TEST_P(Sm2, FixedKOutsideRangeFails) {
    Key key = randomKey();
    // n as a BIGNUM, read from the 32 big-endian bytes of sm::EC_SM2_n.
    const Bn n(BN_bin2bn(sm::EC_SM2_n, 32, nullptr));
    Bn zero(BN_new());
    BN_zero(zero.get());
    Sig sig;
    // Exactly C1 (65) + C3 (32) + C2 (4) bytes for the 4-byte message "abcd".
    unsigned char ct[65 + 32 + 4];
    // 0 and n both lie outside [1, n-1]. Since k is fixed, a retry could only pick the same value
    // again, so the call must return failure instead.
    for (const BIGNUM* k : {zero.get(), n.get()}) {
        EXPECT_EQ(sm::sm2_sign_with_k(key.get(), nullptr, u8("abcd"), 4, &sig.s, md(), k, api().arith), 0);
        EXPECT_EQ(sm::sm2_encrypt_with_k(key.get(), u8("abcd"), 4, ct, md(), k, api().arith), 0u);
    }
}

// ---- Z and e ---------------------------------------------------------------

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), computed here from the
// formula with OpenSSL 3's SM3; e = SM3(Z || M).
Bytes independentZ(const std::string& id, const unsigned char xy[64]) {
    // ENTL is the identity length in bits, written as two big-endian bytes. For
    // "1234567812345678", 16 * 8 = 128 gives 00 80; for the 8191-byte identity, 65528 gives FF F8.
    const unsigned entl = static_cast<unsigned>(id.size() * 8);
    const unsigned char entlBytes[2] = {static_cast<unsigned char>(entl >> 8), static_cast<unsigned char>(entl)};
    MdCtx ctx(EVP_MD_CTX_new());
    unsigned char z[32];
    EVP_DigestInit_ex(ctx.get(), ::EVP_sm3(), nullptr);
    EVP_DigestUpdate(ctx.get(), entlBytes, 2);
    EVP_DigestUpdate(ctx.get(), id.data(), id.size());
    // Curve constants are taken from the library's own 32-byte tables in this order, followed by
    // the 64 bytes xA || yA of the public point.
    for (const unsigned char* c : {sm::EC_SM2_a, sm::EC_SM2_b, sm::EC_SM2_Gx, sm::EC_SM2_Gy}) {
        EVP_DigestUpdate(ctx.get(), c, 32);
    }
    EVP_DigestUpdate(ctx.get(), xy, 64);
    EVP_DigestFinal_ex(ctx.get(), z, nullptr);
    return Bytes(z, z + 32);
}

Bytes independentE(EC_KEY* key, const std::string& id, const Bytes& msg) {
    unsigned char pt[65];
    // The uncompressed encoding is 0x04 || x || y in 65 bytes; pt + 1 skips the prefix and hands
    // independentZ the 64 coordinate bytes.
    EC_POINT_point2oct(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key), POINT_CONVERSION_UNCOMPRESSED, pt,
                       sizeof pt, nullptr);
    Bytes zm = independentZ(id, pt + 1);
    // Appends M to Z, then hashes Z || M once more to get e.
    zm.insert(zm.end(), msg.begin(), msg.end());
    unsigned char e[32];
    EVP_Digest(zm.data(), zm.size(), e, nullptr, ::EVP_sm3(), nullptr);
    return Bytes(e, e + 32);
}

TEST_P(Sm2, MessageRepresentativeMatchesTheFormula) {
    // A fixed seed, so message lengths and bytes repeat from run to run.
    std::mt19937 rng(7);
    const struct {
        const char* what;
        // Set only on the first row, where the identity string says what the code under test must
        // assume when given null.
        bool absent;  // pass no identity at all
        std::string id;
    } rows[] = {
        {"absent identity means ENTL 0x0080 and 1234567812345678", true, "1234567812345678"},
        {"explicit default identity", false, "1234567812345678"},
        {"empty identity, ENTL 0", false, ""},
        {"other identity", false, "ALICE123@YAHOO.COM"},
        {"longest identity, ENTL 0xFFF8", false, std::string(8191, 'x')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Key key = randomKey();
        // Random message of 1 to 100 bytes.
        const Bytes msg = randomBytes(rng, 1 + rng() % 100);
        const Bytes want = independentE(key.get(), row.id, msg);
        for (int flag : {0, 1}) {
            // Each row is checked under both flags, and with a null identity on the absent row.
            Bn e(api().hash(key.get(), row.absent ? nullptr : row.id.c_str(), msg.data(), msg.size(), md(), flag));
            ASSERT_TRUE(e);
            unsigned char got[32];
            BN_bn2binpad(e.get(), got, 32);
            EXPECT_EQ(toHex(got, 32), toHex(want.data(), 32)) << "flag " << flag;
        }
    }
    Key key = randomKey();
    const std::string tooLong(8192, 'x');
    // 8192 bytes is 65536 bits, which does not fit in the two-byte ENTL, so hashing must fail with
    // null.
    EXPECT_EQ(api().hash(key.get(), tooLong.c_str(), u8("m"), 1, md(), 1), nullptr);
}

// ---- Interoperation with OpenSSL 3 ------------------------------------------

// OpenSSL's own SM2, in a library context of its own: an engine that other
// code registers for SM2 keys in the default context (as the hooks do) cannot
// stand in for the reference there.
OSSL_LIB_CTX* opensslCtx() {
    // Created once on first call and kept for the life of the process; every OpenSSL-side helper
    // below fetches its SM2 and SM3 from this context.
    static OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    return ctx;
}

// Rebuilds our key pair as an OpenSSL EVP_PKEY from the group name, the private BIGNUM and the
// 65-byte uncompressed public point. If any step fails, pkey stays null and the returned Pkey is
// empty, which the callers ASSERT against.
Pkey toPkey(EC_KEY* key) {
    unsigned char pub[65];
    EC_POINT_point2oct(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key), POINT_CONVERSION_UNCOMPRESSED, pub,
                       sizeof pub, nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, EC_KEY_get0_private_key(key));
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    PkeyCtx pc(EVP_PKEY_CTX_new_from_name(opensslCtx(), "SM2", nullptr));
    EVP_PKEY* pkey = nullptr;
    if (pc && EVP_PKEY_fromdata_init(pc.get()) == 1) {
        EVP_PKEY_fromdata(pc.get(), &pkey, EVP_PKEY_KEYPAIR, params);
    }
    // The parameter array and its builder are freed on every path, whether or not the key was
    // created.
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Pkey(pkey);
}

// DER-encodes r and s as an ECDSA_SIG SEQUENCE, the form OpenSSL's SM2 verifies.
Bytes derSig(const sm::EC_SM2_SIG& sig) {
    ECDSA_SIG* es = ECDSA_SIG_new();
    // set0 takes ownership of the BIGNUMs it is given, so copies are passed and sig keeps its own.
    ECDSA_SIG_set0(es, BN_dup(sig.r), BN_dup(sig.s));
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(es, &der);
    // A negative length from i2d means encoding failed; the clamp turns that into an empty result.
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
    return out;
}

int opensslVerify(EVP_PKEY* pkey, const Bytes& msg, const Bytes& der) {
    MdCtx m(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pc = nullptr;
    // Setting the 16-byte default identity makes OpenSSL's Z match ours when we pass a null
    // identity. -99 reports a setup failure with a value other than 1, so the caller's EXPECT
    // fails.
    if (EVP_DigestVerifyInit_ex(m.get(), &pc, "SM3", opensslCtx(), nullptr, pkey, nullptr) != 1 ||
        EVP_PKEY_CTX_set1_id(pc, sm::SM2_DEFAULT_ID, 16) != 1) {
        return -99;
    }
    return EVP_DigestVerify(m.get(), der.data(), der.size(), msg.data(), msg.size());
}

// Signs with OpenSSL in the same context and with the same default identity, returning the DER
// signature, or an empty result on any failure.
Bytes opensslSign(EVP_PKEY* pkey, const Bytes& msg) {
    MdCtx m(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pc = nullptr;
    size_t len = 0;
    if (EVP_DigestSignInit_ex(m.get(), &pc, "SM3", opensslCtx(), nullptr, pkey, nullptr) != 1 ||
        EVP_PKEY_CTX_set1_id(pc, sm::SM2_DEFAULT_ID, 16) != 1 ||
        EVP_DigestSign(m.get(), nullptr, &len, msg.data(), msg.size()) != 1) {
        return {};
    }
    Bytes out(len);
    if (EVP_DigestSign(m.get(), out.data(), &len, msg.data(), msg.size()) != 1) {
        return {};
    }
    out.resize(len);
    return out;
}

// C1 || C3 || C2  <->  SEQUENCE { x INTEGER, y INTEGER, hash OCTET STRING, ciphertext OCTET STRING }
Bytes toDerCipher(const Bytes& ct) {
    // Our cipher text is 0x04 || x (32) || y (32) || C3 (32) || C2. x and y start at offsets 1 and
    // 33, C3 at 65 and C2 at 97.
    ASN1_TYPE* items[4] = {ASN1_TYPE_new(), ASN1_TYPE_new(), ASN1_TYPE_new(), ASN1_TYPE_new()};
    for (int i = 0; i < 2; ++i) {
        Bn v(BN_bin2bn(ct.data() + 1 + 32 * i, 32, nullptr));
        // ASN1_TYPE_set takes ownership of the INTEGER, and the pop_free below releases all four
        // items with the sequence.
        ASN1_TYPE_set(items[i], V_ASN1_INTEGER, BN_to_ASN1_INTEGER(v.get(), nullptr));
    }
    ASN1_OCTET_STRING* h = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(h, ct.data() + 65, 32);
    ASN1_TYPE_set(items[2], V_ASN1_OCTET_STRING, h);
    ASN1_OCTET_STRING* c = ASN1_OCTET_STRING_new();
    // C2 is whatever follows the first 97 bytes; a 10-byte message gives 107 - 97 = 10.
    ASN1_OCTET_STRING_set(c, ct.data() + 97, static_cast<int>(ct.size() - 97));
    ASN1_TYPE_set(items[3], V_ASN1_OCTET_STRING, c);
    ASN1_SEQUENCE_ANY* seq = sk_ASN1_TYPE_new_null();
    for (ASN1_TYPE* t : items) {
        sk_ASN1_TYPE_push(seq, t);
    }
    unsigned char* der = nullptr;
    const int len = i2d_ASN1_SEQUENCE_ANY(seq, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return out;
}

// Reverses toDerCipher: the two INTEGERs are written back left-padded to 32 bytes, since DER drops
// leading zero bytes, and the two OCTET STRINGs are appended in order. A sequence that does not
// have four elements yields an empty result.
Bytes fromDerCipher(const Bytes& der) {
    const unsigned char* p = der.data();
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
    Bytes out;
    if (seq != nullptr && sk_ASN1_TYPE_num(seq) == 4) {
        // Fills all 65 bytes with 0x04; the loop then overwrites bytes 1 to 64, leaving the
        // uncompressed prefix in byte 0.
        out.assign(65, 0x04);
        for (int i = 0; i < 2; ++i) {
            Bn v(ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr));
            BN_bn2binpad(v.get(), out.data() + 1 + 32 * i, 32);
        }
        for (int i = 2; i < 4; ++i) {
            const ASN1_OCTET_STRING* o = sk_ASN1_TYPE_value(seq, i)->value.octet_string;
            out.insert(out.end(), o->data, o->data + o->length);
        }
    }
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return out;
}

// Encrypts or decrypts with OpenSSL's SM2 in its own context. The first call sizes the output and
// the second fills it; len then gives the real length, so the resize matters most for decryption,
// where the first call may return only an upper bound.
Bytes opensslCrypt(EVP_PKEY* pkey, const Bytes& in, bool encrypt) {
    PkeyCtx pc(EVP_PKEY_CTX_new_from_pkey(opensslCtx(), pkey, nullptr));
    size_t len = 0;
    const auto op = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    if (!pc || (encrypt ? EVP_PKEY_encrypt_init(pc.get()) : EVP_PKEY_decrypt_init(pc.get())) != 1 ||
        op(pc.get(), nullptr, &len, in.data(), in.size()) != 1) {
        return {};
    }
    Bytes out(len);
    if (op(pc.get(), out.data(), &len, in.data(), in.size()) != 1) {
        return {};
    }
    out.resize(len);
    return out;
}

// Message lengths around the 32-byte blocks of the key derivation function.
const size_t kLengths[] = {1, 31, 32, 33, 64, 100};

// Each length gets a fresh key pair, checked in both directions: OpenSSL verifies our DER-encoded
// signature, and we verify OpenSSL's after decoding r and s.
TEST_P(Sm2, SignaturesInteroperateWithOpenSSL) {
    std::mt19937 rng(11);
    for (size_t len : kLengths) {
        Key key = randomKey();
        Pkey pkey = toPkey(key.get());
        ASSERT_TRUE(pkey);
        const Bytes msg = randomBytes(rng, len);
        Sig sig;
        ASSERT_EQ(api().sign(key.get(), nullptr, msg.data(), msg.size(), &sig.s, md()), 1);
        EXPECT_EQ(opensslVerify(pkey.get(), msg, derSig(sig.s)), 1) << "OpenSSL verifies ours, length " << len;

        const Bytes der = opensslSign(pkey.get(), msg);
        ASSERT_FALSE(der.empty());
        const unsigned char* p = der.data();
        ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(es, nullptr);
        // EC_SM2_SIG holds non-const pointers, so the const_cast only borrows r and s. es still
        // owns them until ECDSA_SIG_free.
        const sm::EC_SM2_SIG theirs{const_cast<BIGNUM*>(ECDSA_SIG_get0_r(es)),
                                    const_cast<BIGNUM*>(ECDSA_SIG_get0_s(es))};
        EXPECT_EQ(api().verify(key.get(), nullptr, msg.data(), msg.size(), &theirs, md()), 1)
            << "we verify OpenSSL's, length " << len;
        ECDSA_SIG_free(es);
    }
}

TEST_P(Sm2, EncryptionInteroperatesWithOpenSSL) {
    std::mt19937 rng(13);
    for (size_t len : kLengths) {
        Key key = randomKey();
        Pkey pkey = toPkey(key.get());
        ASSERT_TRUE(pkey);
        const Bytes msg = randomBytes(rng, len);

        // Called with a null output, encrypt returns the needed size; the second call must write
        // exactly that many bytes.
        Bytes ct(api().encrypt(key.get(), msg.data(), msg.size(), nullptr, md()));
        ASSERT_EQ(api().encrypt(key.get(), msg.data(), msg.size(), ct.data(), md()), ct.size());
        // OpenSSL expects and returns the DER form, so our raw C1 || C3 || C2 is converted first.
        EXPECT_EQ(opensslCrypt(pkey.get(), toDerCipher(ct), false), msg) << "OpenSSL decrypts ours, length " << len;

        const Bytes theirs = fromDerCipher(opensslCrypt(pkey.get(), msg, true));
        // 65 bytes of C1 and 32 of C3 precede a C2 as long as the message.
        ASSERT_EQ(theirs.size(), 97 + len);
        Bytes pt(len);
        EXPECT_EQ(api().decrypt(key.get(), theirs.data(), theirs.size(), pt.data(), md()), len);
        EXPECT_EQ(pt, msg) << "we decrypt OpenSSL's, length " << len;
    }
}

// ---- Verification failures ---------------------------------------------------

// A digest that counts its uses, to show which failures happen before hashing.
int g_digestInits = 0;
// A digest with no real hashing: init counts calls in g_digestInits, update ignores its input, and
// final always writes the same 32 filler bytes. It is built once, kept in a static and never
// freed, and is only fit for telling whether hashing was reached.
const EVP_MD* countingDigest() {
    static EVP_MD* md = [] {
        EVP_MD* m = EVP_MD_meth_new(NID_undef, NID_undef);
        EVP_MD_meth_set_result_size(m, 32);
        EVP_MD_meth_set_input_blocksize(m, 64);
        EVP_MD_meth_set_init(m, [](EVP_MD_CTX*) {
            ++g_digestInits;
            return 1;
        });
        EVP_MD_meth_set_update(m, [](EVP_MD_CTX*, const void*, size_t) { return 1; });
        EVP_MD_meth_set_final(m, [](EVP_MD_CTX*, unsigned char* out) {
            memset(out, 0x5a, 32);
            return 1;
        });
        return m;
    }();
    return md;
}

// Each row has r or s equal to 0 or n; all must be rejected with the counter still 0, proving that
// the range check comes before any digest is started.
TEST_P(Sm2, VerificationRejectsOutOfRangeSignatureBeforeHashing) {
    Key key = randomKey();
    const Bn n(BN_bin2bn(sm::EC_SM2_n, 32, nullptr));
    Bn zero(BN_new());
    BN_zero(zero.get());
    Bn one(BN_new());
    BN_one(one.get());
    const struct {
        const char* what;
        const BIGNUM* r;
        const BIGNUM* s;
    } rows[] = {
        {"r = 0", zero.get(), one.get()},
        {"s = 0", one.get(), zero.get()},
        {"r = n", n.get(), one.get()},
        {"s = n", one.get(), n.get()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const sm::EC_SM2_SIG sig{const_cast<BIGNUM*>(row.r), const_cast<BIGNUM*>(row.s)};
        g_digestInits = 0;
        EXPECT_EQ(api().verify(key.get(), nullptr, u8("m"), 1, &sig, countingDigest()), 0);
        EXPECT_EQ(g_digestInits, 0);
    }
    // The counter does move when verification gets as far as hashing.
    const sm::EC_SM2_SIG inRange{one.get(), one.get()};
    g_digestInits = 0;
    // r = s = 1 passes the range check, so hashing runs and the counter moves. The filler digest
    // cannot match, so the result is still 0.
    EXPECT_EQ(api().verify(key.get(), nullptr, u8("m"), 1, &inRange, countingDigest()), 0);
    EXPECT_GT(g_digestInits, 0);
    // A null signature returns -1, which tells an argument error apart from a signature that does
    // not verify (0).
    EXPECT_EQ(api().verify(key.get(), nullptr, u8("m"), 1, nullptr, md()), -1);
}

// Each changed input must make verification return 0: one message bit, one identity letter, the
// default identity instead of "alice", another public key, and s + 1.
TEST_P(Sm2, VerificationRejectsAnyChange) {
    Key key = randomKey();
    Key other = randomKey();
    const Bytes msg = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    Sig sig;
    ASSERT_EQ(api().sign(key.get(), "alice", msg.data(), msg.size(), &sig.s, md()), 1);
    ASSERT_EQ(api().verify(key.get(), "alice", msg.data(), msg.size(), &sig.s, md()), 1);
    Bytes changed = msg;
    changed[3] ^= 0x01;
    EXPECT_EQ(api().verify(key.get(), "alice", changed.data(), changed.size(), &sig.s, md()), 0) << "message";
    EXPECT_EQ(api().verify(key.get(), "alicf", msg.data(), msg.size(), &sig.s, md()), 0) << "identity";
    // A null identity means the default one, which differs from "alice", so Z and then e change.
    EXPECT_EQ(api().verify(key.get(), nullptr, msg.data(), msg.size(), &sig.s, md()), 0) << "default identity";
    EXPECT_EQ(api().verify(other.get(), "alice", msg.data(), msg.size(), &sig.s, md()), 0) << "public key";
    // Changes the signature's s in place; this is the last check, so nothing later uses the
    // original signature.
    BN_add_word(sig.s.s, 1);
    EXPECT_EQ(api().verify(key.get(), "alice", msg.data(), msg.size(), &sig.s, md()), 0) << "s + 1";
}

// ---- Encryption lengths and failures -------------------------------------------

int g_randCalls = 0;
// Passes each request on to OpenSSL's default RAND method and counts it, so a test can see whether
// a call drew randomness.
int countingBytes(unsigned char* buf, int num) {
    ++g_randCalls;
    return RAND_OpenSSL()->bytes(buf, num);
}

TEST_P(Sm2, EncryptionLayoutAndDecryptionFailures) {
    Key key = randomKey();
    const Bytes msg = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // 65 + 32 + 10 = 107 bytes for the 10-byte message.
    Bytes ct(107);
    ASSERT_EQ(api().encrypt(key.get(), msg.data(), msg.size(), ct.data(), md()), 107u);
    EXPECT_EQ(ct[0], 0x04);
    Bytes pt(10);
    // With a null output, decrypt returns the plaintext length; the next call does the actual
    // decryption.
    ASSERT_EQ(api().decrypt(key.get(), ct.data(), ct.size(), nullptr, md()), 10u);
    ASSERT_EQ(api().decrypt(key.get(), ct.data(), ct.size(), pt.data(), md()), 10u);
    EXPECT_EQ(pt, msg);

    const struct {
        const char* what;
        size_t flipAt;
    } flips[] = {{"first byte of C3", 65}, {"last byte of C3", 96}, {"first byte of C2", 97},
                 {"last byte of C2", 106}, {"x of C1", 5},          {"y of C1", 40}};
    for (const auto& f : flips) {
        Bytes bad = ct;
        bad[f.flipAt] ^= 0x01;
        EXPECT_EQ(api().decrypt(key.get(), bad.data(), bad.size(), pt.data(), md()), 0u) << f.what;
    }

    // C1 that is not an uncompressed point of the curve
    const Bytes p = Bytes(sm::EC_SM2_p, sm::EC_SM2_p + 32);
    const struct {
        const char* what;
        Bytes c1;
    } points[] = {
        {"compressed prefix",
         [&] {
             Bytes c(ct.begin(), ct.begin() + 65);
             c[0] = 0x02;
             return c;
         }()},
        {"x = p",
         [&] {
             Bytes c(ct.begin(), ct.begin() + 65);
             std::copy(p.begin(), p.end(), c.begin() + 1);
             return c;
         }()},
        {"y = p",
         [&] {
             Bytes c(ct.begin(), ct.begin() + 65);
             std::copy(p.begin(), p.end(), c.begin() + 33);
             return c;
         }()},
        {"all zero", Bytes(65, 0)},
        {"prefix only zero",
         [] {
             Bytes c(65, 0);
             c[0] = 0x04;
             return c;
         }()},
    };
    for (const auto& row : points) {
        Bytes bad = ct;
        // Only the first 65 bytes, C1, are replaced; C3 and C2 stay as encrypted.
        std::copy(row.c1.begin(), row.c1.end(), bad.begin());
        EXPECT_EQ(api().decrypt(key.get(), bad.data(), bad.size(), pt.data(), md()), 0u) << row.what;
    }

    // Too short for C1 || C3, and an empty C2
    EXPECT_EQ(api().decrypt(key.get(), ct.data(), 96, pt.data(), md()), 0u);
    EXPECT_EQ(api().decrypt(key.get(), ct.data(), 96, nullptr, md()), 0u);
    EXPECT_EQ(api().decrypt(key.get(), ct.data(), 97, pt.data(), md()), 0u);
    // Empty message, key without public point, key without private key
    EXPECT_EQ(api().encrypt(key.get(), msg.data(), 0, ct.data(), md()), 0u);
    Key noPub(EC_KEY_new_by_curve_name(NID_sm2));
    EXPECT_EQ(api().encrypt(noPub.get(), msg.data(), msg.size(), ct.data(), md()), 0u);
    // noPub now has a private key but still no public point, and the decrypt below succeeds with
    // it, since decryption needs only d.
    EC_KEY_set_private_key(noPub.get(), EC_KEY_get0_private_key(key.get()));
    ASSERT_EQ(api().encrypt(key.get(), msg.data(), msg.size(), ct.data(), md()), 107u);
    EXPECT_EQ(api().decrypt(noPub.get(), ct.data(), ct.size(), pt.data(), md()), 10u);
    Key pubOnly(EC_KEY_new_by_curve_name(NID_sm2));
    EC_KEY_set_public_key(pubOnly.get(), EC_KEY_get0_public_key(key.get()));
    // pubOnly has no private key, so decryption fails.
    EXPECT_EQ(api().decrypt(pubOnly.get(), ct.data(), ct.size(), pt.data(), md()), 0u);
}

TEST_P(Sm2, LengthQueryDrawsNoRandomness) {
    Key key = randomKey();
    const unsigned char msg[10] = {1};
    // Copies OpenSSL's default method and replaces its two byte sources with the counting wrapper;
    // every other entry stays OpenSSL's.
    RAND_METHOD counting = *RAND_OpenSSL();
    counting.bytes = countingBytes;
    counting.pseudorand = countingBytes;
    ASSERT_EQ(RAND_set_rand_method(&counting), 1);
    g_randCalls = 0;
    const size_t need = api().encrypt(key.get(), msg, sizeof msg, nullptr, md());
    const int callsForQuery = g_randCalls;
    unsigned char ct[107];
    const size_t wrote = api().encrypt(key.get(), msg, sizeof msg, ct, md());
    const int callsForEncryption = g_randCalls - callsForQuery;
    // The default method is restored before any check runs, so later tests draw from it again even
    // if an expectation fails.
    RAND_set_rand_method(nullptr);
    EXPECT_EQ(need, 107u);
    EXPECT_EQ(callsForQuery, 0);
    EXPECT_EQ(wrote, 107u);
    EXPECT_GT(callsForEncryption, 0);
}

// ---- Keys ------------------------------------------------------------------------

TEST_P(Sm2, GeneratedKeysAreUsable) {
    // A key with no group: generating must also give it the SM2 curve, as the next line checks.
    Key key(EC_KEY_new());
    ASSERT_EQ(api().generate(key.get()), 1);
    EXPECT_EQ(EC_GROUP_get_curve_name(EC_KEY_get0_group(key.get())), NID_sm2);
    EXPECT_EQ(api().check(key.get()), 1);
    // The public point is d*G as the library computes it.
    Point P(EC_POINT_new(EC_KEY_get0_group(key.get())));
    // Computes d*G with the library's EC_POINT_mul, independently of the arithmetic under test.
    EC_POINT_mul(EC_KEY_get0_group(key.get()), P.get(), EC_KEY_get0_private_key(key.get()), nullptr, nullptr, nullptr);
    EXPECT_EQ(EC_POINT_cmp(EC_KEY_get0_group(key.get()), P.get(), EC_KEY_get0_public_key(key.get()), nullptr), 0);
    EXPECT_EQ(EC_KEY_check_key(key.get()), 1);
    // Keys already holding a key pair are left alone.
    EXPECT_EQ(api().generate(key.get()), 0);
    Key named(EC_KEY_new_by_curve_name(NID_sm2));
    ASSERT_EQ(api().generate(named.get()), 1);
    // Two generations must give different private keys.
    EXPECT_NE(BN_cmp(EC_KEY_get0_private_key(named.get()), EC_KEY_get0_private_key(key.get())), 0);
    // The curve data survives a copy of the key.
    Key copy(EC_KEY_dup(named.get()));
    ASSERT_TRUE(copy);
    EXPECT_NE(sm::ec_sm2_check(copy.get()), sm::ec_sm2_check(named.get()));
    Sig sig;
    // The duplicated key signs and the original verifies, so the copy holds the same pair.
    ASSERT_EQ(api().sign(copy.get(), nullptr, u8("x"), 1, &sig.s, md()), 1);
    EXPECT_EQ(api().verify(named.get(), nullptr, u8("x"), 1, &sig.s, md()), 1);
}

// Z || M from a certificate's public key, with Z computed from the formula.
TEST(Sm2PreData, WritesZAndMessageFromACertificate) {
    // A key made by OpenSSL itself, set into an otherwise empty certificate, since only the
    // certificate's public key is read.
    Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    ASSERT_TRUE(pkey);
    std::unique_ptr<X509, LibFree<X509, X509_free>> cert(X509_new());
    ASSERT_EQ(X509_set_pubkey(cert.get(), pkey.get()), 1);
    unsigned char pt[65];
    size_t ptLen = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &ptLen), 1);
    ASSERT_EQ(ptLen, 65u);
    const Bytes msg = {'d', 'a', 't', 'a'};
    for (const char* id : {static_cast<const char*>(nullptr), "ALICE123@YAHOO.COM"}) {
        SCOPED_TRACE(id == nullptr ? "default identity" : id);
        // A null identity means sm::SM2_DEFAULT_ID, so the expected Z uses it explicitly.
        Bytes want = independentZ(id == nullptr ? sm::SM2_DEFAULT_ID : id, pt + 1);
        want.insert(want.end(), msg.begin(), msg.end());
        // One extra byte set to 0xEE, checked below, to catch writes past Z || M.
        Bytes out(want.size() + 1, 0xEE);
        ASSERT_EQ(sm::EC_SM2_HashIdMessage_PreData(cert.get(), id, msg.data(), msg.size(), sm::EVP_sm3(), out.data(),
                                                   static_cast<int>(want.size())),
                  1);
        EXPECT_EQ(toHex(out.data(), want.size()), toHex(want.data(), want.size()));
        EXPECT_EQ(out.back(), 0xEE) << "wrote past Z || M";
    }
    // Size and argument failures: the buffer must hold digest size + message.
    Bytes buf(64);
    // Z is 32 bytes and M is 4, so exact is 36; "one byte short" passes 35.
    const int exact = 32 + static_cast<int>(msg.size());
    const struct {
        const char* what;
        X509* cert;
        unsigned char* out;
        int inlen;
        int want;
    } rows[] = {
        {"exact size", cert.get(), buf.data(), exact, 1},   {"one byte short", cert.get(), buf.data(), exact - 1, 0},
        {"no room for Z", cert.get(), buf.data(), 31, 0},   {"zero length", cert.get(), buf.data(), 0, 0},
        {"negative length", cert.get(), buf.data(), -1, 0}, {"no buffer", cert.get(), nullptr, exact, 0},
        {"no certificate", nullptr, buf.data(), exact, 0},
    };
    for (const auto& row : rows) {
        // Each row changes one argument against the passing "exact size" case, and only that row
        // must return 1.
        EXPECT_EQ(sm::EC_SM2_HashIdMessage_PreData(row.cert, nullptr, msg.data(), msg.size(), sm::EVP_sm3(), row.out,
                                                   row.inlen),
                  row.want)
            << row.what;
    }
}

// check must accept the random key and reject a missing point, the point at infinity, a point off
// the curve, a valid point of another curve, and a null key.
TEST_P(Sm2, CheckKeyRejectsInvalidPublicPoints) {
    Key good = randomKey();
    EXPECT_EQ(api().check(good.get()), 1);

    Key noPoint(EC_KEY_new_by_curve_name(NID_sm2));
    EXPECT_EQ(api().check(noPoint.get()), 0);

    const EC_GROUP* g = EC_KEY_get0_group(good.get());
    Key infinity(EC_KEY_new_by_curve_name(NID_sm2));
    Point inf(EC_POINT_new(g));
    EC_POINT_set_to_infinity(g, inf.get());
    EC_KEY_set_public_key(infinity.get(), inf.get());
    EXPECT_EQ(api().check(infinity.get()), 0);

    // (Gx, Gy + 1) with Z = 1: the library's setters would refuse it, the
    // Jacobian one stores it as given.
    Key offCurve(EC_KEY_new_by_curve_name(NID_sm2));
    Point off(EC_POINT_new(g));
    Bn x(BN_bin2bn(sm::EC_SM2_Gx, 32, nullptr));
    Bn y(BN_bin2bn(sm::EC_SM2_Gy, 32, nullptr));
    BN_add_word(y.get(), 1);
    // Affine (Gx, Gy + 1), not the generator's y, so the point fails the curve equation.
    ASSERT_EQ(EC_POINT_set_Jprojective_coordinates_GFp(g, off.get(), x.get(), y.get(), BN_value_one(), nullptr), 1);
    EC_KEY_set_public_key(offCurve.get(), off.get());
    EXPECT_EQ(api().check(offCurve.get()), 0);

    // A valid point of another curve (P-256) is not a point of ours.
    Key p256(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    // Generated on P-256, so its group is not the SM2 one even though the point is valid there.
    EC_KEY_generate_key(p256.get());
    EXPECT_EQ(api().check(p256.get()), 0);
    EXPECT_EQ(api().check(nullptr), 0);
}

// A public point off the curve is never used: no cipher text is made for it
// and no signature verifies under it.
TEST_P(Sm2, OffCurvePublicPointIsRefused) {
    // The signature comes from a valid key, so only the off-curve public point can make
    // verification fail.
    Key good = randomKey();
    const EC_GROUP* g = EC_KEY_get0_group(good.get());
    Key offCurve(EC_KEY_new_by_curve_name(NID_sm2));
    Point off(EC_POINT_new(g));
    Bn x(BN_bin2bn(sm::EC_SM2_Gx, 32, nullptr));
    Bn y(BN_bin2bn(sm::EC_SM2_Gy, 32, nullptr));
    BN_add_word(y.get(), 1);
    ASSERT_EQ(EC_POINT_set_Jprojective_coordinates_GFp(g, off.get(), x.get(), y.get(), BN_value_one(), nullptr), 1);
    EC_KEY_set_public_key(offCurve.get(), off.get());
    // Room for C1, C3 and a 4-byte C2, so only the key can make encryption fail.
    unsigned char ct[97 + 4];
    EXPECT_EQ(api().encrypt(offCurve.get(), u8("abcd"), 4, ct, md()), 0u);
    Sig sig;
    ASSERT_EQ(api().sign(good.get(), nullptr, u8("abcd"), 4, &sig.s, md()), 1);
    EXPECT_EQ(api().verify(offCurve.get(), nullptr, u8("abcd"), 4, &sig.s, md()), 0);
}

// The name generator gives each test a "/fast", "/portable" or "/reference" suffix, taken from the
// row's name.
INSTANTIATE_TEST_SUITE_P(Arith, Sm2, ::testing::ValuesIn(kApis),
                         [](const ::testing::TestParamInfo<Api>& info) { return std::string(info.param.name); });

// ---- Helpers -------------------------------------------------------------------

TEST(Sm2Helpers, FixedWidthExport) {
    // Each row gives a hex value, the output width, the expected return value and the bytes
    // expected in that width.
    const struct {
        const char* hexValue;
        int size;
        int want;
        const char* wantBytes;
    } rows[] = {
        {"0", 4, 0, "00000000"},
        {"1", 4, 1, "00000001"},
        {"0102", 4, 2, "00000102"},
        {"01020304", 4, 4, "01020304"},
        {"0102030405", 4, 5, "00000000"},  // too long: cleared, byte length returned
        {"FF", 0, 1, ""},
    };
    // Values shorter than the width are left-padded with zeros. One that is too long clears the
    // buffer and returns its own byte length: 0102030405 returns 5 with four zero bytes.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.hexValue);
        Bn b = bnHex(row.hexValue);
        unsigned char buf[8];
        // 0xEE filler shows whether the call wrote past size; with size at most 4, buf[size]
        // always lies inside the 8 bytes.
        memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(sm::Md_bn2bin(b.get(), buf, row.size), row.want);
        EXPECT_EQ(toHex(buf, static_cast<size_t>(row.size)), row.wantBytes);
        EXPECT_EQ(buf[row.size], 0xEE) << "wrote past size";
    }
}

TEST(Sm2Helpers, ZeroArray) {
    const unsigned char zeros[5] = {0, 0, 0, 0, 0};
    const unsigned char lastSet[5] = {0, 0, 0, 0, 1};
    const unsigned char firstSet[5] = {0x80, 0, 0, 0, 0};
    // A zero length counts as all zero whatever the bytes, and length 4 stops before lastSet's
    // only set byte.
    EXPECT_EQ(sm::IsArrayZero(zeros, 0), 1);
    EXPECT_EQ(sm::IsArrayZero(lastSet, 0), 1);
    EXPECT_EQ(sm::IsArrayZero(lastSet, 4), 1);
    EXPECT_EQ(sm::IsArrayZero(zeros, 5), 1);
    EXPECT_EQ(sm::IsArrayZero(lastSet, 5), 0);
    // A set top bit in the first byte counts, so the whole length is checked, not only the last
    // byte.
    EXPECT_EQ(sm::IsArrayZero(firstSet, 5), 0);
}

// KDF output is a prefix of the longer output, and each 32-byte block is
// SM3(Z || counter) computed with OpenSSL 3's SM3.
TEST(Sm2Helpers, KeyDerivationBlocks) {
    // 64 bytes, the usual size of x2 || y2, with only the first three set.
    const unsigned char z[64] = {1, 2, 3};
    unsigned char longOut[100];
    // 100 bytes is three full blocks plus 4 bytes of a fourth.
    ASSERT_EQ(sm::KDF(z, sizeof z, sizeof longOut, longOut, sm::EVP_sm3()), 1);
    for (unsigned long len : {1ul, 31ul, 32ul, 33ul, 64ul, 99ul}) {
        unsigned char out[100];
        memset(out, 0xEE, sizeof out);
        ASSERT_EQ(sm::KDF(z, sizeof z, len, out, sm::EVP_sm3()), 1);
        EXPECT_EQ(0, memcmp(out, longOut, len)) << len;
        // 0xEE filler after the requested length; len goes up to 99, so out[len] stays inside the
        // 100-byte buffer.
        EXPECT_EQ(out[len], 0xEE) << "wrote past " << len;
    }
    for (uint32_t ct = 1; ct <= 4; ++ct) {
        unsigned char in[68];
        memcpy(in, z, 64);
        in[64] = 0;
        in[65] = 0;
        in[66] = 0;
        // The counter is 32 bits big-endian starting at 1; values up to 4 fit in the last byte, so
        // the other three stay 0.
        in[67] = static_cast<unsigned char>(ct);
        unsigned char block[32];
        EVP_Digest(in, sizeof in, block, nullptr, ::EVP_sm3(), nullptr);
        // Blocks 1 to 3 are compared whole; block 4 only over 100 - 96 = 4 bytes.
        const size_t take = std::min<size_t>(32, sizeof longOut - 32 * (ct - 1));
        EXPECT_EQ(0, memcmp(block, longOut + 32 * (ct - 1), take)) << "block " << ct;
    }
}

}  // namespace
