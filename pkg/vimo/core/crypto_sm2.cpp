// SPDX-License-Identifier: Apache-2.0
// SM2 over OpenSSL: key pairs, encryption, signatures, Z and the signer's digest.
#include <openssl/core_names.h>
#include <openssl/obj_mac.h>

#include <algorithm>

#include "vimo/core/crypto_openssl.h"

namespace vimo::crypto {
using namespace detail;

namespace {

// Each call builds a new group object, which the caller owns and frees.
Result<EcGroup> Sm2Group()
{
    return Own<EcGroup>(EC_GROUP_new_by_curve_name(NID_sm2), "loading the SM2 curve");
}

Result<PKey> MakeKeyPair(const PrivateKey& key)
{
    auto scalar = ToBigNum(key.d);
    if (!scalar) return std::unexpected(scalar.error());
    // Moving the scalar into a SecretBigNum clears its memory when freed. The public point is
    // taken from `key.pub` as given and is not recomputed.
    SecretBigNum secret(scalar->release());
    return MakeSm2Key(key.pub, secret.get());
}

Result<Bytes> PKeyCrypt(bool encrypt, EVP_PKEY* key, ByteView input)
{
    // One helper serves both directions by choosing the init and run functions, which share a
    // signature.
    const char* attempted = encrypt ? "SM2 encryption" : "SM2 decryption";
    auto ctx = Own<PKeyCtx>(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), attempted);
    if (!ctx) return std::unexpected(ctx.error());
    auto init = encrypt ? EVP_PKEY_encrypt_init : EVP_PKEY_decrypt_init;
    auto run = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    if (auto ok = Check(init(ctx->get()), attempted); !ok) return std::unexpected(ok.error());
    std::size_t size = 0;
    // The first run with null output only reports the buffer size needed. The second run may write
    // fewer bytes, hence the resize.
    if (auto ok = Check(run(ctx->get(), nullptr, &size, input.data(), input.size()), attempted);
        !ok)
        return std::unexpected(ok.error());
    Bytes out(size);
    if (auto ok = Check(run(ctx->get(), out.data(), &size, input.data(), input.size()), attempted);
        !ok) {
        // The partly written output is wiped before it is freed.
        WipeMemory(out.data(), out.size());
        // OpenSSL 3.0 has no texts for its SM2 reasons ("SM2 routines::reason(102)"). A
        // decryption fails when C1 or C3 does not check out: another key, or damaged bytes.
        if (!encrypt)
            return InvalidInput("SM2 decryption: the ciphertext does not decrypt under this key");
        return std::unexpected(ok.error());
    }
    out.resize(size);
    return out;
}

Result<SecureBytes> DecryptWith(EVP_PKEY* key, ByteView ciphertext)
{
    // The raw C1 ‖ C3 ‖ C2 ciphertext is rewritten as the GM/T 0009 DER that OpenSSL's SM2
    // decryption reads.
    auto record = SplitSm2Ciphertext(ciphertext);
    if (!record) return std::unexpected(record.error());
    auto der = EncodeSm2Cipher(*record);
    if (!der) return std::unexpected(der.error());

    auto plain = PKeyCrypt(false, key, *der);
    if (!plain) return std::unexpected(plain.error());
    // The plaintext is copied into SecureBytes, and the plain Bytes buffer is wiped before it is
    // freed.
    SecureBytes out(plain->begin(), plain->end());
    WipeMemory(plain->data(), plain->size());
    return out;
}

/// e must be 32 bytes: OpenSSL answers a digest of another length with a bare 0.
Result<Signature> SignWith(EVP_PKEY* key, ByteView e)
{
    auto ctx = Own<PKeyCtx>(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), "SM2 signing");
    if (!ctx) return std::unexpected(ctx.error());
    if (auto ok = Check(EVP_PKEY_sign_init(ctx->get()), "SM2 signing"); !ok)
        return std::unexpected(ok.error());
    std::size_t size = 0;
    // The first call gives the largest DER signature size. The second call writes the real one,
    // which can be shorter because DER integers drop leading zero bytes.
    if (auto ok =
            Check(EVP_PKEY_sign(ctx->get(), nullptr, &size, e.data(), e.size()), "SM2 signing");
        !ok)
        return std::unexpected(ok.error());
    Bytes der(size);
    if (auto ok =
            Check(EVP_PKEY_sign(ctx->get(), der.data(), &size, e.data(), e.size()), "SM2 signing");
        !ok)
        return std::unexpected(ok.error());
    der.resize(size);
    // The DER signature is split into fixed 32-byte r and s.
    return DecodeSm2Signature(der);
}

