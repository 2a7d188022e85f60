// SPDX-License-Identifier: Apache-2.0
// The relay of a ready channel: bytes from the receive pipe to the server and from the
// server to the send pipe, a chunk at a time, without ever blocking the event loop.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "channel/state.h"

namespace vimo::softmodule::channel {
namespace {

/// The most either direction holds in the module at a time; a slow reader slows its writer.
constexpr std::size_t kRelayChunk = 65536;
/// Chunks moved in one turn of the event loop before other callers get theirs.
constexpr int kRoundsPerTurn = 64;

void closeServer(State& s, const std::string& reason)
{
    LogInfo(s.name + ": connection to " + s.endpoint + " ended: " + reason);
    s.serverOpen = false;
    s.socketSource.reset();
    s.tls.reset();
    s.socket.reset();
    s.toServer.Clear();
}

/// A writer that left the receive pipe ends its data; a fresh descriptor lets the next
/// writer in without reporting that end again.
void reopenReceivePipe(State& s)
{
    s.receiveSource.reset();
    s.receivePipe = Fd(::open(s.pipes->Receive().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    s.clientReadable = false;
    if (!s.receivePipe) {
        LogError(s.name + ": cannot reopen the receive pipe: " + std::strerror(errno));
        return;
    }
    auto source = AddIo(s, s.receivePipe.get(), EPOLLIN, OnReceivePipe);
    if (!source) return LogError(s.name + ": " + source.error().message);
    s.receiveSource = std::move(*source);
}

bool readFromClient(State& s)
{
    if (!s.clientReadable || !s.receivePipe || !s.toServer.Empty()) return false;
    s.toServer.data.resize(kRelayChunk);
    const ssize_t n = ::read(s.receivePipe.get(), s.toServer.data.data(), s.toServer.data.size());
    if (n > 0) {
        s.clientSeen = true;
        // After the server has gone the client's data has nowhere to go; it is drained
        // so that the client never waits on a full pipe.
        if (s.serverOpen)
            s.toServer.data.resize(static_cast<std::size_t>(n));
        else
            s.toServer.Clear();
        return true;
    }
    s.toServer.Clear();
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        s.clientReadable = false;
        return false;
    }
    if (n < 0) LogWarning(s.name + ": reading the receive pipe: " + std::strerror(errno));
    s.clientSeen = true;
    reopenReceivePipe(s);
    return true;
}

bool writeToServer(State& s)
{
    if (!s.serverOpen || s.toServer.Empty()) return false;
    const auto rest = s.toServer.Rest();
    if (s.tls) {
        auto io = s.tls->Write(rest);
        if (io && io->bytes > 0) {
            s.toServer.Consume(io->bytes);
            return true;
        }
        if (io && !io->closed) {
            s.writeWait = io->wait;
            return false;
        }
        closeServer(s, io ? "closed by the server" : io.error().message);
        return true;
    }
    const ssize_t n = ::send(s.socket.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n >= 0) {
        s.toServer.Consume(static_cast<std::size_t>(n));
        return n > 0;
    }
    if (errno == EAGAIN || errno == EINTR) {
        s.writeWait = TlsWait::Write;
        return false;
    }
    closeServer(s, std::strerror(errno));
    return true;
}

bool readFromServer(State& s)
{
    if (!s.serverOpen || !s.toClient.Empty()) return false;
    s.toClient.data.resize(kRelayChunk);
    auto& buffer = s.toClient.data;
    if (s.tls) {
        auto io = s.tls->Read(buffer);
        if (io && io->bytes > 0) {
            buffer.resize(io->bytes);
            return true;
        }
        s.toClient.Clear();
        if (io && !io->closed) {
            s.readWait = io->wait;
            return false;
        }
        closeServer(s, io ? "closed by the server" : io.error().message);
        return true;
    }
    const ssize_t n = ::recv(s.socket.get(), buffer.data(), buffer.size(), 0);
    if (n > 0) {
        buffer.resize(static_cast<std::size_t>(n));
        return true;
    }
    s.toClient.Clear();
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        s.readWait = TlsWait::Read;
        return false;
    }
    closeServer(s, n == 0 ? "closed by the server" : std::strerror(errno));
    return true;
}

bool writeToClient(State& s)
{
    if (!s.sendPipe) return false;
    if (s.toClient.Empty()) {
        // The server's end reaches the client as the end of the send pipe, once the client
        // has shown that it holds the pipe open (a client that has not opened it yet would
        // wait for a writer for ever).
        if (!s.serverOpen && s.clientSeen) {
            s.sendSource.reset();
            s.sendPipe.reset();
        }
        return false;
    }
    const auto rest = s.toClient.Rest();
    const ssize_t n = ::write(s.sendPipe.get(), rest.data(), rest.size());
    if (n > 0) {
        s.toClient.Consume(static_cast<std::size_t>(n));
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    LogWarning(s.name + ": writing the send pipe: " + std::strerror(errno));
    s.toClient.Clear();
    s.sendSource.reset();
    s.sendPipe.reset();
    return true;
}

void watchRelay(State& s)
{
    if (s.serverOpen) {
        std::uint32_t events = 0;
        if (s.toClient.Empty()) events |= EventsFor(s.readWait);
        if (!s.toServer.Empty()) events |= EventsFor(s.writeWait);
        Watch(s.socketSource.get(), events);
        if (s.toClient.Empty() && s.readWait == TlsWait::Again)
            sd_event_source_set_enabled(s.resume.get(), SD_EVENT_ONESHOT);
    }
    Watch(s.receiveSource.get(), s.toServer.Empty() ? kReadable : 0);
    Watch(s.sendSource.get(), s.toClient.Empty() ? 0 : kWritable);
}

}  // namespace

void Pump(State& s)
{
    for (int round = 0; round < kRoundsPerTurn; ++round) {
        bool moved = readFromClient(s);
        moved = writeToServer(s) || moved;
        moved = readFromServer(s) || moved;
        moved = writeToClient(s) || moved;
        if (!moved) return watchRelay(s);
    }
    watchRelay(s);
    sd_event_source_set_enabled(s.resume.get(), SD_EVENT_ONESHOT);
}

int OnSendPipe(sd_event_source*, int, std::uint32_t, void* userdata) noexcept
{
    Pump(*static_cast<State*>(userdata));
    return 0;
}

int OnReceivePipe(sd_event_source*, int, std::uint32_t, void* userdata) noexcept
{
    auto& s = *static_cast<State*>(userdata);
    s.clientReadable = true;
    Pump(s);
    return 0;
}

}  // namespace vimo::softmodule::channel
