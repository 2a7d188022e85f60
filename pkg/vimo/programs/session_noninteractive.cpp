// SPDX-License-Identifier: Apache-2.0
#include "vimo/programs/session_noninteractive.h"

#include "vimo/core/wire.h"
#include "vimo/programs/run_state.h"

namespace vimo {

void UseDevice(std::string name)
{
    _chosenDevice = std::move(name);
}

Result<void> CheckChosenDevice()
{
    if (!_chosenDevice) return {};
    return OnChosenDevice([]() -> Result<void> { return {}; });
}

Result<Session> OpenOwnedSession()
{
    return _chosenDevice ? _conn.OpenSession(*_chosenDevice) : _conn.OpenSession();
}

Result<OpenedSession> CallSessionOpen()
{
    auto session = OpenOwnedSession();
    if (!session) return std::unexpected(session.error());
    // The caller closes it, by id.
    return OpenedSession{.sessionId = session->Release(), .salt = session->Salt()};
}

Result<void> CallSessionClose(std::uint32_t sessionId)
{
    return AttachedSession(sessionId).Close();
}

Result<PinOutcome> CallVerifyPIN(std::uint32_t sessionId, std::uint32_t pinType,
                                 crypto::ByteView salt, const SecretString& pin)
{
    return AttachedSession(sessionId, Bytes(salt.begin(), salt.end())).Login(pinType, pin);
}

Result<WrappedSessionKey> CallGenerateAndSessionKey2(std::uint32_t sessionId, std::uint32_t algId,
                                                     const ECCPublicKeyBlob& publicKey)
{
    return AttachedSession(sessionId).GenerateAndExportSessionKey(algId, publicKey);
}

Result<SessionKey> CallGenerateAndSessionKey(std::uint32_t sessionId, std::uint32_t algId)
{
    Session session = AttachedSession(sessionId);
    return CallGenerateAndSessionKey(session, algId);
}

Result<SessionKey> CallGenerateAndSessionKey(Session& session, std::uint32_t algId)
{
    if (!_privKey) return Fail("no temporary key pair: GenSM2Key has not run");
    auto wrapped = session.GenerateAndExportSessionKey(algId, GetDefaultPublicKey());
    if (!wrapped) return std::unexpected(wrapped.error());
    auto key = UnwrapSessionKey(wrapped->blob, *_privKey);
    if (!key) return std::unexpected(key.error());
    return SessionKey{.keyId = wrapped->keyId, .key = std::move(*key)};
}

Result<void> CallInitialize(std::uint32_t sessionId, bool reset, const Bytes& encryptedAdminPin,
                            const Bytes& encryptedNewAdminPin, const Bytes& encryptedNewUserPin)
{
    return AttachedSession(sessionId).InitializeEncrypted(
        reset, encryptedAdminPin, encryptedNewAdminPin, encryptedNewUserPin);
}

Result<PinOutcome> CallChangePIN(std::uint32_t sessionId, std::uint32_t pinType,
                                 const Bytes& encryptedOldPin, const Bytes& encryptedNewPin)
{
    return AttachedSession(sessionId).ChangePINEncrypted(pinType, encryptedOldPin, encryptedNewPin);
}

Result<PinOutcome> CallUnlockUser(std::uint32_t sessionId, const Bytes& encryptedAdminPin,
                                  const Bytes& encryptedNewUserPin)
{
    return AttachedSession(sessionId).UnlockUserEncrypted(encryptedAdminPin, encryptedNewUserPin);
}

}  // namespace vimo