Result<bool> VerifyWith(EVP_PKEY* key, ByteView e, const Signature& sig)
{
    // OpenSSL verifies a DER signature, so r and s are encoded first. Numbers that do not fit fail
    // here as an error, not as a false result.
    auto der = EncodeSm2Signature(sig);
    if (!der) return std::unexpected(der.error());
    auto ctx = Own<PKeyCtx>(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), "SM2 verification");
    if (!ctx) return std::unexpected(ctx.error());
    if (auto ok = Check(EVP_PKEY_verify_init(ctx->get()), "SM2 verification"); !ok)
        return std::unexpected(ok.error());
    const int rc = EVP_PKEY_verify(ctx->get(), der->data(), der->size(), e.data(), e.size());
    if (rc == 1) return true;
    // Zero is a clean mismatch and returns false. A negative code means OpenSSL could not run the
    // check and becomes an error.
    if (rc == 0) return false;
    return OpenSslFailure("SM2 verification");
}

}  // namespace

// ---- SM2 -------------------------------------------------------------------------------

Result<PrivateKey> GenerateSm2Key()
{
    ErrorQueueScope queue;
    // EVP_PKEY_Q_keygen with "SM2" draws the scalar and computes the point on the SM2 curve in one
    // call.
    auto key = Own<PKey>(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), "generating an SM2 key pair");
    if (!key) return std::unexpected(key.error());
    // All three parameters are read before any is checked, and the first failure among d, x and y
    // is returned.
    auto d = BigNumParam(key->get(), OSSL_PKEY_PARAM_PRIV_KEY, "the private scalar");
    auto x = BigNumParam(key->get(), OSSL_PKEY_PARAM_EC_PUB_X, "the public x");
    auto y = BigNumParam(key->get(), OSSL_PKEY_PARAM_EC_PUB_Y, "the public y");
    if (!d) return std::unexpected(d.error());
    if (!x) return std::unexpected(x.error());
    if (!y) return std::unexpected(y.error());
    PrivateKey out;
    out.d.assign(d->begin(), d->end());
    // The temporary 32-byte scalar is wiped once it is copied into the key.
    WipeMemory(d->data(), d->size());
    out.pub.x = *x;
    out.pub.y = *y;
    return out;
}

