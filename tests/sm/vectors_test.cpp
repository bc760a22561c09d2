// Test vectors published by other SM3/SM4/SM2 implementations, read from the
// data files in vectors/ (sources and licences in vectors/README.md) and run
// over every implementation path of ours: fast and reference code, the
// multi-block paths this CPU has, and the crypto-library method objects.

#include "SM/fp7.h"
#include "SM/sm2.h"
#include "SM/sm2_asn1.h"
#include "SM/sm2_internal.h"
#include "SM/sm2_lib.h"
#include "SM/sm3.h"
#include "SM/sm4.h"
#include "hash_test_util.h"
#include "sm2_test_util.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using hashtest::Bytes;
using hashtest::fromHex;
using hashtest::toHex;

// One block of "Name = value" lines as both file formats write them (Botan's
// .vec and OpenSSL's evp test files): blank lines end a block, '#' starts a
// comment, "[Section]" lines and a PEM body (kept under the key "PEM") are
// read too. A key that appears twice keeps its last value.
struct Stanza {
    std::string where;  // file:line of the first line, for failure messages
    std::map<std::string, std::string> fields;
    bool has(const std::string& k) const { return fields.count(k) != 0; }
    const std::string& operator[](const std::string& k) const { return fields.at(k); }
};

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    const auto e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::vector<Stanza> readStanzas(const std::string& name) {
    const std::string path = std::string(SM_VECTOR_DIR) + "/" + name;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::vector<Stanza> out;
    Stanza cur;
    std::string line;
    int lineNo = 0;
    auto flush = [&] {
        if (!cur.fields.empty()) {
            out.push_back(cur);
        }
        cur = Stanza();
    };
    while (std::getline(in, line)) {
        ++lineNo;
        const std::string t = trim(line);
        if (t.empty()) {
            flush();
            continue;
        }
        if (t[0] == '#' || t[0] == '[') {
            continue;
        }
        if (cur.where.empty()) {
            cur.where = name + ":" + std::to_string(lineNo);
        }
        if (t.rfind("-----BEGIN", 0) == 0) {
            std::string pem = t + "\n";
            while (std::getline(in, line)) {
                ++lineNo;
                pem += trim(line) + "\n";
                if (trim(line).rfind("-----END", 0) == 0) {
                    break;
                }
            }
            cur.fields["PEM"] = pem;
            continue;
        }
        const auto eq = t.find('=');
        EXPECT_NE(eq, std::string::npos) << name << ":" << lineNo << ": " << t;
        if (eq != std::string::npos) {
            cur.fields[trim(t.substr(0, eq))] = trim(t.substr(eq + 1));
        }
    }
    flush();
    return out;
}

// A value is hex, or text in double quotes (OpenSSL's files).
Bytes value(const std::string& v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        return Bytes(v.begin() + 1, v.end() - 1);
    }
    return fromHex(v);
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// ---- SM3 -------------------------------------------------------------------

struct Sm3Path {
    const char* name;
    std::function<Bytes(const Bytes&)> digest;
};

const std::vector<Sm3Path>& sm3Paths() {
    static const std::vector<Sm3Path> paths = {
        {"fast one-shot",
         [](const Bytes& m) {
             Bytes d(32);
             sm::SM3(m.data(), m.size(), d.data());
             return d;
         }},
        // Byte by byte: every message crosses the block buffer at each offset.
        {"fast, one byte per update",
         [](const Bytes& m) {
             sm::SM3_CTX c;
             sm::SM3_Init(&c);
             for (unsigned char b : m) {
                 sm::SM3_Update(&c, &b, 1);
             }
             Bytes d(32);
             sm::SM3_Final(&c, d.data());
             return d;
         }},
        {"reference one-shot",
         [](const Bytes& m) {
             Bytes d(32);
             sm::ref::SM3(m.data(), m.size(), d.data());
             return d;
         }},
        {"reference, one byte per update",
         [](const Bytes& m) {
             sm::SM3_CTX c;
             sm::ref::SM3_Init(&c);
             for (unsigned char b : m) {
                 sm::ref::SM3_Update(&c, &b, 1);
             }
             Bytes d(32);
             sm::ref::SM3_Final(&c, d.data());
             return d;
         }},
        {"method object",
         [](const Bytes& m) {
             Bytes d(32);
             unsigned int n = 0;
             if (EVP_Digest(m.data(), m.size(), d.data(), &n, sm::EVP_sm3(), nullptr) != 1 || n != 32) {
                 return Bytes();
             }
             return d;
         }},
    };
    // Every compression this CPU runs, not only the one the fast form picks.
    static const std::vector<Sm3Path> all = [] {
        std::vector<Sm3Path> v = paths;
        const std::pair<sm::sm3impl::Path, const char*> compressions[] = {
            {sm::sm3impl::Path::Portable, "portable compression"},
            {sm::sm3impl::Path::Bmi2, "BMI2 compression"},
            {sm::sm3impl::Path::ArmCe, "SM3 instructions"}};
        for (const auto& [path, name] : compressions) {
            if (sm::sm3impl::available(path)) {
                v.push_back({name, [path = path](const Bytes& m) {
                                 Bytes d(32);
                                 sm::sm3impl::digest(path, m.data(), m.size(), d.data());
                                 return d;
                             }});
            }
        }
        return v;
    }();
    return all;
}

