// Digests on the token and signatures.
#include "blobs.h"
#include "ops.h"
#include "skf_error.h"

#include <cstring>

namespace softskf::ops {
namespace {

// Shorthand for the HandleTable instance that resolves device, container and hash handles.
HandleTable& Table() {
    return HandleTable::Instance();
}

// 0x1FFF is 8191 bytes. In bits that is 65528, which still fits the 16-bit ENTL field whose
// maximum is 65535.
constexpr ULONG kMaxSm2IdLen = 0x1FFF;  // ENTL is the identity's length in bits, in 16 bits

// The key pair that signs: the user must be logged in (the PIN dialog may log
// the handle in) and the key of the algorithm.
ossl::Pkey SigningKey(const ContainerObj& obj, KeyUsage usage, crypto::KeyAlg alg) {
    // Must run before the snapshot is read and RequireUser checks it, so that a login made by the
    // dialog is seen.
    AnswerPinDialog(obj);
    State s = OpenStore().Read();
    RequireUser(obj, ResolveApp(s, obj.dev, obj.app));
    ossl::Pkey key = LoadKey(ResolveContainer(s, obj), usage);
    // A container holding a key of the other algorithm is reported as SAR_KEYNOTFOUNTERR.
    Require(crypto::AlgOf(key.get()) == alg, SAR_KEYNOTFOUNTERR);
    return key;
}

// The finished digest of a hash handle, for signing in a container of the same device.
HashObj& FinishedHash(const ContainerObj& obj, HANDLE hash) {
    // A hash opened on another device's handle is refused, and one not yet finished gives
    // SAR_HASHOBJERR.
    HashObj& h = Table().Hash(hash);
    Require(h.device == obj.device, SAR_INVALIDHANDLEERR);
    Require(h.finished, SAR_HASHOBJERR);
    return h;
}

crypto::Bytes Finish(HashObj& h) {
    // The buffer starts at the largest digest size and is cut to the real one, for example 32
    // bytes for SM3 or SHA-256 and 20 for SHA-1.
    crypto::Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    Require(EVP_DigestFinal_ex(h.ctx.get(), out.data(), &n) == 1, SAR_HASHERR);
    out.resize(n);
    // The digest is cached for the Sign*Hash calls. The finished flag makes every later Digest,
    // DigestUpdate or DigestFinal on this handle fail.
    h.finished = true;
    h.digest = out;
    return out;
}

// The size of the context's digest, for example 32 for SM3.
ULONG SizeOf(const HashObj& h) {
    return static_cast<ULONG>(EVP_MD_CTX_get_size(h.ctx.get()));
}

}  // namespace

// With a public key, the SM2 value Z is fed in first, so the final digest is SM3(Z || data). The
// ID may be 1 to 8191 bytes and defaults to crypto::kDefaultSm2Id when null. All checks run before
// the handle is added, so a failure leaves no handle.
ULONG DigestInit(DEVHANDLE dev, ULONG alg, ECCPUBLICKEYBLOB* pub, unsigned char* id, ULONG idLen, HANDLE* hash) {
    Require(hash != nullptr, SAR_INVALIDPARAMERR);
    Table().Device(dev);
    const EVP_MD* md = blobs::DigestFor(alg);
    Require(md != nullptr, SAR_NOTSUPPORTYETERR);
    // Z belongs to SM3 only; a public key with another hash is a caller's mistake.
    Require(pub == nullptr || alg == SGD_SM3, SAR_INVALIDPARAMERR);
    Require(id == nullptr || (idLen >= 1 && idLen <= kMaxSm2IdLen), SAR_INVALIDPARAMERR);

    auto obj = std::make_unique<HashObj>();
    obj->device = HandleTable::Id(dev);
    obj->alg = alg;
    obj->ctx.reset(EVP_MD_CTX_new());
    Require(obj->ctx != nullptr, SAR_MEMORYERR);
    Require(EVP_DigestInit_ex(obj->ctx.get(), md, nullptr) == 1, SAR_HASHERR);
    if (pub != nullptr) {
        // Only 256-bit SM2 public keys are accepted.
        Require(pub->BitLen == 256, SAR_INVALIDPARAMERR);
        const crypto::Sm2Point point = blobs::ReadEccPublic(*pub);
        try {
            crypto::Sm2FromPublic(point);  // refuses points off the curve
        } catch (const crypto::CryptoError&) {
            throw SkfError(SAR_INVALIDPARAMERR);
        }
        const crypto::Bytes ident = id != nullptr
                                        ? crypto::Bytes(id, id + idLen)
                                        : crypto::Bytes(crypto::kDefaultSm2Id.begin(), crypto::kDefaultSm2Id.end());
        const crypto::Bytes z = crypto::Sm2Z(point, ident);
        Require(EVP_DigestUpdate(obj->ctx.get(), z.data(), z.size()) == 1, SAR_HASHERR);
        // Remembers which key Z was computed for, so ECCSignHash can refuse a different signing
        // key.
        obj->zKey = point;
    }
    *hash = Table().AddHash(std::move(obj));
    return SAR_OK;
}

// One-shot hashing: refused once DigestUpdate has been called or the hash is finished. A null or
// short output buffer only reports the size.
ULONG Digest(HANDLE hash, BYTE* data, ULONG len, BYTE* out, ULONG* outLen) {
    Require((data != nullptr || len == 0) && outLen != nullptr, SAR_INVALIDPARAMERR);
    HashObj& h = Table().Hash(hash);
    Require(!h.updated && !h.finished, SAR_HASHOBJERR);
    const ULONG need = SizeOf(h);
    if (out == nullptr || *outLen < need) {
        // Size query or short buffer: the data is not consumed.
        return blobs::Output(nullptr, need, out, outLen);
    }
    // With len 0 there is nothing to feed, so the update is skipped.
    Require(len == 0 || EVP_DigestUpdate(h.ctx.get(), data, len) == 1, SAR_HASHERR);
    const crypto::Bytes d = Finish(h);
    return blobs::Output(d.data(), d.size(), out, outLen);
}

// Setting updated blocks a later one-shot Digest on this handle; only DigestFinal may end it.
ULONG DigestUpdate(HANDLE hash, BYTE* data, ULONG len) {
    Require(data != nullptr || len == 0, SAR_INVALIDPARAMERR);
    HashObj& h = Table().Hash(hash);
    Require(!h.finished, SAR_HASHOBJERR);
    Require(len == 0 || EVP_DigestUpdate(h.ctx.get(), data, len) == 1, SAR_HASHERR);
    h.updated = true;
    return SAR_OK;
}

// Works with or without earlier updates; with none it yields the digest of the empty input, or of
// Z alone.
ULONG DigestFinal(HANDLE hash, BYTE* out, ULONG* outLen) {
    Require(outLen != nullptr, SAR_INVALIDPARAMERR);
    HashObj& h = Table().Hash(hash);
    Require(!h.finished, SAR_HASHOBJERR);
    const ULONG need = SizeOf(h);
    if (out == nullptr || *outLen < need) {
        return blobs::Output(nullptr, need, out, outLen);
    }
    const crypto::Bytes d = Finish(h);
    return blobs::Output(d.data(), d.size(), out, outLen);
}

ULONG CloseHandle(HANDLE h) {
    Table().CloseHash(h);
    return SAR_OK;
}

// Exactly 32 bytes of input are treated as the digest to sign, so a 32-byte message is never
// hashed. Any other length is hashed as SM3(Z || data), with Z taken from the key's own public
// point and the default ID.
ULONG ECCSignData(HCONTAINER cont, BYTE* data, ULONG len, PECCSIGNATUREBLOB sig) {
    Require((data != nullptr || len == 0) && sig != nullptr, SAR_INVALIDPARAMERR);
    const ContainerObj obj = Table().Container(cont);
    ossl::Pkey key = SigningKey(obj, KeyUsage::Sign, crypto::KeyAlg::SM2);
    crypto::Bytes digest;
    if (len == 32) {
        digest.assign(data, data + 32);  // a finished digest, signed as it is
    } else {
        crypto::Bytes msg = crypto::Sm2Z(crypto::Sm2PublicPoint(key.get()),
                                         crypto::Bytes(crypto::kDefaultSm2Id.begin(), crypto::kDefaultSm2Id.end()));
        if (len != 0) {
            msg.insert(msg.end(), data, data + len);
        }
        digest = crypto::Digest(EVP_sm3(), msg.data(), msg.size());
    }
    blobs::FillEccSignature(*sig, crypto::Sm2SignDigest(key.get(), digest));
    return SAR_OK;
}

// The user must be logged in even for a size query, because SigningKey runs first. Input already
// shaped as a DigestInfo is signed unchanged; any other input, empty included, is hashed with
// SHA-256 and wrapped.
ULONG RSASignData(HCONTAINER cont, BYTE* data, ULONG len, BYTE* sig, ULONG* sigLen) {
    Require((data != nullptr || len == 0) && sigLen != nullptr, SAR_INVALIDPARAMERR);
    const ContainerObj obj = Table().Container(cont);
    ossl::Pkey key = SigningKey(obj, KeyUsage::Sign, crypto::KeyAlg::RSA);
    const std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
    if (sig == nullptr || *sigLen < size) {
        return blobs::Output(nullptr, size, sig, sigLen);
    }
    crypto::Bytes info;
    if (len != 0 && blobs::IsDigestInfo(data, len)) {
        info.assign(data, data + len);
    } else {
        info = blobs::DigestInfo(SGD_SHA256, crypto::Digest(EVP_sha256(), data, len));
    }
    const crypto::Bytes s = crypto::RsaSignPkcs1(key.get(), info);
    return blobs::Output(s.data(), s.size(), sig, sigLen);
}

// Needs a finished SM3 hash from the same device. sign selects the key usage through UsageOf, and
// the cached digest is signed as it is.
ULONG ECCSignHash(HCONTAINER cont, BOOL sign, HANDLE hash, PECCSIGNATUREBLOB sig) {
    Require(sig != nullptr, SAR_INVALIDPARAMERR);
    const ContainerObj obj = Table().Container(cont);
    HashObj& h = FinishedHash(obj, hash);
    Require(h.alg == SGD_SM3, SAR_INVALIDPARAMERR);
    ossl::Pkey key = SigningKey(obj, UsageOf(sign), crypto::KeyAlg::SM2);
    if (h.zKey) {
        // Z of one key signed with another never verifies: refuse it here.
        const crypto::Sm2Point own = crypto::Sm2PublicPoint(key.get());
        // Both 32-byte coordinates must match the point Z was computed for.
        Require(std::memcmp(own.x, h.zKey->x, 32) == 0 && std::memcmp(own.y, h.zKey->y, 32) == 0, SAR_KEYUSAGEERR);
    }
    blobs::FillEccSignature(*sig, crypto::Sm2SignDigest(key.get(), h.digest));
    return SAR_OK;
}

// Accepts a finished hash of any algorithm and builds the DigestInfo from h.alg. As in
// RSASignData, the login is checked before the size query.
ULONG RSASignHash(HCONTAINER cont, BOOL sign, HANDLE hash, BYTE* sig, DWORD* sigLen) {
    Require(sigLen != nullptr, SAR_INVALIDPARAMERR);
    const ContainerObj obj = Table().Container(cont);
    HashObj& h = FinishedHash(obj, hash);
    ossl::Pkey key = SigningKey(obj, UsageOf(sign), crypto::KeyAlg::RSA);
    const std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
    if (sig == nullptr || *sigLen < size) {
        return blobs::Output(nullptr, size, sig, sigLen);
    }
    const crypto::Bytes s = crypto::RsaSignPkcs1(key.get(), blobs::DigestInfo(h.alg, h.digest));
    return blobs::Output(s.data(), s.size(), sig, sigLen);
}

}  // namespace softskf::ops
