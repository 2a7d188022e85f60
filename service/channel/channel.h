// SPDX-License-Identifier: Apache-2.0
// A channel to an outside server, relayed through two named pipes in a private directory:
// what the client writes into the receive pipe goes to the server, what the server sends
// comes out of the send pipe. Everything runs on the module's event loop without ever
// blocking it: the connection, the TLS handshake, the pipes and the relay.
//
// The client opens the send pipe for reading first and the receive pipe for writing
// second, each with a blocking open. The module holds the send pipe open for reading and
// writing (which never waits on Linux) and the receive pipe for reading, both before the
// channel is reported ready, so neither of the client's opens waits for the module.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/settings.h"
#include "sessions/sessions.h"
#include "transport/tlcp/handshake.h"
#include "vimo/error.h"

struct sd_event;

namespace vimo::softmodule {

/// Longest a channel may take to connect, TLS or TLCP handshake included.
inline constexpr std::uint64_t kChannelConnectLimitSeconds = 10;

struct ChannelTarget {
    std::string host;
    std::uint16_t port = 0;
    ChannelProtocol protocol = ChannelProtocol::Tlcp;
    /// PEM trust anchors for TLS and TLCP; the system's trust store when absent.
    std::optional<std::string> trustedPem;
    /// TLCP: the suites offered, in preference order.
    std::vector<tlcp::CipherSuite> suites = tlcp::DefaultCipherSuites();
    /// TLCP: the readings of the points where servers differ.
    tlcp::Dialect dialect;
    /// TLCP: what the client authenticates with when the server asks.
    std::optional<tlcp::ClientIdentity> identity;
};

struct ChannelOwner {
    /// The Unix user that gets the directory and the pipes.
    uid_t uid = 0;
    /// Where the private directory is made (created mode 0711 when missing).
    std::filesystem::path runtimeDir;
};

/// The files a client uses: it reads the server's data from `send` and writes its own
/// into `receive`.
struct ChannelPaths {
    std::string send;
    std::string receive;
};

class Channel final : public SessionResource {
public:
    /// Told once whether the channel is ready; not told when the channel is destroyed
    /// before, which answers it with an error instead (see ~Channel).
    using Ready = std::function<void(Result<ChannelPaths>)>;
    /// Asked to destroy the channel after a failed start; runs as the very last step of the
    /// channel's own code, so it may destroy the channel.
    using Discard = std::function<void()>;

    Channel(sd_event* event, ChannelTarget target, ChannelOwner owner);
    /// Closes the connection and removes the pipes and their directory. A channel that was
    /// never ready tells its Ready callback "channel closed before it was ready".
    ~Channel() override;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    /// Starts resolving the host (by the system resolver, off the event loop) and then
    /// connecting; an error when not even that can be started. Otherwise `ready` is told
    /// later, from the event loop: the paths once the connection (and TLS handshake)
    /// succeeded and the pipes exist, or the error, followed by `discard`. The connect
    /// limit covers it all, resolving included.
    /// `name` is how log lines call the channel ("channel 3 of session 77").
    Result<void> Open(std::string name, Ready ready, Discard discard);

    struct State;

private:
    std::unique_ptr<State> m_state;
};

}  // namespace vimo::softmodule
