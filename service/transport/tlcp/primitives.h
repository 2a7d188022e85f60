// SPDX-License-Identifier: Apache-2.0
// The primitives of TLCP (GB/T 38636) that OpenSSL 3.0 lacks or hides behind its KDF
// interface: the PRF with HMAC-SM3, SM4-GCM, SM2 key agreement (GB/T 32918.3) and the
// checks of a server's or a peer's certificates.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vimo/core/crypto.h"
#include "vimo/error.h"

namespace vimo::softmodule::tlcp {

using crypto::ByteView;
using crypto::PrivateKey;
using crypto::PublicKey;

// ---- PRF -------------------------------------------------------------------------------

/// PRF(secret, label, seed) = P_SM3(secret, label ‖ seed), the first `length` bytes.
Result<SecureBytes> TlcpPrf(ByteView secret, std::string_view label, ByteView seed,
                            std::size_t length);

// ---- SM4-GCM ---------------------------------------------------------------------------

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

/// SM4-GCM encryption with a 12-byte nonce: ciphertext ‖ 16-byte tag.
Result<Bytes> Sm4GcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
/// Inverse of Sm4GcmSeal; VerifyFailed when the tag does not match (nothing is returned then).
Result<SecureBytes> Sm4GcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

// ---- SM2 key agreement -----------------------------------------------------------------

/// A curve y² = x³ + ax + b over F_p with base point (gx, gy) of prime order n and cofactor
/// 1; each value 32 big-endian bytes. Only tests use a curve other than SM2's.
struct CurveParameters {
    Bytes p, a, b, gx, gy, n;
};

/// One side's view of an SM2 key agreement. The initiator is user A of GB/T 32918.3: both
/// sides derive KDF(x ‖ y ‖ Z_A ‖ Z_B), Z_A being the initiator's.
struct Sm2Agreement {
    bool initiator = true;
    const PrivateKey& ownStatic;
    const PrivateKey& ownEphemeral;
    PublicKey peerStatic;
    PublicKey peerEphemeral;
    ByteView ownId;
    ByteView peerId;
};

/// The shared key of `length` bytes on the SM2 curve. Fails (VerifyFailed) for a peer
/// point that is not on the curve and when the shared point is the point at infinity.
Result<SecureBytes> Sm2AgreeKey(const Sm2Agreement& agreement, std::size_t length);
/// The same on another curve; the public keys in `agreement` must belong to it.
Result<SecureBytes> Sm2AgreeKeyOnCurve(const CurveParameters& curve, const Sm2Agreement& agreement,
                                       std::size_t length);

// ---- certificates ----------------------------------------------------------------------

/// What a certificate's key is for in TLCP.
enum class CertificateRole {
    Signing,     ///< digitalSignature
    Encryption,  ///< keyEncipherment or keyAgreement
};

struct PeerCheck {
    /// The name or IP address the certificate must be for; empty: not checked.
    std::string host;
    /// PEM certificates that are the only trust anchors; the system's trust store when absent.
    std::optional<std::string> trustedPem;
};

/// Verifies a DER certificate for its role: a chain to a trust anchor (with the DER
/// certificates of `intermediates` as untrusted helpers, SM2 signatures with the default
/// ID), the host and the key usage; returns its SM2 public key. VerifyFailed with
/// "certificate verify failed (REASON)" or the wrong key usage otherwise.
Result<PublicKey> VerifyPeerCertificate(ByteView der, std::span<const Bytes> intermediates,
                                        const PeerCheck& check, CertificateRole role);

/// The SM2 public key of a DER certificate, without any check of the certificate.
Result<PublicKey> CertificatePublicKey(ByteView der);

}  // namespace vimo::softmodule::tlcp
