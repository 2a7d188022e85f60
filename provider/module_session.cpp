// SPDX-License-Identifier: Apache-2.0
#include "module_session.h"

#include "context.h"
#include "vimo/formats.h"

namespace vimo::provider {
namespace {

template <class T>
std::unexpected<Error> withDevice(const Result<T>& failed, const std::string& device)
{
    return Fail(failed.error().kind, "device " + device + ": " + failed.error().message);
}

Result<std::string> deviceName(Connection& connection, const std::optional<std::string>& device)
{
    if (device) return *device;
    return connection.DefaultDevice();
}

}  // namespace

Result<std::shared_ptr<ModuleSession>> ModuleSession::Open(OSSL_LIB_CTX* libctx,
                                                           const std::optional<std::string>& device)
{
    const DefaultLibraryScope scope(libctx);
    auto connection = Connection::ConnectSystemBus();
    if (!connection) return std::unexpected(connection.error());
    auto name = deviceName(*connection, device);
    if (!name) return std::unexpected(name.error());
    auto session = device ? connection->OpenSession(*device) : connection->OpenSession();
    if (!session) return withDevice(session, *name);
    return std::shared_ptr<ModuleSession>(
        new ModuleSession(libctx, std::move(*connection), std::move(*session), std::move(*name)));
}

ModuleSession::ModuleSession(OSSL_LIB_CTX* libctx, Connection connection, Session session,
                             std::string device)
    : m_libctx(libctx),
      m_connection(std::move(connection)),
      m_session(std::move(session)),
      m_device(std::move(device))
{
}

ModuleSession::~ModuleSession()
{
    const std::lock_guard lock(m_mutex);
    const DefaultLibraryScope scope(m_libctx);
    if (m_session) (void)m_session->Close();
    m_session.reset();
}

Result<void> ModuleSession::LogIn(const SecretString& pin)
{
    const std::lock_guard lock(m_mutex);
    const DefaultLibraryScope scope(m_libctx);
    auto outcome = m_session->Login(kUserPin, pin);
    if (!outcome) return withDevice(outcome, m_device);
    if (outcome->result == kPinResultOk) return {};
    if (outcome->result == kPinResultLocked || outcome->retryCount == 0)
        return Fail(
            ErrorKind::PinIncorrect,
            "device " + m_device + ": the user PIN is locked; unlock it with vimo-cli unlock");
    return Fail(ErrorKind::PinIncorrect,
                "device " + m_device + ": wrong user PIN, " + std::to_string(outcome->retryCount) +
                    (outcome->retryCount == 1 ? " retry" : " retries") + " left");
}

Result<std::string> ModuleSession::ExportPublicKey(bool signing)
{
    const std::lock_guard lock(m_mutex);
    const DefaultLibraryScope scope(m_libctx);
    auto pem = m_session->ExportPublicKey(signing);
    if (!pem) return withDevice(pem, m_device);
    return pem;
}

Result<std::string> ModuleSession::ExportCertificate(std::uint32_t type)
{
    const std::lock_guard lock(m_mutex);
    const DefaultLibraryScope scope(m_libctx);
    auto pem = m_session->ExportCertificate(type);
    if (!pem) return withDevice(pem, m_device);
    return pem;
}

Result<Bytes> ModuleSession::SignDigest(ByteSpan e)
{
    const std::lock_guard lock(m_mutex);
    const DefaultLibraryScope scope(m_libctx);
    auto blob = m_session->SM2SignData(e);
    if (!blob) return withDevice(blob, m_device);
    return SignatureBlobToDer(*blob);
}

Result<std::vector<std::string>> ListDevices(OSSL_LIB_CTX* libctx)
{
    const DefaultLibraryScope scope(libctx);
    auto connection = Connection::ConnectSystemBus();
    if (!connection) return std::unexpected(connection.error());
    return connection->ListDevice();
}

}  // namespace vimo::provider