Result<PrivateKey> PrivateKeyFromScalar(ByteView d)
{
    ErrorQueueScope queue;
    auto group = Sm2Group();
    if (!group) return std::unexpected(group.error());
    auto scalarOrError = ToBigNum(d);
    if (!scalarOrError) return std::unexpected(scalarOrError.error());
    // The scalar moves into a SecretBigNum so that it is cleared when freed on every return path.
    SecretBigNum scalar(scalarOrError->release());

    // SM2 private keys lie in [1, n - 2].
    auto limit = Own<BigNum>(BN_dup(EC_GROUP_get0_order(group->get())), "reading the SM2 order");
    if (!limit) return std::unexpected(limit.error());
    if (auto ok = Check(BN_sub_word(limit->get(), 1), "reading the SM2 order"); !ok)
        return std::unexpected(ok.error());
    // `limit` is n − 1, and a scalar is refused when it is zero or at least n − 1. So n − 2 is
    // accepted and n − 1 is refused.
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), limit->get()) >= 0)
        return InvalidInput("SM2 private key is out of range");

    // All four objects are created before any is checked, and the first failure, in this order, is
    // returned.
    auto ctx = Own<BnCtx>(BN_CTX_new(), "computing the SM2 public key");
    auto point = Own<EcPoint>(EC_POINT_new(group->get()), "computing the SM2 public key");
    auto x = Own<BigNum>(BN_new(), "computing the SM2 public key");
    auto y = Own<BigNum>(BN_new(), "computing the SM2 public key");
    if (!ctx) return std::unexpected(ctx.error());
    if (!point) return std::unexpected(point.error());
    if (!x) return std::unexpected(x.error());
    if (!y) return std::unexpected(y.error());
    // With the scalar as the generator multiplier and no second point, this computes P = d·G.
    if (auto ok = Check(
            EC_POINT_mul(group->get(), point->get(), scalar.get(), nullptr, nullptr, ctx->get()),
            "computing the SM2 public key");
        !ok)
        return std::unexpected(ok.error());
    if (auto ok = Check(EC_POINT_get_affine_coordinates(group->get(), point->get(), x->get(),
                                                        y->get(), ctx->get()),
                        "computing the SM2 public key");
        !ok)
        return std::unexpected(ok.error());

    auto px = ToCoordinate(x->get(), "the public x");
    auto py = ToCoordinate(y->get(), "the public y");
    // ToCoordinate pads the scalar to 32 bytes. That copy is wiped after it is moved into the key.
    auto pd = ToCoordinate(scalar.get(), "the private scalar");
    if (!px) return std::unexpected(px.error());
    if (!py) return std::unexpected(py.error());
    if (!pd) return std::unexpected(pd.error());
    PrivateKey out;
    out.d.assign(pd->begin(), pd->end());
    WipeMemory(pd->data(), pd->size());
    out.pub.x = *px;
    out.pub.y = *py;
    return out;
}

Result<void> CheckPublicKey(const PublicKey& key)
{
    ErrorQueueScope queue;
    auto group = Sm2Group();
    if (!group) return std::unexpected(group.error());
    auto ctx = Own<BnCtx>(BN_CTX_new(), "checking an SM2 public key");
    auto p = Own<BigNum>(BN_new(), "checking an SM2 public key");
    auto x = ToBigNum(key.x);
    auto y = ToBigNum(key.y);
    auto point = Own<EcPoint>(EC_POINT_new(group->get()), "checking an SM2 public key");
    if (!ctx) return std::unexpected(ctx.error());
    if (!p) return std::unexpected(p.error());
    if (!x) return std::unexpected(x.error());
    if (!y) return std::unexpected(y.error());
    if (!point) return std::unexpected(point.error());
    // Only the field prime p is fetched, and it bounds the coordinates below.
    if (auto ok = Check(EC_GROUP_get_curve(group->get(), p->get(), nullptr, nullptr, ctx->get()),
                        "reading the SM2 curve");
        !ok)
        return std::unexpected(ok.error());
    // The coordinates must be below p, so a point has only one accepted encoding. A point that is
    // on the curve but is the point at infinity is refused as well.
    const bool inField = BN_cmp(x->get(), p->get()) < 0 && BN_cmp(y->get(), p->get()) < 0;
    if (!inField ||
        EC_POINT_set_affine_coordinates(group->get(), point->get(), x->get(), y->get(),
                                        ctx->get()) != 1 ||
        EC_POINT_is_on_curve(group->get(), point->get(), ctx->get()) != 1 ||
        EC_POINT_is_at_infinity(group->get(), point->get()) == 1)
        return InvalidInput("public key is not a point of the SM2 curve");
    return {};
}

Result<Bytes> Sm2Encrypt(const PublicKey& key, ByteView plaintext)
{
    ErrorQueueScope queue;
    auto pkey = MakePublicKey(key);
    if (!pkey) return std::unexpected(pkey.error());
    // OpenSSL returns GM/T 0009 DER, which is converted to 0x04 ‖ x ‖ y ‖ C3 ‖ C2. A 10-byte
    // plaintext becomes 107 bytes.
    auto der = PKeyCrypt(true, pkey->get(), plaintext);
    if (!der) return std::unexpected(der.error());
    auto record = DecodeSm2Cipher(*der);
    if (!record) return std::unexpected(record.error());
    return JoinSm2Ciphertext(*record);
}

