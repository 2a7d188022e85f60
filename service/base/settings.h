// SPDX-License-Identifier: Apache-2.0
// The module's settings: every one has a default, a config file of `key = value` lines
// overrides them. A bad file is refused as a whole, never half applied.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "transport/tlcp/dialect.h"
#include "transport/tlcp/suites.h"
#include "vimo/error.h"
#include "vimo/secure.h"

namespace vimo::softmodule {

/// How a channel reaches its server.
enum class ChannelProtocol {
    Tlcp,  ///< TLCP (GB/T 38636) with the device's certificates
    Tls,   ///< TLS with certificate chain and host name verification
    Tcp,   ///< plain TCP, for tests
};

struct Settings {
    /// Device names in ListDevice order; each is also the file name of its store.
    std::vector<std::string> devices{"vimo-soft-0"};
    SecretString factoryAdminPin{"12345678"};
    SecretString factoryUserPin{"12345678"};
    std::uint32_t adminMaxRetries = 10;
    std::uint32_t userMaxRetries = 10;
    std::uint32_t minPinLength = 6;
    std::uint32_t maxPinLength = 64;
    std::uint32_t saltLength = 16;
    /// Idle seconds before a session ends; 0 means never.
    std::uint32_t sessionTimeout = 300;
    std::uint64_t maxBufferSize = 4194304;
    std::uint64_t maxEccBufferSize = 1048576;
    std::uint32_t maxSessionsPerPeer = 64;
    std::uint32_t maxSessions = 1024;
    /// Sessions of one Unix user together, so that one user cannot take them all.
    std::uint32_t maxSessionsPerUser = 256;
    /// Open channels; each holds descriptors, so these stay below the descriptor limit.
    std::uint32_t maxChannelsPerUser = 64;
    std::uint32_t maxChannels = 256;
    /// Session keys, open streams and channels of one session together.
    std::uint32_t maxObjectsPerSession = 4096;
    /// Consecutive failed PIN attempts of one Unix user before the user is slowed down.
    std::uint32_t pinThrottleAfter = 3;
    /// Longest wait (seconds) before a slowed-down user's next PIN attempt; 0 never waits.
    std::uint32_t pinThrottleMaxDelay = 30;
    ChannelProtocol channelProtocol = ChannelProtocol::Tlcp;
    /// TLCP suites offered, in preference order.
    std::vector<tlcp::CipherSuite> tlcpCipherSuites = tlcp::DefaultCipherSuites();
    /// TLCP: how the handshake is framed and signed where servers differ.
    tlcp::Dialect tlcpDialect;
};

/// Settings from config text: `key = value` lines, '#' starts a comment, blank lines are
/// ignored. An unknown key, a repeated key, a malformed line or a value out of range is
/// an InvalidArgument error naming the line.
Result<Settings> ParseSettings(std::string_view text);

/// ParseSettings of the file's content; an unreadable file is an error naming it.
Result<Settings> LoadSettings(const std::filesystem::path& file);

/// Descriptors a channel holds open (connection and both pipes).
inline constexpr std::uint64_t kDescriptorsPerChannel = 3;

/// Makes room for max_channels channels under the process's descriptor limit: raises the
/// soft limit toward the hard one when needed, and when even that is too small lowers
/// max_channels (and max_channels_per_user with it) to what fits, with a log line.
void FitChannelsToDescriptorLimit(Settings& settings);

}  // namespace vimo::softmodule
