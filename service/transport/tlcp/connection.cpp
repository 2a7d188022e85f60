// SPDX-License-Identifier: Apache-2.0
#include "transport/tlcp/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "transport/tlcp/wire.h"
#include "vimo/core/system_error.h"

namespace vimo::softmodule::tlcp {
namespace {

using crypto::ByteView;

constexpr std::size_t kReadChunk = kHeaderSize + kMaxRecordBody;
constexpr std::uint8_t kWarning = 1;
constexpr std::uint8_t kFatal = 2;
constexpr std::size_t kHandshakeHeaderSize = 4;
/// The largest handshake message taken: a certificate chain has room, a flood has not.
constexpr std::size_t kMaxHandshakeMessage = 256 * 1024;
/// Records taken or socket reads done in one call. The caller's event loop serves others
/// between calls, so a server that floods the client with tiny records delays nobody else.
constexpr int kStepsPerTurn = 64;
/// Empty records in a row that are tolerated; more only burn the client's time.
constexpr int kMaxEmptyRecords = 32;
/// How much of a foreign answer an error message shows.
constexpr std::size_t kShownLine = 60;
constexpr std::size_t kShownBytes = 16;

struct Record {
    ContentType type;
    Bytes body;
};

/// A failure and the alert that tells the server about it, if one should.
struct Fault {
    Error error;
    std::optional<AlertDescription> alert;
};
template <class T>
using Step = std::expected<T, Fault>;

std::unexpected<Fault> refuse(AlertDescription alert, std::string text)
{
    return std::unexpected(Fault{Error{ErrorKind::Failed, std::move(text)}, alert});
}

/// A failure to report without an alert: the socket failed or the server has gone.
std::unexpected<Fault> stop(Error error)
{
    return std::unexpected(Fault{std::move(error), std::nullopt});
}

enum class Io { Done, Wait, Closed };

bool isContentType(std::uint64_t type)
{
    return type >= static_cast<std::uint8_t>(ContentType::ChangeCipherSpec) &&
           type <= static_cast<std::uint8_t>(ContentType::ApplicationData);
}

bool isText(std::uint8_t c)
{
    return c == '\t' || (c >= 0x20 && c < 0x7f);
}

/// What a peer that does not speak TLCP sent: its first line quoted when that is text
/// (an HTTP or SSH server says who it is there), otherwise its first bytes in hex.
std::string describeForeign(ByteView bytes)
{
    const auto end = std::find_if(bytes.begin(), bytes.end(),
                                  [](std::uint8_t c) { return c == '\r' || c == '\n'; });
    const ByteView line = bytes.first(static_cast<std::size_t>(end - bytes.begin()));
    if (!line.empty() && std::all_of(line.begin(), line.end(), isText)) {
        const std::string shown(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                 line.size(), kShownLine)));
        return "\"" + shown + (line.size() > kShownLine ? "...\"" : "\"");
    }
    std::string hex = "bytes";
    for (std::size_t i = 0; i < std::min(bytes.size(), kShownBytes); ++i)
        hex += " " + crypto::ToHex(bytes.subspan(i, 1));
    return bytes.size() > kShownBytes ? hex + " ..." : hex;
}

std::string versionText(std::uint64_t version)
{
    return std::to_string(version >> 8) + "." + std::to_string(version & 0xff);
}

/// The alert for a record that RecordProtection::Open refused.
AlertDescription openFailureAlert(const Error& error)
{
    switch (error.kind) {
        case ErrorKind::VerifyFailed:
            return AlertDescription::BadRecordMac;
        case ErrorKind::InvalidArgument:
            return AlertDescription::RecordOverflow;
        default:
            return AlertDescription::InternalError;
    }
}

}  // namespace

struct Connection::Impl {
    int socket = -1;
    std::optional<ClientHandshake> handshake;
    RecordProtection readProtection;
    RecordProtection writeProtection;
    Bytes received;              ///< bytes from the socket; those before receivedAt are taken
    std::size_t receivedAt = 0;  ///< the start of the first record not yet taken
    std::uint64_t recordsTaken = 0;
    int emptyInARow = 0;
    Bytes toSend;          ///< whole records not yet on the socket
    std::size_t sent = 0;  ///< bytes of toSend already written
    Bytes handshakeBytes;  ///< handshake messages not yet complete
    SecureBytes plain;     ///< application data not yet read
    std::size_t plainAt = 0;
    std::size_t accepted = 0;  ///< bytes of the caller's Write sealed in toSend
    bool peerClosed = false;
    bool failed = false;

    /// An established connection ends with close_notify, sent as far as the socket takes it.
    ~Impl()
    {
        if (handshake || failed) return;
        const std::uint8_t closeNotify[] = {
            kWarning, static_cast<std::uint8_t>(AlertDescription::CloseNotify)};
        if (queueRecord(ContentType::Alert, closeNotify)) (void)flush();
    }

