// SPDX-License-Identifier: Apache-2.0
// Members of the Cryptographic object for the module's SM2 key pairs: the signing pair is
// made here, the encryption pair arrives in an envelope wrapped for the signing key.
#include <string>

#include "objects/crypto_object.h"
#include "sessions/sessions.h"
#include "vimo/core/crypto.h"
#include "vimo/core/wire.h"

namespace vimo::softmodule {
namespace {

// Any usage other than Signing is named "encryption", so the word only feeds error text such as
// "no encryption key pair".
const char* usageName(store::KeyUsage usage)
{
    return usage == store::KeyUsage::Signing ? "signing" : "encryption";
}

}  // namespace

// Tells apart three failures: the session has no store, reading the store failed, or the store
// holds no ready pair of that usage, which becomes NotFound. The pointer comes straight from
// ReadyKeyPair.
Result<const crypto::Sm2KeyPair*> StoredKeyPair(const Session& session, store::KeyUsage usage)
{
    auto store = session.Store();
    if (!store) return std::unexpected(store.error());
    auto pair = (*store)->ReadyKeyPair(usage);
    if (!pair) return std::unexpected(pair.error());
    if (!*pair)
        return Fail(ErrorKind::NotFound, std::string("no ") + usageName(usage) + " key pair");
    return *pair;
}

Result<std::tuple<ECCPublicKeyBlob>> CryptoObject::GenSM2KeyPair(const bus::Caller& caller,
                                                                 std::uint32_t sessionId,
                                                                 std::uint32_t keyType)
{
    auto session = m_context.sessions.FindLoggedIn(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    // Only key type 0 is accepted; 1, for instance, fails as InvalidArgument before the store is
    // opened or a key generated.
    if (keyType != 0)
        return Fail(ErrorKind::InvalidArgument,
                    "key type must be 0, got " + std::to_string(keyType));
    auto store = (*session)->Store();
    if (!store) return std::unexpected(store.error());

    auto pair = crypto::GenerateSm2Key();
    if (!pair) return std::unexpected(pair.error());
    // A freshly generated pair goes in as the signing pair, and the public key is returned only
    // after the store has kept it, so a caller never receives a key the module did not keep.
    if (auto stored = (*store)->PutKeyPair(store::KeyUsage::Signing, *pair); !stored)
        return std::unexpected(stored.error());
    return std::tuple{publicKey2Blob(pair->pub)};
}

Result<std::tuple<>> CryptoObject::ImportSM2KeyPair(const bus::Caller& caller,
                                                    std::uint32_t sessionId,
                                                    const EnvelopedKeyBlob& envelope)
{
    auto session = m_context.sessions.FindLoggedIn(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    // The envelope's header is checked before the signing pair is looked up, so a malformed
    // envelope fails the same way whether or not a signing pair exists.
    if (auto header = CheckEnvelopeHeader(envelope); !header)
        return std::unexpected(header.error());
    auto signing = StoredKeyPair(**session, store::KeyUsage::Signing);
    if (!signing) return std::unexpected(signing.error());

    // The envelope is opened with the stored signing pair, so GenSM2KeyPair must have run first;
    // without it StoredKeyPair answers NotFound.
    auto pair = OpenEnvelope(envelope, **signing);
    if (!pair) return std::unexpected(pair.error());

    auto store = (*session)->Store();
    if (!store) return std::unexpected(store.error());
    if (auto stored = (*store)->PutKeyPair(store::KeyUsage::Encryption, *pair); !stored)
        return std::unexpected(stored.error());
    return std::tuple{};
}

Result<std::tuple<Bytes, std::uint32_t>> CryptoObject::ExportPublicKey(const bus::Caller& caller,
                                                                       std::uint32_t sessionId,
                                                                       bool signing)
{
    auto session = m_context.sessions.FindLoggedIn(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    auto pair =
        StoredKeyPair(**session, signing ? store::KeyUsage::Signing : store::KeyUsage::Encryption);
    if (!pair) return std::unexpected(pair.error());
    auto pem = crypto::PublicKeyToPem((*pair)->Public());
    if (!pem) return std::unexpected(pem.error());
    // The length is the byte count of the same PEM text, returned alongside it.
    return std::tuple{Bytes(pem->begin(), pem->end()), static_cast<std::uint32_t>(pem->size())};
}

}  // namespace vimo::softmodule
