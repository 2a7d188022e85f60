// SPDX-License-Identifier: Apache-2.0
#include "support/tlcp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "support/loopback_server.h"
#include "support/pty_session.h"
#include "transport/tlcp/primitives.h"
#include "transport/tlcp/record.h"
#include "transport/tlcp/wire.h"

namespace vimo::testing {
namespace {

using Clock = std::chrono::steady_clock;
using crypto::ByteView;
using softmodule::tlcp::ContentType;
using softmodule::tlcp::PutBytes;
using softmodule::tlcp::PutNumber;
using softmodule::tlcp::PutVector;
using softmodule::tlcp::Reader;
using softmodule::tlcp::RecordProtection;

constexpr std::uint8_t kClientHello = 1, kServerHello = 2, kCertificate = 11,
                       kServerKeyExchange = 12, kCertificateRequest = 13, kServerHelloDone = 14,
                       kCertificateVerify = 15, kClientKeyExchange = 16, kFinished = 20;
constexpr std::uint8_t kHandshakeFailure = 40, kDecodeError = 50, kDecryptError = 51;
const ByteView kId = crypto::AsBytes(crypto::kDefaultSignerId);

bool isEcdhe(std::uint16_t suite)
{
    return suite == 0xE051 || suite == 0xE011;
}
bool isGcm(std::uint16_t suite)
{
    return suite == 0xE051 || suite == 0xE053;
}

Bytes point(const crypto::PublicKey& key)
{
    Bytes out{0x04};
    PutBytes(out, key.x);
    PutBytes(out, key.y);
    return out;
}

Bytes signature(const crypto::PrivateKey& key, ByteView data)
{
    auto e = crypto::Sm2Digest(key.pub, kId, data);
    auto sig = e ? crypto::Sm2SignDigest(key, *e) : std::unexpected(e.error());
    auto der = sig ? crypto::EncodeSm2Signature(*sig) : std::unexpected(sig.error());
    EXPECT_TRUE(der);
    return der.value_or(Bytes{});
}

bool verified(const crypto::PublicKey& key, ByteView data, ByteView der)
{
    auto e = crypto::Sm2Digest(key, kId, data);
    auto sig = crypto::DecodeSm2Signature(der);
    if (!e || !sig) return false;
    auto valid = crypto::Sm2VerifyDigest(key, *e, *sig);
    return valid && *valid;
}

/// The server's side of one connection.
class Session {
public:
    Session(int fd, const TlcpServerSetup& setup, TlcpServerOutcome& outcome)
        : m_fd(fd), m_setup(setup), m_out(outcome), m_deadline(Clock::now() + kDefaultTimeout)
    {
    }

    void Run()
    {
        if (!hello() || !serverFlight() || !clientFlight() || !finish()) return;
        m_out.handshakeDone = true;
        exchange();
    }

private:
    bool fail(const std::string& why)
    {
        if (m_out.error.empty()) m_out.error = why;
        return false;
    }

    /// Tells the client with a fatal alert why the server stops.
    bool refuse(std::uint8_t alert, const std::string& why)
    {
        const std::uint8_t body[] = {2, alert};
        send(ContentType::Alert, body);
        return fail(why);
    }

    bool readRecord(ContentType& type, Bytes& fragment)
    {
        for (;;) {
            Reader in(m_received);
            const auto head = in.Take(5);
            if (head) {
                const std::size_t length = (std::size_t{(*head)[3]} << 8) | (*head)[4];
                if (const auto body = in.Take(length)) {
                    type = static_cast<ContentType>((*head)[0]);
                    auto opened = m_read.Open(type, *body);
                    m_received.erase(m_received.begin(),
                                     m_received.begin() + static_cast<std::ptrdiff_t>(5 + length));
                    if (!opened) return fail("record: " + opened.error().message);
                    fragment.assign(opened->begin(), opened->end());
                    if (type == ContentType::Alert && fragment.size() == 2)
                        m_lastAlert = fragment[1];
                    if (type == ContentType::Alert && fragment.size() == 2)
                        return fail("alert " + std::to_string(fragment[1]) + " from the client");
                    return true;
                }
            }
            if (!WaitReady(m_fd, POLLIN, m_deadline)) return fail("timed out");
            std::uint8_t chunk[20000];
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0) return fail("the client closed the connection");
            m_received.insert(m_received.end(), chunk, chunk + n);
        }
    }

