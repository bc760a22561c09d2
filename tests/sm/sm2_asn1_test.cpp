/*
 * Checks the DER encoders and decoders for SM2 signatures, cipher texts, curve parameters and
 * private keys against OpenSSL's own encoders and against hand-built bytes. The der, reencode and
 * expectPrefixesRefused helpers each take i2d or d2i function pointers, so one template serves
 * every type. reencode also requires the decoder to consume the whole input. The tests cover
 * byte-exact agreement with ECDSA_SIG and ECPrivateKey, refusal of BER-only and malformed forms,
 * decoding into an existing object, and round trips of output from OpenSSL 3's own SM2 run in a
 * separate library context.
 */
#include "SM/sm2_asn1.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Turns a free function into a stateless deleter, so a unique_ptr can own each library type
// without storing a function pointer.
template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
template <typename T, void (*F)(T*)>
using Ptr = std::unique_ptr<T, Deleter<T, F>>;

using SigPtr = Ptr<sm::EC_SM2_SIG, sm::EC_SM2_SIG_free>;
using CipherPtr = Ptr<sm::EC_SM2_CIPHER, sm::EC_SM2_CIPHER_free>;
using ParamsPtr = Ptr<sm::SM2PKPARAMETERS, sm::SM2PKPARAMETERS_free>;
using PrivPtr = Ptr<sm::SM2_PRIVATEKEY, sm::SM2_PRIVATEKEY_free>;
using PkeyPtr = Ptr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = Ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxPtr = Ptr<EVP_MD_CTX, EVP_MD_CTX_free>;

// Reads two hex digits per byte; an odd trailing digit is ignored because the loop needs two
// characters.
Bytes fromHex(const std::string& h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Returns a new BIGNUM that the caller owns; it stays null when BN_hex2bn cannot parse the text.
BIGNUM* bnHex(const char* h) {
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, h);
    return b;
}

// i2d into a vector; empty on failure.
template <typename T>
Bytes der(int (*i2d)(const T*, unsigned char**), const T* v) {
    // The first call, with a null output pointer, only reports the encoded length.
    const int n = i2d(v, nullptr);
    if (n <= 0) {
        return {};
    }
    Bytes out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    // The second call writes through p and advances it; a length that differs from the query
    // counts as failure.
    if (i2d(v, &p) != n) {
        return {};
    }
    return out;
}

// d2i the whole of `in` and encode it again; empty when it does not decode
// or leaves bytes over.
template <typename T>
Bytes reencode(T* (*d2i)(T**, const unsigned char**, long), int (*i2d)(const T*, unsigned char**), void (*free)(T*),
               const Bytes& in) {
    const unsigned char* p = in.data();
    T* v = d2i(nullptr, &p, static_cast<long>(in.size()));
    // Leftover bytes after a successful decode are refused too, so the result can equal the input
    // only when the input was exactly one encoding.
    if (v == nullptr || p != in.data() + in.size()) {
        free(v);
        return {};
    }
    Bytes out = der(i2d, static_cast<const T*>(v));
    free(v);
    return out;
}

// Every proper prefix of a valid encoding must be refused cleanly; the
// decoder gets an exact-sized copy so a read past the end shows under a
// memory checker.
template <typename T>
void expectPrefixesRefused(T* (*d2i)(T**, const unsigned char**, long), void (*free)(T*), const Bytes& good) {
    // n stops one short of the full size, so only proper prefixes are tried, starting with the
    // empty one.
    for (size_t n = 0; n < good.size(); ++n) {
        // A separate vector holds exactly n bytes, so the decoder has nothing beyond the prefix to
        // read.
        const Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
        const unsigned char* p = cut.data();
        T* v = d2i(nullptr, &p, static_cast<long>(n));
        EXPECT_EQ(v, nullptr) << "prefix of " << n << " bytes decoded";
        free(v);
    }
}

