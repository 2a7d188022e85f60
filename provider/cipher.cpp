// SPDX-License-Identifier: Apache-2.0
// SM2 encryption under a key of the module is done with its public half. Decryption is
// refused: the module decrypts with its encryption key only to import its own session keys.
#include <openssl/core_dispatch.h>

#include <cstring>
#include <new>

#include "algorithms.h"
#include "key.h"

namespace vimo::provider {
namespace {

// The DER ciphertext around the plaintext: SEQUENCE and length, two INTEGERs of up to 33
// bytes, the 32-byte hash and the OCTET STRING header.
constexpr std::size_t kCiphertextOverhead = 4 + 2 * (2 + 33) + (2 + 32) + 4;

struct CipherContext {
    const Context* context = nullptr;
    const Key* key = nullptr;
};

CipherContext* asContext(void* ctx)
{
    return static_cast<CipherContext*>(ctx);
}

void* newContext(void* provctx)
{
    auto* ctx = new (std::nothrow) CipherContext;
    if (ctx != nullptr) ctx->context = static_cast<const Context*>(provctx);
    return ctx;
}

void freeContext(void* ctx)
{
    delete asContext(ctx);
}

int encryptInit(void* ctx, void* keydata, const OSSL_PARAM* /*params*/)
{
    CipherContext* c = asContext(ctx);
    if (c == nullptr || keydata == nullptr) return 0;
    c->key = static_cast<const Key*>(keydata);
    return 1;
}

int encrypt(void* ctx, unsigned char* out, size_t* outlen, size_t outsize, const unsigned char* in,
            size_t inlen)
{
    CipherContext* c = asContext(ctx);
    if (c == nullptr || c->key == nullptr) return 0;
    if (out == nullptr) {
        *outlen = inlen + kCiphertextOverhead;
        return 1;
    }
    auto ciphertext = EncryptTo(c->context->libctx, c->key->publicKey.get(), ByteSpan(in, inlen));
    if (!ciphertext || ciphertext->size() > outsize) {
        RaiseError(*c->context, Reason::Crypto,
                   ciphertext ? "the output buffer is too small" : ciphertext.error().message);
        return 0;
    }
    std::memcpy(out, ciphertext->data(), ciphertext->size());
    *outlen = ciphertext->size();
    return 1;
}

int decryptInit(void* ctx, void* /*keydata*/, const OSSL_PARAM* /*params*/)
{
    if (CipherContext* c = asContext(ctx))
        RaiseError(*c->context, Reason::Unsupported,
                   "the key module does not decrypt for other programs: its encryption key "
                   "only imports the module's own session keys");
    return 0;
}

int decrypt(void* /*ctx*/, unsigned char* /*out*/, size_t* /*outlen*/, size_t /*outsize*/,
            const unsigned char* /*in*/, size_t /*inlen*/)
{
    return 0;
}

}  // namespace

const OSSL_DISPATCH kAsymmetricCipher[] = {
    Entry(OSSL_FUNC_ASYM_CIPHER_NEWCTX, &newContext),
    Entry(OSSL_FUNC_ASYM_CIPHER_FREECTX, &freeContext),
    Entry(OSSL_FUNC_ASYM_CIPHER_ENCRYPT_INIT, &encryptInit),
    Entry(OSSL_FUNC_ASYM_CIPHER_ENCRYPT, &encrypt),
    Entry(OSSL_FUNC_ASYM_CIPHER_DECRYPT_INIT, &decryptInit),
    Entry(OSSL_FUNC_ASYM_CIPHER_DECRYPT, &decrypt),
    {0, nullptr},
};

}  // namespace vimo::provider