TEST(SmVectors, Sm3OnEveryPath) {
    struct Source {
        const char* file;
        const char* in;
        const char* out;
        const char* selectKey;  // stanza must have selectKey = selectValue (nullptr: all)
        const char* selectValue;
        size_t expected;  // vectors of ours in the file: guards the reader
    };
    const Source sources[] = {
        {"botan-sm3.vec", "In", "Out", nullptr, nullptr, 138},
        {"openssl-evpmd_sm3.txt", "Input", "Output", "Digest", "SM3", 8},
    };
    for (const auto& src : sources) {
        size_t run = 0;
        for (const Stanza& v : readStanzas(src.file)) {
            if (src.selectKey != nullptr && (!v.has(src.selectKey) || v[src.selectKey] != src.selectValue)) {
                continue;
            }
            ASSERT_TRUE(v.has(src.in) && v.has(src.out)) << v.where;
            const Bytes msg = value(v[src.in]);
            for (const auto& p : sm3Paths()) {
                EXPECT_EQ(toHex(p.digest(msg)), lower(v[src.out])) << v.where << ", " << p.name;
            }
            ++run;
        }
        EXPECT_EQ(run, src.expected) << src.file;
    }
}

// ---- SM4 -------------------------------------------------------------------

sm::SM4_KEY schedule(const Bytes& key) {
    sm::SM4_KEY k{};
    sm::SM4InitKey(key.data(), &k);
    return k;
}

sm::SM4_KEY reversed(const sm::SM4_KEY& k) {
    sm::SM4_KEY r = k;
    std::reverse(std::begin(r.RK_ADDR), std::end(r.RK_ADDR));
    return r;
}

// EVP encryption or decryption without padding, the input fed in pieces of
// `piece` bytes (0: all at once), so the methods' buffering is exercised too.
Bytes evpRun(const EVP_CIPHER* c, bool enc, const Bytes& key, const Bytes& iv, const Bytes& in, size_t piece) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return {};
    }
    Bytes out(in.size() + 32);
    int total = 0;
    for (size_t at = 0; at < in.size();) {
        const size_t n = piece == 0 ? in.size() - at : std::min(piece, in.size() - at);
        int got = 0;
        if (EVP_CipherUpdate(ctx.get(), out.data() + total, &got, in.data() + at, static_cast<int>(n)) != 1) {
            return {};
        }
        total += got;
        at += n;
    }
    int last = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + total, &last) != 1) {
        return {};
    }
    out.resize(static_cast<size_t>(total + last));
    return out;
}

const sm::sm4impl::Path kSm4Paths[] = {sm::sm4impl::Path::Table, sm::sm4impl::Path::Avx2Gfni,
                                       sm::sm4impl::Path::Avx512Gfni, sm::sm4impl::Path::Neon,
                                       sm::sm4impl::Path::ArmCe};
const char* const kSm4PathNames[] = {"table blocks", "AVX2+GFNI blocks", "AVX-512+GFNI blocks", "NEON blocks",
                                     "SM4E blocks"};

