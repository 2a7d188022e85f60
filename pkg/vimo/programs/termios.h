// SPDX-License-Identifier: Apache-2.0
// Terminal attribute control on Linux through the raw ioctl system call, and hidden PIN
// entry on standard input.
#pragma once

#include <cstdint>
#include <string_view>

#include "vimo/error.h"
#include "vimo/secure.h"

namespace vimo {

/// The attribute record the Linux TCGETS request fills (the kernel's own layout, which
/// differs from the C library's `struct termios`).
struct Termios {
    std::uint32_t Iflag = 0;
    std::uint32_t Oflag = 0;
    std::uint32_t Cflag = 0;
    std::uint32_t Lflag = 0;
    std::uint8_t Line = 0;
    std::uint8_t Cc[19] = {};
    std::uint32_t Ispeed = 0;
    std::uint32_t Ospeed = 0;
};

inline constexpr unsigned long kTCGETS = 0x5401;
inline constexpr unsigned long kTCSETS = 0x5402;
inline constexpr std::uint32_t kLocalEcho = 0x8;
inline constexpr std::uint32_t kLocalCanonical = 0x2;

/// Issues the ioctl system call with the three values as they are. The error carries the
/// operating system's text for errno (for instance "Inappropriate ioctl for device").
Result<void> ioctl(int fd, unsigned long request, void* arg);

/// Reads the attributes of a terminal descriptor (TCGETS).
Result<Termios> tcGetAttr(int fd);
/// Applies attributes to a terminal descriptor at once (TCSETS).
Result<void> tcSetAttr(int fd, const Termios& attributes);

/// Asks for a PIN with the prompt "请输入<roleWord>PIN:" and reads one word from standard
/// input with echo and line editing off; prints a line feed afterwards.
/// Fails, before printing anything, only when the attributes of standard input cannot be
/// read (for instance when it is not a terminal). An empty line or the end of input gives
/// an empty PIN without error. The saved attributes are restored on every path; an
/// interrupt or termination signal during entry restores them before the process dies.
Result<SecretString> GetPIN(std::string_view roleWord);

/// GetPIN with another prompt, for other secrets (a key file's password); an empty prompt
/// shows none, and no line feed follows the entry then.
Result<SecretString> GetSecret(std::string_view prompt);

}  // namespace vimo
