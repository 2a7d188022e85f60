// SPDX-License-Identifier: Apache-2.0
#include "channel.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "files.h"
#include "log.h"
#include "tlcp/transport.h"
#include "tls.h"
#include "vimo/core/bus.h"

namespace vimo::softmodule {
namespace {

using EventSource = std::unique_ptr<sd_event_source, Free<sd_event_source_disable_unref>>;

constexpr std::uint64_t kMicrosPerSecond = 1000000;
/// The most either direction holds in the module at a time; a slow reader slows its writer.
constexpr std::size_t kRelayChunk = 65536;
/// Chunks moved in one turn of the event loop before other callers get theirs.
constexpr int kRoundsPerTurn = 64;
constexpr mode_t kRuntimeDirMode = 0711;
constexpr mode_t kPipeMode = 0600;

std::string errnoText(int error)
{
    return std::strerror(error);
}

/// The private directory of a channel and its two pipes; removed on destruction.
class PipeDirectory {
public:
    static Result<PipeDirectory> Make(const std::filesystem::path& runtimeDir, uid_t uid);
    PipeDirectory(PipeDirectory&& other) noexcept : m_dir(std::exchange(other.m_dir, {})) {}
    PipeDirectory& operator=(PipeDirectory&&) = delete;
    ~PipeDirectory()
    {
        if (m_dir.empty()) return;
        ::unlink(Send().c_str());
        ::unlink(Receive().c_str());
        ::rmdir(m_dir.c_str());
    }
    std::filesystem::path Send() const { return m_dir / "send"; }
    std::filesystem::path Receive() const { return m_dir / "receive"; }

private:
    explicit PipeDirectory(std::filesystem::path dir) : m_dir(std::move(dir)) {}
    std::filesystem::path m_dir;
};

Result<void> prepareRuntimeDir(const std::filesystem::path& dir)
{
    // Search-only for others: a client reaches its own channel directory by its path,
    // but nobody can list the channels of others.
    if (::mkdir(dir.c_str(), kRuntimeDirMode) == 0) {
        if (::chmod(dir.c_str(), kRuntimeDirMode) != 0)
            return Fail(ErrorKind::DeviceError,
                        "cannot set the mode of " + dir.string() + ": " + errnoText(errno));
        return {};
    }
    if (errno == EEXIST) return {};
    return Fail(ErrorKind::DeviceError,
                "cannot create the runtime directory " + dir.string() + ": " + errnoText(errno));
}

Result<PipeDirectory> PipeDirectory::Make(const std::filesystem::path& runtimeDir, uid_t uid)
{
    if (auto prepared = prepareRuntimeDir(runtimeDir); !prepared)
        return std::unexpected(prepared.error());
    std::string name = (runtimeDir / "channel-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr)
        return Fail(ErrorKind::DeviceError, "cannot create a channel directory in " +
                                                runtimeDir.string() + ": " + errnoText(errno));
    PipeDirectory made{std::filesystem::path(name)};
    const auto failure = [&](const std::string& what, const std::filesystem::path& path) {
        return Fail(ErrorKind::DeviceError,
                    "cannot " + what + " " + path.string() + ": " + errnoText(errno));
    };
    for (const auto& pipe : {made.Send(), made.Receive()}) {
        if (::mkfifo(pipe.c_str(), kPipeMode) != 0) return failure("create the pipe", pipe);
        if (::chmod(pipe.c_str(), kPipeMode) != 0) return failure("set the mode of", pipe);
        if (::chown(pipe.c_str(), uid, static_cast<gid_t>(-1)) != 0)
            return failure("hand over", pipe);
    }
    if (::chown(made.m_dir.c_str(), uid, static_cast<gid_t>(-1)) != 0)
        return failure("hand over", made.m_dir);
    return made;
}

struct Address {
    int family = 0;
    int type = 0;
    int protocol = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
};

Result<std::vector<Address>> resolve(const std::string& host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &raw);
    std::unique_ptr<addrinfo, Free<::freeaddrinfo>> list(raw);
    if (rc != 0)
        return Fail("cannot resolve host " + host + ": " +
                    (rc == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(rc)));
    std::vector<Address> addresses;
    for (const addrinfo* at = raw; at != nullptr; at = at->ai_next) {
        Address a{at->ai_family, at->ai_socktype, at->ai_protocol, {}, at->ai_addrlen};
        std::memcpy(&a.address, at->ai_addr, at->ai_addrlen);
        addresses.push_back(a);
    }
    return addresses;
}

/// One name lookup, shared by the channel and the thread that runs it: getaddrinfo cannot be
/// cancelled, so the thread may outlive the channel and the last of the two frees it.
struct Lookup {
    std::string host;
    std::uint16_t port = 0;
    /// Readable once `addresses` is final.
    Fd wake;
    std::atomic<bool> done{false};
    Result<std::vector<Address>> addresses = Fail("not resolved yet");
};

/// Starts resolving on a thread of its own, so that a resolver that never answers holds up
/// nobody but this channel; its connect limit ends the wait.
Result<std::shared_ptr<Lookup>> startLookup(const std::string& host, std::uint16_t port)
{
    auto lookup = std::make_shared<Lookup>();
    lookup->host = host;
    lookup->port = port;
    lookup->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!lookup->wake)
        return Fail(ErrorKind::DeviceError, "cannot prepare the name lookup: " + errnoText(errno));
    try {
        std::thread([lookup] {
            lookup->addresses = resolve(lookup->host, lookup->port);
            lookup->done.store(true, std::memory_order_release);
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(lookup->wake.get(), &one, sizeof one);
        }).detach();
    } catch (const std::system_error& e) {
        return Fail(ErrorKind::DeviceError,
                    std::string("cannot start the name lookup: ") + e.what());
    }
    return lookup;
}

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

}  // namespace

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
    Stage stage = Stage::Idle;

    std::optional<PipeDirectory> pipes;
    std::shared_ptr<Lookup> lookup;
    std::vector<Address> addresses;
    std::size_t nextAddress = 0;
    int lastError = ECONNREFUSED;
    Fd socket;
    Fd sendPipe;
    Fd receivePipe;
    std::optional<SecureTransport> tls;
    EventSource deadline;
    std::uint64_t deadlineAt = 0;  ///< CLOCK_MONOTONIC microseconds of the connect limit
    EventSource lookupSource;
    EventSource socketSource;
    EventSource sendSource;
    EventSource receiveSource;
    EventSource resume;

    Pending toServer;
    Pending toClient;
    bool serverOpen = false;
    /// The receive pipe reported data or a writer that left since the last read.
    bool clientReadable = false;
    /// A client has written to or closed the receive pipe: it opened the send pipe before.
    bool clientSeen = false;
    TlsWait readWait = TlsWait::Read;
    TlsWait writeWait = TlsWait::Write;
};

