// SPDX-License-Identifier: Apache-2.0
#include "channel/channel.h"

#include <systemd/sd-event.h>

#include <utility>

#include "base/log.h"
#include "channel/state.h"
#include "vimo/core/bus.h"

namespace vimo::softmodule {
namespace channel {

// Reports a failed start at most once: both callbacks are taken out of the state before either
// runs, so a later call (for example from the deadline after an error) finds nothing to call.
void FailStart(State& s, const Error& error)
{
    LogWarning(s.name + ": " + error.message);
    auto ready = std::exchange(s.ready, nullptr);
    auto discard = std::exchange(s.discard, nullptr);
    if (ready) ready(std::unexpected(error));
    // Runs last because it may destroy the channel, and with it `s`.
    if (discard) discard();
}

// Maps a Write wait to kWritable and every other wait to kReadable.
std::uint32_t EventsFor(TlsWait wait)
{
    return wait == TlsWait::Write ? kWritable : kReadable;
}

// Ignores a null source; zero events turns the source off instead of watching nothing.
void Watch(sd_event_source* source, std::uint32_t events)
{
    if (source == nullptr) return;
    if (events == 0) {
        sd_event_source_set_enabled(source, SD_EVENT_OFF);
        return;
    }
    sd_event_source_set_io_events(source, events);
    sd_event_source_set_enabled(source, SD_EVENT_ON);
}

// Passes the state as userdata, so the handler gets `State&` back.
Result<EventSource> AddIo(State& s, int fd, std::uint32_t events, sd_event_io_handler_t handler)
{
    sd_event_source* raw = nullptr;
    const int r = sd_event_add_io(s.event, &raw, fd, events, handler, &s);
    if (r < 0) return std::unexpected(bus::SystemError("watch a channel descriptor", r));
    return EventSource(raw);
}

}  // namespace channel

namespace {

using channel::AddIo;
using channel::EventSource;
using channel::OnDeadline;
using channel::OnLookup;
using channel::Stage;
using channel::StartLookup;
using channel::State;

constexpr std::uint64_t kMicrosPerSecond = 1000000;

std::string endpointOf(const ChannelTarget& target)
{
    // A colon marks an IPv6 literal: host "::1", port 443 gives "[::1]:443".
    const bool ipv6 = target.host.find(':') != std::string::npos;
    return (ipv6 ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port);
}

}  // namespace

Channel::Channel(sd_event* event, ChannelTarget target, ChannelOwner owner)
    : m_state(std::make_unique<State>())
{
    m_state->event = event;
    m_state->endpoint = endpointOf(target);
    m_state->target = std::move(target);
    m_state->owner = std::move(owner);
}

Channel::~Channel()
{
    // Exchanged so that Ready is told only once, here with the close error.
    if (auto ready = std::exchange(m_state->ready, nullptr))
        ready(std::unexpected(Error{ErrorKind::Failed, "channel closed before it was ready"}));
    if (m_state->stage != Stage::Idle) LogInfo(m_state->name + ": closed");
}

Result<void> Channel::Open(std::string name, Ready ready, Discard discard)
{
    State& s = *m_state;
    s.name = std::move(name);
    sd_event_source* deadline = nullptr;
    // Armed before the lookup starts, so the limit also covers resolving.
    const int r = sd_event_add_time_relative(s.event, &deadline, CLOCK_MONOTONIC,
                                             kChannelConnectLimitSeconds * kMicrosPerSecond, 0,
                                             OnDeadline, &s);
    if (r < 0) return std::unexpected(bus::SystemError("arm the connect limit", r));
    s.deadline.reset(deadline);
    (void)sd_event_source_get_time(deadline, &s.deadlineAt);
    auto lookup = StartLookup(s.target.host, s.target.port);
    auto source =
        lookup ? AddIo(s, (*lookup)->wake.get(), EPOLLIN, OnLookup) : Result<EventSource>();
    // On either failure the timer is dropped, so OnDeadline never fires, and the callbacks are
    // never stored, so nothing calls them later.
    if (!lookup || !source) {
        s.deadline.reset();
        return std::unexpected(lookup ? source.error() : lookup.error());
    }
    s.lookup = std::move(*lookup);
    s.lookupSource = std::move(*source);
    s.stage = Stage::Resolving;
    // Stored only once everything has started, after the state has reached Resolving.
    s.ready = std::move(ready);
    s.discard = std::move(discard);
    return {};
}

}  // namespace vimo::softmodule