TEST(Sm2Asn1, SignatureMatchesTheLibrarysEncoderByteForByte) {
    // (r, s) chosen for the INTEGER encoding rules: a leading 1 bit needs a
    // 00 pad, small and zero values shrink to one octet.
    const struct {
        const char* r;
        const char* s;
    } cases[] = {
        {"32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
         "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0"},
        {"80", "7F"},
        {"1", "0"},
        {"FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54122", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.r);
        SigPtr ours(sm::EC_SM2_SIG_new());
        ASSERT_TRUE(ours);
        // The new object already holds its own r and s; they are freed before being replaced so
        // they do not leak.
        BN_free(ours->r);
        BN_free(ours->s);
        ours->r = bnHex(c.r);
        ours->s = bnHex(c.s);
        // ECDSA-Sig-Value (RFC 3279) is the same SEQUENCE { r, s }.
        Ptr<ECDSA_SIG, ECDSA_SIG_free> ref(ECDSA_SIG_new());
        // ECDSA_SIG_set0 takes ownership of both new BIGNUMs, so the reference object frees them.
        ASSERT_EQ(ECDSA_SIG_set0(ref.get(), bnHex(c.r), bnHex(c.s)), 1);
        const Bytes expected = der(i2d_ECDSA_SIG, static_cast<const ECDSA_SIG*>(ref.get()));
        const Bytes got = der(sm::i2d_EC_SM2_SIG, static_cast<const sm::EC_SM2_SIG*>(ours.get()));
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got, expected);
        // Decoding our own output and encoding it again must give the same bytes.
        EXPECT_EQ(reencode(sm::d2i_EC_SM2_SIG, sm::i2d_EC_SM2_SIG, sm::EC_SM2_SIG_free, got), got);
        expectPrefixesRefused(sm::d2i_EC_SM2_SIG, sm::EC_SM2_SIG_free, got);
    }
}

TEST(Sm2Asn1, CipherTextHandComputed) {
    // Hand-computed: x needs a pad octet, y is one octet, C2 is short.
    const std::string c3(64, 'a');  // 32 bytes of 0xaa
    // The SEQUENCE length 0x2d is 45 bytes: 4 for x with its pad octet, 3 for y, 34 for the
    // 32-byte C3 and 4 for the 2-byte C2.
    const Bytes expected = fromHex(
        "302d"
        "02020080"
        "020101"
        "0420" +
        c3 + "04020102");
    CipherPtr c(sm::EC_SM2_CIPHER_new());
    ASSERT_TRUE(c);
    // EC_SM2_CIPHER_new fills every field, so x and y are freed before being replaced, while hash
    // and ciphertext are set in place.
    BN_free(c->x);
    BN_free(c->y);
    c->x = bnHex("80");
    c->y = bnHex("1");
    ASSERT_EQ(ASN1_OCTET_STRING_set(c->hash, fromHex(c3).data(), 32), 1);
    ASSERT_EQ(ASN1_OCTET_STRING_set(c->ciphertext, fromHex("0102").data(), 2), 1);
    EXPECT_EQ(der(sm::i2d_EC_SM2_CIPHER, static_cast<const sm::EC_SM2_CIPHER*>(c.get())), expected);

    const unsigned char* p = expected.data();
    // Decoding the expected bytes must give back every field, compared by value rather than by
    // encoding.
    CipherPtr back(sm::d2i_EC_SM2_CIPHER(nullptr, &p, static_cast<long>(expected.size())));
    ASSERT_TRUE(back);
    EXPECT_EQ(BN_cmp(back->x, c->x), 0);
    EXPECT_EQ(BN_cmp(back->y, c->y), 0);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(back->hash, c->hash), 0);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(back->ciphertext, c->ciphertext), 0);
    expectPrefixesRefused(sm::d2i_EC_SM2_CIPHER, sm::EC_SM2_CIPHER_free, expected);
}

