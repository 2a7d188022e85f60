// SPDX-License-Identifier: Apache-2.0
// What the parts of a channel share: its state and the steps each part takes on it. The
// channel itself (channel.cpp) owns the state; the resolver, the connect and handshake steps
// (connect.cpp) and the relay (relay.cpp) act on it from the event loop.
#pragma once

#include <systemd/sd-event.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "channel/pipes.h"
#include "channel/resolver.h"
#include "channel/secure_transport.h"
#include "vimo/core/owner.h"

namespace vimo::softmodule {
namespace channel {

using EventSource = std::unique_ptr<sd_event_source, Free<sd_event_source_disable_unref>>;

/// Bytes on their way in one direction, sent from `at` on.
struct Pending {
    Bytes data;
    std::size_t at = 0;

    bool Empty() const { return at >= data.size(); }
    std::span<const std::uint8_t> Rest() const { return std::span(data).subspan(at); }
    void Consume(std::size_t n)
    {
        at += n;
        if (Empty()) Clear();
    }
    void Clear()
    {
        data.clear();
        at = 0;
    }
};

enum class Stage { Idle, Resolving, Connecting, Handshaking, Relaying };

}  // namespace channel

// Members are declared so that event sources go before their descriptors, the TLS
// connection before its socket, and the pipe directory last.
struct Channel::State {
    sd_event* event = nullptr;
    ChannelTarget target;
    ChannelOwner owner;
    std::string name;
    std::string endpoint;
    Ready ready;
    Discard discard;
    channel::Stage stage = channel::Stage::Idle;

    std::optional<channel::PipeDirectory> pipes;
    std::shared_ptr<channel::Lookup> lookup;
    std::vector<channel::Address> addresses;
    std::size_t nextAddress = 0;
    int lastError = ECONNREFUSED;
    Fd socket;
    Fd sendPipe;
    Fd receivePipe;
    std::optional<SecureTransport> tls;
    channel::EventSource deadline;
    std::uint64_t deadlineAt = 0;  ///< CLOCK_MONOTONIC microseconds of the connect limit
    channel::EventSource lookupSource;
    channel::EventSource socketSource;
    channel::EventSource sendSource;
    channel::EventSource receiveSource;
    channel::EventSource resume;

    channel::Pending toServer;
    channel::Pending toClient;
    bool serverOpen = false;
    /// The receive pipe reported data or a writer that left since the last read.
    bool clientReadable = false;
    /// A client has written to or closed the receive pipe: it opened the send pipe before.
    bool clientSeen = false;
    TlsWait readWait = TlsWait::Read;
    TlsWait writeWait = TlsWait::Write;
};

namespace channel {

using State = Channel::State;

inline constexpr std::uint32_t kReadable = EPOLLIN;
inline constexpr std::uint32_t kWritable = EPOLLOUT;

// ---- shared steps (channel.cpp) ----------------------------------------------------------

/// Answers the pending Create with the error and has the channel discarded. Must be the
/// last thing the channel's code does: the discard destroys the state.
void FailStart(State& s, const Error& error);
std::uint32_t EventsFor(TlsWait wait);
/// Watches the source for `events`; none turns it off.
void Watch(sd_event_source* source, std::uint32_t events);
Result<EventSource> AddIo(State& s, int fd, std::uint32_t events, sd_event_io_handler_t handler);

// ---- relay (relay.cpp) -------------------------------------------------------------------

/// Moves whatever can move without waiting, in both directions. TLS may hold decrypted
/// bytes that no socket event announces, so the server is always asked.
void Pump(State& s);
int OnSendPipe(sd_event_source*, int, std::uint32_t, void* userdata) noexcept;
int OnReceivePipe(sd_event_source*, int, std::uint32_t, void* userdata) noexcept;

// ---- connect and handshake (connect.cpp) ---------------------------------------------------

/// Takes the resolved addresses and starts connecting to the first.
int OnLookup(sd_event_source*, int, std::uint32_t, void* userdata) noexcept;
/// Ends a channel that is not ready within the connect limit.
int OnDeadline(sd_event_source*, std::uint64_t, void* userdata) noexcept;

}  // namespace channel
}  // namespace vimo::softmodule
