// SPDX-License-Identifier: Apache-2.0
// SM2 signatures with the module's signing key. A message is signed as the SM2 standard
// says: e = SM3(Z ‖ M) here, with Z from the signer ID (OpenSSL's "distid"), then the module
// signs e. Without a distid the ID is empty, as in OpenSSL's own SM2 signature, so that
// what this signs verifies with the same options there. Verification uses the public half.
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <strings.h>

#include <array>
#include <cstring>
#include <new>

#include "algorithms.h"
#include "key.h"

namespace vimo::provider {
namespace {

// AlgorithmIdentifier { OID 1.2.156.10197.1.501 (SM2 with SM3) }, without parameters.
constexpr std::array<std::uint8_t, 12> kSm2WithSm3Id{0x30, 0x0a, 0x06, 0x08, 0x2a, 0x81,
                                                     0x1c, 0xcf, 0x55, 0x01, 0x83, 0x75};

// Per-operation state shared by the one-shot and digest paths. `signerId` holds the distid bytes
// and stays empty unless one is set. `digest` is engaged only by `digestStart`, and `digestUpdate`
// and both digest finals return 0 without it. `signerZAdded` records that Z has been hashed, which
// locks the signer ID for the rest of the operation.
struct SignatureContext {
    const Context* context = nullptr;
    // Borrowed from the keydata passed to `start`; `freeContext` never deletes it.
    const Key* key = nullptr;
    Bytes signerId;
    /// The message digest of DigestSign and DigestVerify; Z goes in before the first data.
    std::optional<Sm3> digest;
    bool signerZAdded = false;
};

SignatureContext* asContext(void* ctx)
{
    return static_cast<SignatureContext*>(ctx);
}

// The allocation uses nothrow `new`, so a failure returns null to OpenSSL instead of throwing
// across the C boundary. The property query is ignored.
void* newContext(void* provctx, const char* /*propq*/)
{
    auto* ctx = new (std::nothrow) SignatureContext;
    if (ctx != nullptr) ctx->context = static_cast<const Context*>(provctx);
    return ctx;
}

void freeContext(void* ctx)
{
    delete asContext(ctx);
}

// The member-wise copy also copies an in-progress SM3 state through the `Sm3` copy constructor,
// and the copy shares the borrowed key. If that state copy fails, the copy's `Sm3` tests false, so
// the half-made context is deleted and null is returned.
void* dupContext(void* ctx)
{
    const SignatureContext* from = asContext(ctx);
    auto* copy = new (std::nothrow) SignatureContext(*from);
    if (copy != nullptr && copy->digest && !*copy->digest) {
        delete copy;
        return nullptr;
    }
    return copy;
}

// A null or empty name is accepted, because callers may ask for the default digest. Otherwise the
// name must be "SM3" in any case, or exactly the dotted string compared here.
bool isSm3(const char* name)
{
    return name == nullptr || name[0] == '\0' || strcasecmp(name, "SM3") == 0 ||
           std::strcmp(name, "1.2.156.10197.1.401") == 0;
}

// Null `params` means nothing to set, which is success. A distid is copied into `signerId`, but
// only until Z has been hashed, because later data would be signed under the old ID. The digest
// parameter is only checked and nothing is stored, since SM3 is the only digest. A parameter of
// the wrong type returns 0 without raising an error.
int setContextParams(void* ctx, const OSSL_PARAM params[])
{
    SignatureContext* c = asContext(ctx);
    if (c == nullptr) return 0;
    if (params == nullptr) return 1;
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_DIST_ID)) {
        const void* id = nullptr;
        std::size_t length = 0;
        if (OSSL_PARAM_get_octet_string_ptr(p, &id, &length) != 1) return 0;
        if (c->signerZAdded) {
            RaiseError(*c->context, Reason::Unsupported,
                       "the signer ID cannot change once the message has begun");
            return 0;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(id);
        c->signerId.assign(bytes, bytes + length);
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST)) {
        const char* name = nullptr;
        if (OSSL_PARAM_get_utf8_string_ptr(p, &name) != 1) return 0;
        if (!isSm3(name)) {
            RaiseError(*c->context, Reason::Unsupported,
                       std::string("SM2 signatures of the key module use SM3, not ") + name);
            return 0;
        }
    }
    return 1;
}

// Lists only the two names that `setContextParams` reads.
const OSSL_PARAM* settableContextParams(void* /*ctx*/, void* /*provctx*/)
{
    static const OSSL_PARAM kSettable[] = {
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_DIST_ID, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
        OSSL_PARAM_END,
    };
    return kSettable;
}