    Result<Io> flush();
    void compact();
    Result<Io> fill();
    Step<std::optional<Record>> nextRecord();
    Step<std::optional<Record>> refuseType(std::uint64_t type) const;
    Step<void> countEmpty(std::size_t fragmentSize);
    Result<void> queueRecord(ContentType type, ByteView fragment);
    Result<void> sendOutgoing();
    Step<void> onHandshakeMessage(HandshakeType type, ByteView body, ByteView whole);
    Step<void> onHandshakeRecord(ByteView fragment);
    Step<void> onChangeCipherSpec(ByteView body);
    Step<void> onRecord(Record record);
    Step<TlsWait> handshakeTurn();
    std::unexpected<Fault> refusedBy(Error error, std::optional<std::uint8_t> alert) const;
    Step<TlsIo> readTurn(std::span<std::uint8_t> into);
    Error failWith(const Fault& fault);
};

Result<Io> Connection::Impl::flush()
{
    while (sent < toSend.size()) {
        const ssize_t n = ::send(socket, toSend.data() + sent, toSend.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Io::Wait;
        return FailSystemCall("cannot send to the server");
    }
    toSend.clear();
    sent = 0;
    return Io::Done;
}

/// Drops the records already taken: for free once all are, otherwise only when they fill
/// a read's worth, so that a run of small records is not moved once per record.
void Connection::Impl::compact()
{
    if (receivedAt == received.size()) {
        received.clear();
        receivedAt = 0;
    } else if (receivedAt >= kReadChunk) {
        received.erase(received.begin(),
                       received.begin() + static_cast<std::ptrdiff_t>(receivedAt));
        receivedAt = 0;
    }
}

Result<Io> Connection::Impl::fill()
{
    compact();
    const std::size_t had = received.size();
    received.resize(had + kReadChunk);
    const ssize_t n = ::recv(socket, received.data() + had, kReadChunk, 0);
    received.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) return Io::Done;
    if (n == 0) return Io::Closed;
    if (errno == EAGAIN || errno == EINTR) return Io::Wait;
    return FailSystemCall("cannot receive from the server");
}

/// Refuses a record of an unknown type. When it is the first, the server speaks another
/// protocol, and the message shows what it said.
Step<std::optional<Record>> Connection::Impl::refuseType(std::uint64_t type) const
{
    if (recordsTaken == 0)
        return refuse(AlertDescription::UnexpectedMessage,
                      "the server did not answer with TLCP: " +
                          describeForeign(ByteView(received).subspan(receivedAt)));
    return refuse(AlertDescription::UnexpectedMessage,
                  "unknown record type " + std::to_string(type));
}

Step<void> Connection::Impl::countEmpty(std::size_t fragmentSize)
{
    emptyInARow = fragmentSize == 0 ? emptyInARow + 1 : 0;
    if (emptyInARow > kMaxEmptyRecords)
        return refuse(AlertDescription::UnexpectedMessage, "the server sent more than " +
                                                               std::to_string(kMaxEmptyRecords) +
                                                               " empty records in a row");
    return {};
}

/// The next whole record of `received`, opened; none while more bytes are needed. The
/// header is checked as far as it has come, type and version before the length.
Step<std::optional<Record>> Connection::Impl::nextRecord()
{
    Reader in(ByteView(received).subspan(receivedAt));
    const auto type = in.Number(1);
    if (type && !isContentType(*type)) return refuseType(*type);
    const auto version = in.Number(2);
    const bool alert = type == static_cast<std::uint8_t>(ContentType::Alert);
    // A server of another version may still say why it refused us, in an alert.
    if (version && *version != kVersion && !(*version >> 8 == 3 && alert))
        return refuse(
            AlertDescription::ProtocolVersion,
            "the server answered with record version " + versionText(*version) + ", not TLCP 1.1");
    const auto length = in.Number(2);
    if (length && *length > kMaxRecordBody)
        return refuse(
            AlertDescription::RecordOverflow,
            "record overflow: the server sent a record of " + std::to_string(*length) + " bytes");
    const auto body = length ? in.Take(*length) : std::nullopt;
    if (!body) return std::nullopt;
    receivedAt += kHeaderSize + body->size();
    ++recordsTaken;
    const auto contentType = static_cast<ContentType>(*type);
    auto fragment = readProtection.Open(contentType, *body);
    if (!fragment)
        return std::unexpected(Fault{fragment.error(), openFailureAlert(fragment.error())});
    if (auto counted = countEmpty(fragment->size()); !counted)
        return std::unexpected(counted.error());
    return Record{contentType, Bytes(fragment->begin(), fragment->end())};
}

