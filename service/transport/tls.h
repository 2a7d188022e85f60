// SPDX-License-Identifier: Apache-2.0
// TLS client connections over a socket that the caller owns and polls. Nothing here
// blocks: every step that needs the socket to become readable or writable says so, and
// the caller repeats it once the socket is ready.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "vimo/core/crypto.h"
#include "vimo/error.h"

namespace vimo::softmodule {

/// What a step waits for before it can go on.
enum class TlsWait {
    None,   ///< the step is done
    Read,   ///< repeat once the socket is readable
    Write,  ///< repeat once the socket is writable
    /// Repeat soon, without waiting for the socket: the step stopped after its share of
    /// work, and what is left may already sit in the connection where no socket event
    /// will announce it. Only the TLCP connection says this.
    Again,
};

/// The outcome of one Read or Write: bytes moved, or what to wait for, or the end of
/// the peer's data.
struct TlsIo {
    std::size_t bytes = 0;
    TlsWait wait = TlsWait::None;
    bool closed = false;
};

struct TlsClientOptions {
    /// The server's name: checked against its certificate and, for a DNS name, sent as SNI.
    /// An IPv4 or IPv6 address is checked as an IP address.
    std::string host;
    /// PEM certificates that are the only trust anchors; the system's trust store when absent.
    std::optional<std::string> trustedPem;
};

class TlsConnection {
public:
    /// A client of TLS 1.2 or later on a connected, non-blocking socket, which must stay
    /// open while the connection lives. The server's chain and name are verified during
    /// the handshake. Fails when the trust anchors cannot be loaded.
    static Result<TlsConnection> Client(int socket, const TlsClientOptions& options);

    TlsConnection(TlsConnection&&) noexcept;
    TlsConnection& operator=(TlsConnection&&) noexcept;
    ~TlsConnection();

    /// Advances the handshake; None once it is complete. A server whose certificate does
    /// not verify is a VerifyFailed error "certificate verify failed (REASON)"; any other
    /// failure is Failed with the reason.
    Result<TlsWait> Handshake();
    /// Reads decrypted bytes into `into`; `closed` when the server ended its data.
    Result<TlsIo> Read(std::span<std::uint8_t> into);
    /// Writes bytes of `data`; a retry after a wait must offer the same bytes again.
    Result<TlsIo> Write(crypto::ByteView data);

private:
    struct Impl;
    explicit TlsConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vimo::softmodule