Result<SecureBytes> Sm2Decrypt(const PrivateKey& key, ByteView ciphertext)
{
    ErrorQueueScope queue;
    // A new EVP_PKEY is built from the raw key on every call, while Sm2KeyPair keeps one built
    // once.
    auto pkey = MakeKeyPair(key);
    if (!pkey) return std::unexpected(pkey.error());
    return DecryptWith(pkey->get(), ciphertext);
}

Result<Signature> Sm2SignDigest(const PrivateKey& key, ByteView e)
{
    ErrorQueueScope queue;
    // OpenSSL answers a digest of another length with a bare 0 and no reason.
    if (e.size() != kSm3Size) return InvalidInput("SM2 digest must be 32 bytes");
    auto pkey = MakeKeyPair(key);
    if (!pkey) return std::unexpected(pkey.error());
    return SignWith(pkey->get(), e);
}

Result<bool> Sm2VerifyDigest(const PublicKey& key, ByteView e, const Signature& sig)
{
    ErrorQueueScope queue;
    // The digest length is checked before building the key, as in Sm2SignDigest.
    if (e.size() != kSm3Size) return InvalidInput("SM2 digest must be 32 bytes");
    auto pkey = MakePublicKey(key);
    if (!pkey) return std::unexpected(pkey.error());
    return VerifyWith(pkey->get(), e, sig);
}

// ---- ready key pairs -------------------------------------------------------------------

struct Sm2KeyPair::Impl {
    // The prepared OpenSSL key is kept so that each sign, verify or decrypt call reuses it without
    // rebuilding.
    PKey pkey;
    // A copy of the public point is kept for Public() to return by reference.
    PublicKey pub;
};

struct Sm2KeyAccess {
    // This hands the pair's EVP_PKEY to the signing, verification and decryption functions below.
    static EVP_PKEY* Of(const Sm2KeyPair& key) { return key.m_impl->pkey.get(); }
};

