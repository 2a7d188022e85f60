// SPDX-License-Identifier: Apache-2.0
#include "vimo/programs/session_noninteractive.h"

#include "vimo/core/wire.h"
#include "vimo/programs/run_state.h"

namespace vimo {
namespace {

namespace m = bus::members;

/// The wire answers retries first, result second; callers get them by name.
Result<PinOutcome> toOutcome(const Result<std::tuple<std::uint32_t, std::uint32_t>>& reply)
{
    if (!reply) return std::unexpected(reply.error());
    return PinOutcome{.result = std::get<1>(*reply), .retryCount = std::get<0>(*reply)};
}

}  // namespace

void UseDevice(std::string name)
{
    _chosenDevice = std::move(name);
}

Result<void> CheckChosenDevice()
{
    if (!_chosenDevice) return {};
    return OnChosenDevice([]() -> Result<void> { return {}; });
}

Result<OpenedSession> CallSessionOpen()
{
    auto session = _chosenDevice ? _conn.OpenSession(*_chosenDevice) : _conn.OpenSession();
    if (!session) return std::unexpected(session.error());
    OpenedSession opened{.sessionId = session->Id(), .salt = session->Salt()};
    // The caller closes it, by id.
    session->Release();
    return opened;
}

Result<void> CallSessionClose(std::uint32_t sessionId)
{
    return ConnectionAccess::Own(_conn, sessionId).Close();
}

Result<PinOutcome> CallVerifyPIN(std::uint32_t sessionId, std::uint32_t pinType,
                                 crypto::ByteView salt, const SecretString& pin)
{
    return BorrowSession(sessionId, Bytes(salt.begin(), salt.end())).Login(pinType, pin);
}

Result<WrappedSessionKey> CallGenerateAndSessionKey2(std::uint32_t sessionId, std::uint32_t algId,
                                                     const ECCPublicKeyBlob& publicKey)
{
    return BorrowSession(sessionId).GenerateAndExportSessionKey(algId, publicKey);
}

Result<SessionKey> CallGenerateAndSessionKey(std::uint32_t sessionId, std::uint32_t algId)
{
    if (!_privKey) return Fail("no temporary key pair: GenSM2Key has not run");
    auto wrapped = CallGenerateAndSessionKey2(sessionId, algId, GetDefaultPublicKey());
    if (!wrapped) return std::unexpected(wrapped.error());
    auto key = UnwrapSessionKey(wrapped->blob, *_privKey);
    if (!key) return std::unexpected(key.error());
    return SessionKey{.keyId = wrapped->keyId, .key = std::move(*key)};
}

// The Manager calls below take PINs their callers encrypted, which Session's PIN
// operations do not: they go to the member table directly.

Result<void> CallInitialize(std::uint32_t sessionId, bool reset, const Bytes& encryptedAdminPin,
                            const Bytes& encryptedNewAdminPin, const Bytes& encryptedNewUserPin)
{
    auto reply =
        CallOn(_conn, m::kInitialize, sessionId, reset, encryptedAdminPin,
               LengthOf(encryptedAdminPin), encryptedNewAdminPin, LengthOf(encryptedNewAdminPin),
               encryptedNewUserPin, LengthOf(encryptedNewUserPin));
    if (!reply) return std::unexpected(reply.error());
    return {};
}

Result<PinOutcome> CallChangePIN(std::uint32_t sessionId, std::uint32_t pinType,
                                 const Bytes& encryptedOldPin, const Bytes& encryptedNewPin)
{
    return toOutcome(CallOn(_conn, m::kChangePIN, sessionId, pinType, encryptedOldPin,
                            encryptedNewPin, LengthOf(encryptedOldPin), LengthOf(encryptedNewPin)));
}

Result<PinOutcome> CallUnlockUser(std::uint32_t sessionId, const Bytes& encryptedAdminPin,
                                  const Bytes& encryptedNewUserPin)
{
    return toOutcome(CallOn(_conn, m::kUnlockUser, sessionId, encryptedAdminPin,
                            encryptedNewUserPin, LengthOf(encryptedAdminPin),
                            LengthOf(encryptedNewUserPin)));
}

}  // namespace vimo
