// SPDX-License-Identifier: Apache-2.0
// A channel's way to ready: the connect limit, connecting to each resolved address in turn,
// the TLS or TLCP handshake, and the pipes once the server is reached.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "channel/state.h"
#include "vimo/core/bus.h"
#include "vimo/core/system_error.h"

namespace vimo::softmodule::channel {
namespace {

int onResume(sd_event_source*, std::uint64_t, void* userdata) noexcept;

/// The source that calls the channel again on the loop's next turn, for work that a
/// connection left for later and no descriptor will announce: a timer that is always due.
/// Not a defer source: while one is pending, sd-event skips preparing its sources, and
/// sd-bus reads new calls only after it is prepared, so a channel that re-arms it on every
/// turn keeps every caller on the bus waiting.
Result<void> addResume(State& s)
{
    if (s.resume) return {};
    sd_event_source* resume = nullptr;
    if (const int r = sd_event_add_time(s.event, &resume, CLOCK_MONOTONIC, 1, 1, onResume, &s);
        r < 0)
        return std::unexpected(bus::SystemError("prepare the channel", r));
    s.resume.reset(resume);
    sd_event_source_set_enabled(resume, SD_EVENT_OFF);
    return {};
}

Error timedOut(const State& s)
{
    if (s.stage == Stage::Resolving)
        return Error{ErrorKind::Failed, "resolving host " + s.target.host + " timed out after " +
                                            std::to_string(kChannelConnectLimitSeconds) + " s"};
    const std::string what = s.stage != Stage::Handshaking               ? "connect to "
                             : s.target.protocol == ChannelProtocol::Tls ? "TLS handshake with "
                                                                         : "TLCP handshake with ";
    return Error{ErrorKind::Failed, what + s.endpoint + " timed out after " +
                                        std::to_string(kChannelConnectLimitSeconds) + " s"};
}

bool pastDeadline(const State& s)
{
    std::uint64_t now = 0;
    return sd_event_now(s.event, CLOCK_MONOTONIC, &now) >= 0 && now >= s.deadlineAt;
}

Result<void> openPipes(State& s)
{
    auto pipes = PipeDirectory::Make(s.owner.runtimeDir, s.owner.uid);
    if (!pipes) return std::unexpected(pipes.error());
    s.pipes.emplace(std::move(*pipes));
    // Read and write: the open never waits for the client, and the client's own open for
    // reading finds a writer at once. Data the server sends early waits in the pipe.
    s.sendPipe = Fd(::open(s.pipes->Send().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!s.sendPipe) return FailSystemCall(ErrorKind::DeviceError, "cannot open the send pipe");
    s.receivePipe = Fd(::open(s.pipes->Receive().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!s.receivePipe)
        return FailSystemCall(ErrorKind::DeviceError, "cannot open the receive pipe");
    auto sendSource = AddIo(s, s.sendPipe.get(), EPOLLOUT, OnSendPipe);
    if (!sendSource) return std::unexpected(sendSource.error());
    s.sendSource = std::move(*sendSource);
    sd_event_source_set_enabled(s.sendSource.get(), SD_EVENT_OFF);
    auto receiveSource = AddIo(s, s.receivePipe.get(), EPOLLIN, OnReceivePipe);
    if (!receiveSource) return std::unexpected(receiveSource.error());
    s.receiveSource = std::move(*receiveSource);
    return addResume(s);
}

Result<void> startRelay(State& s)
{
    s.deadline.reset();
    if (auto opened = openPipes(s); !opened) return opened;
    s.stage = Stage::Relaying;
    s.serverOpen = true;
    LogInfo(s.name + ": connected to " + s.endpoint + ", pipes in " +
            s.pipes->Send().parent_path().string());
    auto ready = std::exchange(s.ready, nullptr);
    s.discard = nullptr;
    ready(ChannelPaths{s.pipes->Send().string(), s.pipes->Receive().string()});
    Pump(s);
    return {};
}

Result<void> handshake(State& s)
{
    // The limit's timer competes with the resume source for the loop's turns; a server
    // that keeps the handshake busy is stopped here as well.
    if (pastDeadline(s)) return std::unexpected(timedOut(s));
    auto step = s.tls->Handshake();
    if (!step)
        return Fail(step.error().kind, std::string(s.tls->Name()) + " handshake with " +
                                           s.endpoint + " failed: " + step.error().message);
    if (*step == TlsWait::None) return startRelay(s);
    Watch(s.socketSource.get(), EventsFor(*step));
    if (*step == TlsWait::Again) sd_event_source_set_enabled(s.resume.get(), SD_EVENT_ONESHOT);
    return {};
}

int onSocket(sd_event_source*, int, std::uint32_t, void* userdata) noexcept;

Result<SecureTransport> secureTransport(State& s)
{
    const ChannelTarget& t = s.target;
    if (t.protocol == ChannelProtocol::Tls) {
        auto tls = TlsConnection::Client(s.socket.get(), {t.host, t.trustedPem});
        if (!tls) return std::unexpected(tls.error());
        return SecureTransport(std::move(*tls));
    }
    auto tlcp = tlcp::Connection::Client(s.socket.get(),
                                         {t.host, t.trustedPem, t.suites, t.dialect, t.identity});
    if (!tlcp) return std::unexpected(tlcp.error());
    return SecureTransport(std::move(*tlcp));
}

Result<void> connectNext(State& s)
{
    s.socketSource.reset();
    s.socket.reset();
    while (s.nextAddress < s.addresses.size()) {
        const Address& a = s.addresses[s.nextAddress++];
        Fd fd(::socket(a.family, a.type | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol));
        if (!fd ||
            (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.address), a.length) != 0 &&
             errno != EINPROGRESS)) {
            s.lastError = errno;
            continue;
        }
        s.socket = std::move(fd);
        auto source = AddIo(s, s.socket.get(), EPOLLOUT, onSocket);
        if (!source) return std::unexpected(source.error());
        s.socketSource = std::move(*source);
        return {};
    }
    return Fail("connect to " + s.endpoint + " failed: " + std::strerror(s.lastError));
}

Result<void> connected(State& s)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(s.socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
        s.lastError = error;
        return connectNext(s);
    }
    if (s.target.protocol == ChannelProtocol::Tcp) return startRelay(s);
    auto transport = secureTransport(s);
    if (!transport) return std::unexpected(transport.error());
    s.tls.emplace(std::move(*transport));
    if (auto added = addResume(s); !added) return added;
    s.stage = Stage::Handshaking;
    return handshake(s);
}

/// Takes the channel's next step for its stage; a failure ends a channel being started.
void advance(State& s) noexcept
{
    Result<void> step;
    try {
        switch (s.stage) {
            case Stage::Connecting:
                step = connected(s);
                break;
            case Stage::Handshaking:
                step = handshake(s);
                break;
            case Stage::Relaying:
                Pump(s);
                break;
            case Stage::Idle:
            case Stage::Resolving:
                break;
        }
    } catch (const std::exception& e) {
        step = Fail(std::string("internal error: ") + e.what());
    }
    if (!step) FailStart(s, step.error());
}

int onSocket(sd_event_source*, int, std::uint32_t, void* userdata) noexcept
{
    advance(*static_cast<State*>(userdata));
    return 0;
}

int onResume(sd_event_source*, std::uint64_t, void* userdata) noexcept
{
    advance(*static_cast<State*>(userdata));
    return 0;
}

}  // namespace

int OnLookup(sd_event_source*, int, std::uint32_t, void* userdata) noexcept
{
    auto& s = *static_cast<State*>(userdata);
    if (!s.lookup->done.load(std::memory_order_acquire)) return 0;
    Result<void> step;
    try {
        auto addresses = std::move(s.lookup->addresses);
        s.lookupSource.reset();
        s.lookup.reset();
        if (addresses) {
            s.addresses = std::move(*addresses);
            s.stage = Stage::Connecting;
            step = connectNext(s);
        } else {
            step = std::unexpected(addresses.error());
        }
    } catch (const std::exception& e) {
        step = Fail(std::string("internal error: ") + e.what());
    }
    if (!step) FailStart(s, step.error());
    return 0;
}

int OnDeadline(sd_event_source*, std::uint64_t, void* userdata) noexcept
{
    auto& s = *static_cast<State*>(userdata);
    FailStart(s, timedOut(s));
    return 0;
}

}  // namespace vimo::softmodule::channel