// Every ECB path: encrypt plain and decrypt cipher, `iterations` times over
// (each round feeds the previous output back), compared with the expected.
void checkEcbOnEveryPath(const std::string& where, const Bytes& key, const Bytes& plain, const Bytes& cipher,
                         long iterations) {
    ASSERT_EQ(plain.size() % 16, 0u) << where;
    ASSERT_EQ(plain.size(), cipher.size()) << where;
    const sm::SM4_KEY k = schedule(key);
    const sm::SM4_KEY rk = reversed(k);
    const size_t blocks = plain.size() / 16;
    using Step = std::function<void(Bytes&, bool)>;
    std::vector<std::pair<std::string, Step>> paths = {
        {"reference block",
         [&](Bytes& b, bool enc) {
             for (size_t i = 0; i < blocks; ++i) {
                 (enc ? sm::ref::SM4EncryptBlock : sm::ref::SM4DecryptBlock)(b.data() + 16 * i, b.data() + 16 * i, &k);
             }
         }},
        {"block",
         [&](Bytes& b, bool enc) {
             for (size_t i = 0; i < blocks; ++i) {
                 (enc ? sm::SM4EncryptBlock : sm::SM4DecryptBlock)(b.data() + 16 * i, b.data() + 16 * i, &k);
             }
         }},
        {"multi-block", [&](Bytes& b, bool enc) {
             (enc ? sm::SM4EncryptBlocks : sm::SM4DecryptBlocks)(b.data(), b.data(), blocks, &k);
         }}};
    for (size_t p = 0; p < std::size(kSm4Paths); ++p) {
        if (sm::sm4impl::available(kSm4Paths[p])) {
            paths.push_back({kSm4PathNames[p], [&, p](Bytes& b, bool enc) {
                                 sm::sm4impl::crypt_blocks(kSm4Paths[p], (enc ? k : rk).RK_ADDR, b.data(), b.data(),
                                                           blocks);
                             }});
        }
    }
    // One context per direction for all iterations: ECB carries no state
    // from one call to the next.
    using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
    CipherCtx encCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    CipherCtx decCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    ASSERT_EQ(EVP_EncryptInit_ex(encCtx.get(), sm::EVP_sm4_ecb(), nullptr, key.data(), nullptr), 1);
    ASSERT_EQ(EVP_DecryptInit_ex(decCtx.get(), sm::EVP_sm4_ecb(), nullptr, key.data(), nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_set_padding(encCtx.get(), 0), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_set_padding(decCtx.get(), 0), 1);
    paths.push_back({"ECB method", [&](Bytes& b, bool enc) {
                         int n = 0;
                         if (EVP_CipherUpdate((enc ? encCtx : decCtx).get(), b.data(), &n, b.data(),
                                              static_cast<int>(b.size())) != 1 ||
                             n != static_cast<int>(b.size())) {
                             b.clear();
                         }
                     }});
    for (const auto& [name, step] : paths) {
        Bytes enc = plain;
        Bytes dec = cipher;
        for (long i = 0; i < iterations; ++i) {
            step(enc, true);
            step(dec, false);
        }
        EXPECT_EQ(toHex(enc), lower(toHex(cipher))) << where << ", " << name << ", encrypt";
        EXPECT_EQ(toHex(dec), toHex(plain)) << where << ", " << name << ", decrypt";
    }
}

TEST(SmVectors, Sm4BlockOnEveryPath) {
    size_t run = 0;
    for (const Stanza& v : readStanzas("botan-sm4.vec")) {
        const long iterations = v.has("Iterations") ? std::stol(v["Iterations"]) : 1;
        checkEcbOnEveryPath(v.where, value(v["Key"]), value(v["In"]), value(v["Out"]), iterations);
        ++run;
    }
    EXPECT_EQ(run, 23u);
}

TEST(SmVectors, Sm4ModesThroughTheMethods) {
    const std::map<std::string, const EVP_CIPHER* (*)()> methods = {{"SM4-ECB", sm::EVP_sm4_ecb},
                                                                    {"SM4-CBC", sm::EVP_sm4_cbc},
                                                                    {"SM4-CFB", sm::EVP_sm4_cfb},
                                                                    {"SM4-OFB", sm::EVP_sm4_ofb}};
    const struct {
        const char* file;
        std::map<std::string, size_t> expected;  // vectors per mode: guards the reader
    } sources[] = {
        {"openssl-evpciph_sm4.txt", {{"SM4-ECB", 1}, {"SM4-CBC", 4}, {"SM4-CFB", 1}, {"SM4-OFB", 1}}},
        {"gmssl-sm4_modes.txt", {{"SM4-CFB", 3}, {"SM4-OFB", 3}}},
    };
    for (const auto& src : sources) {
        std::map<std::string, size_t> run;
        for (const Stanza& v : readStanzas(src.file)) {
            if (!v.has("Cipher")) {
                continue;
            }
            const auto m = methods.find(v["Cipher"]);
            if (m == methods.end()) {
                continue;  // CTR, GCM, CCM, XTS: modes this system does not have
            }
            const std::string where = v.where + ", " + m->first;
            const EVP_CIPHER* c = m->second();
            const Bytes key = value(v["Key"]);
            const Bytes iv = v.has("IV") ? value(v["IV"]) : Bytes();
            const Bytes plain = value(v["Plaintext"]);
            const Bytes cipher = value(v["Ciphertext"]);
            // Whole input at once, one block at a time, and in 7-byte pieces
            // that split blocks (the methods buffer or carry the stream
            // position).
            for (size_t piece : {0u, 16u, 7u}) {
                EXPECT_EQ(toHex(evpRun(c, true, key, iv, plain, piece)), toHex(cipher))
                    << where << ", pieces of " << piece << ", encrypt";
                EXPECT_EQ(toHex(evpRun(c, false, key, iv, cipher, piece)), toHex(plain))
                    << where << ", pieces of " << piece << ", decrypt";
            }
            // A stream mode's cipher text of a prefix is the prefix of the
            // cipher text, so each vector also gives vectors of any length.
            if (EVP_CIPHER_get_block_size(c) == 1) {
                for (size_t n : {size_t{1}, size_t{17}, plain.size() - 1}) {
                    const Bytes p(plain.begin(), plain.begin() + n);
                    const Bytes q(cipher.begin(), cipher.begin() + n);
                    EXPECT_EQ(toHex(evpRun(c, true, key, iv, p, 0)), toHex(q)) << where << ", first " << n << " bytes";
                    EXPECT_EQ(toHex(evpRun(c, false, key, iv, q, 0)), toHex(p)) << where << ", first " << n << " bytes";
                }
            }
            if (m->first == "SM4-ECB") {
                checkEcbOnEveryPath(v.where, key, plain, cipher, 1);
            }
            if (m->first == "SM4-CBC") {
                const sm::SM4_KEY k = schedule(key);
                Bytes out = cipher;
                Bytes chain = iv;
                sm::SM4CbcDecryptBlocks(out.data(), out.data(), out.size() / 16, &k, chain.data());
                EXPECT_EQ(toHex(out), toHex(plain)) << where << ", CBC decryption helper";
            }
            ++run[m->first];
        }
        EXPECT_EQ(run, src.expected) << src.file;
    }
}

// ---- SM2 -------------------------------------------------------------------

// The private key of a PEM PKCS#8 block, as hex, read by the crypto library.
std::string privateKeyHex(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    sm2test::Pkey pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    BIGNUM* d = nullptr;
    if (!pkey || EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) {
        return {};
    }
    sm2test::Bn owned(d);
    return sm2test::bnToHex(d);
}

// The hashes the vector files name.
const EVP_MD* digestNamed(const std::string& name) {
    if (name == "SM3") {
        return sm::EVP_sm3();
    }
    if (name == "SHA-256") {
        return EVP_sha256();
    }
    if (name == "SHA-1") {
        return EVP_sha1();
    }
    return nullptr;
}

// The key a stanza gives, built by the crypto library: its private key X
// (hex), a PEM private key named by Key (privateKeys: name -> hex), or only
// a public point (Point, uncompressed or compressed).
sm2test::Key stanzaKey(const Stanza& v, const std::map<std::string, std::string>& privateKeys) {
    if (v.has("X")) {
        return sm2test::keyFromPrivate(v["X"]);
    }
    if (v.has("Key")) {
        const auto k = privateKeys.find(v["Key"]);
        return k == privateKeys.end() ? sm2test::Key() : sm2test::keyFromPrivate(k->second);
    }
    if (!v.has("Point")) {
        return {};
    }
    sm2test::Key key(EC_KEY_new_by_curve_name(NID_sm2));
    const Bytes oct = value(v["Point"]);
    const EC_GROUP* group = EC_KEY_get0_group(key.get());
    sm2test::Point point(EC_POINT_new(group));
    if (!point || EC_POINT_oct2point(group, point.get(), oct.data(), oct.size(), nullptr) != 1 ||
        EC_KEY_set_public_key(key.get(), point.get()) != 1) {
        return {};
    }
    return key;
}

// The stanzas of one Go or Java library's file that carry `member`, each
// with its key (stanzaKey; PEM keys come in stanzas of their own before the
// ones that name them) and a label for failure messages.
template <typename Fn>
void forEachWithKey(const char* file, const char* member, Fn&& fn) {
    std::map<std::string, std::string> privateKeys;
    for (const Stanza& v : readStanzas(file)) {
        if (v.has("PrivateKey")) {
            privateKeys[v["PrivateKey"]] = privateKeyHex(v["PEM"]);
            ASSERT_EQ(privateKeys[v["PrivateKey"]].size(), 64u) << v.where;
            continue;
        }
        if (!v.has(member)) {
            continue;
        }
        const std::string where = v.where + " " + v["Label"];
        const sm2test::Key key = stanzaKey(v, privateKeys);
        ASSERT_TRUE(key) << where;
        fn(v, where, key);
    }
}

// Our key method's EVP_PKEY for key (its private key too, when it has one).
sm2test::Pkey ourPkey(EC_KEY* key) {
    sm2test::Bn x(BN_new());
    sm2test::Bn y(BN_new());
    if (EC_POINT_get_affine_coordinates(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key), x.get(), y.get(),
                                        nullptr) != 1) {
        return {};
    }
    EC_KEY* ec = sm::EC_KEY_from_BN(x.get(), y.get(), EC_KEY_get0_private_key(key));
    if (ec == nullptr) {
        return {};
    }
    sm2test::Pkey pkey(sm::EVP_PKEY_SM2_init(ec));
    if (!pkey) {
        EC_KEY_free(ec);
    }
    return pkey;
}

