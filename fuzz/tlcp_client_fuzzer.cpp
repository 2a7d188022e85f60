// SPDX-License-Identifier: Apache-2.0
// The TLCP client as a hostile server meets it: the input is everything the server sends
// after the client's ClientHello, fed over a socketpair while the client is driven until it
// fails, finishes or waits for more than there is. The seeds are real first flights of the
// tests' TLCP server (tests/tools/tlcp_client_seeds.cpp), whose certificates chain to the
// CA below, so inputs get past the chain checks to the key exchange.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "support/check.h"
#include "transport/tlcp/connection.h"

namespace {

using namespace vimo;
using softmodule::tlcp::Connection;
using softmodule::tlcp::TlsWait;

constexpr std::string_view kCa = R"(
-----BEGIN CERTIFICATE-----
MIIBfDCCASGgAwIBAgIUYWv0npdzGbYmFU24a4RUopE+QeswCgYIKoEcz1UBg3Uw
EjEQMA4GA1UEAwwHZnV6ei1jYTAgFw0yNjEyMTYyMzQ3MjNaGA8yMTI2MTEyMjIz
NDcyM1owEjEQMA4GA1UEAwwHZnV6ei1jYTBZMBMGByqGSM49AgEGCCqBHM9VAYIt
A0IABC7rL0xG1aAsr28guxISJf6CZhUhyKk9ZiZk8V6FLsxyDFi80GdU9cp8MFVe
v8VUfTKGBo3Hs5i3hzxsdnSNpsejUzBRMB0GA1UdDgQWBBTxL0xrs2Ph2lgqX1Fy
00uBYfYQCzAfBgNVHSMEGDAWgBTxL0xrs2Ph2lgqX1Fy00uBYfYQCzAPBgNVHRMB
Af8EBTADAQH/MAoGCCqBHM9VAYN1A0kAMEYCIQCSuFcvyIVaj/PLfH1zLSobUT4q
M/UIL7GLIuzblaEP8QIhAO93FIIoUBGz3sBrDNZhJYhZNFh0/ktWvK9dkrB5Ww0O
-----END CERTIFICATE-----
)";

/// Calls of the connection in one run: each does at least one step or waits for the
/// socket, and the input ends with the server's close.
constexpr int kMaxTurns = 4096;

class SocketPair {
public:
    SocketPair()
    {
        int fds[2];
        fuzz::Require(
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0,
            "a socketpair opens");
        m_client = fds[0];
        m_server = fds[1];
    }
    ~SocketPair()
    {
        ::close(m_client);
        ::close(m_server);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    int Client() const { return m_client; }
    /// Sends as much of `rest` as the socket takes, and closes the server's side once all
    /// is sent; what is left.
    std::span<const std::uint8_t> Send(std::span<const std::uint8_t> rest)
    {
        if (m_closed) return rest;
        const ssize_t n = ::send(m_server, rest.data(), rest.size(), MSG_NOSIGNAL);
        rest = rest.subspan(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (rest.empty()) m_closed = ::shutdown(m_server, SHUT_WR) == 0;
        return rest;
    }
    /// Drops what the client sent, so that its writes never wait.
    void Drain()
    {
        std::array<std::uint8_t, 65536> buffer;
        while (::recv(m_server, buffer.data(), buffer.size(), 0) > 0) {
        }
    }

private:
    int m_client = -1;
    int m_server = -1;
    bool m_closed = false;
};

softmodule::tlcp::ClientOptions options()
{
    softmodule::tlcp::ClientOptions options;
    options.host = "127.0.0.1";
    options.trustedPem = std::string(kCa);
    return options;
}

/// Handshakes, then reads, until the connection fails, ends or the turns run out.
void drive(Connection& connection, SocketPair& pair, std::span<const std::uint8_t> input)
{
    bool handshaking = true;
    for (int turn = 0; turn < kMaxTurns; ++turn) {
        input = pair.Send(input);
        pair.Drain();
        if (handshaking) {
            auto step = connection.Handshake();
            if (!step) {
                fuzz::Require(!step.error().message.empty(), "a failure says why");
                return;
            }
            handshaking = *step != TlsWait::None;
            continue;
        }
        std::array<std::uint8_t, 4096> into;
        auto read = connection.Read(into);
        if (!read || read->closed) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    SocketPair pair;
    auto connection = Connection::Client(pair.Client(), options());
    vimo::fuzz::Require(connection.has_value(), "a client starts");
    drive(*connection, pair, std::span(data, size));
    return 0;
}
