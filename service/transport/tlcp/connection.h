// SPDX-License-Identifier: Apache-2.0
// A TLCP client connection over a socket that the caller owns and polls, with the same
// shape as TlsConnection: nothing blocks, every step says what it waits for.
#pragma once

#include <memory>
#include <span>

#include "transport/tlcp/handshake.h"
#include "transport/tls.h"

namespace vimo::softmodule::tlcp {

using softmodule::TlsIo;
using softmodule::TlsWait;

class Connection {
public:
    /// A client on a connected, non-blocking socket, which must stay open while the
    /// connection lives.
    static Result<Connection> Client(int socket, ClientOptions options);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    /// Advances the handshake; None once it is complete. A failure names the step and the
    /// reason ("server signing certificate: certificate verify failed (...)", "alert
    /// received: handshake_failure"); the server is told with an alert where it can be.
    /// Each call does a bounded amount of work and says Again when it stopped with more
    /// to do; more than 32 empty records in a row are a failure.
    Result<TlsWait> Handshake();
    /// Reads application data into `into`; `closed` when the server ended its data. Like
    /// Handshake, a call that took its share of records without data says wait Again.
    Result<TlsIo> Read(std::span<std::uint8_t> into);
    /// Writes bytes of `data`; a retry after a wait must offer the same bytes again.
    Result<TlsIo> Write(crypto::ByteView data);

private:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vimo::softmodule::tlcp
