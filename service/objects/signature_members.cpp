// SPDX-License-Identifier: Apache-2.0
// Members of the Cryptographic object for signatures, external encryption and random.
#include <string>

#include "bus/arguments.h"
#include "objects/crypto_object.h"
#include "sessions/sessions.h"
#include "vimo/core/crypto.h"
#include "vimo/core/wire.h"

namespace vimo::softmodule {
namespace {

Result<void> checkDigest(const Bytes& digest, std::uint32_t length)
{
    if (auto agrees = CheckLengthArgument("digest", digest.size(), length); !agrees) return agrees;
    if (digest.size() != crypto::kSm3Size)
        return Fail(ErrorKind::InvalidArgument,
                    "digest must be 32 bytes, got " + std::to_string(digest.size()));
    return {};
}

bool isEmptyKey(const ECCPublicKeyBlob& blob)
{
    return blob.BitLen == 0 && blob.XCoordinate.empty() && blob.YCoordinate.empty();
}

/// Checks the signature against the key given, or the signing key for the empty key.
Result<bool> verifySignature(const Session& session, const ECCPublicKeyBlob& blob,
                             crypto::ByteView digest, const crypto::Signature& signature)
{
    if (!isEmptyKey(blob)) {
        auto key = CallerPublicKey(blob, "public key");
        if (!key) return std::unexpected(key.error());
        return crypto::Sm2VerifyDigest(*key, digest, signature);
    }
    auto pair = StoredKeyPair(session, store::KeyUsage::Signing);
    if (!pair) return std::unexpected(pair.error());
    return crypto::Sm2VerifyDigest(**pair, digest, signature);
}

}  // namespace

Result<std::tuple<Bytes>> CryptoObject::GenRandom(const bus::Caller& caller,
                                                  std::uint32_t sessionId, std::uint32_t length)
{
    auto session = m_context.sessions.FindLoggedIn(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    if (length > m_context.settings.maxBufferSize)
        return Fail(ErrorKind::LimitExceeded,
                    "at most " + std::to_string(m_context.settings.maxBufferSize) +
                        " random bytes per call, asked for " + std::to_string(length));
    auto random = crypto::RandomBytes(length);
    if (!random) return std::unexpected(random.error());
    return std::tuple{std::move(*random)};
}

Result<std::tuple<ECCSignatureBlob>> CryptoObject::SM2SignData(const bus::Caller& caller,
                                                               std::uint32_t sessionId,
                                                               const Bytes& digest,
                                                               std::uint32_t digestLength)
{
    auto session = m_context.sessions.FindLoggedIn(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    if (auto usable = checkDigest(digest, digestLength); !usable)
        return std::unexpected(usable.error());
    auto pair = StoredKeyPair(**session, store::KeyUsage::Signing);
    if (!pair) return std::unexpected(pair.error());
    auto signature = crypto::Sm2SignDigest(**pair, digest);
    if (!signature) return std::unexpected(signature.error());
    return std::tuple{SignatureToBlob(*signature)};
}

Result<std::tuple<>> CryptoObject::SM2Verify(const bus::Caller& caller, std::uint32_t sessionId,
                                             const ECCPublicKeyBlob& publicKey, const Bytes& digest,
                                             std::uint32_t digestLength,
                                             const ECCSignatureBlob& signature)
{
    auto session = m_context.sessions.FindLoggedIn(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    if (auto usable = checkDigest(digest, digestLength); !usable)
        return std::unexpected(usable.error());
    auto sig = ReadStrictSignature(signature);
    if (!sig) return std::unexpected(sig.error());
    auto valid = verifySignature(**session, publicKey, digest, *sig);
    if (!valid) return std::unexpected(valid.error());
    if (!*valid)
        return Fail(ErrorKind::VerifyFailed, "signature does not match the digest and key");
    return std::tuple{};
}

Result<std::tuple<ECCCipherBlob>> CryptoObject::ExtEncrypt(const bus::Caller& caller,
                                                           std::uint32_t sessionId,
                                                           const ECCPublicKeyBlob& publicKey,
                                                           const Bytes& plaintext,
                                                           std::uint32_t plaintextLength)
{
    auto session = m_context.sessions.FindLoggedIn(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    if (auto agrees = CheckLengthArgument("plaintext", plaintext.size(), plaintextLength); !agrees)
        return std::unexpected(agrees.error());
    if (plaintext.empty()) return Fail(ErrorKind::InvalidArgument, "plaintext must not be empty");
    if (plaintext.size() > m_context.settings.maxEccBufferSize)
        return Fail(ErrorKind::LimitExceeded,
                    "plaintext must be at most " +
                        std::to_string(m_context.settings.maxEccBufferSize) + " bytes, got " +
                        std::to_string(plaintext.size()));
    auto key = CallerPublicKey(publicKey, "public key");
    if (!key) return std::unexpected(key.error());

    auto ciphertext = crypto::Sm2Encrypt(*key, plaintext);
    if (!ciphertext) return std::unexpected(ciphertext.error());
    auto blob = ciphertext2CipherBlob(*ciphertext);
    if (!blob) return std::unexpected(blob.error());
    return std::tuple{std::move(*blob)};
}

}  // namespace vimo::softmodule
