// SM4 as crypto-library cipher methods (EVP_CIPHER) in ECB, CBC, CFB and OFB
// mode. Methods built with EVP_CIPHER_meth_new have no provider behind them.
// ECB and CBC are block modes: the library's generic layer buffers partial
// blocks, applies its block padding, keeps the working IV, and calls these
// functions with whole blocks. CFB and OFB are stream modes, as everywhere
// else: block size 1, no padding, any length, and the position inside the
// current key-stream block is kept in the context's `num` between calls.
// The data area is sizeof(SM4_KEY) bytes.

#include "SM/sm4.h"
#include "SM/ossl_ptr.h"
#include "SM/sm_oid.h"

#include <algorithm>
#include <memory>

namespace sm {

namespace {

SM4_KEY* key_of(EVP_CIPHER_CTX* ctx) {
    return static_cast<SM4_KEY*>(EVP_CIPHER_CTX_get_cipher_data(ctx));
}

using CipherPtr = ossl::Ptr<EVP_CIPHER, EVP_CIPHER_meth_free>;

CipherPtr build(int mode, int block_size, int iv_length,
                int (*do_cipher)(EVP_CIPHER_CTX*, unsigned char*, const unsigned char*, size_t)) {
    // The system calls SM4 960 (1.2.156.10197.1.104); the library only knows
    // that identifier once it has been registered, under a number of its own.
    CipherPtr c(EVP_CIPHER_meth_new(sm_library_nid(NID_internal_sm4), block_size, static_cast<int>(SM4_KEY_LENGTH)));
    if (!c || EVP_CIPHER_meth_set_iv_length(c.get(), iv_length) != 1 || EVP_CIPHER_meth_set_flags(c.get(), mode) != 1 ||
        EVP_CIPHER_meth_set_init(c.get(), sm4_init_key) != 1 ||
        EVP_CIPHER_meth_set_do_cipher(c.get(), do_cipher) != 1 ||
        EVP_CIPHER_meth_set_impl_ctx_size(c.get(), sizeof(SM4_KEY)) != 1 ||
        EVP_CIPHER_meth_set_set_asn1_params(c.get(), EVP_CIPHER_set_asn1_iv) != 1 ||
        EVP_CIPHER_meth_set_get_asn1_params(c.get(), EVP_CIPHER_get_asn1_iv) != 1) {
        return CipherPtr();
    }
    return c;
}

}  // namespace

int sm4_init_key(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char*, int) {
    // One schedule serves both directions; decryption reads it backwards.
    if (key != nullptr) {
        SM4InitKey(key, key_of(ctx));
    }
    return 1;
}

int sm4_ecb_cipher(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t inl) {
    const std::size_t blocks = inl / SM4_BLOCK_SIZE;
    if (EVP_CIPHER_CTX_is_encrypting(ctx)) {
        SM4EncryptBlocks(in, out, blocks, key_of(ctx));
    } else {
        SM4DecryptBlocks(in, out, blocks, key_of(ctx));
    }
    return 1;
}

int sm4_cbc_cipher(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t inl) {
    const SM4_KEY* key = key_of(ctx);
    unsigned char* iv = EVP_CIPHER_CTX_iv_noconst(ctx);
    std::size_t blocks = inl / SM4_BLOCK_SIZE;
    if (!EVP_CIPHER_CTX_is_encrypting(ctx)) {
        SM4CbcDecryptBlocks(in, out, blocks, key, iv);
        return 1;
    }
    // C_i = E(P_i ^ C_(i-1)): inherently one block after another.
    for (; blocks > 0; --blocks, in += SM4_BLOCK_SIZE, out += SM4_BLOCK_SIZE) {
        unsigned char x[SM4_BLOCK_SIZE];
        for (std::size_t i = 0; i < SM4_BLOCK_SIZE; ++i) {
            x[i] = static_cast<unsigned char>(in[i] ^ iv[i]);
        }
        SM4EncryptBlock(x, out, key);
        std::copy(out, out + SM4_BLOCK_SIZE, iv);
    }
    return 1;
}

// CFB with 16-byte feedback: C_i = E(C_(i-1)) ^ P_i. The working IV holds
// E(C_(i-1)) once the first byte of a block is used, and collects the cipher
// bytes of the block as they are made, so the next block's key stream is
// E(iv) whatever sizes the caller's pieces had.
int sm4_cfb_cipher(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t inl) {
    const SM4_KEY* key = key_of(ctx);
    unsigned char* iv = EVP_CIPHER_CTX_iv_noconst(ctx);
    const bool enc = EVP_CIPHER_CTX_is_encrypting(ctx) != 0;
    int num = EVP_CIPHER_CTX_get_num(ctx);
    if (num < 0 || num >= static_cast<int>(SM4_BLOCK_SIZE)) {
        return 0;
    }
    for (std::size_t i = 0; i < inl; ++i) {
        if (num == 0) {
            SM4EncryptBlock(iv, iv, key);
        }
        const unsigned char c = in[i];  // before out may overwrite in
        out[i] = static_cast<unsigned char>(iv[num] ^ c);
        iv[num] = enc ? out[i] : c;
        num = (num + 1) % static_cast<int>(SM4_BLOCK_SIZE);
    }
    return EVP_CIPHER_CTX_set_num(ctx, num);
}

// OFB: the key stream is the IV encrypted again and again.
int sm4_ofb_cipher(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t inl) {
    const SM4_KEY* key = key_of(ctx);
    unsigned char* iv = EVP_CIPHER_CTX_iv_noconst(ctx);
    int num = EVP_CIPHER_CTX_get_num(ctx);
    if (num < 0 || num >= static_cast<int>(SM4_BLOCK_SIZE)) {
        return 0;
    }
    for (std::size_t i = 0; i < inl; ++i) {
        if (num == 0) {
            SM4EncryptBlock(iv, iv, key);
        }
        out[i] = static_cast<unsigned char>(iv[num] ^ in[i]);
        num = (num + 1) % static_cast<int>(SM4_BLOCK_SIZE);
    }
    return EVP_CIPHER_CTX_set_num(ctx, num);
}

// Each method is built on first use (thread-safe static initialisation) and
// kept for the life of the process, as the library's own tables are.
const EVP_CIPHER* EVP_sm4_ecb() {
    static const CipherPtr c = build(EVP_CIPH_ECB_MODE, static_cast<int>(SM4_BLOCK_SIZE), 0, sm4_ecb_cipher);
    return c.get();
}

const EVP_CIPHER* EVP_sm4_cbc() {
    static const CipherPtr c = build(EVP_CIPH_CBC_MODE, static_cast<int>(SM4_BLOCK_SIZE), 16, sm4_cbc_cipher);
    return c.get();
}

const EVP_CIPHER* EVP_sm4_cfb() {
    static const CipherPtr c = build(EVP_CIPH_CFB_MODE, 1, 16, sm4_cfb_cipher);
    return c.get();
}

const EVP_CIPHER* EVP_sm4_ofb() {
    static const CipherPtr c = build(EVP_CIPH_OFB_MODE, 1, 16, sm4_ofb_cipher);
    return c.get();
}

}  // namespace sm