namespace {

using State = Channel::State;

// ---- shared steps ----------------------------------------------------------------------

/// Answers the pending Create with the error and has the channel discarded. Must be the
/// last thing the channel's code does: the discard destroys the state.
void failStart(State& s, const Error& error)
{
    LogWarning(s.name + ": " + error.message);
    auto ready = std::exchange(s.ready, nullptr);
    auto discard = std::exchange(s.discard, nullptr);
    if (ready) ready(std::unexpected(error));
    if (discard) discard();
}

constexpr std::uint32_t kReadable = EPOLLIN;
constexpr std::uint32_t kWritable = EPOLLOUT;

std::uint32_t eventsFor(TlsWait wait)
{
    return wait == TlsWait::Write ? kWritable : kReadable;
}

void watch(sd_event_source* source, std::uint32_t events)
{
    if (source == nullptr) return;
    if (events == 0) {
        sd_event_source_set_enabled(source, SD_EVENT_OFF);
        return;
    }
    sd_event_source_set_io_events(source, events);
    sd_event_source_set_enabled(source, SD_EVENT_ON);
}

Result<EventSource> addIo(State& s, int fd, std::uint32_t events, sd_event_io_handler_t handler)
{
    sd_event_source* raw = nullptr;
    const int r = sd_event_add_io(s.event, &raw, fd, events, handler, &s);
    if (r < 0) return std::unexpected(bus::SystemError("watch a channel descriptor", r));
    return EventSource(raw);
}

// ---- relay -------------------------------------------------------------------------------

void closeServer(State& s, const std::string& reason)
{
    LogInfo(s.name + ": connection to " + s.endpoint + " ended: " + reason);
    s.serverOpen = false;
    s.socketSource.reset();
    s.tls.reset();
    s.socket.reset();
    s.toServer.Clear();
}

int onReceivePipe(sd_event_source*, int, std::uint32_t, void* userdata) noexcept;

/// A writer that left the receive pipe ends its data; a fresh descriptor lets the next
/// writer in without reporting that end again.
void reopenReceivePipe(State& s)
{
    s.receiveSource.reset();
    s.receivePipe = Fd(::open(s.pipes->Receive().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    s.clientReadable = false;
    if (!s.receivePipe) {
        LogError(s.name + ": cannot reopen the receive pipe: " + errnoText(errno));
        return;
    }
    auto source = addIo(s, s.receivePipe.get(), EPOLLIN, onReceivePipe);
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
    if (n < 0) LogWarning(s.name + ": reading the receive pipe: " + errnoText(errno));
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
    closeServer(s, errnoText(errno));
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
    closeServer(s, n == 0 ? "closed by the server" : errnoText(errno));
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
    LogWarning(s.name + ": writing the send pipe: " + errnoText(errno));
    s.toClient.Clear();
    s.sendSource.reset();
    s.sendPipe.reset();
    return true;
}

void watchRelay(State& s)
{
    if (s.serverOpen) {
        std::uint32_t events = 0;
        if (s.toClient.Empty()) events |= eventsFor(s.readWait);
        if (!s.toServer.Empty()) events |= eventsFor(s.writeWait);
        watch(s.socketSource.get(), events);
        if (s.toClient.Empty() && s.readWait == TlsWait::Again)
            sd_event_source_set_enabled(s.resume.get(), SD_EVENT_ONESHOT);
    }
    watch(s.receiveSource.get(), s.toServer.Empty() ? kReadable : 0);
    watch(s.sendSource.get(), s.toClient.Empty() ? 0 : kWritable);
}

/// Moves whatever can move without waiting, in both directions. TLS may hold decrypted
/// bytes that no socket event announces, so the server is always asked.
void pump(State& s)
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

int onSendPipe(sd_event_source*, int, std::uint32_t, void* userdata) noexcept
{
    pump(*static_cast<State*>(userdata));
    return 0;
}

int onReceivePipe(sd_event_source*, int, std::uint32_t, void* userdata) noexcept
{
    auto& s = *static_cast<State*>(userdata);
    s.clientReadable = true;
    pump(s);
    return 0;
}

// ---- start -------------------------------------------------------------------------------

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
    if (!s.sendPipe)
        return Fail(ErrorKind::DeviceError, "cannot open the send pipe: " + errnoText(errno));
    s.receivePipe = Fd(::open(s.pipes->Receive().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!s.receivePipe)
        return Fail(ErrorKind::DeviceError, "cannot open the receive pipe: " + errnoText(errno));
    auto sendSource = addIo(s, s.sendPipe.get(), EPOLLOUT, onSendPipe);
    if (!sendSource) return std::unexpected(sendSource.error());
    s.sendSource = std::move(*sendSource);
    sd_event_source_set_enabled(s.sendSource.get(), SD_EVENT_OFF);
    auto receiveSource = addIo(s, s.receivePipe.get(), EPOLLIN, onReceivePipe);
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
    pump(s);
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
    watch(s.socketSource.get(), eventsFor(*step));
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
        auto source = addIo(s, s.socket.get(), EPOLLOUT, onSocket);
        if (!source) return std::unexpected(source.error());
        s.socketSource = std::move(*source);
        return {};
    }
    return Fail("connect to " + s.endpoint + " failed: " + errnoText(s.lastError));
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
                pump(s);
                break;
            case Stage::Idle:
            case Stage::Resolving:
                break;
        }
    } catch (const std::exception& e) {
        step = Fail(std::string("internal error: ") + e.what());
    }
    if (!step) failStart(s, step.error());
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

int onLookup(sd_event_source*, int, std::uint32_t, void* userdata) noexcept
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
    if (!step) failStart(s, step.error());
    return 0;
}

