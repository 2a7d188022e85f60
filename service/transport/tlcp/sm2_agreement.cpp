// SPDX-License-Identifier: Apache-2.0
// SM2 key agreement (GB/T 32918.3) over OpenSSL's EC point arithmetic. The secret scalar
// t only ever meets one point, in EC_POINT_mul with a single point, which OpenSSL runs
// as its constant-time ladder; the arithmetic on t uses constant-time BIGNUMs.
#include <openssl/core_names.h>
#include <openssl/obj_mac.h>

#include "transport/tlcp/primitives.h"
#include "vimo/core/crypto_openssl.h"

namespace vimo::softmodule::tlcp {

using crypto::kCoordinateSize;
using crypto::Sm3Stream;
using crypto::detail::BigNum;
using crypto::detail::BnCtx;
using crypto::detail::Check;
using crypto::detail::EcGroup;
using crypto::detail::EcPoint;
using crypto::detail::ErrorQueueScope;
using crypto::detail::Kdf;
using crypto::detail::KdfCtx;
using crypto::detail::Own;
using crypto::detail::SecretBigNum;
using crypto::detail::ToBigNum;
using crypto::detail::ToCoordinate;

namespace {

// This label names the operation in every error raised in this file.
constexpr const char* kAttempt = "SM2 key agreement";

Result<void> ensure(int rc)
{
    return Check(rc, kAttempt);
}

// Each 32-byte big-endian parameter is turned into a BIGNUM. The curve is then defined over GF(p)
// with the given generator.
Result<EcGroup> groupOf(const CurveParameters& c)
{
    auto ctx = Own<BnCtx>(BN_CTX_new(), kAttempt);
    if (!ctx) return std::unexpected(ctx.error());
    auto p = ToBigNum(c.p), a = ToBigNum(c.a), b = ToBigNum(c.b);
    auto gx = ToBigNum(c.gx), gy = ToBigNum(c.gy), n = ToBigNum(c.n);
    // Any parameter that fails to convert is reported as one OpenSSL failure.
    if (!p || !a || !b || !gx || !gy || !n) return crypto::detail::OpenSslFailure(kAttempt);
    auto group = Own<EcGroup>(EC_GROUP_new_curve_GFp(p->get(), a->get(), b->get(), ctx->get()),
                              "define the curve");
    if (!group) return group;
    auto g = Own<EcPoint>(EC_POINT_new(group->get()), kAttempt);
    if (!g) return std::unexpected(g.error());
    if (auto ok = ensure(EC_POINT_set_affine_coordinates(group->get(), g->get(), gx->get(),
                                                         gy->get(), ctx->get()));
        !ok)
        return std::unexpected(ok.error());
    // The cofactor is set to 1 (BN_value_one), which matches the curves that CurveParameters
    // describes.
    if (auto ok = ensure(EC_GROUP_set_generator(group->get(), g->get(), n->get(), BN_value_one()));
        !ok)
        return std::unexpected(ok.error());
    return group;
}

// Both of the peer's points pass through here. A point that cannot be set, or that lies off the
// curve, becomes VerifyFailed rather than an internal error.
Result<EcPoint> pointOf(const EC_GROUP* group, const PublicKey& key, BN_CTX* ctx)
{
    auto x = ToBigNum(key.x), y = ToBigNum(key.y);
    if (!x || !y) return crypto::detail::OpenSslFailure(kAttempt);
    auto point = Own<EcPoint>(EC_POINT_new(group), kAttempt);
    if (!point) return point;
    if (EC_POINT_set_affine_coordinates(group, point->get(), x->get(), y->get(), ctx) != 1 ||
        EC_POINT_is_on_curve(group, point->get(), ctx) != 1) {
        // The OpenSSL error left by the rejected point is cleared so it does not show up in a
        // later report.
        ERR_clear_error();
        return Fail(ErrorKind::VerifyFailed, "the peer's key agreement point is not on the curve");
    }
    return point;
}

/// x̄ = 2^w + (x mod 2^w) with w = ⌈⌈log2 n⌉ / 2⌉ − 1.
Result<BigNum> reducedX(const EC_GROUP* group, const PublicKey& point)
{
    auto x = ToBigNum(point.x);
    if (!x) return x;
    // For SM2's 256-bit order, w = 257 / 2 − 1 = 127. x̄ therefore keeps x's low 127 bits and
    // gains bit 127, so it lies in [2^127, 2^128).
    const int w = (BN_num_bits(EC_GROUP_get0_order(group)) + 1) / 2 - 1;
    if (auto ok = ensure(BN_mask_bits(x->get(), w)); !ok) return std::unexpected(ok.error());
    if (auto ok = ensure(BN_set_bit(x->get(), w)); !ok) return std::unexpected(ok.error());
    return x;
}

// Z = SM3(ENTL ‖ ID ‖ a ‖ b ‖ gx ‖ gy ‖ x ‖ y), where ENTL is the ID's length in bits as two
// bytes.
Result<Bytes> curveZ(const EC_GROUP* group, const PublicKey& key, ByteView id, BN_CTX* ctx)
{
    // The limit of 0xffff / 8 = 8191 bytes keeps the bit count (at most 65528) within ENTL's 16
    // bits.
    if (id.size() > 0xffff / 8) return crypto::detail::InvalidInput("SM2 ID is too long");
    auto a = Own<BigNum>(BN_new(), kAttempt), b = Own<BigNum>(BN_new(), kAttempt);
    auto gx = Own<BigNum>(BN_new(), kAttempt), gy = Own<BigNum>(BN_new(), kAttempt);
    if (!a || !b || !gx || !gy) return crypto::detail::OpenSslFailure(kAttempt);
    // The prime p is not part of Z, so nullptr is passed for it.
    if (auto ok = ensure(EC_GROUP_get_curve(group, nullptr, a->get(), b->get(), ctx)); !ok)
        return std::unexpected(ok.error());
    if (auto ok = ensure(EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group),
                                                         gx->get(), gy->get(), ctx));
        !ok)
        return std::unexpected(ok.error());
    // For example, a 16-byte ID gives 128 bits, which is ENTL bytes 0x00 0x80.
    const std::size_t bits = id.size() * 8;
    Sm3Stream z;
    const std::uint8_t entl[2] = {static_cast<std::uint8_t>(bits >> 8),
                                  static_cast<std::uint8_t>(bits & 0xff)};
    z.Update(entl);
    z.Update(id);
    // ToCoordinate gives each curve value a fixed width, so short numbers still hash as full-width
    // fields.
    for (const BIGNUM* value : {a->get(), b->get(), gx->get(), gy->get()}) {
        auto bytes = ToCoordinate(value, "curve parameter");
        if (!bytes) return std::unexpected(bytes.error());
        z.Update(*bytes);
    }
    z.Update(key.x);
    z.Update(key.y);
    return z.Final();
}