Result<void> Connection::Impl::queueRecord(ContentType type, ByteView fragment)
{
    do {
        const ByteView part = fragment.first(std::min(fragment.size(), kMaxFragment));
        auto record = writeProtection.Seal(type, part);
        if (!record) return std::unexpected(record.error());
        PutBytes(toSend, *record);
        fragment = fragment.subspan(part.size());
    } while (!fragment.empty());
    return {};
}

Result<void> Connection::Impl::sendOutgoing()
{
    for (Outgoing& out : handshake->TakeOutgoing()) {
        if (!out.changeCipherSpec) {
            if (auto ok = queueRecord(ContentType::Handshake, out.message); !ok) return ok;
            continue;
        }
        const std::uint8_t change[] = {1};
        if (auto ok = queueRecord(ContentType::ChangeCipherSpec, change); !ok) return ok;
        writeProtection = handshake->TakeClientProtection();
    }
    return {};
}

Step<void> Connection::Impl::onHandshakeMessage(HandshakeType type, ByteView body, ByteView whole)
{
    // After the handshake only a renegotiation request can come; it is ignored.
    if (!handshake) return {};
    if (auto handled = handshake->OnMessage(type, body, whole); !handled)
        return std::unexpected(Fault{handled.error(), handshake->FailureAlert()});
    if (auto queued = sendOutgoing(); !queued)
        return std::unexpected(Fault{queued.error(), AlertDescription::InternalError});
    return {};
}

/// Handles the whole messages that the fragment completes. A message is refused by the
/// length its header announces, before anything of that size is kept.
Step<void> Connection::Impl::onHandshakeRecord(ByteView fragment)
{
    PutBytes(handshakeBytes, fragment);
    std::size_t taken = 0;
    Step<void> handled;
    while (handled) {
        Reader in(ByteView(handshakeBytes).subspan(taken));
        const auto type = in.Number(1);
        const auto length = in.Number(3);
        if (length && *length > kMaxHandshakeMessage)
            return refuse(AlertDescription::IllegalParameter,
                          "handshake message too long (" + std::to_string(*length) + " bytes)");
        const auto body = length ? in.Take(*length) : std::nullopt;
        if (!body) break;
        const ByteView whole =
            ByteView(handshakeBytes).subspan(taken, kHandshakeHeaderSize + body->size());
        taken += whole.size();
        handled = onHandshakeMessage(static_cast<HandshakeType>(*type), *body, whole);
    }
    handshakeBytes.erase(handshakeBytes.begin(),
                         handshakeBytes.begin() + static_cast<std::ptrdiff_t>(taken));
    return handled;
}

Step<void> Connection::Impl::onChangeCipherSpec(ByteView body)
{
    if (!handshake)
        return refuse(AlertDescription::UnexpectedMessage, "unexpected ChangeCipherSpec");
    if (body.size() != 1 || body[0] != 1)
        return refuse(AlertDescription::DecodeError, "malformed ChangeCipherSpec");
    if (!handshakeBytes.empty())
        return refuse(AlertDescription::UnexpectedMessage,
                      "ChangeCipherSpec inside a handshake message");
    auto protection = handshake->OnChangeCipherSpec();
    if (!protection) return std::unexpected(Fault{protection.error(), handshake->FailureAlert()});
    readProtection = std::move(*protection);
    return {};
}

Step<void> Connection::Impl::onRecord(Record record)
{
    switch (record.type) {
        case ContentType::Handshake:
            return onHandshakeRecord(record.body);
        case ContentType::ChangeCipherSpec:
            return onChangeCipherSpec(record.body);
        case ContentType::Alert:
            if (record.body.size() != 2)
                return refuse(AlertDescription::DecodeError, "malformed alert");
            if (record.body[1] == static_cast<std::uint8_t>(AlertDescription::CloseNotify)) {
                peerClosed = true;
                return {};
            }
            return stop(Error{ErrorKind::Failed, "alert received: " + AlertName(record.body[1])});
        case ContentType::ApplicationData:
            if (handshake)
                return refuse(AlertDescription::UnexpectedMessage,
                              "application data before the handshake ended");
            plain.insert(plain.end(), record.body.begin(), record.body.end());
            return {};
    }
    return refuse(AlertDescription::UnexpectedMessage,
                  "unknown record type " + std::to_string(static_cast<int>(record.type)));
}