// GM/T 0009 DER cipher text to the C1 || C3 || C2 our decryption takes, by
// our own decoder.
Bytes derCipherToRaw(const Bytes& der) {
    const unsigned char* p = der.data();
    std::unique_ptr<sm::EC_SM2_CIPHER, decltype(&sm::EC_SM2_CIPHER_free)> c(
        sm::d2i_EC_SM2_CIPHER(nullptr, &p, static_cast<long>(der.size())), &sm::EC_SM2_CIPHER_free);
    if (!c) {
        return {};
    }
    Bytes raw(65);
    raw[0] = 0x04;
    BN_bn2binpad(c->x, raw.data() + 1, 32);
    BN_bn2binpad(c->y, raw.data() + 33, 32);
    raw.insert(raw.end(), c->hash->data, c->hash->data + c->hash->length);
    raw.insert(raw.end(), c->ciphertext->data, c->ciphertext->data + c->ciphertext->length);
    return raw;
}

// Decrypts raw (C1 || C3 || C2, C3 made with md) with the fast and the
// reference code and through EVP_PKEY_decrypt on our key method with md set
// on the context; each must give want, and nothing once a byte of C2 is
// changed (the key method answers 0).
// Every arithmetic of the SM2 core, by name.
const std::pair<const char*, sm::Sm2Arith> kAriths[] = {
    {"fast", sm::Sm2Arith::Fast}, {"portable", sm::Sm2Arith::Portable}, {"reference", sm::Sm2Arith::Reference}};