/// t = (d + x̄ · r) mod n, kept in constant-time numbers.
Result<SecretBigNum> agreementScalar(const EC_GROUP* group, const Sm2Agreement& in, BN_CTX* ctx)
{
    // d is the own static key and r the own ephemeral key. x̄ is taken from the own ephemeral
    // public point.
    auto d = ToBigNum(in.ownStatic.d), r = ToBigNum(in.ownEphemeral.d);
    auto xBar = reducedX(group, in.ownEphemeral.pub);
    auto t = Own<SecretBigNum>(BN_secure_new(), kAttempt);
    if (!d || !r || !xBar || !t) return crypto::detail::OpenSslFailure(kAttempt);
    // Ownership of the converted key values passes to SecretBigNum holders. They are flagged
    // constant-time before any arithmetic touches them.
    SecretBigNum dSecret(d->release()), rSecret(r->release());
    BN_set_flags(dSecret.get(), BN_FLG_CONSTTIME);
    BN_set_flags(rSecret.get(), BN_FLG_CONSTTIME);
    BN_set_flags(t->get(), BN_FLG_CONSTTIME);
    const BIGNUM* n = EC_GROUP_get0_order(group);
    // x̄ · r mod n is computed first, then d is added mod n, which gives t.
    if (auto ok = ensure(BN_mod_mul(t->get(), xBar->get(), rSecret.get(), n, ctx)); !ok)
        return std::unexpected(ok.error());
    if (auto ok = ensure(BN_mod_add(t->get(), t->get(), dSecret.get(), n, ctx)); !ok)
        return std::unexpected(ok.error());
    return t;
}

