#include "core/OsFunctions.h"

#include "SM/ossl_ptr.h"
#include "SM/sm2.h"
#include "SM/sm_oid.h"
#include "core/openssl++.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

using ossl::BnPtr;
using ossl::X509Ptr;

X509Ptr decodeCertificate(const std::string& der) {
    if (der.empty()) {
        return X509Ptr();
    }
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Longest text a summary field holds, in bytes of UTF-8.
constexpr size_t kSummaryFieldMax = 2047;

// The text of the first entry with this number, cut to the field's size on a
// character boundary, as NameText. False when the attribute is missing or
// empty, so the caller leaves its field alone.
bool firstEntryText(X509_NAME* name, int nid, std::string& out) {
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) {
        return false;
    }
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    if (data == nullptr || ASN1_STRING_length(data) <= 0) {
        return false;
    }
    out = NameText(CutUtf8(NameEntryText(data), kSummaryFieldMax));
    return true;
}

void appendUtf8(std::string& out, unsigned long c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

constexpr unsigned long kReplacement = 0xFFFD;

bool isScalarValue(unsigned long c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Length of the well-formed UTF-8 sequence at s[i] (Unicode, table 3-7: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
size_t utf8SequenceAt(const std::string& s, size_t i) {
    const auto b = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const size_t left = s.size() - i;
    if (c < 0x80) {
        return 1;
    }
    const auto cont = [&](size_t k, unsigned char lo, unsigned char hi) {
        return k < left && b(i + k) >= lo && b(i + k) <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) {
        return cont(1, 0x80, 0xBF) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

bool sameObject(const ASN1_OBJECT* a, const ASN1_OBJECT* b) {
    if (a == nullptr || b == nullptr) {
        return false;
    }
    const size_t len = OBJ_length(a);
    return len > 0 && len == OBJ_length(b) && std::memcmp(OBJ_get0_data(a), OBJ_get0_data(b), len) == 0;
}

bool equalsBytes(const BIGNUM* value, const unsigned char (&expected)[32]) {
    BnPtr e(BN_bin2bn(expected, sizeof expected, nullptr));
    return value != nullptr && e && BN_cmp(value, e.get()) == 0;
}

// Explicit ECParameters (the SEQUENCE form of the key's algorithm parameter)
// that describe the SM2 curve: prime field p, a, b, base point G, order n and
// cofactor 1, all equal to the curve's published values. Some issuers write
// SM2 keys this way instead of naming the curve.
bool explicitSm2Curve(const ASN1_STRING* sequence) {
    if (sequence == nullptr || ASN1_STRING_length(sequence) <= 0) {
        return false;
    }
    const unsigned char* p = ASN1_STRING_get0_data(sequence);
    ossl::EcGroupPtr group(d2i_ECPKParameters(nullptr, &p, ASN1_STRING_length(sequence)));
    if (!group || EC_GROUP_get_field_type(group.get()) != NID_X9_62_prime_field) {
        return false;
    }
    BnPtr fp(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
    const EC_POINT* g = EC_GROUP_get0_generator(group.get());
    const BIGNUM* order = EC_GROUP_get0_order(group.get());
    const BIGNUM* cofactor = EC_GROUP_get0_cofactor(group.get());
    if (!fp || !a || !b || !gx || !gy || g == nullptr ||
        EC_GROUP_get_curve(group.get(), fp.get(), a.get(), b.get(), nullptr) != 1 ||
        EC_POINT_get_affine_coordinates(group.get(), g, gx.get(), gy.get(), nullptr) != 1) {
        return false;
    }
    return equalsBytes(fp.get(), sm::EC_SM2_p) && equalsBytes(a.get(), sm::EC_SM2_a) &&
           equalsBytes(b.get(), sm::EC_SM2_b) && equalsBytes(gx.get(), sm::EC_SM2_Gx) &&
           equalsBytes(gy.get(), sm::EC_SM2_Gy) && equalsBytes(order, sm::EC_SM2_n) &&
           (cofactor == nullptr || BN_is_one(cofactor));
}

std::string lowerAscii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

}  // namespace

std::string NameText(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\0') {
            out += "\\x00";
        } else {
            out += c;
        }
    }
    return out;
}

std::string ValidUtf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = utf8SequenceAt(bytes, i);
        if (n == 0) {
            appendUtf8(out, kReplacement);
            ++i;
        } else {
            out.append(bytes, i, n);
            i += n;
        }
    }
    return out;
}

std::string NameEntryText(const ASN1_STRING* value) {
    if (value == nullptr || ASN1_STRING_length(value) <= 0) {
        return std::string();
    }
    const unsigned char* d = ASN1_STRING_get0_data(value);
    const size_t len = static_cast<size_t>(ASN1_STRING_length(value));
    std::string out;
    switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
        return ValidUtf8(std::string(reinterpret_cast<const char*>(d), len));
    case V_ASN1_BMPSTRING:  // UCS-2, big-endian
        for (size_t i = 0; i < len; i += 2) {
            const unsigned long c = i + 1 < len ? (static_cast<unsigned long>(d[i]) << 8) | d[i + 1] : kReplacement;
            appendUtf8(out, isScalarValue(c) ? c : kReplacement);
        }
        return out;
    case V_ASN1_UNIVERSALSTRING:  // UCS-4, big-endian
        for (size_t i = 0; i < len; i += 4) {
            unsigned long c = kReplacement;
            if (i + 3 < len) {
                c = (static_cast<unsigned long>(d[i]) << 24) | (static_cast<unsigned long>(d[i + 1]) << 16) |
                    (static_cast<unsigned long>(d[i + 2]) << 8) | d[i + 3];
            }
            appendUtf8(out, isScalarValue(c) ? c : kReplacement);
        }
        return out;
    case V_ASN1_T61STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_NUMERICSTRING:
        // One byte per character. T61 (teletex) text in certificates is
        // Latin-1 in practice, and the ASCII-only types are read the same way,
        // as the crypto library shows them, so a stray high byte still shows
        // as a letter rather than as broken text.
        for (size_t i = 0; i < len; ++i) {
            appendUtf8(out, d[i]);
        }
        return out;
    default:
        return std::string();  // not a character string
    }
}