void checkDecryptionOnEveryPath(const std::string& where, EC_KEY* key, const Bytes& raw, const Bytes& want,
                                const EVP_MD* md) {
    Bytes changed = raw;
    changed.back() ^= 0x01;
    for (auto [name, arith] : kAriths) {
        Bytes pt(raw.size());
        const size_t n = sm::sm2_decrypt(key, raw.data(), raw.size(), pt.data(), md, arith);
        pt.resize(n);
        EXPECT_EQ(toHex(pt), toHex(want)) << where << ", " << name;
        Bytes bad(changed.size());
        EXPECT_EQ(sm::sm2_decrypt(key, changed.data(), changed.size(), bad.data(), md, arith), 0u)
            << where << ", " << name << ", changed byte";
    }
    sm2test::Pkey ours = ourPkey(key);
    ASSERT_TRUE(ours) << where;
    sm2test::PkeyCtx ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    ASSERT_EQ(sm::EVP_PKEY_CTX_set_md(ctx.get(), md), 1);
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), nullptr, &len, raw.data(), raw.size()), 1);
    Bytes pt(len);
    ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), pt.data(), &len, raw.data(), raw.size()), 1) << where;
    pt.resize(len);
    EXPECT_EQ(toHex(pt), toHex(want)) << where << ", key method";
    Bytes bad(changed.size());
    len = bad.size();
    const int rc = EVP_PKEY_decrypt(ctx.get(), bad.data(), &len, changed.data(), changed.size());
    EXPECT_EQ(rc, 0) << where << ", key method, changed byte";
}

// Cipher texts in GM/T 0009 DER, read by our decoder: OpenSSL's decryption
// stanzas, and OpenSSL's encryption with a given k, which our encryption
// with that k must reproduce on both arithmetics. Then the cipher texts Go
// libraries made, DER or raw C1 || C3 || C2 (the form our decryption takes),
// some with another hash in place of SM3.
TEST(SmVectors, Sm2EncryptionOnEveryPath) {
    std::map<std::string, std::string> keys;  // key name -> private key hex
    size_t decryptions = 0;
    for (const Stanza& v : readStanzas("openssl-evppkey_sm2.txt")) {
        if (v.has("PrivateKey")) {
            keys[v["PrivateKey"]] = privateKeyHex(v["PEM"]);
            ASSERT_EQ(keys[v["PrivateKey"]].size(), 64u) << v.where;
            continue;
        }
        if (!v.has("Decrypt") || (v.has("Ctrl") && v["Ctrl"] != "digest:SM3")) {
            continue;
        }
        const sm2test::Key key = sm2test::keyFromPrivate(keys.at(v["Decrypt"]));
        const Bytes raw = derCipherToRaw(value(v["Input"]));
        ASSERT_FALSE(raw.empty()) << v.where << ": our decoder refused the cipher text";
        checkDecryptionOnEveryPath(v.where, key.get(), raw, value(v["Output"]), sm::EVP_sm3());
        ++decryptions;
    }
    EXPECT_EQ(decryptions, 2u);

    size_t encryptions = 0;
    for (const Stanza& v : readStanzas("openssl-sm2_internal.txt")) {
        if (!v.has("Ciphertext")) {
            continue;
        }
        const std::string where = v.where + " " + v["Label"];
        const sm2test::Key key = sm2test::keyFromPrivate(v["X"]);
        const Bytes msg(v["Msg"].begin(), v["Msg"].end());
        const sm2test::Bn k = sm2test::bnHex(v["Nonce"]);
        const Bytes raw = derCipherToRaw(value(v["Ciphertext"]));
        ASSERT_FALSE(raw.empty()) << where << ": our decoder refused the cipher text";
        for (auto [name, arith] : kAriths) {
            Bytes ct(raw.size() + 16);
            const size_t n =
                sm::sm2_encrypt_with_k(key.get(), msg.data(), msg.size(), ct.data(), sm::EVP_sm3(), k.get(), arith);
            ct.resize(n);
            EXPECT_EQ(toHex(ct), toHex(raw)) << where << ", " << name;
        }
        checkDecryptionOnEveryPath(where, key.get(), raw, msg, sm::EVP_sm3());
        ++encryptions;
    }
    EXPECT_EQ(encryptions, 1u);

    const struct {
        const char* file;
        std::map<std::string, size_t> expected;  // cipher texts per form: guards the reader
    } foreign[] = {
        {"emmansun-sm2.txt", {{"DER", 1}}},
        {"cryptobin-sm2.txt", {{"DER", 2}, {"C1C3C2", 2}}},
    };
    for (const auto& src : foreign) {
        std::map<std::string, size_t> run;
        forEachWithKey(src.file, "Ciphertext", [&](const Stanza& v, const std::string& where, const sm2test::Key& key) {
            const EVP_MD* md = digestNamed(v["Digest"]);
            ASSERT_NE(md, nullptr) << where;
            const std::string& form = v["Form"];
            Bytes raw;
            if (form == "DER") {
                raw = derCipherToRaw(value(v["Ciphertext"]));
                ASSERT_FALSE(raw.empty()) << where << ": our decoder refused the cipher text";
            } else {
                ASSERT_EQ(form, "C1C3C2") << where;
                raw = value(v["Ciphertext"]);
            }
            checkDecryptionOnEveryPath(where, key.get(), raw, value(v["Msg"]), md);
            ++run[form];
        });
        EXPECT_EQ(run, src.expected) << src.file;
    }
}