// The answers are fixed and do not depend on the key: the DER AlgorithmIdentifier and "SM3".
// Requested names that are not present are skipped.
int getContextParams(void* ctx, OSSL_PARAM params[])
{
    if (asContext(ctx) == nullptr) return 0;
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_ALGORITHM_ID);
    if (p != nullptr &&
        OSSL_PARAM_set_octet_string(p, kSm2WithSm3Id.data(), kSm2WithSm3Id.size()) != 1)
        return 0;
    p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_DIGEST);
    if (p != nullptr && OSSL_PARAM_set_utf8_string(p, "SM3") != 1) return 0;
    return 1;
}

const OSSL_PARAM* gettableContextParams(void* /*ctx*/, void* /*provctx*/)
{
    static const OSSL_PARAM kGettable[] = {
        OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
        OSSL_PARAM_END,
    };
    return kGettable;
}

// All four init calls go through here. It binds the key and drops any earlier digest state, so a
// reused context starts over. Signing requires `CanSign()`, and the error text depends on whether
// the key has a module session. Verification accepts any key. The init parameters are applied
// last.
int start(SignatureContext* c, void* keydata, const OSSL_PARAM params[], bool signing)
{
    if (c == nullptr || keydata == nullptr) return 0;
    c->key = static_cast<const Key*>(keydata);
    // Both resets must come before `setContextParams`; otherwise a distid passed to a re-init
    // would be refused while `signerZAdded` is still set from the previous operation.
    c->digest.reset();
    c->signerZAdded = false;
    if (signing && !c->key->CanSign()) {
        RaiseError(*c->context, Reason::Unsupported,
                   c->key->session ? "only the signing key pair of the key module signs "
                                     "(vimo:object=sign)"
                                   : "this key is not held by the key module");
        return 0;
    }
    return setContextParams(c, params);
}

int signInit(void* ctx, void* keydata, const OSSL_PARAM params[])
{
    return start(asContext(ctx), keydata, params, true);
}

int verifyInit(void* ctx, void* keydata, const OSSL_PARAM params[])
{
    return start(asContext(ctx), keydata, params, false);
}

// A null `sig` is a size query. It answers 72 before `e` or the key are looked at. Otherwise `e`
// must be exactly 32 bytes, and the module returns a DER signature. That signature is copied only
// if it fits `sigsize`. `*siglen` gets its real length, which can be below 72 because DER integers
// vary in length.
int signDigest(SignatureContext* c, unsigned char* sig, size_t* siglen, size_t sigsize, ByteSpan e)
{
    if (sig == nullptr) {
        *siglen = kMaxSignatureSize;
        return 1;
    }
    if (e.size() != kFieldSize) {
        RaiseError(
            *c->context, Reason::Unsupported,
            "the key module signs 32-byte SM3 digests, not " + std::to_string(e.size()) + " bytes");
        return 0;
    }
    auto der = c->key->session->SignDigest(e);
    if (!der) {
        RaiseError(*c->context, Reason::Module, der.error().message);
        return 0;
    }
    if (der->size() > sigsize) {
        RaiseError(*c->context, Reason::Crypto, "the signature buffer is too small");
        return 0;
    }
    std::memcpy(sig, der->data(), der->size());
    *siglen = der->size();
    return 1;
}

// One-shot signing treats `tbs` as the finished digest e. No Z is added here, so the caller must
// already have hashed Z ‖ M.
int sign(void* ctx, unsigned char* sig, size_t* siglen, size_t sigsize, const unsigned char* tbs,
         size_t tbslen)
{
    SignatureContext* c = asContext(ctx);
    if (c == nullptr || c->key == nullptr) return 0;
    return signDigest(c, sig, siglen, sigsize, ByteSpan(tbs, tbslen));
}

// Verification uses the public key in the provider's library context, not the module. An error is
// raised only when verification could not run; a signature that does not match returns 0 without
// one.
int verifyDigest(SignatureContext* c, ByteSpan signature, ByteSpan e)
{
    auto valid = VerifyDigest(c->context->libctx, c->key->publicKey.get(), e, signature);
    if (!valid) RaiseError(*c->context, Reason::Crypto, valid.error().message);
    return valid && *valid ? 1 : 0;
}

// As with `sign`, `tbs` is e itself, and the signer ID plays no part.
int verify(void* ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs,
           size_t tbslen)
{
    SignatureContext* c = asContext(ctx);
    if (c == nullptr || c->key == nullptr) return 0;
    return verifyDigest(c, ByteSpan(sig, siglen), ByteSpan(tbs, tbslen));
}

