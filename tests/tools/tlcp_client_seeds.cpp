// SPDX-License-Identifier: Apache-2.0
// Writes the seeds of fuzz/tlcp_client_fuzzer: what the test TLCP server sends after the
// client's ClientHello, up to its ServerHelloDone, for a few suites. Its certificates come
// from the openssl command line, under a CA that the harness trusts and this prints.
//   VIMO_SEED_DIR=fuzz/corpus/tlcp_client build/tests/tlcp_client_seeds
// Run once; the seeds are committed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "support/files.h"
#include "support/loopback_server.h"
#include "support/openssl_cli.h"
#include "support/pty_session.h"
#include "support/tlcp_server.h"
#include "transport/tlcp/handshake.h"
#include "transport/tlcp/wire.h"

namespace vimo::testing {
namespace {

namespace fs = std::filesystem;
namespace tlcp = softmodule::tlcp;

const std::string kSm2Signing = "-sm3 -sigopt distid:1234567812345678";
// Long-lived, so that the committed seeds keep passing the harness's chain check.
const std::string kDays = " -days 36500";

bool makePki(const fs::path& dir)
{
    std::ofstream(dir / "sign.cnf") << "subjectAltName=IP:127.0.0.1\n"
                                       "keyUsage=critical,digitalSignature\n";
    std::ofstream(dir / "enc.cnf") << "subjectAltName=IP:127.0.0.1\n"
                                      "keyUsage=critical,keyEncipherment,keyAgreement\n";
    if (!RunOpenssl(dir, "req -x509 -newkey sm2 -nodes " + kSm2Signing +
                             " -keyout ca.key -out ca.pem -subj /CN=fuzz-ca" + kDays))
        return false;
    for (const std::string name : {"sign", "enc"}) {
        if (!RunOpenssl(dir, "req -newkey sm2 -nodes " + kSm2Signing + " -keyout " + name +
                                 ".key -out " + name + ".csr -subj /CN=" + name) ||
            !RunOpenssl(dir, "x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key " +
                                 kSm2Signing +
                                 " -vfyopt distid:1234567812345678 -CAcreateserial -extfile " +
                                 name + ".cnf -out " + name + ".pem" + kDays))
            return false;
    }
    return true;
}

Bytes der(const fs::path& file)
{
    auto block = crypto::FirstPemBlock(ReadText(file));
    EXPECT_TRUE(block) << file;
    return block ? block->der : Bytes{};
}

crypto::PrivateKey key(const fs::path& file)
{
    auto pair = crypto::PrivateKeyFromPkcs8(der(file), "");
    EXPECT_TRUE(pair) << file;
    return pair.value_or(crypto::PrivateKey{});
}

int connectTo(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

/// Whether the records in `flight` end with a whole ServerHelloDone.
bool endsWithHelloDone(const Bytes& flight)
{
    Bytes handshake;
    tlcp::Reader records(flight);
    while (records.Number(1) && records.Number(2)) {
        const auto body = records.Vector(2);
        if (!body) break;
        tlcp::PutBytes(handshake, *body);
    }
    tlcp::Reader messages(handshake);
    while (const auto type = messages.Number(1)) {
        const auto body = messages.Vector(3);
        if (!body) return false;
        if (*type == static_cast<std::uint8_t>(tlcp::HandshakeType::ServerHelloDone) &&
            messages.Empty())
            return true;
    }
    return false;
}

/// The server's first flight, as it came over the socket.
Bytes serverFlight(TlcpServerSetup setup)
{
    TlcpServer server(std::move(setup));
    tlcp::ClientOptions options;
    options.host = "127.0.0.1";
    auto handshake = tlcp::ClientHandshake::Start(std::move(options));
    EXPECT_TRUE(handshake);
    if (!handshake) return {};
    Bytes hello;
    for (const auto& out : handshake->TakeOutgoing()) {
        tlcp::PutNumber(hello, static_cast<std::uint8_t>(tlcp::ContentType::Handshake), 1);
        tlcp::PutNumber(hello, tlcp::kVersion, 2);
        tlcp::PutVector(hello, out.message, 2);
    }
    const int fd = connectTo(server.Port());
    EXPECT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(hello.size()));
    Bytes flight;
    const auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
    std::uint8_t buffer[4096];
    while (!endsWithHelloDone(flight) && WaitReady(fd, POLLIN, deadline)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        flight.insert(flight.end(), buffer, buffer + n);
    }
    ::close(fd);
    (void)server.Outcome();
    EXPECT_TRUE(endsWithHelloDone(flight));
    return flight;
}

TEST(TlcpClientSeeds, Write)
{
    const char* out = std::getenv("VIMO_SEED_DIR");
    ASSERT_NE(out, nullptr) << "set VIMO_SEED_DIR to the seed folder";
    TempDir pki;
    ASSERT_TRUE(makePki(pki.Path()));
    const struct {
        std::string name;
        std::uint16_t suite;
        bool requestCertificate;
    } seeds[] = {
        {"ecc_sm4_cbc_sm3", 0xE013, false},
        {"ecc_sm4_gcm_sm3_certificate_request", 0xE053, true},
        {"ecdhe_sm4_gcm_sm3", 0xE051, true},
    };
    for (const auto& seed : seeds) {
        TlcpServerSetup setup;
        setup.signingKey = key(pki.Path() / "sign.key");
        setup.signingCertificate = der(pki.Path() / "sign.pem");
        setup.encryptionKey = key(pki.Path() / "enc.key");
        setup.encryptionCertificate = der(pki.Path() / "enc.pem");
        setup.suites = {seed.suite};
        setup.requestCertificate = seed.requestCertificate;
        WriteBytes(fs::path(out) / (seed.name + ".bin"), serverFlight(std::move(setup)));
    }
    std::cout << ReadText(pki.Path() / "ca.pem");
}

}  // namespace
}  // namespace vimo::testing