// Every point multiplication entry on both arithmetics, with G as the
// variable point: k*G from the base-point code, the variable-point code, the
// pair (k, k) and both halves of the double multiplication (k*G + 0*G and
// 0*G + k*G). A result at infinity must be reported as such.
TEST(SmVectors, Sm2PointMultiplicationOnEveryPath) {
    sm2test::Key key = sm2test::randomKey();
    const sm::EC_SM2_DATA* data = sm::ec_sm2_check(key.get());
    ASSERT_NE(data, nullptr);
    const Bytes g = fromHex(
        "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
        "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0");
    const sm2test::Bn zero(BN_new());
    BN_zero(zero.get());
    size_t run = 0;
    for (const Stanza& v : readStanzas("gmssl-sm2_point_mul.txt")) {
        const sm2test::Bn k = sm2test::bnHex(v["K"]);
        const std::string want = lower(v["KG"]);
        const bool infinity = want == std::string(128, '0');
        for (const auto& named : kAriths) {
            const sm::Sm2Arith arith = named.second;
            const std::string where = v.where + " " + v["Label"] + ", " + named.first;
            using namespace sm::detail;
            const std::vector<std::pair<const char*, std::function<MulResult(unsigned char*)>>> paths = {
                {"base", [&](unsigned char* out) { return mul_base(data, arith, k.get(), out); }},
                {"variable point", [&](unsigned char* out) { return mul_point(data, arith, k.get(), g.data(), out); }},
                {"pair",
                 [&](unsigned char* out) {
                     unsigned char other[64];
                     const MulResult r = mul_base_pair(data, arith, k.get(), k.get(), out, other);
                     return r == MUL_OK && memcmp(out, other, 64) != 0 ? MUL_FAILED : r;
                 }},
                {"double, s = k",
                 [&](unsigned char* out) { return mul_double(data, arith, k.get(), zero.get(), g.data(), out); }},
                {"double, t = k",
                 [&](unsigned char* out) { return mul_double(data, arith, zero.get(), k.get(), g.data(), out); }},
            };
            for (const auto& [name, mul] : paths) {
                unsigned char out[64] = {};
                const MulResult r = mul(out);
                if (infinity) {
                    EXPECT_EQ(r, MUL_AT_INFINITY) << where << ", " << name;
                } else {
                    EXPECT_EQ(r, MUL_OK) << where << ", " << name;
                    EXPECT_EQ(toHex(out, 64), want) << where << ", " << name;
                }
            }
        }
        ++run;
    }
    EXPECT_EQ(run, 16u);
}

// Verification of (r, s) (hex) with only the public key: on both
// arithmetics, also refusing a shortened message, and through
// EVP_PKEY_verify on our key method with the identity and hash set on the
// context.
void checkVerificationOnEveryPath(const std::string& where, EC_KEY* pub, const char* id, const EVP_MD* md,
                                  const Bytes& msg, const std::string& rHex, const std::string& sHex) {
    sm2test::Sig given;
    BN_hex2bn(&given.s.r, rHex.c_str());
    BN_hex2bn(&given.s.s, sHex.c_str());
    const Bytes shortened(msg.begin(), msg.end() - 1);
    for (auto [name, verify] :
         {std::make_pair("fast", &sm::EC_SM2_verify), std::make_pair("reference", &sm::ref::EC_SM2_verify)}) {
        EXPECT_EQ(verify(pub, id, msg.data(), msg.size(), &given.s, md), 1) << where << ", " << name;
        EXPECT_NE(verify(pub, id, shortened.data(), shortened.size(), &given.s, md), 1)
            << where << ", " << name << ", shortened message";
    }
    sm2test::Pkey ours = ourPkey(pub);
    ASSERT_TRUE(ours) << where;
    sm2test::PkeyCtx ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    ASSERT_EQ(sm::EVP_PKEY_CTX_set_id(ctx.get(), id), 1);
    ASSERT_EQ(sm::EVP_PKEY_CTX_set_md(ctx.get(), md), 1);
    const Bytes rs = fromHex(rHex + sHex);
    ASSERT_EQ(rs.size(), 64u) << where;
    EXPECT_EQ(EVP_PKEY_verify(ctx.get(), rs.data(), rs.size(), msg.data(), msg.size()), 1) << where << ", key method";
}