// The digest name is checked before the key is bound. Because `isSm3` accepts null, `mdname` is
// never null in the error message. A fresh SM3 state is started only after `start` succeeds, and Z
// is not hashed yet.
int digestStart(void* ctx, const char* mdname, void* keydata, const OSSL_PARAM params[],
                bool signing)
{
    SignatureContext* c = asContext(ctx);
    if (c == nullptr) return 0;
    if (!isSm3(mdname)) {
        RaiseError(*c->context, Reason::Unsupported,
                   std::string("SM2 signatures of the key module use SM3, not ") + mdname);
        return 0;
    }
    if (start(c, keydata, params, signing) != 1) return 0;
    auto digest = Sm3::Start(c->context->libctx);
    if (!digest) {
        RaiseError(*c->context, Reason::Crypto, digest.error().message);
        return 0;
    }
    // Engaging `digest` puts the context into digest mode, which the update and final calls test
    // for.
    c->digest = std::move(*digest);
    return 1;
}

int digestSignInit(void* ctx, const char* mdname, void* keydata, const OSSL_PARAM params[])
{
    return digestStart(ctx, mdname, keydata, params, true);
}

int digestVerifyInit(void* ctx, const char* mdname, void* keydata, const OSSL_PARAM params[])
{
    return digestStart(ctx, mdname, keydata, params, false);
}

// Z depends on the signer ID, which OpenSSL sets after the init, so it goes in last moment.
bool addSignerZ(SignatureContext* c)
{
    // The early return ensures Z enters the hash once per operation, however many updates follow.
    if (c->signerZAdded) return true;
    auto z = SignerZ(c->context->libctx, c->signerId, c->key->point);
    if (!z || !c->digest->Update(*z)) {
        // If Z was computed, the failure was the SM3 update, and the message says so.
        RaiseError(*c->context, Reason::Crypto,
                   z ? "SM3 failed" : "cannot compute Z: " + z.error().message);
        return false;
    }
    c->signerZAdded = true;
    return true;
}

// Signing and verifying share this update. Even a zero-length first update hashes Z in first.
int digestUpdate(void* ctx, const unsigned char* data, size_t datalen)
{
    SignatureContext* c = asContext(ctx);
    if (c == nullptr || !c->digest || !addSignerZ(c)) return 0;
    return c->digest->Update(ByteSpan(data, datalen)) ? 1 : 0;
}

// Z is added here as well, so a message with no update calls still gets e = SM3(Z).
Result<Bytes> messageDigest(SignatureContext* c)
{
    if (!addSignerZ(c)) return Fail("cannot compute Z");
    return c->digest->Final();
}

// The size query passes an empty span and does not finish the digest, because `signDigest` returns
// before it looks at e; a later call with a buffer can still finish the digest.
int digestSignFinal(void* ctx, unsigned char* sig, size_t* siglen, size_t sigsize)
{
    SignatureContext* c = asContext(ctx);
    if (c == nullptr || !c->digest) return 0;
    if (sig == nullptr) return signDigest(c, sig, siglen, sigsize, {});
    auto e = messageDigest(c);
    return e ? signDigest(c, sig, siglen, sigsize, *e) : 0;
}

// The digest is finished before verifying. A failing Z or SM3 step returns 0 with the error
// already raised.
int digestVerifyFinal(void* ctx, const unsigned char* sig, size_t siglen)
{
    SignatureContext* c = asContext(ctx);
    if (c == nullptr || !c->digest) return 0;
    auto e = messageDigest(c);
    return e ? verifyDigest(c, ByteSpan(sig, siglen), *e) : 0;
}

}  // namespace

// The dispatch table, ending in {0, nullptr}. DigestSign and DigestVerify share the single update
// function.
const OSSL_DISPATCH kSignature[] = {
    Entry(OSSL_FUNC_SIGNATURE_NEWCTX, &newContext),
    Entry(OSSL_FUNC_SIGNATURE_FREECTX, &freeContext),
    Entry(OSSL_FUNC_SIGNATURE_DUPCTX, &dupContext),
    Entry(OSSL_FUNC_SIGNATURE_SIGN_INIT, &signInit),
    Entry(OSSL_FUNC_SIGNATURE_SIGN, &sign),
    Entry(OSSL_FUNC_SIGNATURE_VERIFY_INIT, &verifyInit),
    Entry(OSSL_FUNC_SIGNATURE_VERIFY, &verify),
    Entry(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, &digestSignInit),
    Entry(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, &digestUpdate),
    Entry(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, &digestSignFinal),
    Entry(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, &digestVerifyInit),
    Entry(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, &digestUpdate),
    Entry(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, &digestVerifyFinal),
    Entry(OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, &getContextParams),
    Entry(OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, &gettableContextParams),
    Entry(OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, &setContextParams),
    Entry(OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, &settableContextParams),
    {0, nullptr},
};

}  // namespace vimo::provider
