// SPDX-License-Identifier: Apache-2.0
// The programmatic face of sessions, session keys and PIN management, on which vimo-cli
// builds its subcommands. These functions print nothing: every outcome is returned.
#pragma once

#include <cstdint>
#include <string>

#include "vimo/connection.h"
#include "vimo/core/crypto.h"
#include "vimo/error.h"
#include "vimo/records.h"
#include "vimo/secure.h"

namespace vimo {

/// A session the module opened for this client, with the salt of its PIN proofs.
struct OpenedSession {
    std::uint32_t sessionId = 0;
    Bytes salt;
};

/// From now on the calls of this run reach the device `name` instead of the user's default
/// device, without changing that default for the user's other programs: CallSessionOpen
/// opens its sessions on it (Connection::OpenSession(device)) and the queries of
/// module_noninteractive.h run on it (Connection::WithDevice).
void UseDevice(std::string name);

/// Checks the device given to UseDevice: NotFound when the module has none of that name.
/// Success when no device was given.
Result<void> CheckChosenDevice();

/// Session.Open, on the device given to UseDevice if any, as an object that closes the
/// session when it goes.
Result<Session> OpenOwnedSession();

/// Session.Open as OpenOwnedSession, kept open: the caller closes it by its id.
Result<OpenedSession> CallSessionOpen();

/// Session.Close.
Result<void> CallSessionClose(std::uint32_t sessionId);

/// Session.VerifyPIN with the salted proof of `pin` under `salt` (the salt the open gave).
Result<PinOutcome> CallVerifyPIN(std::uint32_t sessionId, std::uint32_t pinType,
                                 crypto::ByteView salt, const SecretString& pin);

/// Cryptographic.GenerateAndExportSessionKey: a new key of `algId` in the session,
/// wrapped under `publicKey`.
Result<WrappedSessionKey> CallGenerateAndSessionKey2(std::uint32_t sessionId, std::uint32_t algId,
                                                     const ECCPublicKeyBlob& publicKey);

/// A new key of `algId` in the session, wrapped under the run's temporary public key and
/// unwrapped with its private key. GenSM2Key must have succeeded.
Result<SessionKey> CallGenerateAndSessionKey(Session& session, std::uint32_t algId);
Result<SessionKey> CallGenerateAndSessionKey(std::uint32_t sessionId, std::uint32_t algId);

// The Manager calls take PINs already encrypted by EncryptPIN (Session::InitializeEncrypted
// and its kin); each length argument is the size of its encrypted PIN.

/// Manager.Initialize; `reset` also erases the module's key pairs and certificates.
Result<void> CallInitialize(std::uint32_t sessionId, bool reset, const Bytes& encryptedAdminPin,
                            const Bytes& encryptedNewAdminPin, const Bytes& encryptedNewUserPin);

/// Manager.ChangePIN of the role `pinType`.
Result<PinOutcome> CallChangePIN(std::uint32_t sessionId, std::uint32_t pinType,
                                 const Bytes& encryptedOldPin, const Bytes& encryptedNewPin);

/// Manager.UnlockUser: the administrator PIN unlocks the user and sets its new PIN.
Result<PinOutcome> CallUnlockUser(std::uint32_t sessionId, const Bytes& encryptedAdminPin,
                                  const Bytes& encryptedNewUserPin);

}  // namespace vimo