// Signatures with a given key and nonce (Bouncy Castle's, OpenSSL's): signing
// with that k on both arithmetics, and verification with only the public key
// on every path. Only vectors on the recommended curve: our SM2 code has no
// other.
TEST(SmVectors, Sm2SignaturesOnEveryPath) {
    std::vector<Stanza> vectors = readStanzas("bc-sm2_sig.txt");
    for (const Stanza& v : readStanzas("openssl-sm2_internal.txt")) {
        if (v.has("R")) {
            vectors.push_back(v);
        }
    }
    size_t run = 0;
    for (const Stanza& v : vectors) {
        if (v["Curve"] != "sm2p256v1") {
            continue;
        }
        const std::string where = v.where + " " + v["Label"];
        const EVP_MD* md = digestNamed(v["Digest"]);
        ASSERT_NE(md, nullptr) << where;
        const char* id = v["Ident"].c_str();
        const Bytes msg(v["Msg"].begin(), v["Msg"].end());
        const sm2test::Key priv = sm2test::keyFromPrivate(v["X"]);
        const sm2test::Bn k = sm2test::bnHex(v["Nonce"]);
        const std::string wantR = v["R"];
        const std::string wantS = v["S"];

        for (auto [name, arith] : kAriths) {
            sm2test::Sig sig;
            ASSERT_EQ(sm::sm2_sign_with_k(priv.get(), id, msg.data(), msg.size(), &sig.s, md, k.get(), arith), 1)
                << where << ", " << name;
            EXPECT_EQ(sm2test::bnToHex(sig.s.r), wantR) << where << ", " << name << ", r";
            EXPECT_EQ(sm2test::bnToHex(sig.s.s), wantS) << where << ", " << name << ", s";
        }

        // The public key alone, as a verifier has it.
        sm2test::Key pub(EC_KEY_new_by_curve_name(NID_sm2));
        ASSERT_EQ(EC_KEY_set_public_key(pub.get(), EC_KEY_get0_public_key(priv.get())), 1);
        checkVerificationOnEveryPath(where, pub.get(), id, md, msg, wantR, wantS);
        ++run;
    }
    EXPECT_EQ(run, 3u);
}

// Signatures Go and Java libraries made with their own random k, so only
// verified, with the public key alone (from the stanza's point or from its
// private key): DER as our decoders read it (the EC_SM2_SIG decoder and the
// one of signed messages must agree), or raw r || s.
TEST(SmVectors, Sm2ForeignSignaturesOnEveryPath) {
    const struct {
        const char* file;
        std::map<std::string, size_t> expected;  // signatures per form: guards the reader
    } sources[] = {
        {"emmansun-sm2.txt", {{"DER", 1}}},
        {"cryptobin-sm2.txt", {{"DER", 1}, {"RS", 3}}},
        {"hutool-sm2_sig.txt", {{"RS", 1}}},
    };
    for (const auto& src : sources) {
        std::map<std::string, size_t> run;
        forEachWithKey(src.file, "Signature", [&](const Stanza& v, const std::string& where, const sm2test::Key& key) {
            sm2test::Key pub(EC_KEY_new_by_curve_name(NID_sm2));
            ASSERT_EQ(EC_KEY_set_public_key(pub.get(), EC_KEY_get0_public_key(key.get())), 1) << where;
            const EVP_MD* md = digestNamed(v["Digest"]);
            ASSERT_NE(md, nullptr) << where;
            const Bytes sig = value(v["Signature"]);
            const std::string& form = v["Form"];
            std::string rHex;
            std::string sHex;
            if (form == "DER") {
                const unsigned char* p = sig.data();
                std::unique_ptr<sm::EC_SM2_SIG, decltype(&sm::EC_SM2_SIG_free)> decoded(
                    sm::d2i_EC_SM2_SIG(nullptr, &p, static_cast<long>(sig.size())), &sm::EC_SM2_SIG_free);
                ASSERT_TRUE(decoded) << where << ": our decoder refused the signature";
                rHex = sm2test::bnToHex(decoded->r);
                sHex = sm2test::bnToHex(decoded->s);
                const std::string rs = sm::SM2_sig_der_to_raw(sig.data(), sig.size());
                EXPECT_EQ(sm2test::toHex(reinterpret_cast<const unsigned char*>(rs.data()), rs.size()), rHex + sHex)
                    << where << ", signed-message decoder";
            } else {
                ASSERT_EQ(form, "RS") << where;
                ASSERT_EQ(sig.size(), 64u) << where;
                rHex = sm2test::toHex(sig.data(), 32);
                sHex = sm2test::toHex(sig.data() + 32, 32);
            }
            checkVerificationOnEveryPath(where, pub.get(), v["Ident"].c_str(), md, value(v["Msg"]), rHex, sHex);
            ++run[form];
        });
        EXPECT_EQ(run, src.expected) << src.file;
    }
}