/// The shared point t · (P_peer + x̄_peer · R_peer) as x ‖ y.
Result<SecureBytes> sharedPoint(const EC_GROUP* group, const Sm2Agreement& in, BN_CTX* ctx)
{
    // Both peer points are checked before the own secrets are used at all.
    auto peerStatic = pointOf(group, in.peerStatic, ctx);
    if (!peerStatic) return std::unexpected(peerStatic.error());
    auto peerEphemeral = pointOf(group, in.peerEphemeral, ctx);
    if (!peerEphemeral) return std::unexpected(peerEphemeral.error());
    auto xBar = reducedX(group, in.peerEphemeral);
    auto t = agreementScalar(group, in, ctx);
    // The error of whichever step failed is passed on, the x̄ error taking precedence.
    if (!xBar || !t) return std::unexpected(xBar ? t.error() : xBar.error());
    auto base = Own<EcPoint>(EC_POINT_new(group), kAttempt);
    auto shared = Own<EcPoint>(EC_POINT_new(group), kAttempt);
    if (!base || !shared) return crypto::detail::OpenSslFailure(kAttempt);
    // base = x̄_peer · R_peer, then base += P_peer. Only public values are involved here.
    if (auto ok = ensure(
            EC_POINT_mul(group, base->get(), nullptr, peerEphemeral->get(), xBar->get(), ctx));
        !ok)
        return std::unexpected(ok.error());
    if (auto ok = ensure(EC_POINT_add(group, base->get(), base->get(), peerStatic->get(), ctx));
        !ok)
        return std::unexpected(ok.error());
    // This is the single multiplication by the secret t, with one point.
    if (auto ok = ensure(EC_POINT_mul(group, shared->get(), nullptr, base->get(), t->get(), ctx));
        !ok)
        return std::unexpected(ok.error());
    // A shared point at infinity ends the agreement with VerifyFailed.
    if (EC_POINT_is_at_infinity(group, shared->get()) == 1)
        return Fail(ErrorKind::VerifyFailed, "SM2 key agreement reached the point at infinity");
    auto x = Own<SecretBigNum>(BN_secure_new(), kAttempt),
         y = Own<SecretBigNum>(BN_secure_new(), kAttempt);
    if (!x || !y) return crypto::detail::OpenSslFailure(kAttempt);
    if (auto ok =
            ensure(EC_POINT_get_affine_coordinates(group, shared->get(), x->get(), y->get(), ctx));
        !ok)
        return std::unexpected(ok.error());
    // The output is x ‖ y, each left-padded to kCoordinateSize. Any coordinate that does not fit
    // fails.
    SecureBytes out(2 * kCoordinateSize);
    if (BN_bn2binpad(x->get(), out.data(), kCoordinateSize) != kCoordinateSize ||
        BN_bn2binpad(y->get(), out.data() + kCoordinateSize, kCoordinateSize) != kCoordinateSize)
        return crypto::detail::OpenSslFailure(kAttempt);
    return out;
}

/// KDF(Z, length) of GB/T 32918: SM3 over Z ‖ counter from 1, which is ANSI X9.63's KDF.
Result<SecureBytes> sm2Kdf(ByteView z, std::size_t length)
{
    // The KDF is fetched from the default library context. It is given SM3 as digest and Z as key,
    // with no shared info.
    auto kdf = Own<Kdf>(EVP_KDF_fetch(nullptr, "X963KDF", nullptr), "fetch the X9.63 KDF");
    if (!kdf) return std::unexpected(kdf.error());
    auto ctx = Own<KdfCtx>(EVP_KDF_CTX_new(kdf->get()), kAttempt);
    if (!ctx) return std::unexpected(ctx.error());
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SM3"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(z.data()),
                                          z.size()),
        OSSL_PARAM_construct_end(),
    };
    SecureBytes out(length);
    if (auto ok = ensure(EVP_KDF_derive(ctx->get(), out.data(), out.size(), params)); !ok)
        return std::unexpected(ok.error());
    return out;
}

Result<SecureBytes> agree(const EC_GROUP* group, const Sm2Agreement& in, std::size_t length)
{
    // One secure BN_CTX serves all the steps of this agreement.
    auto ctx = Own<BnCtx>(BN_CTX_secure_new(), kAttempt);
    if (!ctx) return std::unexpected(ctx.error());
    auto shared = sharedPoint(group, in, ctx->get());
    if (!shared) return shared;
    auto ownZ = curveZ(group, in.ownStatic.pub, in.ownId, ctx->get());
    auto peerZ = curveZ(group, in.peerStatic, in.peerId, ctx->get());
    if (!ownZ || !peerZ) return std::unexpected(ownZ ? peerZ.error() : ownZ.error());
    // Z_A is always the initiator's, whichever side computes this, so both sides hash x ‖ y ‖ Z_A
    // ‖ Z_B in the same order. A responder takes the peer's Z as Z_A.
    const Bytes& zA = in.initiator ? *ownZ : *peerZ;
    const Bytes& zB = in.initiator ? *peerZ : *ownZ;
    shared->insert(shared->end(), zA.begin(), zA.end());
    shared->insert(shared->end(), zB.begin(), zB.end());
    return sm2Kdf(*shared, length);
}

}  // namespace

Result<SecureBytes> Sm2AgreeKey(const Sm2Agreement& agreement, std::size_t length)
{
    ErrorQueueScope queue;
    // The named SM2 curve is loaded again on every call.
    auto group = Own<EcGroup>(EC_GROUP_new_by_curve_name(NID_sm2), "load the SM2 curve");
    if (!group) return std::unexpected(group.error());
    return agree(group->get(), agreement, length);
}

Result<SecureBytes> Sm2AgreeKeyOnCurve(const CurveParameters& curve, const Sm2Agreement& agreement,
                                       std::size_t length)
{
    ErrorQueueScope queue;
    // A custom curve is rebuilt from its parameters on every call.
    auto group = groupOf(curve);
    if (!group) return std::unexpected(group.error());
    return agree(group->get(), agreement, length);
}

}  // namespace vimo::softmodule::tlcp