int onDeadline(sd_event_source*, std::uint64_t, void* userdata) noexcept
{
    auto& s = *static_cast<State*>(userdata);
    failStart(s, timedOut(s));
    return 0;
}

std::string endpointOf(const ChannelTarget& target)
{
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
    if (auto ready = std::exchange(m_state->ready, nullptr))
        ready(std::unexpected(Error{ErrorKind::Failed, "channel closed before it was ready"}));
    if (m_state->stage != Stage::Idle) LogInfo(m_state->name + ": closed");
}

Result<void> Channel::Open(std::string name, Ready ready, Discard discard)
{
    State& s = *m_state;
    s.name = std::move(name);
    sd_event_source* deadline = nullptr;
    const int r = sd_event_add_time_relative(s.event, &deadline, CLOCK_MONOTONIC,
                                             kChannelConnectLimitSeconds * kMicrosPerSecond, 0,
                                             onDeadline, &s);
    if (r < 0) return std::unexpected(bus::SystemError("arm the connect limit", r));
    s.deadline.reset(deadline);
    (void)sd_event_source_get_time(deadline, &s.deadlineAt);
    auto lookup = startLookup(s.target.host, s.target.port);
    auto source =
        lookup ? addIo(s, (*lookup)->wake.get(), EPOLLIN, onLookup) : Result<EventSource>();
    if (!lookup || !source) {
        s.deadline.reset();
        return std::unexpected(lookup ? source.error() : lookup.error());
    }
    s.lookup = std::move(*lookup);
    s.lookupSource = std::move(*source);
    s.stage = Stage::Resolving;
    s.ready = std::move(ready);
    s.discard = std::move(discard);
    return {};
}

}  // namespace vimo::softmodule
