// SPDX-License-Identifier: Apache-2.0
// The TLCP client connection fed server bytes over a socketpair: what it refuses, which
// alert it answers with, and that one call does a bounded share of work.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/raw_records.h"
#include "transport/tlcp/connection.h"

namespace vimo::testing {
namespace {

using softmodule::tlcp::Connection;
using softmodule::tlcp::TlsIo;
using softmodule::tlcp::TlsWait;

constexpr std::uint8_t kUnexpectedMessage = 10;
constexpr std::uint8_t kRecordOverflow = 22;
constexpr std::uint8_t kIllegalParameter = 47;
constexpr std::uint8_t kDecodeError = 50;
constexpr std::uint8_t kProtocolVersion = 70;

const Bytes kEmptyHandshake = RawRecord(22, {});
/// One byte of a ServerHello that announces 4 KiB, as the first of many small records.
const Bytes kHelloHeader = RawRecord(22, {2, 0, 0x10, 0});

/// A client connection on one end of a socketpair; the test plays the server on the other.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        m_client = fds[0];
        m_server = fds[1];
        softmodule::tlcp::ClientOptions options;
        options.host = "127.0.0.1";
        auto client = Connection::Client(m_client, std::move(options));
        ASSERT_TRUE(client) << client.error().message;
        m_connection.emplace(std::move(*client));
    }
    void TearDown() override
    {
        m_connection.reset();
        ::close(m_client);
        ::close(m_server);
    }

    void Send(const Bytes& bytes)
    {
        ASSERT_EQ(::send(m_server, bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
    }
    /// The last record the client sent, header and body.
    Bytes LastRecord()
    {
        Bytes got(65536);
        const ssize_t n = ::recv(m_server, got.data(), got.size(), 0);
        got.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        Bytes last;
        for (std::size_t at = 0; at + 5 <= got.size();) {
            const std::size_t size = 5 + (std::size_t{got[at + 3]} << 8 | got[at + 4]);
            last.assign(got.begin() + static_cast<std::ptrdiff_t>(at),
                        got.begin() + static_cast<std::ptrdiff_t>(std::min(at + size, got.size())));
            at += size;
        }
        return last;
    }
    Connection& Client() { return *m_connection; }

private:
    int m_client = -1;
    int m_server = -1;
    std::optional<Connection> m_connection;
};

TEST_F(ConnectionTest, RefusesWhatIsNoTlcpRecordWithTheFittingAlert)
{
    const std::string longLine(100, 'A');
    const struct {
        std::string name;
        Bytes answer;
        std::string error;
        std::uint8_t alert;
    } cases[] = {
        {"an HTTP answer", BytesOf("HTTP/1.1 400 Bad\r\nServer: x\r\n\r\n"),
         "the server did not answer with TLCP: \"HTTP/1.1 400 Bad\"", kUnexpectedMessage},
        {"a long line", BytesOf(longLine + "\n"),
         "the server did not answer with TLCP: \"" + longLine.substr(0, 60) + "...\"",
         kUnexpectedMessage},
        {"binary bytes", Bytes{0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0},
         "the server did not answer with TLCP: bytes 7f 45 4c 46 02 01 01 00 00 00 00 00 00 00 "
         "00 00 ...",
         kUnexpectedMessage},
        {"another version", Bytes{22, 3, 3, 0, 4, 2, 0, 0, 0},
         "the server answered with record version 3.3, not TLCP 1.1", kProtocolVersion},
        {"a record too long", Bytes{23, 1, 1, 0x48, 0x01},
         "record overflow: the server sent a record of 18433 bytes", kRecordOverflow},
        {"an unknown type later", kEmptyHandshake + Bytes{24, 1, 1, 0, 0}, "unknown record type 24",
         kUnexpectedMessage},
        {"a malformed alert", RawRecord(21, {2}), "malformed alert", kDecodeError},
        {"a malformed ChangeCipherSpec", RawRecord(20, {2}), "malformed ChangeCipherSpec",
         kDecodeError},
        {"a handshake message of 16 MiB", RawRecord(22, {2, 0xff, 0xff, 0xff}),
         "handshake message too long (16777215 bytes)", kIllegalParameter},
        {"33 empty records", Repeated(kEmptyHandshake, 33),
         "the server sent more than 32 empty records in a row", kUnexpectedMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Send(c.answer);
        auto step = Client().Handshake();
        ASSERT_FALSE(step);
        EXPECT_EQ(step.error().message, c.error);
        EXPECT_EQ(LastRecord(), RawRecord(21, {2, c.alert}));
    }
}

TEST_F(ConnectionTest, EmptyRecordsCountOnlyInARow)
{
    // 32 empty records, a byte of a handshake message, 32 more: nothing to refuse yet.
    Send(Repeated(kEmptyHandshake, 32) + kHelloHeader + Repeated(kEmptyHandshake, 32));
    TlsWait wait = TlsWait::Again;
    while (wait == TlsWait::Again) {
        auto step = Client().Handshake();
        ASSERT_TRUE(step) << step.error().message;
        wait = *step;
    }
    EXPECT_EQ(wait, TlsWait::Read);
    Send(kEmptyHandshake);
    auto refused = Client().Handshake();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the server sent more than 32 empty records in a row");
}

TEST_F(ConnectionTest, AHandshakeCallDoesABoundedShareOfWork)
{
    // A message that comes one byte per record: many records, none of them complete.
    Send(kHelloHeader + Repeated(RawRecord(22, {0}), 1000));
    int calls = 0;
    Result<TlsWait> step = TlsWait::Again;
    for (; step && *step == TlsWait::Again; ++calls) step = Client().Handshake();
    ASSERT_TRUE(step) << step.error().message;
    EXPECT_EQ(*step, TlsWait::Read);
    EXPECT_GE(calls, 1001 / 64);
}

// Read takes records through the same steps; those of a handshake in progress show it
// without a server that completes one.
TEST_F(ConnectionTest, AReadCallDoesABoundedShareOfWorkAndRefusesEmptyRecords)
{
    Send(kHelloHeader + Repeated(RawRecord(22, {0}), 200));
    std::uint8_t into[16];
    auto read = Client().Read(into);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->wait, TlsWait::Again);

    Send(Repeated(kEmptyHandshake, 40));
    while (read && read->wait == TlsWait::Again) read = Client().Read(into);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "the server sent more than 32 empty records in a row");
}

}  // namespace
}  // namespace vimo::testing
