// SPDX-License-Identifier: Apache-2.0
// A small TLCP server thread on 127.0.0.1 for tests of the module's TLCP client: it takes
// one connection, runs the server's side of the handshake (its own code; only record
// protection and the crypto layer are shared with the module), reads one request head,
// answers and closes with close_notify. Every wait is bounded by kDefaultTimeout.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vimo/core/crypto.h"

namespace vimo::testing {

struct TlcpServerSetup {
    crypto::PrivateKey signingKey;
    Bytes signingCertificate;  ///< DER
    crypto::PrivateKey encryptionKey;
    Bytes encryptionCertificate;  ///< DER
    /// Further DER certificates sent after the two.
    std::vector<Bytes> chain;
    /// Suite ids the server accepts; it takes the client's first choice among them.
    std::vector<std::uint16_t> suites{0xE051, 0xE053, 0xE011, 0xE013};
    /// Answer with this suite whatever the client offered.
    std::optional<std::uint16_t> forcedSuite;
    /// Ask for a client certificate (always done for ECDHE suites).
    bool requestCertificate = false;
    // How the server reads the points where independent servers differ. The defaults are
    // those of the standard's structures; each switch is what some server does instead.
    /// ECDHE: the server is user A of the SM2 key agreement (false: the client is).
    bool serverInitiates = true;
    /// ECDHE: ClientECDHEParams come after their 2-byte length (answered with
    /// decode_error when the length is missing, and the bare form when it is present).
    bool lengthPrefixedEcdhe = false;
    /// CertificateVerify signs the handshake messages themselves, not their SM3 digest; a
    /// signature over the other form ends the connection without an alert (a digest server
    /// sends decrypt_error).
    bool verifyOverMessages = false;
    /// Takes an empty client certificate list or both certificates, and refuses a lone
    /// signing certificate with handshake_failure.
    bool bothCertificatesOrNone = false;
    /// The body of the ServerHelloDone, which should be empty.
    Bytes helloDoneBody;
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
};

/// What the server saw.
struct TlcpServerOutcome {
    bool handshakeDone = false;
    std::uint16_t suite = 0;
    std::vector<std::uint16_t> offered;
    /// Certificates the client sent, and whether its CertificateVerify checked out.
    std::size_t clientCertificates = 0;
    bool clientVerified = false;
    std::string request;
    /// The client answered the server's close_notify with its own.
    bool clientClosed = false;
    /// Why the server stopped early, if it did.
    std::string error;
};

class TlcpServer {
public:
    explicit TlcpServer(TlcpServerSetup setup);
    ~TlcpServer();
    TlcpServer(const TlcpServer&) = delete;
    TlcpServer& operator=(const TlcpServer&) = delete;

    std::uint16_t Port() const { return m_port; }
    /// Waits for the connection to end and tells what happened.
    TlcpServerOutcome Outcome();

private:
    void serve();

    TlcpServerSetup m_setup;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    TlcpServerOutcome m_outcome;
    std::thread m_thread;
};

}  // namespace vimo::testing
