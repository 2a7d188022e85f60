// SPDX-License-Identifier: Apache-2.0
#include "connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "vimo/core/system_error.h"
#include "wire.h"

namespace vimo::softmodule::tlcp {
namespace {

using crypto::ByteView;

constexpr std::size_t kReadChunk = kHeaderSize + kMaxRecordBody;
constexpr std::uint8_t kWarning = 1;
constexpr std::uint8_t kFatal = 2;
constexpr std::size_t kHandshakeHeaderSize = 4;
/// The largest handshake message taken: a certificate chain has room, a flood has not.
constexpr std::size_t kMaxHandshakeMessage = 256 * 1024;

struct Record {
    ContentType type;
    Bytes body;
};

enum class Io { Done, Wait, Closed };

}  // namespace

struct Connection::Impl {
    int socket = -1;
    std::optional<ClientHandshake> handshake;
    RecordProtection readProtection;
    RecordProtection writeProtection;
    Bytes received;        ///< bytes from the socket not yet taken as records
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
    Result<Io> fill();
    std::optional<Record> nextRecord(Result<void>& error);
    Result<void> queueRecord(ContentType type, ByteView fragment);
    Result<void> sendOutgoing();
    Result<void> onHandshakeRecord(ByteView fragment);
    Result<void> onRecord(Record record);
    Error failWith(const Error& error, std::optional<AlertDescription> alert);
    Error refusedBy(Error error, std::optional<std::uint8_t> alert);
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

Result<Io> Connection::Impl::fill()
{
    const std::size_t had = received.size();
    received.resize(had + kReadChunk);
    const ssize_t n = ::recv(socket, received.data() + had, kReadChunk, 0);
    received.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) return Io::Done;
    if (n == 0) return Io::Closed;
    if (errno == EAGAIN || errno == EINTR) return Io::Wait;
    return FailSystemCall("cannot receive from the server");
}

/// The next whole record of `received`, opened; none when more bytes are needed or on
/// an error, which is then set.
std::optional<Record> Connection::Impl::nextRecord(Result<void>& error)
{
    Reader in(received);
    const auto type = in.Number(1);
    const auto version = in.Number(2);
    const auto length = in.Number(2);
    if (!length) return std::nullopt;
    if (*length > kMaxRecordBody) {
        error = Fail("record overflow");
        return std::nullopt;
    }
    if (*version != kVersion && !(*version >> 8 == 3 && *type == 21)) {
        error = Fail("the server answered with record version " + std::to_string(*version >> 8) +
                     "." + std::to_string(*version & 0xff) + ", not TLCP 1.1");
        return std::nullopt;
    }
    const auto body = in.Take(*length);
    if (!body) return std::nullopt;
    const auto contentType = static_cast<ContentType>(*type);
    auto fragment = readProtection.Open(contentType, *body);
    received.erase(received.begin(),
                   received.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + *length));
    if (!fragment) {
        error = std::unexpected(fragment.error());
        return std::nullopt;
    }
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

Result<void> Connection::Impl::onHandshakeRecord(ByteView fragment)
{
    PutBytes(handshakeBytes, fragment);
    while (handshakeBytes.size() >= kHandshakeHeaderSize) {
        Reader in(handshakeBytes);
        const auto type = in.Number(1);
        const auto length = in.Number(3);
        if (*length > kMaxHandshakeMessage) return Fail("handshake message too long");
        if (!in.Take(*length)) return {};
        const std::size_t whole = kHandshakeHeaderSize + *length;
        const Bytes message(handshakeBytes.begin(),
                            handshakeBytes.begin() + static_cast<std::ptrdiff_t>(whole));
        handshakeBytes.erase(handshakeBytes.begin(),
                             handshakeBytes.begin() + static_cast<std::ptrdiff_t>(whole));
        // After the handshake only a renegotiation request can come; it is ignored.
        if (!handshake) continue;
        auto handled =
            handshake->OnMessage(static_cast<HandshakeType>(*type),
                                 ByteView(message).subspan(kHandshakeHeaderSize), message);
        if (!handled) return handled;
        if (auto ok = sendOutgoing(); !ok) return ok;
    }
    return {};
}

Result<void> Connection::Impl::onRecord(Record record)
{
    switch (record.type) {
        case ContentType::Handshake:
            return onHandshakeRecord(record.body);
        case ContentType::ChangeCipherSpec: {
            if (!handshake || record.body != Bytes{1}) return Fail("unexpected ChangeCipherSpec");
            if (!handshakeBytes.empty()) return Fail("ChangeCipherSpec inside a handshake message");
            auto protection = handshake->OnChangeCipherSpec();
            if (!protection) return std::unexpected(protection.error());
            readProtection = std::move(*protection);
            return {};
        }
        case ContentType::Alert: {
            if (record.body.size() != 2) return Fail("malformed alert");
            if (record.body[1] == static_cast<std::uint8_t>(AlertDescription::CloseNotify)) {
                peerClosed = true;
                return {};
            }
            return Fail("alert received: " + AlertName(record.body[1]));
        }
        case ContentType::ApplicationData:
            if (handshake) return Fail("application data before the handshake ended");
            plain.insert(plain.end(), record.body.begin(), record.body.end());
            return {};
    }
    return Fail("unknown record type " + std::to_string(static_cast<int>(record.type)));
}

/// Marks the connection failed and tells the server, when there is something to say,
/// with a fatal alert (sent as far as the socket takes it now).
Error Connection::Impl::failWith(const Error& error, std::optional<AlertDescription> alert)
{
    failed = true;
    if (alert) {
        const std::uint8_t body[] = {kFatal, static_cast<std::uint8_t>(*alert)};
        toSend.erase(toSend.begin(), toSend.begin() + static_cast<std::ptrdiff_t>(sent));
        sent = 0;
        if (queueRecord(ContentType::Alert, body)) (void)flush();
    }
    return error;
}

/// Fails the handshake that the server ended, with its alert or without one, naming the
/// setting to try where the server may read the client's flight differently.
Error Connection::Impl::refusedBy(Error error, std::optional<std::uint8_t> alert)
{
    error.message += handshake->DialectHint(alert);
    return failWith(error, std::nullopt);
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
    while (true) {
        auto flushed = s.flush();
        if (!flushed) return std::unexpected(s.failWith(flushed.error(), std::nullopt));
        if (*flushed == Io::Wait) return TlsWait::Write;
        if (s.handshake->Done()) {
            s.handshake.reset();
            return TlsWait::None;
        }
        Result<void> error;
        auto record = s.nextRecord(error);
        if (!error)
            return std::unexpected(s.failWith(error.error(), AlertDescription::BadRecordMac));
        if (record) {
            const std::optional<std::uint8_t> alert =
                record->type == ContentType::Alert && record->body.size() == 2
                    ? std::optional(record->body[1])
                    : std::nullopt;
            if (auto ok = s.onRecord(std::move(*record)); !ok)
                return std::unexpected(alert ? s.refusedBy(ok.error(), alert)
                                             : s.failWith(ok.error(), s.handshake->FailureAlert()));
            if (s.peerClosed)
                return std::unexpected(
                    s.refusedBy(Error{ErrorKind::Failed, "alert received: close_notify"}, alert));
            continue;
        }
        auto filled = s.fill();
        if (!filled) return std::unexpected(s.refusedBy(filled.error(), std::nullopt));
        if (*filled == Io::Wait) return TlsWait::Read;
        if (*filled == Io::Closed)
            return std::unexpected(s.refusedBy(
                Error{ErrorKind::Failed, "the server closed the connection"}, std::nullopt));
    }
}

Result<TlsIo> Connection::Read(std::span<std::uint8_t> into)
{
    Impl& s = *m_impl;
    while (s.plainAt >= s.plain.size()) {
        s.plain.clear();
        s.plainAt = 0;
        if (s.peerClosed) return TlsIo{.closed = true};
        Result<void> error;
        auto record = s.nextRecord(error);
        if (!error)
            return std::unexpected(s.failWith(error.error(), AlertDescription::BadRecordMac));
        if (record) {
            if (auto ok = s.onRecord(std::move(*record)); !ok)
                return std::unexpected(s.failWith(ok.error(), std::nullopt));
            continue;
        }
        auto filled = s.fill();
        if (!filled) return std::unexpected(filled.error());
        if (*filled == Io::Wait) return TlsIo{.wait = TlsWait::Read};
        // A server that just drops the connection has ended its data as far as a relay cares.
        if (*filled == Io::Closed) return TlsIo{.closed = true};
    }
    const std::size_t n = std::min(into.size(), s.plain.size() - s.plainAt);
    std::copy_n(s.plain.begin() + static_cast<std::ptrdiff_t>(s.plainAt), n, into.begin());
    s.plainAt += n;
    return TlsIo{.bytes = n};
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