    void send(ContentType type, ByteView fragment)
    {
        auto record = m_write.Seal(type, fragment);
        ASSERT_TRUE(record) << record.error().message;
        ::send(m_fd, record->data(), record->size(), MSG_NOSIGNAL);
    }

    void sendHandshake(std::uint8_t type, ByteView body)
    {
        Bytes message{type};
        PutVector(message, body, 3);
        PutBytes(m_transcript, message);
        const ByteView whole = message;
        for (std::size_t at = 0; at < whole.size(); at += softmodule::tlcp::kMaxFragment)
            send(ContentType::Handshake,
                 whole.subspan(at, std::min(softmodule::tlcp::kMaxFragment, whole.size() - at)));
    }

    /// The next handshake message of `type`; the transcript takes it.
    bool readHandshake(std::uint8_t type, Bytes& body)
    {
        while (m_handshake.size() < 4 ||
               m_handshake.size() < 4 + ((std::size_t{m_handshake[1]} << 16) |
                                         (std::size_t{m_handshake[2]} << 8) | m_handshake[3])) {
            ContentType recordType{};
            Bytes fragment;
            if (!readRecord(recordType, fragment)) return false;
            if (recordType != ContentType::Handshake)
                return fail("expected handshake message " + std::to_string(type));
            PutBytes(m_handshake, fragment);
        }
        const std::size_t length = (std::size_t{m_handshake[1]} << 16) |
                                   (std::size_t{m_handshake[2]} << 8) | m_handshake[3];
        if (m_handshake[0] != type)
            return fail("expected handshake message " + std::to_string(type) + ", got " +
                        std::to_string(m_handshake[0]));
        body.assign(m_handshake.data() + 4, m_handshake.data() + 4 + length);
        PutBytes(m_transcript, ByteView(m_handshake).first(4 + length));
        m_handshake.erase(m_handshake.begin(),
                          m_handshake.begin() + static_cast<std::ptrdiff_t>(4 + length));
        return true;
    }

    bool hello()
    {
        Bytes body;
        if (!readHandshake(kClientHello, body)) return false;
        Reader in(body);
        const auto version = in.Number(2);
        const auto random = in.Take(32);
        in.Vector(1);  // a session id; nothing is resumed
        const auto suites = in.Vector(2);
        if (!suites || *version != 0x0101) return fail("bad client hello");
        m_clientRandom.assign(random->begin(), random->end());
        for (Reader list(*suites); !list.Empty();)
            m_out.offered.push_back(static_cast<std::uint16_t>(*list.Number(2)));
        for (const std::uint16_t suite : m_out.offered)
            if (!m_suite && std::count(m_setup.suites.begin(), m_setup.suites.end(), suite) > 0)
                m_suite = suite;
        if (m_setup.forcedSuite) m_suite = *m_setup.forcedSuite;
        if (!m_suite) return refuse(kHandshakeFailure, "no common suite");
        m_out.suite = *m_suite;
        return true;
    }

    bool serverFlight()
    {
        auto random = crypto::RandomBytes(32);
        m_serverRandom = *random;
        Bytes hello;
        PutNumber(hello, 0x0101, 2);
        PutBytes(hello, m_serverRandom);
        PutNumber(hello, 0, 1);
        PutNumber(hello, *m_suite, 2);
        PutNumber(hello, 0, 1);
        sendHandshake(kServerHello, hello);

        Bytes list;
        PutVector(list, m_setup.signingCertificate, 3);
        PutVector(list, m_setup.encryptionCertificate, 3);
        for (const Bytes& der : m_setup.chain) PutVector(list, der, 3);
        Bytes certificates;
        PutVector(certificates, list, 3);
        sendHandshake(kCertificate, certificates);

        Bytes signedData = m_clientRandom;
        PutBytes(signedData, m_serverRandom);
        Bytes exchange;
        if (isEcdhe(*m_suite)) {
            m_ephemeral = *crypto::GenerateSm2Key();
            PutNumber(exchange, 3, 1);
            PutNumber(exchange, 41, 2);
            PutVector(exchange, point(m_ephemeral->pub), 1);
            PutBytes(signedData, exchange);
        } else {
            PutVector(signedData, m_setup.encryptionCertificate, 3);
        }
        PutVector(exchange, signature(m_setup.signingKey, signedData), 2);
        sendHandshake(kServerKeyExchange, exchange);

        m_requested = m_setup.requestCertificate || isEcdhe(*m_suite);
        if (m_requested) {
            Bytes request;
            PutVector(request, Bytes{64}, 1);  // ecdsa_sign
            PutNumber(request, 0, 2);          // any authority
            sendHandshake(kCertificateRequest, request);
        }
        sendHandshake(kServerHelloDone, m_setup.helloDoneBody);
        return true;
    }

