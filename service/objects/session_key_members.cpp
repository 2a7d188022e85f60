// SPDX-License-Identifier: Apache-2.0
// The session-key members of the Cryptographic object.

#include "bus/arguments.h"
#include "objects/crypto_object.h"
#include "sessions/sessions.h"
#include "vimo/core/crypto.h"
#include "vimo/core/wire.h"

namespace vimo::softmodule {
namespace {

// Three cases: 1025 and 1026 pass, 257 is NotSupported, and any other id, such as 3, is
// InvalidArgument.
Result<void> checkSessionKeyAlgorithm(std::uint32_t algId)
{
    if (algId == kAlgSm4Ecb || algId == kAlgSm4Cbc) return {};
    if (algId == kAlgSm1Ecb)
        return Fail(ErrorKind::NotSupported, "SM1 session keys (algorithm 257) are not supported");
    return Fail(ErrorKind::InvalidArgument,
                "session key algorithm must be 1025 (SM4 ECB) or 1026 (SM4 CBC), got " +
                    std::to_string(algId));
}

}  // namespace

Result<std::tuple<ECCCipherBlob, std::uint64_t>> CryptoObject::GenerateAndExportSessionKey(
    const bus::Caller& caller, std::uint32_t sessionId, std::uint32_t algId,
    const ECCPublicKeyBlob& wrappingKey)
{
    auto session = m_context.sessions.FindLoggedIn(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    // Algorithm and caller's key are checked before any key material is generated.
    if (auto supported = checkSessionKeyAlgorithm(algId); !supported)
        return std::unexpected(supported.error());
    auto publicKey = CallerPublicKey(wrappingKey, "wrapping key");
    if (!publicKey) return std::unexpected(publicKey.error());

    // Fresh random key material of the SM4 key size; it leaves the module only encrypted under the
    // caller's SM2 public key.
    auto key = crypto::RandomSecret(crypto::kSm4KeySize);
    if (!key) return std::unexpected(key.error());
    auto ciphertext = crypto::Sm2Encrypt(*publicKey, *key);
    if (!ciphertext) return std::unexpected(ciphertext.error());
    auto blob = ciphertext2CipherBlob(*ciphertext);
    if (!blob) return std::unexpected(blob.error());
    // The key joins the session only after the ciphertext blob was built, so a failed encryption
    // or conversion leaves no key the caller cannot obtain.
    auto id = (*session)->AddKey(algId, std::move(*key), true);
    if (!id) return std::unexpected(id.error());
    return std::tuple{std::move(*blob), *id};
}

Result<std::tuple<std::uint64_t>> CryptoObject::ImportSessionKey(const bus::Caller& caller,
                                                                 std::uint32_t sessionId,
                                                                 std::uint32_t algId,
                                                                 const Bytes& wrappedKey,
                                                                 std::uint32_t wrappedKeyLength)
{
    auto session = m_context.sessions.FindLoggedIn(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    if (auto supported = checkSessionKeyAlgorithm(algId); !supported)
        return std::unexpected(supported.error());
    // The declared length must agree with the byte string before the encryption pair is read.
    if (auto agrees = CheckLengthArgument("wrapped key", wrappedKey.size(), wrappedKeyLength);
        !agrees)
        return std::unexpected(agrees.error());
    // The encryption pair is the one ImportSM2KeyPair stores; a session whose store has none gets
    // NotFound here.
    auto pair = StoredKeyPair(**session, store::KeyUsage::Encryption);
    if (!pair) return std::unexpected(pair.error());

    auto key = UnwrapFlatSessionKey(wrappedKey, **pair);
    if (!key) return std::unexpected(key.error());
    // The unwrapped plaintext must be exactly one SM4 key; any other length is refused before the
    // key is added to the session.
    if (key->size() != crypto::kSm4KeySize)
        return Fail(ErrorKind::InvalidArgument, "wrapped key must hold " +
                                                    std::to_string(crypto::kSm4KeySize) +
                                                    " bytes, got " + std::to_string(key->size()));
    auto id = (*session)->AddKey(algId, std::move(*key), false);
    if (!id) return std::unexpected(id.error());
    // Only the id AddKey assigned is returned; the key itself stays in the session.
    return std::tuple{*id};
}

}  // namespace vimo::softmodule
