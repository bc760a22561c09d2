/*
 * Converts between the fixed-width byte fields of the token's key, signature and output structures
 * and the crypto layer's byte vectors, and builds DigestInfo encodings for RSA signing. ECC
 * coordinates sit in 64-byte fields holding a 32-byte value in either half: they are written
 * according to env::LeftAlign and read back by detecting which half carries data. RSA magnitudes
 * are right-aligned into fixed fields on export, and stripped of leading zeros on import before
 * crypto::RsaFromParts rebuilds the key. Output and OutputNameList follow the length-query
 * convention, in which a null buffer only reports the needed size.
 */
#include "blobs.h"

#include "env_options.h"
#include "skf_error.h"

#include <algorithm>
#include <cstring>

namespace softskf::blobs {
namespace {

// One supported hash: its algorithm ID, the digest length it must have, and the fixed bytes that
// precede the digest.
struct DigestInfoPrefix {
    ULONG alg;
    std::size_t digestLen;
    std::vector<std::uint8_t> prefix;
};

// Built once on first use; DigestInfo and IsDigestInfo both scan it in order, so only the first
// entry for an ID can match.
const std::vector<DigestInfoPrefix>& Prefixes() {
    static const std::vector<DigestInfoPrefix> kPrefixes = {
        {SGD_SHA1, 20, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
        {SGD_SHA256,
         32,
         {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04,
          0x20}},
        {SOFTSKF_MD5,
         16,
         {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
        {SGD_SM3,
         32,
         {0x30, 0x30, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20}},
    };
    return kPrefixes;
}

// Right-aligns a big-endian magnitude in a field; SAR_INDATAERR when it does not fit.
void PutRight(BYTE* field, std::size_t width, const crypto::Bytes& v) {
    Require(v.size() <= width, SAR_INDATAERR);
    // Zeroing first leaves the unused leading bytes as padding, e.g. a 3-byte value with width 8
    // lands at offsets 5..7 after five zero bytes.
    std::memset(field, 0, width);
    std::memcpy(field + (width - v.size()), v.data(), v.size());
}

// Inverse of PutRight: drops leading zero bytes, so an all-zero field yields an empty vector,
// which RsaFromPrivateBlob then refuses.
crypto::Bytes Field(const BYTE* field, std::size_t width) {
    std::size_t i = 0;
    while (i < width && field[i] == 0) {
        ++i;
    }
    return crypto::Bytes(field + i, field + width);
}

}  // namespace

// When the first 32 bytes are all zero, the value is taken from the second half, otherwise from
// the first; an all-zero value reads as zero either way.
void ReadAligned(const BYTE field[64], std::uint8_t out[32]) {
    const bool firstZero = std::all_of(field, field + 32, [](BYTE b) { return b == 0; });
    std::memcpy(out, firstZero ? field + 32 : field, 32);
}

// The unused half stays zero, which is what lets ReadAligned tell the two layouts apart.
void WriteAligned(BYTE field[64], const std::uint8_t value[32]) {
    std::memset(field, 0, 64);
    std::memcpy(env::LeftAlign() ? field : field + 32, value, 32);
}

void FillEccPublic(ECCPUBLICKEYBLOB& blob, EVP_PKEY* key) {
    const crypto::Sm2Point p = crypto::Sm2PublicPoint(key);
    std::memset(&blob, 0, sizeof blob);
    // Zeroing the blob clears any members not set here; BitLen is fixed at 256 for SM2.
    blob.BitLen = 256;
    WriteAligned(blob.XCoordinate, p.x);
    WriteAligned(blob.YCoordinate, p.y);
}

crypto::Sm2Point ReadEccPublic(const ECCPUBLICKEYBLOB& blob) {
    crypto::Sm2Point p{};
    ReadAligned(blob.XCoordinate, p.x);
    ReadAligned(blob.YCoordinate, p.y);
    return p;
}

// rs must hold 64 bytes, r in the first 32 and s in the next 32, the layout Sm2SignDigest returns.
void FillEccSignature(ECCSIGNATUREBLOB& blob, const crypto::Bytes& rs) {
    std::memset(&blob, 0, sizeof blob);
    WriteAligned(blob.r, rs.data());
    WriteAligned(blob.s, rs.data() + 32);
}

void FillRsaPublic(RSAPUBLICKEYBLOB& blob, EVP_PKEY* key) {
    const crypto::RsaParts parts = crypto::RsaComponents(key, false);
    std::memset(&blob, 0, sizeof blob);
    blob.AlgID = SGD_RSA;
    blob.BitLen = crypto::RsaBits(key);
    // PutRight throws SAR_INDATAERR if a component does not fit its field.
    PutRight(blob.Modulus, sizeof blob.Modulus, parts.n);
    PutRight(blob.PublicExponent, sizeof blob.PublicExponent, parts.e);
}

ossl::Pkey RsaFromPrivateBlob(const RSAPRIVATEKEYBLOB& blob) {
    Require(blob.AlgID == SGD_RSA && (blob.BitLen == 1024 || blob.BitLen == 2048), SAR_INDATAERR);
    crypto::RsaParts parts;
    parts.n = Field(blob.Modulus, sizeof blob.Modulus);
    parts.e = Field(blob.PublicExponent, sizeof blob.PublicExponent);
    parts.d = Field(blob.PrivateExponent, sizeof blob.PrivateExponent);
    parts.p = Field(blob.Prime1, sizeof blob.Prime1);
    parts.q = Field(blob.Prime2, sizeof blob.Prime2);
    parts.dp = Field(blob.Prime1Exponent, sizeof blob.Prime1Exponent);
    parts.dq = Field(blob.Prime2Exponent, sizeof blob.Prime2Exponent);
    parts.qinv = Field(blob.Coefficient, sizeof blob.Coefficient);
    // Every component is required: an empty d would make RsaFromParts build a public-only key
    // instead of failing.
    for (const crypto::Bytes* v :
         {&parts.n, &parts.e, &parts.d, &parts.p, &parts.q, &parts.dp, &parts.dq, &parts.qinv}) {
        Require(!v->empty(), SAR_INDATAERR);
    }
    try {
        ossl::Pkey key = crypto::RsaFromParts(parts);
        // The rebuilt modulus must match BitLen, so a 2048-bit blob carrying a 1024-bit modulus is
        // refused.
        Require(crypto::RsaBits(key.get()) == blob.BitLen, SAR_INDATAERR);
        return key;
    } catch (const crypto::CryptoError&) {
        throw SkfError(SAR_INDATAERR);
    }
}

// Once the size check passes, *len receives the needed size; a null buf only reports it, and a
// smaller buffer gets SAR_BUFFER_TOO_SMALL without copying, e.g. have 10 and size 16 leave *len at
// 16.
ULONG Output(const std::uint8_t* data, std::size_t size, BYTE* buf, ULONG* len) {
    Require(size <= 0xFFFFFFFFu, SAR_FAIL);
    const ULONG have = *len;
    *len = static_cast<ULONG>(size);
    if (buf == nullptr) {
        return SAR_OK;
    }
    if (have < size) {
        return SAR_BUFFER_TOO_SMALL;
    }
    if (size != 0) {
        std::memcpy(buf, data, size);
    }
    return SAR_OK;
}

// Names are NUL-separated. By default one extra NUL ends the list, so {"a","b"} gives a\0b\0\0 and
// no names give two NULs; with env::UnterminatedLists the last separator is dropped, giving a\0b,
// or nothing at all.
ULONG OutputNameList(const std::vector<std::string>& names, LPSTR buf, ULONG* len) {
    std::string list;
    for (const std::string& n : names) {
        list += n;
        list.push_back('\0');
    }
    if (env::UnterminatedLists()) {
        if (!list.empty()) {
            list.pop_back();  // ends right after the last name's characters
        }
    } else {
        list.push_back('\0');
        if (names.empty()) {
            list.push_back('\0');
        }
    }
    return Output(reinterpret_cast<const std::uint8_t*>(list.data()), list.size(), reinterpret_cast<BYTE*>(buf), len);
}

// A digest of the wrong length gives SAR_HASHERR and an unlisted algorithm SAR_NOTSUPPORTYETERR.
crypto::Bytes DigestInfo(ULONG alg, const crypto::Bytes& digest) {
    for (const DigestInfoPrefix& p : Prefixes()) {
        if (p.alg == alg) {
            Require(digest.size() == p.digestLen, SAR_HASHERR);
            crypto::Bytes out = p.prefix;
            out.insert(out.end(), digest.begin(), digest.end());
            return out;
        }
    }
    throw SkfError(SAR_NOTSUPPORTYETERR);
}

bool IsDigestInfo(const std::uint8_t* data, std::size_t len) {
    for (const DigestInfoPrefix& p : Prefixes()) {
        // memcmp runs only when len exactly equals prefix plus digest length, so it never reads
        // past len.
        if (len == p.prefix.size() + p.digestLen && std::memcmp(data, p.prefix.data(), p.prefix.size()) == 0) {
            return true;
        }
    }
    return false;
}

const EVP_MD* DigestFor(ULONG alg) {
    switch (alg) {
    case SGD_SM3:
        return EVP_sm3();
    case SGD_SHA1:
        return EVP_sha1();
    case SGD_SHA256:
        return EVP_sha256();
    case SOFTSKF_MD5:
        return EVP_md5();
    default:
        return nullptr;
    }
}

}  // namespace softskf::blobs
