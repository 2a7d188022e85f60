// SPDX-License-Identifier: Apache-2.0
// The SM2 and SM3 steps the provider does itself, with OpenSSL's default provider in the
// provider's own library context: public keys, the signer's Z, verification and encryption
// with a public key, certificates as DER.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "vimo/error.h"
#include "vimo/secure.h"

namespace vimo::provider {

using ByteSpan = std::span<const std::uint8_t>;
/// A public key of the provider's library context, shared by the copies of a key object.
using PublicKey = std::shared_ptr<EVP_PKEY>;

/// Length of an SM2 coordinate and of an SM3 digest.
inline constexpr std::size_t kFieldSize = 32;
/// Length of the uncompressed point 04 ‖ x ‖ y.
inline constexpr std::size_t kPointSize = 1 + 2 * kFieldSize;
/// Longest DER signature SEQUENCE { INTEGER r, INTEGER s } of 256-bit numbers.
inline constexpr std::size_t kMaxSignatureSize = 72;

/// The SM2 public key of a "PUBLIC KEY" PEM. InvalidArgument for another key or text.
Result<PublicKey> PublicKeyFromPem(OSSL_LIB_CTX* libctx, std::string_view pem);
/// The SM2 public key of the uncompressed point 04 ‖ x ‖ y. InvalidArgument off the curve.
Result<PublicKey> PublicKeyFromPoint(OSSL_LIB_CTX* libctx, ByteSpan point);
/// The uncompressed point 04 ‖ x ‖ y of `key`.
Result<Bytes> PublicPoint(const EVP_PKEY* key);

/// Z = SM3(ENTL ‖ ID ‖ a ‖ b ‖ xG ‖ yG ‖ xA ‖ yA) of the signer ID `id` and the public
/// point `point` (04 ‖ xA ‖ yA) on the SM2 curve. InvalidArgument for an ID of 8 KiB or more.
Result<Bytes> SignerZ(OSSL_LIB_CTX* libctx, ByteSpan id, ByteSpan point);

/// Whether the DER `signature` is valid for the 32-byte digest `e` under `key`.
Result<bool> VerifyDigest(OSSL_LIB_CTX* libctx, EVP_PKEY* key, ByteSpan e, ByteSpan signature);
/// `plaintext` SM2-encrypted under `key`, in the DER form OpenSSL writes.
Result<Bytes> EncryptTo(OSSL_LIB_CTX* libctx, EVP_PKEY* key, ByteSpan plaintext);

/// The DER of the first certificate of a PEM text. InvalidArgument when there is none.
Result<Bytes> CertificateDer(OSSL_LIB_CTX* libctx, std::string_view pem);

/// An SM3 digest in progress; copies continue independently.
class Sm3 {
public:
    static Result<Sm3> Start(OSSL_LIB_CTX* libctx);
    Sm3(const Sm3& other);
    Sm3(Sm3&&) noexcept = default;
    Sm3& operator=(Sm3&&) noexcept = default;
    ~Sm3() = default;

    Result<void> Update(ByteSpan data);
    Result<Bytes> Final();
    /// False when the copy constructor could not copy the state.
    explicit operator bool() const noexcept { return m_context != nullptr; }

private:
    struct FreeContext {
        void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
    };
    explicit Sm3(EVP_MD_CTX* context) : m_context(context) {}
    std::unique_ptr<EVP_MD_CTX, FreeContext> m_context;
};

}  // namespace vimo::provider