    bool clientCertificates()
    {
        Bytes body;
        if (!readHandshake(kCertificate, body)) return false;
        Reader outer(body);
        const auto list = outer.Vector(3);
        if (!list) return fail("bad client certificate message");
        for (Reader in(*list); !in.Empty();) {
            const auto der = in.Vector(3);
            if (!der) return fail("bad client certificate message");
            m_clientCertificates.emplace_back(der->begin(), der->end());
        }
        m_out.clientCertificates = m_clientCertificates.size();
        if (m_setup.bothCertificatesOrNone && m_clientCertificates.size() == 1)
            return refuse(kHandshakeFailure, "a lone client signing certificate");
        return true;
    }

    bool preMaster(ByteView body, SecureBytes& out)
    {
        Reader in(body);
        if (!isEcdhe(*m_suite)) {
            const auto der = in.Vector(2);
            auto record = der ? crypto::DecodeSm2Cipher(*der) : Fail("no ciphertext");
            if (!record) return fail("bad ECC client key exchange");
            Bytes raw{0x04};
            PutBytes(raw, record->x);
            PutBytes(raw, record->y);
            PutBytes(raw, record->hash);
            PutBytes(raw, record->cipher);
            auto plain = crypto::Sm2Decrypt(m_setup.encryptionKey, raw);
            if (!plain || plain->size() != 48) return fail("cannot decrypt the pre-master secret");
            out = std::move(*plain);
            return true;
        }
        std::optional<ByteView> framed;
        if (m_setup.lengthPrefixedEcdhe) {
            framed = in.Vector(2);
            if (!framed || !in.Empty())
                return refuse(kDecodeError, "ECDHE client key exchange without its length");
            in = Reader(*framed);
        }
        const auto type = in.Number(1);
        const auto curve = in.Number(2);
        const auto pointBytes = in.Vector(1);
        if (!type || !curve || !pointBytes || !in.Empty() || *type != 3 || *curve != 41 ||
            pointBytes->size() != 65)
            return refuse(kDecodeError, "bad ECDHE client key exchange");
        if (m_clientCertificates.size() < 2) return fail("no client encryption certificate");
        auto staticKey = softmodule::tlcp::CertificatePublicKey(m_clientCertificates[1]);
        if (!staticKey) return fail("bad client encryption certificate");
        crypto::PublicKey peer;
        std::copy_n(pointBytes->begin() + 1, 32, peer.x.begin());
        std::copy_n(pointBytes->begin() + 33, 32, peer.y.begin());
        auto agreed = softmodule::tlcp::Sm2AgreeKey({m_setup.serverInitiates, m_setup.encryptionKey,
                                                     *m_ephemeral, *staticKey, peer, kId, kId},
                                                    48);
        if (!agreed) return fail("key agreement: " + agreed.error().message);
        out = std::move(*agreed);
        return true;
    }

    /// Checks the client's CertificateVerify over the handshake messages so far.
    bool clientVerify()
    {
        const Bytes signedData =
            m_setup.verifyOverMessages ? m_transcript : crypto::Sm3(m_transcript).value();
        Bytes verify;
        if (!readHandshake(kCertificateVerify, verify)) return false;
        auto key = softmodule::tlcp::CertificatePublicKey(m_clientCertificates[0]);
        Reader in(verify);
        const auto der = in.Vector(2);
        m_out.clientVerified = key && der && in.Empty() && verified(*key, signedData, *der);
        if (m_out.clientVerified) return true;
        if (m_setup.verifyOverMessages) return fail("bad client certificate verify");
        return refuse(kDecryptError, "bad client certificate verify");
    }

