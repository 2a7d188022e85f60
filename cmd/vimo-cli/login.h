// SPDX-License-Identifier: Apache-2.0
// The login steps every subcommand that touches the module shares: PIN entry, opening a
// session and proving a PIN in it, and obtaining a session key to encrypt PINs under.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "pin_feed.h"
#include "vimo/connection.h"
#include "vimo/error.h"
#include "vimo/secure.h"

namespace vimo::cli {

inline constexpr std::uint32_t kAdminPinType = 0;
inline constexpr std::uint32_t kUserPinType = 1;

/// A session logged in as a role, with a fresh SM4-ECB session key of it, unwrapped. The
/// session is closed exactly once: by its Close or when it goes, whatever the way out.
struct LoggedInSession {
    Session session;
    std::uint64_t keyId = 0;
    SecureBytes key;
};

/// From now on readPIN takes PINs from `feed` instead of the terminal.
void UsePinFeed(PinFeed feed);

/// The next PIN of the feed given to UsePinFeed, without a prompt (an error when none is
/// left); nullopt when PINs are not fed.
std::optional<Result<SecretString>> NextFedPIN();

/// Reads a PIN by hidden entry, or from the PIN feed when there is one (with the same
/// prompt and line feed); prints "[ERR] input pin: <error>" when it cannot.
Result<SecretString> readPIN(std::string_view roleWord);

/// Reads another secret (a key file's password) as readPIN reads a PIN, under `prompt`: the
/// next line of the PIN feed, or hidden entry. Prints "[ERR] input password: <error>" when
/// it cannot.
Result<SecretString> readPassword(std::string_view prompt);

/// Reads a new PIN and its confirmation under the same role word. Refuses an empty entry,
/// an empty confirmation and a pair that differs, with "[ERR] PIN 不一致" and the error
/// "pin not same".
Result<SecretString> readNewPIN(std::string_view roleWord);

/// Opens a session and proves the PIN of `pinType` in it; the session closes itself when
/// it goes. On failure the session is closed and the failure line printed: "[ERR] open
/// session:", "[ERR] call verify pin:" or "[ERR] verify pin: <result> . Remain retry count:
/// <n>" (error "verify failed <result>").
Result<Session> verifyPIN(std::uint32_t pinType, const SecretString& pin);

/// verifyPIN, then a session key (SM4 ECB) of that session. When the key cannot be had
/// the session is closed and "[ERR] generate session key: <error>" printed.
Result<LoggedInSession> exportSessionKey(std::uint32_t pinType, const SecretString& pin);

}  // namespace vimo::cli
