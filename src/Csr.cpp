#include "Csr.h"

#include "SM/ossl_ptr.h"

#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

namespace korvane {
namespace crypto {

namespace {

// One DER element: tag, definite length, content.
std::string Tlv(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    size_t n = content.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        std::string len;
        for (; n != 0; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xff));
        out += static_cast<char>(0x80 | len.size());
        out += len;
    }
    return out + content;
}

// i2d_* into a string; the library's temporary buffer is wiped and freed.
template <typename T, typename F>
std::string Der(T* obj, F i2d) {
    unsigned char* encoded = nullptr;
    int n = i2d(obj, &encoded);
    const ossl::OpensslBytes buf(encoded);
    if (n <= 0 || !buf) return std::string();
    std::string out(reinterpret_cast<char*>(buf.get()), static_cast<size_t>(n));
    OPENSSL_cleanse(buf.get(), static_cast<size_t>(n));
    return out;
}

}  // namespace

Csr::Csr(const std::string& cn, const std::string& o, const std::string& ou, const std::string& c, const std::string& e,
         const std::string& st, const std::string& l, hash_algo_t hash)
    : m_cn(cn), m_o(o), m_ou(ou), m_c(c), m_e(e), m_st(st), m_l(l), m_hash(hash), m_delegate(nullptr) {}

std::string Csr::SubjectDer() const {
    ossl::X509NamePtr name(X509_NAME_new());
    if (!name) return std::string();
    const struct {
        const std::string& value;
        int nid;
    } fields[] = {
        {m_cn, NID_commonName},        {m_c, NID_countryName},
        {m_o, NID_organizationName},   {m_ou, NID_organizationalUnitName},
        {m_e, NID_pkcs9_emailAddress}, {m_st, NID_stateOrProvinceName},
        {m_l, NID_localityName},
    };
    for (const auto& f : fields) {
        if (f.value.empty()) continue;
        if (X509_NAME_add_entry_by_NID(name.get(), f.nid, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(f.value.data()),
                                       static_cast<int>(f.value.size()), -1, 0) != 1)
            return std::string();
    }
    return Der(name.get(), i2d_X509_NAME);
}

std::string Csr::GenCsr() {
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    if (m_delegate == nullptr) return std::string();
    const std::string subject = SubjectDer();
    if (subject.empty()) return std::string();

    ossl::EvpPkeyPtr key(m_delegate->GetEvpKey());
    // A request without a key is still assembled and signed; the final check
    // against its own key then refuses it.
    std::string spki = key ? Der(key.get(), i2d_PUBKEY) : std::string();

    // The request names the algorithm the token key signs it with, which is
    // SHA-1 whatever hash the page chose: naming the chosen hash instead
    // (MD5, the command's default) made a request that failed its own check.
    ossl::X509AlgorPtr alg(X509_ALGOR_new());
    if (!alg || X509_ALGOR_set0(alg.get(), OBJ_nid2obj(NID_sha1WithRSAEncryption), V_ASN1_NULL, nullptr) != 1)
        return std::string();

    // The request information is encoded by hand so that it ends right after
    // the public key: the library always writes an attributes element, even
    // an empty one, and some issuing systems reject that.
    std::string version("\x02\x01\x00", 3);
    std::string info = Tlv(0x30, version + subject + spki);

    std::string sig = m_delegate->Sign(info);
    if (sig.empty()) return std::string();

    std::string bits = Tlv(0x03, std::string(1, '\0') + sig);
    std::string der = Tlv(0x30, info + Der(alg.get(), i2d_X509_ALGOR) + bits);

    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ossl::X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    if (!req || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return std::string();
    // Checked with the key the request names, so a delegate whose signature
    // and key disagree yields nothing.
    EVP_PKEY* own = X509_REQ_get0_pubkey(req.get());
    if (own == nullptr || X509_REQ_verify(req.get(), own) != 1) return std::string();
    return der;
}

}  // namespace crypto
}  // namespace korvane
