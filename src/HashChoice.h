#pragma once
// What a page's hash choice means to each token kind: one row per
// hash_algo_t value, found either by that value (enrolment requests) or by
// the hash nibble of a signing command's flags. Every switch on a hash choice
// reads this table, so a kind cannot quietly drift from the others; where
// the kinds already differ the row says so in separate columns.

#include "SM/sm_oid.h"
#include "skf_types.h"
#include "struct.h"

#include <p11-kit/pkcs11.h>

#include <openssl/obj_mac.h>

#include <cstddef>

namespace korvane {
namespace crypto {
namespace pkcs11 {

// Vendor mechanism for SM2 signing with SM3; passed to the module unchanged.
constexpr CK_MECHANISM_TYPE CKM_VENDOR_SM2_SM3 = 0x00010002UL;

}  // namespace pkcs11
}  // namespace crypto
}  // namespace korvane

// How an SKF certificate reopens its container before signing with a hash.
enum class SkfReopen { Keep, Plain, Sm3 };

struct HashChoice {
    hash_algo_t hash;
    // The flags' hash nibble that picks this row; -1 for none. Nibbles no
    // row names mean HASH_SHA1.
    int nibble;
    // Digest a bare RSA signature is verified with.
    int verifyNid;

    // PKCS#11: the digest the signed message names (this system's SM3
    // number for SM3), the digest mechanism handed to the object layer (0
    // selects SM3), the combined signing mechanism it becomes, and for the
    // digests a token may lack as a combined mechanism, the crypto library's
    // digest name and the DER DigestInfo prefix to sign with CKM_RSA_PKCS.
    int p11Nid;
    CK_MECHANISM_TYPE p11Digest;
    CK_MECHANISM_TYPE p11Combined;
    const char* digestInfoName;
    const char* digestInfoPrefix;
    std::size_t digestInfoPrefixLen;

    // SKF: the library's algorithm identifier (RSA signing and requests),
    // the digest the signed message names, the digest the token's RSA
    // signature is checked with (none for SM3, which signs with SM2), the
    // request's signature algorithm (this system's number for SM2-with-SM3)
    // and how the container is reopened before signing.
    ULONG skfAlg;
    int skfNid;
    int skfCheckNid;
    int skfCsrSigNid;
    SkfReopen skfReopen;
};

