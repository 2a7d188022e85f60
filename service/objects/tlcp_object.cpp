// SPDX-License-Identifier: Apache-2.0
#include "objects/tlcp_object.h"

#include <systemd/sd-event.h>

#include <limits>
#include <memory>

#include "base/log.h"
#include "bus/object.h"
#include "channel/channel.h"
#include "sessions/sessions.h"
#include "store/store.h"
#include "vimo/core/members.h"

namespace vimo::softmodule {
namespace {

constexpr std::uint32_t kLargestPort = 65535;

Result<void> checkEndpoint(const std::string& host, std::uint32_t port)
{
    if (host.empty()) return Fail(ErrorKind::InvalidArgument, "host must not be empty");
    if (port == 0 || port > kLargestPort)
        return Fail(ErrorKind::InvalidArgument,
                    "port must be 1 to 65535, got " + std::to_string(port));
    return {};
}

/// The device's root certificate, which is then the only trust anchor of TLS and TLCP channels.
Result<std::optional<std::string>> trustedRoot(const Session& session)
{
    auto store = session.Store();
    if (!store) return std::unexpected(store.error());
    return (*store)->Certificate(store::kCertificateRoot);
}

/// The DER of a stored PEM certificate, or nothing when the slot is empty.
Result<std::optional<Bytes>> certificateDer(const store::Store& store, std::uint32_t type)
{
    auto pem = store.Certificate(type);
    if (!pem) return std::unexpected(pem.error());
    if (!*pem) return std::optional<Bytes>{};
    auto block = crypto::FirstPemBlock(**pem);
    if (!block) return std::unexpected(block.error());
    return std::optional<Bytes>(std::move(block->der));
}

/// What a TLCP channel authenticates with: the signing key pair and certificate when the
/// device holds both, with the encryption pair and certificate when it holds those too.
Result<std::optional<tlcp::ClientIdentity>> deviceIdentity(const Session& session)
{
    auto store = session.Store();
    if (!store) return std::unexpected(store.error());
    auto signingKey = (*store)->KeyPair(store::KeyUsage::Signing);
    auto signingCertificate = certificateDer(**store, store::kCertificateSignature);
    auto encryptionKey = (*store)->KeyPair(store::KeyUsage::Encryption);
    auto encryptionCertificate = certificateDer(**store, store::kCertificateEncryption);
    for (const Error* error : {signingKey ? nullptr : &signingKey.error(),
                               signingCertificate ? nullptr : &signingCertificate.error(),
                               encryptionKey ? nullptr : &encryptionKey.error(),
                               encryptionCertificate ? nullptr : &encryptionCertificate.error()})
        if (error != nullptr) return std::unexpected(*error);
    if (!*signingKey || !*signingCertificate) return std::optional<tlcp::ClientIdentity>{};
    tlcp::ClientIdentity identity{
        std::move(**signingKey), std::move(**signingCertificate), std::nullopt, {}};
    if (*encryptionKey && *encryptionCertificate) {
        identity.encryptionKey = std::move(**encryptionKey);
        identity.encryptionCertificate = std::move(**encryptionCertificate);
    }
    return std::optional(std::move(identity));
}

Result<void> prepareSecureTarget(ChannelTarget& target, const Session& session,
                                 const Settings& settings)
{
    if (target.protocol == ChannelProtocol::Tcp) return {};
    auto root = trustedRoot(session);
    if (!root) return std::unexpected(root.error());
    target.trustedPem = std::move(*root);
    if (target.protocol != ChannelProtocol::Tlcp) return {};
    target.suites = settings.tlcpCipherSuites;
    target.dialect = settings.tlcpDialect;
    auto identity = deviceIdentity(session);
    if (!identity) return std::unexpected(identity.error());
    target.identity = std::move(*identity);
    return {};
}

std::string channelName(std::uint64_t channelId, std::uint32_t sessionId)
{
    return "channel " + std::to_string(channelId) + " of session " + std::to_string(sessionId);
}

}  // namespace

Result<void> TlcpObject::Register(sd_bus* bus)
{
    m_event = sd_bus_get_event(bus);
    m_vtable.Method<&TlcpObject::Create>(bus::members::kTlcpCreate)
        .Method<&TlcpObject::Close>(bus::members::kTlcpClose);
    auto slot = AddObject(bus, bus::kTlcp, m_vtable.Table(), this);
    if (!slot) return std::unexpected(slot.error());
    m_slot = std::move(*slot);
    return {};
}

void TlcpObject::Create(const bus::Caller& caller, CreateReply reply, std::uint32_t sessionId,
                        const std::string& host, std::uint32_t port)
{
    // The channel answers from the event loop, long after this returns.
    const Reply answer = [reply](Result<Created> created) {
        if (const int r = reply.Send(created); r < 0)
            LogWarning("cannot answer TLCP.Create: " + bus::SystemError("reply", r).message);
    };
    if (auto started = start(caller, sessionId, host, port, answer); !started)
        answer(std::unexpected(started.error()));
}

Result<void> TlcpObject::start(const bus::Caller& caller, std::uint32_t sessionId,
                               const std::string& host, std::uint32_t port, const Reply& reply)
{
    auto session = m_context.sessions.FindLoggedIn(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    if (auto checked = checkEndpoint(host, port); !checked) return checked;
    if (m_event == nullptr) return Fail("channels need the module's event loop");
    auto uid = bus::CallerUid(caller);
    if (!uid) return std::unexpected(uid.error());
    auto ticket = m_context.sessions.TakeChannel(*uid);
    if (!ticket) return std::unexpected(ticket.error());

    ChannelTarget target;
    target.host = host;
    target.port = static_cast<std::uint16_t>(port);
    target.protocol = m_context.settings.channelProtocol;
    if (auto prepared = prepareSecureTarget(target, **session, m_context.settings); !prepared)
        return prepared;
    auto channel =
        std::make_unique<Channel>(m_event, std::move(target), ChannelOwner{*uid, m_runtimeDir});
    Channel* opening = channel.get();
    auto objectId = (*session)->AddObject(std::move(channel), std::move(*ticket));
    if (!objectId) return std::unexpected(objectId.error());
    if (*objectId > std::numeric_limits<std::uint32_t>::max()) {
        (*session)->RemoveObject(*objectId);
        return Fail(ErrorKind::LimitExceeded,
                    "session " + std::to_string(sessionId) + " has no channel ids left");
    }

    const auto channelId = static_cast<std::uint32_t>(*objectId);
    auto ready = [reply, channelId](Result<ChannelPaths> paths) {
        if (!paths) return reply(std::unexpected(paths.error()));
        reply(Created{channelId, paths->send, paths->receive});
    };
    auto discard = [&sessions = m_context.sessions, owner = caller.sender, sessionId, channelId] {
        if (auto found = sessions.Find(bus::Caller{owner, nullptr}, sessionId))
            (*found)->RemoveObject(channelId);
    };
    if (auto opened =
            opening->Open(channelName(channelId, sessionId), std::move(ready), std::move(discard));
        !opened) {
        (*session)->RemoveObject(channelId);
        return opened;
    }
    return {};
}

Result<std::tuple<>> TlcpObject::Close(const bus::Caller& caller, std::uint32_t sessionId,
                                       std::uint32_t channelId)
{
    auto session = m_context.sessions.FindLoggedIn(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    if ((*session)->FindObject<Channel>(channelId) == nullptr)
        return Fail(ErrorKind::NotFound, "no TLCP channel " + std::to_string(channelId) +
                                             " in session " + std::to_string(sessionId));
    (*session)->RemoveObject(channelId);
    return std::tuple<>{};
}

}  // namespace vimo::softmodule
