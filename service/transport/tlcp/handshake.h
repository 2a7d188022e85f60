// SPDX-License-Identifier: Apache-2.0
// The client's side of the TLCP handshake (GB/T 38636) as a state machine without I/O:
// it is fed the server's handshake messages and ChangeCipherSpec and says what to send.
//
// Conventions of this implementation, beside the standard's text, as independent servers
// read it:
// - SM2 signatures are over SM3(Z ‖ data) with the default ID "1234567812345678".
// - The ECC ServerKeyExchange signs client_random ‖ server_random ‖ the encryption
//   certificate with its 3-byte length.
// - ECDHE uses SM2 key agreement with the server as initiator (user A) and the client as
//   responder (user B), the client's and the server's encryption keys as static keys, and
//   the default ID for both; the curve is named by RFC 8998's value 41 for SM2.
// - Asked for a certificate, the client sends its signing certificate, then its encryption
//   certificate whenever the device holds one, in every suite.
// - The framing of the ECDHE ClientKeyExchange and the input of CertificateVerify follow
//   the Dialect (dialect.h): by default the bare parameters and SM3 of the handshake
//   messages so far.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transport/tlcp/dialect.h"
#include "transport/tlcp/record.h"
#include "transport/tlcp/suites.h"
#include "vimo/core/crypto.h"

namespace vimo::softmodule::tlcp {

enum class HandshakeType : std::uint8_t {
    ClientHello = 1,
    ServerHello = 2,
    Certificate = 11,
    ServerKeyExchange = 12,
    CertificateRequest = 13,
    ServerHelloDone = 14,
    CertificateVerify = 15,
    ClientKeyExchange = 16,
    Finished = 20,
};

/// The named curve of SM2 in key exchange parameters (RFC 8998's curveSM2).
inline constexpr std::uint16_t kCurveSm2 = 41;
inline constexpr std::uint8_t kNamedCurve = 3;
inline constexpr std::size_t kRandomSize = 32;
inline constexpr std::size_t kPreMasterSize = 48;
inline constexpr std::size_t kMasterSize = 48;
inline constexpr std::size_t kFinishedSize = 12;
/// The most certificates a server's Certificate message may hold: its two, and a chain.
inline constexpr std::size_t kMaxServerCertificates = 10;

/// The device's certificates and keys, offered when the server asks for a client certificate.
struct ClientIdentity {
    crypto::PrivateKey signingKey;
    Bytes signingCertificate;
    /// Needed by the ECDHE suites, whose key agreement uses the encryption key pair.
    std::optional<crypto::PrivateKey> encryptionKey;
    Bytes encryptionCertificate;
};

struct ClientOptions {
    /// The server's host name or IP address, checked against its certificates.
    std::string host;
    /// PEM trust anchors; the system's trust store when absent.
    std::optional<std::string> trustedPem;
    /// Offered suites in preference order.
    std::vector<CipherSuite> suites = DefaultCipherSuites();
    Dialect dialect;
    std::optional<ClientIdentity> identity;
};

/// One step of what the client sends: a handshake message, or ChangeCipherSpec after
/// which the client's records are protected with the new keys.
struct Outgoing {
    bool changeCipherSpec = false;
    Bytes message;
};

/// TLS alert descriptions, with the TLCP additions.
enum class AlertDescription : std::uint8_t {
    CloseNotify = 0,
    UnexpectedMessage = 10,
    BadRecordMac = 20,
    RecordOverflow = 22,
    HandshakeFailure = 40,
    BadCertificate = 42,
    UnsupportedCertificate = 43,
    CertificateUnknown = 46,
    IllegalParameter = 47,
    UnknownCa = 48,
    DecodeError = 50,
    DecryptError = 51,
    ProtocolVersion = 70,
    InternalError = 80,
};
/// The name of an alert description ("handshake_failure"), or its number.
std::string AlertName(std::uint8_t description);

class ClientHandshake {
public:
    /// Begins with a ClientHello for the options' suites.
    static Result<ClientHandshake> Start(ClientOptions options);

    /// What to send now, in order; empty while the server's turn lasts.
    std::vector<Outgoing> TakeOutgoing();
    /// Handles one whole handshake message (`whole` is its header and body). An error
    /// names the step and the reason, and FailureAlert tells what to tell the server.
    Result<void> OnMessage(HandshakeType type, crypto::ByteView body, crypto::ByteView whole);
    /// The server's ChangeCipherSpec: returns the protection of the server's next records.
    Result<RecordProtection> OnChangeCipherSpec();
    /// The protection of the client's records after its ChangeCipherSpec.
    RecordProtection TakeClientProtection();

    /// When the server refuses the client's flight (with the alert it sent, or none when it
    /// just closed or reset the connection): the step it may have read differently and the
    /// setting to try, as " (after STEP; try SETTING = VALUE)"; empty when no setting applies.
    std::string DialectHint(std::optional<std::uint8_t> alert) const;

    bool Done() const { return m_expect == Expect::Done; }
    AlertDescription FailureAlert() const { return m_alert; }

private:
    enum class Expect {
        ServerHello,
        Certificate,
        KeyExchange,
        RequestOrDone,
        ChangeCipherSpec,
        Finished,
        Done
    };

    explicit ClientHandshake(ClientOptions options) : m_options(std::move(options)) {}
    std::unexpected<Error> fail(AlertDescription alert, ErrorKind kind, const std::string& text);

    Result<void> onServerHello(crypto::ByteView body);
    Result<void> onCertificate(crypto::ByteView body);
    Result<void> onKeyExchange(crypto::ByteView body);
    Result<void> onCertificateRequest(crypto::ByteView body);
    Result<void> onHelloDone(crypto::ByteView body);
    Result<void> onFinished(crypto::ByteView body);

    Result<void> verifyServerSignature(crypto::ByteView signed_, crypto::ByteView signature);
    Result<SecureBytes> eccPreMaster(Bytes& exchange);
    Result<SecureBytes> ecdhePreMaster(Bytes& exchange);
    Result<void> sendCertificateVerify(const ClientIdentity& identity);
    Result<void> sendClientFlight();
    void queue(HandshakeType type, crypto::ByteView body);
    Result<Bytes> finishedData(std::string_view label) const;

    ClientOptions m_options;
    Expect m_expect = Expect::ServerHello;
    AlertDescription m_alert = AlertDescription::HandshakeFailure;
    CipherSuite m_suite;
    Bytes m_transcript;
    Bytes m_clientRandom;
    Bytes m_serverRandom;
    crypto::PublicKey m_serverSigningKey{};
    crypto::PublicKey m_serverEncryptionKey{};
    Bytes m_serverEncryptionCertificate;
    crypto::PublicKey m_serverEphemeral{};
    bool m_certificateRequested = false;
    bool m_certificateVerifySent = false;
    SecureBytes m_master;
    std::optional<RecordKeys> m_keys;
    std::vector<Outgoing> m_outgoing;
};

}  // namespace vimo::softmodule::tlcp