Sm2KeyPair::Sm2KeyPair(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// These are defined here, where Impl is a complete type, because unique_ptr<Impl> needs the full
// type to destroy it.
Sm2KeyPair::~Sm2KeyPair() = default;
Sm2KeyPair::Sm2KeyPair(Sm2KeyPair&&) noexcept = default;
Sm2KeyPair& Sm2KeyPair::operator=(Sm2KeyPair&&) noexcept = default;

const PublicKey& Sm2KeyPair::Public() const
{
    return m_impl->pub;
}

Result<Sm2KeyPair> Sm2KeyPair::Make(const PrivateKey& key)
{
    ErrorQueueScope queue;
    // A secure number makes OpenSSL keep every copy it takes in its secure heap.
    auto scalar = Own<SecretBigNum>(BN_secure_new(), "preparing an SM2 key");
    if (!scalar) return std::unexpected(scalar.error());
    // BN_bin2bn takes the length as an int. The key's public point is passed on as given, not
    // recomputed.
    if (BN_bin2bn(key.d.data(), static_cast<int>(key.d.size()), scalar->get()) == nullptr)
        return OpenSslFailure("preparing an SM2 key");
    auto pkey = MakeSm2Key(key.pub, scalar->get());
    if (!pkey) return std::unexpected(pkey.error());
    return Sm2KeyPair(std::make_unique<Impl>(Impl{std::move(*pkey), key.pub}));
}

Result<Signature> Sm2SignDigest(const Sm2KeyPair& key, ByteView e)
{
    ErrorQueueScope queue;
    // This is the same 32-byte rule as in the raw-key overload, checked before OpenSSL sees the
    // digest.
    if (e.size() != kSm3Size) return InvalidInput("SM2 digest must be 32 bytes");
    return SignWith(Sm2KeyAccess::Of(key), e);
}

Result<bool> Sm2VerifyDigest(const Sm2KeyPair& key, ByteView e, const Signature& sig)
{
    ErrorQueueScope queue;
    if (e.size() != kSm3Size) return InvalidInput("SM2 digest must be 32 bytes");
    return VerifyWith(Sm2KeyAccess::Of(key), e, sig);
}

Result<SecureBytes> Sm2Decrypt(const Sm2KeyPair& key, ByteView ciphertext)
{
    ErrorQueueScope queue;
    return DecryptWith(Sm2KeyAccess::Of(key), ciphertext);
}

Result<bool> LockKeyMemory(std::size_t size)
{
    // The smallest block OpenSSL hands out; a scalar takes one or two.
    constexpr int kMinimumBlock = 32;
    // CRYPTO_secure_malloc_init returns 0 on failure, 1 when the heap is set up and locked, and 2
    // when it is set up without locking. So `false` means keys go to memory that may be swapped.
    const int rc = CRYPTO_secure_malloc_init(size, kMinimumBlock);
    if (rc == 0) return OpenSslFailure("setting up locked memory for private keys");
    return rc == 1;
}

Result<Bytes> Sm2Z(const PublicKey& key, ByteView signerId)
{
    ErrorQueueScope queue;
    // ENTL holds the ID's length in bits in two bytes.
    if (signerId.size() > 0xffff / 8) return InvalidInput("SM2 signer ID is too long");
    auto group = Sm2Group();
    if (!group) return std::unexpected(group.error());
    auto ctx = Own<BnCtx>(BN_CTX_new(), "computing Z");
    auto a = Own<BigNum>(BN_new(), "computing Z");
    auto b = Own<BigNum>(BN_new(), "computing Z");
    auto xG = Own<BigNum>(BN_new(), "computing Z");
    auto yG = Own<BigNum>(BN_new(), "computing Z");
    if (!ctx) return std::unexpected(ctx.error());
    // The error returned is that of whichever allocation failed, checking a before b and xG before
    // yG.
    if (!a || !b) return std::unexpected(a ? b.error() : a.error());
    if (!xG || !yG) return std::unexpected(xG ? yG.error() : xG.error());
    if (auto ok = Check(EC_GROUP_get_curve(group->get(), nullptr, a->get(), b->get(), ctx->get()),
                        "computing Z");
        !ok)
        return std::unexpected(ok.error());
    if (auto ok = Check(
            EC_POINT_get_affine_coordinates(group->get(), EC_GROUP_get0_generator(group->get()),
                                            xG->get(), yG->get(), ctx->get()),
            "computing Z");
        !ok)
        return std::unexpected(ok.error());

    // For example, a 16-byte ID gives 128 bits, written as the bytes 0x00 and 0x80.
    const std::size_t bits = signerId.size() * 8;
    Bytes input{static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits & 0xff)};
    input.insert(input.end(), signerId.begin(), signerId.end());
    // Z = SM3(ENTL ‖ ID ‖ a ‖ b ‖ xG ‖ yG ‖ xA ‖ yA), with each curve number padded to 32 bytes.
    for (const BIGNUM* number : {a->get(), b->get(), xG->get(), yG->get()}) {
        auto bytes = ToCoordinate(number, "a curve parameter");
        if (!bytes) return std::unexpected(bytes.error());
        input.insert(input.end(), bytes->begin(), bytes->end());
    }
    input.insert(input.end(), key.x.begin(), key.x.end());
    input.insert(input.end(), key.y.begin(), key.y.end());
    return Sm3(input);
}

Result<Bytes> Sm2Digest(const PublicKey& key, ByteView signerId, ByteView message)
{
    // e = SM3(Z ‖ message), the 32-byte value that Sm2SignDigest and Sm2VerifyDigest take.
    auto z = Sm2Z(key, signerId);
    if (!z) return std::unexpected(z.error());
    Sm3Stream digest;
    if (auto fed = digest.Update(*z); !fed) return std::unexpected(fed.error());
    if (auto fed = digest.Update(message); !fed) return std::unexpected(fed.error());
    return digest.Final();
}

}  // namespace vimo::crypto