// The to-be-signed part of a DER certificate: the first element inside the
// outer SEQUENCE, header included.
Bytes tbsOf(const Bytes& der) {
    auto headerAndLength = [&](size_t at, size_t& len) -> size_t {
        if (at + 2 > der.size()) {
            return 0;
        }
        size_t n = der[at + 1];
        size_t h = 2;
        if (n & 0x80) {
            const size_t k = n & 0x7f;
            n = 0;
            for (size_t i = 0; i < k && at + 2 + i < der.size(); ++i) {
                n = (n << 8) | der[at + 2 + i];
            }
            h += k;
        }
        len = n;
        return h;
    };
    size_t outerLen = 0;
    const size_t outer = headerAndLength(0, outerLen);
    size_t tbsLen = 0;
    const size_t tbsHeader = headerAndLength(outer, tbsLen);
    if (outer == 0 || tbsHeader == 0 || outer + tbsHeader + tbsLen > der.size()) {
        return {};
    }
    return Bytes(der.begin() + static_cast<long>(outer), der.begin() + static_cast<long>(outer + tbsHeader + tbsLen));
}

// Certificates made by other SM2 software: each one's signature, checked
// with its issuer's key as our certificate reader takes it, on both
// arithmetics, through EVP_PKEY_verify on our key method and through the
// DER-signature verifier, must verify, and no longer after a changed byte.
TEST(SmVectors, Sm2CertificateSignaturesOnEveryPath) {
    using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
    std::map<std::string, std::shared_ptr<X509>> certs;
    const std::vector<Stanza> stanzas = readStanzas("tjfoc-sm2_certs.txt");
    for (const Stanza& v : stanzas) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(v["PEM"].data(), static_cast<int>(v["PEM"].size())), &BIO_free);
        X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
        ASSERT_TRUE(x) << v.where;
        certs[v["Cert"]] = std::shared_ptr<X509>(x.release(), &X509_free);
    }
    const char* const id = "1234567812345678";
    size_t run = 0;
    for (const Stanza& v : stanzas) {
        const std::string where = v.where + " " + v["Cert"];
        X509* cert = certs.at(v["Cert"]).get();
        X509* issuer = certs.at(v["Issuer"]).get();
        unsigned char* derBuf = nullptr;
        const int derLen = i2d_X509(cert, &derBuf);
        ASSERT_GT(derLen, 0) << where;
        const Bytes der(derBuf, derBuf + derLen);
        OPENSSL_free(derBuf);
        const Bytes tbs = tbsOf(der);
        ASSERT_FALSE(tbs.empty()) << where;
        const ASN1_BIT_STRING* sigBits = nullptr;
        X509_get0_signature(&sigBits, nullptr, cert);
        const Bytes sigDer(sigBits->data, sigBits->data + sigBits->length);

        sm2test::Key key(sm::EC_KEY_from_X509(issuer));
        ASSERT_TRUE(key) << where << ": our reader refused the issuer's key";
        const unsigned char* p = sigDer.data();
        std::unique_ptr<sm::EC_SM2_SIG, decltype(&sm::EC_SM2_SIG_free)> sig(
            sm::d2i_EC_SM2_SIG(nullptr, &p, static_cast<long>(sigDer.size())), &sm::EC_SM2_SIG_free);
        ASSERT_TRUE(sig) << where << ": our decoder refused the signature";
        for (auto [name, verify] :
             {std::make_pair("fast", &sm::EC_SM2_verify), std::make_pair("reference", &sm::ref::EC_SM2_verify)}) {
            EXPECT_EQ(verify(key.get(), id, tbs.data(), tbs.size(), sig.get(), sm::EVP_sm3()), 1)
                << where << ", " << name;
        }
        EXPECT_EQ(sm::SM2VerifyDer(issuer, sigDer.data(), sigDer.size(), tbs.data(), tbs.size()), 1)
            << where << ", DER-signature verifier";

        const std::string rs = sm::SM2_sig_der_to_raw(sigDer.data(), sigDer.size());
        ASSERT_EQ(rs.size(), 64u) << where;
        sm2test::Pkey ours(sm::EVP_PKEY_SM2_init(sm::EC_KEY_from_X509(issuer)));
        ASSERT_TRUE(ours) << where;
        sm2test::PkeyCtx ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
        EXPECT_EQ(EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(rs.data()), rs.size(), tbs.data(),
                                  tbs.size()),
                  1)
            << where << ", key method";

        Bytes changed = tbs;
        changed[changed.size() / 2] ^= 0x01;
        EXPECT_NE(sm::EC_SM2_verify(key.get(), id, changed.data(), changed.size(), sig.get(), sm::EVP_sm3()), 1)
            << where << ", changed byte";
        ++run;
    }
    EXPECT_EQ(run, 3u);
}

}  // namespace