Step<TlsWait> Connection::Impl::handshakeTurn()
{
    for (int steps = 0; steps < kStepsPerTurn; ++steps) {
        auto flushed = flush();
        if (!flushed) return stop(flushed.error());
        if (*flushed == Io::Wait) return TlsWait::Write;
        if (handshake->Done()) {
            handshake.reset();
            return TlsWait::None;
        }
        auto record = nextRecord();
        if (!record) return std::unexpected(record.error());
        if (*record) {
            const std::optional<std::uint8_t> alert =
                (*record)->type == ContentType::Alert && (*record)->body.size() == 2
                    ? std::optional((*record)->body[1])
                    : std::nullopt;
            if (auto ok = onRecord(std::move(**record)); !ok)
                return alert ? refusedBy(ok.error().error, alert) : std::unexpected(ok.error());
            if (peerClosed)
                return refusedBy(Error{ErrorKind::Failed, "alert received: close_notify"}, alert);
            continue;
        }
        auto filled = fill();
        if (!filled) return refusedBy(filled.error(), std::nullopt);
        if (*filled == Io::Wait) return TlsWait::Read;
        if (*filled == Io::Closed)
            return refusedBy(Error{ErrorKind::Failed, "the server closed the connection"},
                             std::nullopt);
    }
    return TlsWait::Again;
}

/// The failure of a handshake that the server ended, with its alert or without one, naming
/// the setting to try where the server may read the client's flight differently.
std::unexpected<Fault> Connection::Impl::refusedBy(Error error,
                                                   std::optional<std::uint8_t> alert) const
{
    error.message += handshake->DialectHint(alert);
    return stop(std::move(error));
}

Step<TlsIo> Connection::Impl::readTurn(std::span<std::uint8_t> into)
{
    for (int steps = 0; plainAt >= plain.size(); ++steps) {
        plain.clear();
        plainAt = 0;
        if (peerClosed) return TlsIo{.closed = true};
        if (steps == kStepsPerTurn) return TlsIo{.wait = TlsWait::Again};
        auto record = nextRecord();
        if (!record) return std::unexpected(record.error());
        if (*record) {
            if (auto ok = onRecord(std::move(**record)); !ok) return std::unexpected(ok.error());
            continue;
        }
        auto filled = fill();
        if (!filled) return stop(filled.error());
        if (*filled == Io::Wait) return TlsIo{.wait = TlsWait::Read};
        // A server that just drops the connection has ended its data as far as a relay cares.
        if (*filled == Io::Closed) return TlsIo{.closed = true};
    }
    const std::size_t n = std::min(into.size(), plain.size() - plainAt);
    std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(plainAt), n, into.begin());
    plainAt += n;
    return TlsIo{.bytes = n};
}

/// Marks the connection failed and tells the server, when there is something to say,
/// with a fatal alert (sent as far as the socket takes it now).
Error Connection::Impl::failWith(const Fault& fault)
{
    failed = true;
    if (fault.alert) {
        const std::uint8_t body[] = {kFatal, static_cast<std::uint8_t>(*fault.alert)};
        toSend.erase(toSend.begin(), toSend.begin() + static_cast<std::ptrdiff_t>(sent));
        sent = 0;
        if (queueRecord(ContentType::Alert, body)) (void)flush();
    }
    return fault.error;
}

Connection::Connection(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::Client(int socket, ClientOptions options)
{
    auto handshake = ClientHandshake::Start(std::move(options));
    if (!handshake) return std::unexpected(handshake.error());
    auto impl = std::make_unique<Impl>();
    impl->socket = socket;
    impl->handshake.emplace(std::move(*handshake));
    if (auto ok = impl->sendOutgoing(); !ok) return std::unexpected(ok.error());
    return Connection(std::move(impl));
}

Result<TlsWait> Connection::Handshake()
{
    Impl& s = *m_impl;
    if (s.failed) return Fail("the handshake failed before");
    auto step = s.handshakeTurn();
    if (!step) return std::unexpected(s.failWith(step.error()));
    return *step;
}

Result<TlsIo> Connection::Read(std::span<std::uint8_t> into)
{
    Impl& s = *m_impl;
    auto step = s.readTurn(into);
    if (!step) return std::unexpected(s.failWith(step.error()));
    return *step;
}

Result<TlsIo> Connection::Write(crypto::ByteView data)
{
    Impl& s = *m_impl;
    if (s.accepted == 0 && s.toSend.empty()) {
        const ByteView part = data.first(std::min(data.size(), kMaxFragment));
        if (auto ok = s.queueRecord(ContentType::ApplicationData, part); !ok)
            return std::unexpected(ok.error());
        s.accepted = part.size();
    }
    auto flushed = s.flush();
    if (!flushed) return std::unexpected(flushed.error());
    if (*flushed == Io::Wait) return TlsIo{.wait = TlsWait::Write};
    return TlsIo{.bytes = std::exchange(s.accepted, 0)};
}

}  // namespace vimo::softmodule::tlcp