namespace hashchoice {

namespace p11 = korvane::crypto::pkcs11;

constexpr char kSha1Prefix[] = "\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14";
constexpr char kSha256Prefix[] = "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20";
constexpr char kMd5Prefix[] = "\x30\x20\x30\x0c\x06\x08\x2a\x86\x48\x86\xf7\x0d\x02\x05\x05\x00\x04\x10";

// clang-format off
constexpr HashChoice kTable[] = {
    // hash        nib verify      p11Nid                p11Digest   p11Combined              DigestInfo                                         skfAlg        skfNid                       skfCheck    skfCsr                       reopen
    {HASH_NULL,    -1, NID_sha1,   NID_sha1,             CKM_SHA_1,  CKM_SHA1_RSA_PKCS,       nullptr, nullptr, 0,                               SGD_SHA256,   NID_sha256WithRSAEncryption, NID_sha256, NID_sha256WithRSAEncryption, SkfReopen::Keep},
    {HASH_MD2,     1,  NID_md2,    NID_md2,              CKM_MD2,    CKM_MD2_RSA_PKCS,        nullptr, nullptr, 0,                               SGD_SHA256,   NID_sha256WithRSAEncryption, NID_sha256, NID_sha256WithRSAEncryption, SkfReopen::Keep},
    {HASH_MD4,     2,  NID_sha1,   NID_sha1,             CKM_SHA_1,  CKM_SHA1_RSA_PKCS,       nullptr, nullptr, 0,                               SGD_SHA256,   NID_sha256WithRSAEncryption, NID_sha256, NID_sha256WithRSAEncryption, SkfReopen::Keep},
    {HASH_MD5,     3,  NID_md5,    NID_md5,              CKM_MD5,    CKM_MD5_RSA_PKCS,        "MD5", kMd5Prefix, sizeof kMd5Prefix - 1,          SKF_HASH_MD5, NID_md5,                     NID_md5,    NID_md5WithRSAEncryption,    SkfReopen::Keep},
    {HASH_SHA1,    0,  NID_sha1,   NID_sha1,             CKM_SHA_1,  CKM_SHA1_RSA_PKCS,       "SHA1", kSha1Prefix, sizeof kSha1Prefix - 1,       SGD_SHA1,     NID_sha1,                    NID_sha1,   NID_sha1WithRSAEncryption,   SkfReopen::Plain},
    {HASH_SHA1RSA, 4,  NID_sha1,   NID_sha1,             CKM_SHA_1,  CKM_SHA1_RSA_PKCS,       nullptr, nullptr, 0,                               SGD_SHA256,   NID_sha256WithRSAEncryption, NID_sha256, NID_sha256WithRSAEncryption, SkfReopen::Keep},
    {HASH_SM3,     5,  NID_sha1,   sm::NID_internal_sm3, 0,          p11::CKM_VENDOR_SM2_SM3, nullptr, nullptr, 0,                               SGD_SM3,      sm::NID_internal_sm3,        NID_undef,  sm::NID_internal_sm2sm3sign, SkfReopen::Sm3},
    {HASH_SHA256,  6,  NID_sha256, NID_sha256,           CKM_SHA256, CKM_SHA256_RSA_PKCS,     "SHA256", kSha256Prefix, sizeof kSha256Prefix - 1, SGD_SHA256,   NID_sha256,                  NID_sha256, NID_sha256WithRSAEncryption, SkfReopen::Plain},
};
// clang-format on

constexpr std::size_t kRows = sizeof kTable / sizeof kTable[0];

static_assert(sizeof kSha1Prefix - 1 == 15 && sizeof kSha256Prefix - 1 == 19 && sizeof kMd5Prefix - 1 == 18,
              "DigestInfo prefixes up to the digest itself");

}  // namespace hashchoice

// The row of a hash_algo_t value; null for values outside the enumeration.
constexpr const HashChoice* HashChoiceOf(int hash) {
    for (const HashChoice& row : hashchoice::kTable)
        if (row.hash == hash) return &row;
    return nullptr;
}

// The row a signing command's flags pick (their low four bits).
constexpr const HashChoice& HashChoiceOfFlags(unsigned flags) {
    const int nibble = static_cast<int>(flags & 0x0F);
    for (const HashChoice& row : hashchoice::kTable)
        if (row.nibble == nibble) return row;
    return *HashChoiceOf(HASH_SHA1);
}

// The row whose PKCS#11 digest mechanism is digest; the SHA-1 row for any
// other value.
constexpr const HashChoice& HashChoiceOfP11Digest(CK_MECHANISM_TYPE digest) {
    for (const HashChoice& row : hashchoice::kTable)
        if (row.p11Digest == digest) return row;
    return *HashChoiceOf(HASH_SHA1);
}

// The row that can stand in for the combined mechanism with a DigestInfo
// signed by CKM_RSA_PKCS; null when there is none.
constexpr const HashChoice* HashChoiceDigestInfoFor(CK_MECHANISM_TYPE combined) {
    for (const HashChoice& row : hashchoice::kTable)
        if (row.p11Combined == combined && row.digestInfoName != nullptr) return &row;
    return nullptr;
}

// Each hash_algo_t value has exactly its own row, in order.
constexpr bool HashChoiceRowsInOrder() {
    for (std::size_t i = 0; i < hashchoice::kRows; ++i)
        if (static_cast<std::size_t>(hashchoice::kTable[i].hash) != i) return false;
    return true;
}
static_assert(HashChoiceRowsInOrder(), "one row per hash_algo_t value, in order");
