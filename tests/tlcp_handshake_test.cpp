// SPDX-License-Identifier: Apache-2.0
// The client's TLCP handshake fed server messages directly, without a network: malformed
// fields are refused before anything is taken from them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/tlcp/handshake.h"

namespace vimo::softmodule::tlcp {
namespace {

/// Bytes from hex digits; spaces only separate fields.
Bytes hex(std::string text)
{
    std::erase(text, ' ');
    Bytes out;
    for (std::size_t at = 0; at + 1 < text.size(); at += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(at, 2), nullptr, 16)));
    return out;
}

/// A ServerHello body: version, a random of 32 bytes, then `rest` (session id onwards).
Bytes serverHello(const std::string& rest)
{
    return hex("0101" + std::string(64, 'a') + rest);
}

/// A handshake that has sent its ClientHello and waits for the ServerHello.
ClientHandshake started()
{
    auto handshake = ClientHandshake::Start({});
    EXPECT_TRUE(handshake) << handshake.error().message;
    handshake->TakeOutgoing();
    return std::move(*handshake);
}

Result<void> feedServerHello(ClientHandshake& handshake, const Bytes& body)
{
    Bytes whole{static_cast<std::uint8_t>(HandshakeType::ServerHello), 0, 0,
                static_cast<std::uint8_t>(body.size())};
    whole.insert(whole.end(), body.begin(), body.end());
    return handshake.OnMessage(HandshakeType::ServerHello, body, whole);
}

TEST(TlcpClientHandshake, MalformedServerHellosAreRefusedBeforeUse)
{
    const struct {
        std::string name;
        Bytes body;
    } cases[] = {
        {"empty", {}},
        {"too short for the random", hex("0101 00E0 1300")},
        {"session id beyond the message", serverHello("20 00")},
        {"no compression", serverHello("00 E053")},
        {"a byte left over", serverHello("00 E053 00 07")},
        {"extensions beyond the message", serverHello("00 E053 00 0010 0000")},
        {"bytes after the extensions", serverHello("00 E053 00 0000 07")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientHandshake handshake = started();
        auto handled = feedServerHello(handshake, c.body);
        ASSERT_FALSE(handled);
        EXPECT_EQ(handled.error().message, "server hello: malformed");
        EXPECT_EQ(handshake.FailureAlert(), AlertDescription::DecodeError);
    }
}

TEST(TlcpClientHandshake, AServerHelloMayCarryAWholeExtensionBlock)
{
    const std::string rests[] = {"00 E053 00", "00 E053 00 0000",
                                 "20" + std::string(64, 'b') + "E013 00 0005 ff01000100"};
    for (const std::string& rest : rests) {
        SCOPED_TRACE(rest);
        ClientHandshake handshake = started();
        auto handled = feedServerHello(handshake, serverHello(rest));
        EXPECT_TRUE(handled) << handled.error().message;
    }
}

TEST(TlcpClientHandshake, AServerHelloMustNameAnOfferedSuiteAndTlcp)
{
    ClientHandshake unknown = started();
    auto refused = feedServerHello(unknown, serverHello("00 0035 00"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "server hello: unknown cipher suite 0x0035 (not offered)");

    ClientHandshake tls = started();
    Bytes body = serverHello("00 E053 00");
    body[1] = 0x03;
    refused = feedServerHello(tls, body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "server hello: the server speaks version 0x0103, not TLCP 0x0101");
    EXPECT_EQ(tls.FailureAlert(), AlertDescription::ProtocolVersion);
}

}  // namespace
}  // namespace vimo::softmodule::tlcp