    bool clientFlight()
    {
        if (m_requested && !clientCertificates()) return false;
        Bytes exchange;
        if (!readHandshake(kClientKeyExchange, exchange)) return false;
        SecureBytes pre;
        if (!preMaster(exchange, pre)) return false;
        if (!m_clientCertificates.empty() && !clientVerify()) return false;
        Bytes randoms = m_clientRandom;
        PutBytes(randoms, m_serverRandom);
        m_master = *softmodule::tlcp::TlcpPrf(pre, "master secret", randoms, 48);
        auto keys = softmodule::tlcp::DeriveRecordKeys(isGcm(*m_suite)
                                                           ? softmodule::tlcp::BulkCipher::Sm4Gcm
                                                           : softmodule::tlcp::BulkCipher::Sm4Cbc,
                                                       m_master, m_clientRandom, m_serverRandom);
        if (!keys) return fail("key block");
        ContentType type{};
        Bytes change;
        if (!readRecord(type, change) || type != ContentType::ChangeCipherSpec)
            return fail("expected ChangeCipherSpec");
        m_read = std::move(keys->client);
        m_serverKeys = std::move(keys->server);
        const auto expected = *softmodule::tlcp::TlcpPrf(m_master, "client finished",
                                                         crypto::Sm3(m_transcript).value(), 12);
        Bytes finished;
        if (!readHandshake(kFinished, finished)) return false;
        if (!crypto::ConstantTimeEqual(expected, finished)) return fail("client finished differs");
        return true;
    }

    bool finish()
    {
        const std::uint8_t change[] = {1};
        send(ContentType::ChangeCipherSpec, change);
        m_write = std::move(m_serverKeys);
        const auto data = *softmodule::tlcp::TlcpPrf(m_master, "server finished",
                                                     crypto::Sm3(m_transcript).value(), 12);
        sendHandshake(kFinished, Bytes(data.begin(), data.end()));
        return true;
    }

    void exchange()
    {
        while (m_out.request.find("\r\n\r\n") == std::string::npos) {
            ContentType type{};
            Bytes fragment;
            if (!readRecord(type, fragment)) return;
            if (type == ContentType::ApplicationData)
                m_out.request.append(fragment.begin(), fragment.end());
        }
        const ByteView answer = crypto::AsBytes(m_setup.answer);
        for (std::size_t at = 0; at < answer.size(); at += 16384)
            send(ContentType::ApplicationData,
                 answer.subspan(at, std::min<std::size_t>(16384, answer.size() - at)));
        const std::uint8_t closeNotify[] = {1, 0};
        send(ContentType::Alert, closeNotify);
        ContentType type{};
        Bytes fragment;
        while (readRecord(type, fragment)) {
        }
        m_out.clientClosed = m_lastAlert == 0;
        if (m_out.clientClosed) m_out.error.clear();
    }

    int m_fd;
    const TlcpServerSetup& m_setup;
    TlcpServerOutcome& m_out;
    Clock::time_point m_deadline;
    RecordProtection m_read, m_write, m_serverKeys;
    Bytes m_received, m_handshake, m_transcript, m_clientRandom, m_serverRandom;
    std::optional<std::uint16_t> m_suite;
    std::optional<crypto::PrivateKey> m_ephemeral;
    bool m_requested = false;
    std::optional<std::uint8_t> m_lastAlert;
    std::vector<Bytes> m_clientCertificates;
    SecureBytes m_master;
};

}  // namespace

TlcpServer::TlcpServer(TlcpServerSetup setup) : m_setup(std::move(setup))
{
    m_listener = ListenOnLoopback(m_port);
    m_thread = std::thread([this] { serve(); });
}

TlcpServer::~TlcpServer()
{
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listener);
}

TlcpServerOutcome TlcpServer::Outcome()
{
    if (m_thread.joinable()) m_thread.join();
    return m_outcome;
}

void TlcpServer::serve()
{
    const auto deadline = Clock::now() + kDefaultTimeout;
    while (!m_stop && Clock::now() < deadline) {
        pollfd p{m_listener, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Session(fd, m_setup, m_outcome).Run();
        ::shutdown(fd, SHUT_WR);
        // Let the client read what was sent before the connection goes, and take what it
        // still sends: unread bytes would turn the close into a reset.
        const auto linger = Clock::now() + std::chrono::seconds(1);
        std::uint8_t drained[4096];
        while (WaitReady(fd, POLLIN, linger) && ::recv(fd, drained, sizeof drained, 0) > 0) {
        }
        ::close(fd);
        return;
    }
    m_outcome.error = "no connection";
}

}  // namespace vimo::testing
