// SPDX-License-Identifier: Apache-2.0
// Internal to the library: the state a run keeps. The operations reach the module through
// _conn with the client API only. Programs use the operations, never this header.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "vimo/connection.h"
#include "vimo/core/crypto.h"
#include "vimo/programs/startup.h"

namespace vimo {

/// The only connection of the process; every service call goes through it.
extern Connection _conn;
/// The run's temporary key pair, set by GenSM2Key.
extern std::optional<crypto::PrivateKey> _privKey;
/// Its public half, kept only when GenSM2Key printed it (the tester).
extern std::optional<crypto::PublicKey> _pubKey;
/// Salt of each session opened from the tester, as lower-case hex.
extern std::map<std::uint32_t, std::string> sessionSalt;
/// Plain session keys the tester generated and unwrapped, by key id.
extern std::map<std::uint64_t, SecureBytes> sessKeyMap;
/// Device names of the last successful listing, by position.
extern std::map<std::uint32_t, std::string> _devIdMap;
/// The device the run works on instead of the user's default one (UseDevice), if any.
extern std::optional<std::string> _chosenDevice;

/// Runs `calls` on the chosen device when there is one (Connection::WithDevice), as they
/// are otherwise.
template <class Calls>
std::invoke_result_t<Calls&> OnChosenDevice(Calls&& calls)
{
    if (!_chosenDevice) return calls();
    return _conn.WithDevice(*_chosenDevice, calls);
}

/// The 32-bit length argument the service takes beside a byte array.
inline std::uint32_t LengthOf(crypto::ByteView bytes)
{
    return static_cast<std::uint32_t>(bytes.size());
}

/// The module session `sessionId` on the run's connection, which the run does not close
/// when the object goes: the tester keeps sessions open across its items.
inline Session AttachedSession(std::uint32_t sessionId, Bytes salt = {})
{
    return _conn.AttachSession(sessionId, std::move(salt));
}

}  // namespace vimo