std::string CutUtf8(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return text;
    }
    size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

bool GetInfoEx(certificate_info_t* p, std::string& strder) {
    if (p == nullptr) {
        return true;
    }
    X509Ptr cert = decodeCertificate(strder);
    if (!cert) {
        return true;
    }
    const std::string sn = Openssl::CInteger(X509_get_serialNumber(cert.get())).toString(true);
    if (!sn.empty()) {
        p->sn = sn;
    }
    X509_NAME* subject = X509_get_subject_name(cert.get());
    if (subject == nullptr) {
        return true;
    }
    const struct {
        int nid;
        std::string certificate_info_t::*field;
    } attributes[] = {
        {NID_commonName, &certificate_info_t::CN},
        {NID_countryName, &certificate_info_t::C},
        {NID_pkcs9_emailAddress, &certificate_info_t::E},
        {NID_organizationName, &certificate_info_t::O},
        {NID_organizationalUnitName, &certificate_info_t::OU},
    };
    for (const auto& a : attributes) {
        std::string text;
        if (firstEntryText(subject, a.nid, text)) {
            p->*a.field = text;
        }
    }
    return true;
}

std::string SubjectLine(const std::string& der) {
    X509Ptr cert = decodeCertificate(der);
    X509_NAME* subject = cert ? X509_get_subject_name(cert.get()) : nullptr;
    if (subject == nullptr) {
        return std::string();
    }
    ossl::BioPtr out(BIO_new(BIO_s_mem()));
    // The RFC 2253 escapes without the one for bytes above 0x7F, so UTF-8
    // stays readable; values of types the library cannot show as text are
    // written as # and the hexadecimal of their DER.
    const unsigned long flags = XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN | XN_FLAG_DUMP_UNKNOWN_FIELDS |
                                ASN1_STRFLGS_ESC_2253 | ASN1_STRFLGS_ESC_CTRL | ASN1_STRFLGS_UTF8_CONVERT |
                                ASN1_STRFLGS_DUMP_UNKNOWN | ASN1_STRFLGS_DUMP_DER;
    if (!out || X509_NAME_print_ex(out.get(), subject, 0, flags) < 0) {
        return std::string();
    }
    const char* data = nullptr;
    const long len = BIO_get_mem_data(out.get(), &data);
    return len > 0 && data != nullptr ? std::string(data, static_cast<size_t>(len)) : std::string();
}

bool isgmcert(std::string& strcert0) {
    X509Ptr cert = decodeCertificate(strcert0);
    if (!cert) {
        return false;
    }
    // Read the algorithm from the encoded key info, not from a key object: on
    // this library an SM2 certificate's key is a provider key that no longer
    // says which curve it came from.
    X509_PUBKEY* pubkey = X509_get_X509_PUBKEY(cert.get());
    ASN1_OBJECT* algorithm = nullptr;
    X509_ALGOR* algor = nullptr;
    if (pubkey == nullptr || X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, &algor, pubkey) != 1) {
        return false;
    }
    if (!sameObject(algorithm, OBJ_nid2obj(NID_X9_62_id_ecPublicKey))) {
        return false;
    }
    int paramType = V_ASN1_UNDEF;
    const void* param = nullptr;
    X509_ALGOR_get0(nullptr, &paramType, &param, algor);
    if (paramType == V_ASN1_SEQUENCE) {
        return explicitSm2Curve(static_cast<const ASN1_STRING*>(param));
    }
    if (paramType != V_ASN1_OBJECT) {
        return false;  // NULL, or no parameter at all
    }
    return sameObject(static_cast<const ASN1_OBJECT*>(param), sm::SM2_OBJ_nid2obj(sm::NID_internal_sm2));
}

std::string GetPubkey(std::string cert) {
    X509Ptr x = decodeCertificate(cert);
    if (!x) {
        return std::string();
    }
    // Encode the certificate's own key info: a provider key (SM2) may not
    // encode back through the key object, the key info always does.
    X509_PUBKEY* pubkey = X509_get_X509_PUBKEY(x.get());
    if (pubkey == nullptr || X509_get0_pubkey(x.get()) == nullptr) {
        return std::string();
    }
    const int len = i2d_X509_PUBKEY(pubkey, nullptr);
    if (len <= 0) {
        return std::string();
    }
    std::string der(static_cast<size_t>(len), '\0');
    auto* out = reinterpret_cast<unsigned char*>(&der[0]);
    if (i2d_X509_PUBKEY(pubkey, &out) != len) {
        return std::string();
    }
    return der;
}

bool caseinsensecompare(std::string strsrc, std::string strdes) {
    return lowerAscii(std::move(strsrc)) == lowerAscii(std::move(strdes));
}

bool caseinsensecomparea(std::string strsrc, std::string strdes) {
    return caseinsensecompare(std::move(strsrc), std::move(strdes));
}

void reversebyte(unsigned char* src, int istart, int ilen) {
    if (src == nullptr || istart < 0 || ilen <= 0 || istart >= ilen) {
        return;
    }
    std::reverse(src + istart, src + istart + ilen);
}
