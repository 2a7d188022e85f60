// SPDX-License-Identifier: Apache-2.0
// The provider's way to the key module: one session per key object, shared by the object's
// copies and closed with the last of them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sm2.h"
#include "vimo/connection.h"

namespace vimo::provider {

/// A session of the key module on one device. OpenSSL may use a key from several threads at
/// once; the calls of one session take turns.
class ModuleSession {
public:
    /// Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) and opens a session on
    /// `device`, or on the caller's default device without one. The library's own
    /// cryptography runs in `libctx`. Errors: the bus or the module cannot be reached,
    /// NotFound for a device the module does not have.
    static Result<std::shared_ptr<ModuleSession>> Open(OSSL_LIB_CTX* libctx,
                                                       const std::optional<std::string>& device);

    ModuleSession(const ModuleSession&) = delete;
    ModuleSession& operator=(const ModuleSession&) = delete;
    ~ModuleSession();

    /// The name of the session's device.
    const std::string& Device() const noexcept { return m_device; }
    /// Logs in as the user. PinIncorrect, saying how many retries are left, when the module
    /// does not accept `pin`.
    Result<void> LogIn(const SecretString& pin);
    /// The "PUBLIC KEY" PEM of the signing (true) or encryption (false) key pair.
    Result<std::string> ExportPublicKey(bool signing);
    /// The stored certificate of type 1 (root), 2 (signing) or 3 (encryption).
    Result<std::string> ExportCertificate(std::uint32_t type);
    /// The module's DER signature of the 32-byte digest `e` under its signing key.
    Result<Bytes> SignDigest(ByteSpan e);

private:
    ModuleSession(OSSL_LIB_CTX* libctx, Connection connection, Session session, std::string device);

    OSSL_LIB_CTX* m_libctx;
    std::mutex m_mutex;
    Connection m_connection;
    std::optional<Session> m_session;  // declared after the connection: closed before it
    std::string m_device;
};

/// The names of the module's devices.
Result<std::vector<std::string>> ListDevices(OSSL_LIB_CTX* libctx);

}  // namespace vimo::provider