// Decoding takes DER and nothing else: each row is a valid encoding changed
// in one way that BER or a careless encoder allows.
TEST(Sm2Asn1, DecodersRefuseWhatIsNotDer) {
    // 62 and 66 hex digits give hashes of 31 and 33 bytes, one each side of the 32 bytes that C3
    // must have.
    const std::string c3(64, 'c');
    const std::string c3Short(62, 'c');
    const std::string c3Long(66, 'c');
    const struct {
        const char* what;
        bool cipher;  // EC_SM2_CIPHER, else EC_SM2_SIG
        std::string hex;
        bool accepted;
    } cases[] = {
        {"signature", false, "3006020101020102", true},
        {"signature, r with its sign octet", false, "300702020080020102", true},
        {"signature, zero s", false, "3006020101020100", true},
        {"long-form SEQUENCE length", false, "308106020101020102", false},
        {"long-form INTEGER length", false, "30070281010102010102", false},
        {"INTEGER with a superfluous 00", false, "300702020001020102", false},
        {"INTEGER with a superfluous FF", false, "30070202ff80020102", false},
        {"negative r", false, "3006020180020102", false},
        {"negative s", false, "30060201010201ff", false},
        {"empty INTEGER", false, "30050200020102", false},
        {"trailing byte", false, "300602010102010200", false},
        {"indefinite length", false, "30800201010201020000", false},
        {"third INTEGER", false, "3009020101020102020103", false},
        {"cipher text", true,
         "302b020101020102"
         "0420" +
             c3 + "0401aa",
         true},
        {"cipher text, long-form SEQUENCE length", true,
         "30812b020101020102"
         "0420" +
             c3 + "0401aa",
         false},
        {"cipher text, long-form hash length", true,
         "302c020101020102"
         "048120" +
             c3 + "0401aa",
         false},
        {"cipher text, x with a superfluous 00", true,
         "302c02020001020102"
         "0420" +
             c3 + "0401aa",
         false},
        {"cipher text, negative y", true,
         "302b020101020180"
         "0420" +
             c3 + "0401aa",
         false},
        {"cipher text, 31-byte hash", true,
         "302a020101020102"
         "041f" +
             c3Short + "0401aa",
         false},
        {"cipher text, 33-byte hash", true,
         "302c020101020102"
         "0421" +
             c3Long + "0401aa",
         false},
        {"cipher text, empty C2", true,
         "302a020101020102"
         "0420" +
             c3 + "0400",
         false},
        {"cipher text, trailing byte", true,
         "302b020101020102"
         "0420" +
             c3 + "0401aa00",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes in = fromHex(c.hex);
        // Catches a hex literal with an odd digit count, which fromHex would otherwise silently
        // shorten.
        ASSERT_EQ(in.size() * 2, c.hex.size());
        const unsigned char* p = in.data();
        bool decoded;
        if (c.cipher) {
            CipherPtr v(sm::d2i_EC_SM2_CIPHER(nullptr, &p, static_cast<long>(in.size())));
            decoded = v != nullptr;
            // An accepted input must encode back to itself, so the decoder cannot quietly
            // normalise a non-DER form and still accept it.
            if (v) {
                EXPECT_EQ(der(sm::i2d_EC_SM2_CIPHER, static_cast<const sm::EC_SM2_CIPHER*>(v.get())), in);
            }
        } else {
            SigPtr v(sm::d2i_EC_SM2_SIG(nullptr, &p, static_cast<long>(in.size())));
            decoded = v != nullptr;
            if (v) {
                EXPECT_EQ(der(sm::i2d_EC_SM2_SIG, static_cast<const sm::EC_SM2_SIG*>(v.get())), in);
            }
        }
        EXPECT_EQ(decoded, c.accepted);
        // A refused input is not consumed.
        EXPECT_EQ(p, c.accepted ? in.data() + in.size() : in.data());
    }
}

// Decoding into an existing object replaces it, as the library's d2i does.
TEST(Sm2Asn1, DecodeIntoExistingObject) {
    // The SEQUENCE holds r = 3 and s = 4, which the final check reads back.
    const Bytes in = fromHex("3006020103020104");
    sm::EC_SM2_SIG* held = sm::EC_SM2_SIG_new();
    const unsigned char* p = in.data();
    // held is passed by address; the decoder fills it and must return that same pointer.
    sm::EC_SM2_SIG* got = sm::d2i_EC_SM2_SIG(&held, &p, static_cast<long>(in.size()));
    // owner takes held only after the call, so it frees whatever object the decoder left there.
    SigPtr owner(held);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got, held);
    EXPECT_TRUE(BN_is_word(held->r, 3) && BN_is_word(held->s, 4));
}

