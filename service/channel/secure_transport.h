// SPDX-License-Identifier: Apache-2.0
// The secured transports a channel can run over, behind the one interface the relay uses.
#pragma once

#include <span>
#include <string_view>
#include <variant>

#include "transport/tlcp/connection.h"
#include "transport/tls.h"

namespace vimo::softmodule {

class SecureTransport {
public:
    explicit SecureTransport(TlsConnection tls) : m_connection(std::move(tls)) {}
    explicit SecureTransport(tlcp::Connection tlcp) : m_connection(std::move(tlcp)) {}

    /// "TLS" or "TLCP", for messages.
    std::string_view Name() const
    {
        return std::holds_alternative<TlsConnection>(m_connection) ? "TLS" : "TLCP";
    }
    Result<TlsWait> Handshake()
    {
        return std::visit([](auto& c) { return c.Handshake(); }, m_connection);
    }
    Result<TlsIo> Read(std::span<std::uint8_t> into)
    {
        return std::visit([&](auto& c) { return c.Read(into); }, m_connection);
    }
    Result<TlsIo> Write(crypto::ByteView data)
    {
        return std::visit([&](auto& c) { return c.Write(data); }, m_connection);
    }

private:
    std::variant<TlsConnection, tlcp::Connection> m_connection;
};

}  // namespace vimo::softmodule