// OpenSSL's own SM2 in a library context of its own, so that methods our
// hooks register with the default context cannot stand in for it.
OSSL_LIB_CTX* opensslCtx() {
    // Created on the first call and never freed; every test in the process shares this context.
    static OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    return ctx;
}

PkeyPtr generatedSm2Key() {
    PkeyCtxPtr kctx(EVP_PKEY_CTX_new_from_name(opensslCtx(), "SM2", nullptr));
    EVP_PKEY* k = nullptr;
    // Any failure yields an empty pointer, which the callers check with ASSERT_TRUE.
    if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &k) != 1) {
        return PkeyPtr();
    }
    return PkeyPtr(k);
}

// Signatures and cipher texts made by OpenSSL 3.0's own SM2 must decode into
// our types and encode back to the very same bytes.
TEST(Sm2Asn1, OpenSslSm2OutputsRoundTrip) {
    PkeyPtr key = generatedSm2Key();
    ASSERT_TRUE(key);
    const unsigned char msg[] = "message digest";

    MdCtxPtr md(EVP_MD_CTX_new());
    // Naming SM3 with opensslCtx picks OpenSSL's own SM2 signer, not a method registered in the
    // default context.
    ASSERT_EQ(EVP_DigestSignInit_ex(md.get(), nullptr, "SM3", opensslCtx(), nullptr, key.get(), nullptr), 1);
    size_t sigLen = 0;
    // The length query gives the largest possible DER signature; the real one may be shorter,
    // hence the resize.
    ASSERT_EQ(EVP_DigestSign(md.get(), nullptr, &sigLen, msg, sizeof msg - 1), 1);
    Bytes sig(sigLen);
    ASSERT_EQ(EVP_DigestSign(md.get(), sig.data(), &sigLen, msg, sizeof msg - 1), 1);
    sig.resize(sigLen);
    EXPECT_EQ(reencode(sm::d2i_EC_SM2_SIG, sm::i2d_EC_SM2_SIG, sm::EC_SM2_SIG_free, sig), sig);

    PkeyCtxPtr ectx(EVP_PKEY_CTX_new_from_pkey(opensslCtx(), key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_encrypt_init(ectx.get()), 1);
    size_t ctLen = 0;
    // The same two-call pattern applies: the query length is an upper bound, trimmed after the
    // real encryption.
    ASSERT_EQ(EVP_PKEY_encrypt(ectx.get(), nullptr, &ctLen, msg, sizeof msg - 1), 1);
    Bytes ct(ctLen);
    ASSERT_EQ(EVP_PKEY_encrypt(ectx.get(), ct.data(), &ctLen, msg, sizeof msg - 1), 1);
    ct.resize(ctLen);
    EXPECT_EQ(reencode(sm::d2i_EC_SM2_CIPHER, sm::i2d_EC_SM2_CIPHER, sm::EC_SM2_CIPHER_free, ct), ct);
    const unsigned char* p = ct.data();
    CipherPtr c(sm::d2i_EC_SM2_CIPHER(nullptr, &p, static_cast<long>(ct.size())));
    ASSERT_TRUE(c);
    EXPECT_EQ(ASN1_STRING_length(c->hash), 32);  // C3 = SM3 digest
    // C3 is a 32-byte SM3 digest, and C2 is as long as the message: 14 bytes, without the
    // terminating null.
    EXPECT_EQ(ASN1_STRING_length(c->ciphertext), static_cast<int>(sizeof msg - 1));
}

TEST(Sm2Asn1, CurveParameterChoice) {
    const struct {
        int type;
        Bytes der;
    } cases[] = {
        {0, fromHex("06082a811ccf5501822d")},  // 1.2.156.10197.1.301
        {1, fromHex("0500")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const unsigned char* p = c.der.data();
        ParamsPtr v(sm::d2i_SM2PKPARAMETERS(nullptr, &p, static_cast<long>(c.der.size())));
        ASSERT_TRUE(v);
        EXPECT_EQ(v->type, c.type);
        if (c.type == 0) {
            // Only the named-curve alternative carries an object to check.
            EXPECT_EQ(OBJ_obj2nid(v->value.named_curve), NID_sm2);
        }
        EXPECT_EQ(der(sm::i2d_SM2PKPARAMETERS, static_cast<const sm::SM2PKPARAMETERS*>(v.get())), c.der);
    }
    // Neither alternative: INTEGER 1.
    const Bytes bad = fromHex("020101");
    const unsigned char* p = bad.data();
    EXPECT_EQ(sm::d2i_SM2PKPARAMETERS(nullptr, &p, static_cast<long>(bad.size())), nullptr);
}

// An SM2 key written by OpenSSL's EC private key encoder has our layout.
TEST(Sm2Asn1, PrivateKeyMatchesTheLibrarysEcPrivateKey) {
    PkeyPtr key = generatedSm2Key();
    ASSERT_TRUE(key);
    const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(key.get());
    ASSERT_NE(ec, nullptr);
    // OpenSSL's DER for the generated key, which here includes the curve and public point checked
    // below.
    const Bytes ref = der(i2d_ECPrivateKey, ec);
    ASSERT_FALSE(ref.empty());

    const unsigned char* p = ref.data();
    PrivPtr v(sm::d2i_SM2_PRIVATEKEY(nullptr, &p, static_cast<long>(ref.size())));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->version, 1);
    Bytes priv(32);
    // The private key octet string must equal d left-padded to 32 bytes.
    ASSERT_EQ(BN_bn2binpad(EC_KEY_get0_private_key(ec), priv.data(), 32), 32);
    EXPECT_EQ(Bytes(ASN1_STRING_get0_data(v->privateKey),
                    ASN1_STRING_get0_data(v->privateKey) + ASN1_STRING_length(v->privateKey)),
              priv);
    ASSERT_NE(v->parameters, nullptr);
    EXPECT_EQ(OBJ_obj2nid(v->parameters->value.named_curve), NID_sm2);
    ASSERT_NE(v->publicKey, nullptr);
    EXPECT_EQ(ASN1_STRING_length(v->publicKey), 65);  // 04 || x || y
    EXPECT_EQ(der(sm::i2d_SM2_PRIVATEKEY, static_cast<const sm::SM2_PRIVATEKEY*>(v.get())), ref);
    // Every proper prefix of OpenSSL's encoding must also be refused by our decoder.
    expectPrefixesRefused(sm::d2i_SM2_PRIVATEKEY, sm::SM2_PRIVATEKEY_free, ref);

    // Both optional fields absent.
    PrivPtr bare(sm::SM2_PRIVATEKEY_new());
    ASSERT_TRUE(bare);
    bare->version = 1;
    ASSERT_EQ(ASN1_OCTET_STRING_set(bare->privateKey, priv.data(), 1), 1);
    // With only the version and a one-byte private key, the last expected byte must be the key's
    // first byte, so it is set after parsing.
    Bytes expected = fromHex("3006020101040100");
    expected.back() = priv[0];
    EXPECT_EQ(der(sm::i2d_SM2_PRIVATEKEY, static_cast<const sm::SM2_PRIVATEKEY*>(bare.get())), expected);
}

}  // namespace
