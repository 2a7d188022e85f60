// SPDX-License-Identifier: Apache-2.0
#include "transport/tlcp/handshake.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "transport/tlcp/primitives.h"
#include "transport/tlcp/wire.h"

namespace vimo::softmodule::tlcp {
namespace {

using crypto::ByteView;

// The length of an encoded point: one prefix byte, then the x and y coordinates of kCoordinateSize
// bytes each.
constexpr std::size_t kPointSize = 1 + 2 * crypto::kCoordinateSize;
constexpr std::uint8_t kUncompressed = 0x04;

// The signer identity used on both sides: in SM2 digests for signing and verifying, and for both
// parties of the key agreement.
ByteView defaultId()
{
    return crypto::AsBytes(crypto::kDefaultSignerId);
}

// Writes the kUncompressed prefix, then x, then y, which is kPointSize bytes in all; pointFrom
// reads the same layout back.
Bytes uncompressed(const crypto::PublicKey& key)
{
    Bytes point{kUncompressed};
    PutBytes(point, key.x);
    PutBytes(point, key.y);
    return point;
}

// Accepts only exactly kPointSize bytes that start with kUncompressed. It does not check that the
// point lies on the curve; onKeyExchange does that afterwards with CheckPublicKey.
std::optional<crypto::PublicKey> pointFrom(ByteView bytes)
{
    if (bytes.size() != kPointSize || bytes[0] != kUncompressed) return std::nullopt;
    crypto::PublicKey key;
    std::copy_n(bytes.begin() + 1, key.x.size(), key.x.begin());
    std::copy_n(bytes.begin() + 1 + key.x.size(), key.y.size(), key.y.begin());
    return key;
}

/// ECParameters ‖ ECPoint of an ECDHE key exchange: named curve SM2 and the point.
Bytes ecdheParameters(const crypto::PublicKey& key)
{
    Bytes out;
    // The curve type byte and the 2-byte curve id go before the point, and the point carries a
    // 1-byte length.
    PutNumber(out, kNamedCurve, 1);
    PutNumber(out, kCurveSm2, 2);
    PutVector(out, uncompressed(key), 1);
    return out;
}

/// The client's ECDHE key exchange body in the framing the server reads.
Bytes clientEcdheParams(const crypto::PublicKey& key, EcdheClientParams framing)
{
    const Bytes parameters = ecdheParameters(key);
    // Bare sends the parameters unchanged, while LengthPrefixed wraps the same bytes in a 2-byte
    // length, so the two framings differ only in those two leading bytes.
    if (framing == EcdheClientParams::Bare) return parameters;
    Bytes framed;
    PutVector(framed, parameters, 2);
    return framed;
}

// DialectHint reads these alerts as the server rejecting the client's certificate rather than its
// CertificateVerify, so after one of them it suggests no change to the CertificateVerify setting.
bool isCertificateAlert(std::uint8_t alert)
{
    using enum AlertDescription;
    for (const AlertDescription a :
         {BadCertificate, UnsupportedCertificate, CertificateUnknown, UnknownCa})
        if (alert == static_cast<std::uint8_t>(a)) return true;
    return false;
}

// Builds the suffix that DialectHint returns and Connection appends to the failure message, e.g. "
// (after CertificateVerify; try tlcp_certificate_verify = messages)".
template <class Value>
std::string tryOther(std::string_view step, std::string_view setting, Value other)
{
    return " (after " + std::string(step) + "; try " + std::string(setting) + " = " +
           std::string(SettingValue(other)) + ")";
}

// Always prints four uppercase hex digits of the low 16 bits: 0x0101 gives "0x0101", 0xabcd gives
// "0xABCD" and 0x12345 gives "0x2345".
std::string hex16(std::uint64_t value)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text = "0x";
    for (int shift = 12; shift >= 0; shift -= 4) text += kDigits[(value >> shift) & 0xf];
    return text;
}

// Computes the SM2 digest of data with the key's own public key and the default identity, then
// signs that digest. Both CertificateVerify readings go through here and differ only in the data
// they pass.
Result<Bytes> sign(const crypto::PrivateKey& key, ByteView data)
{
    auto e = crypto::Sm2Digest(key.pub, defaultId(), data);
    if (!e) return e;
    auto signature = crypto::Sm2SignDigest(key, *e);
    if (!signature) return std::unexpected(signature.error());
    return crypto::EncodeSm2Signature(*signature);
}

}  // namespace

// A linear search by alert number. A number missing from the table falls back to its decimal
// value, so 99 gives "alert 99".
std::string AlertName(std::uint8_t description)
{
    static const std::pair<std::uint8_t, const char*> kNames[] = {
        {0, "close_notify"},
        {10, "unexpected_message"},
        {20, "bad_record_mac"},
        {21, "decryption_failed"},
        {22, "record_overflow"},
        {30, "decompression_failure"},
        {40, "handshake_failure"},
        {42, "bad_certificate"},
        {43, "unsupported_certificate"},
        {44, "certificate_revoked"},
        {45, "certificate_expired"},
        {46, "certificate_unknown"},
        {47, "illegal_parameter"},
        {48, "unknown_ca"},
        {49, "access_denied"},
        {50, "decode_error"},
        {51, "decrypt_error"},
        {70, "protocol_version"},
        {71, "insufficient_security"},
        {80, "internal_error"},
        {90, "user_canceled"},
        {100, "no_renegotiation"},
        {200, "unsupported_site2site"},
        {201, "no_area"},
        {202, "unsupported_areatype"},
        {203, "bad_ibcparam"},
        {204, "unsupported_ibcparam"},
        {205, "identity_need"},
    };
    for (const auto& [number, name] : kNames)
        if (number == description) return name;
    return "alert " + std::to_string(description);
}

Result<ClientHandshake> ClientHandshake::Start(ClientOptions options)
{
    // An empty suite list fails before any random bytes are drawn, so onServerHello always has at
    // least one offered suite to match against.
    if (options.suites.empty()) return Fail(ErrorKind::InvalidArgument, "no cipher suite to offer");
    ClientHandshake handshake(std::move(options));
    // The client random is a 4-byte timestamp followed by kRandomSize - 4 random bytes.
    // m_clientRandom keeps it for the server signature check, the master secret and the record
    // keys.
    auto random = crypto::RandomBytes(kRandomSize - 4);
    if (!random) return std::unexpected(random.error());
    PutNumber(handshake.m_clientRandom, static_cast<std::uint32_t>(std::time(nullptr)), 4);
    PutBytes(handshake.m_clientRandom, *random);

    Bytes hello;
    PutNumber(hello, kVersion, 2);
    PutBytes(hello, handshake.m_clientRandom);
    PutNumber(hello, 0, 1);  // no session to resume
    Bytes suites;
    // Each offered suite id is written as 2 bytes, in the order of options.suites. onServerHello
    // accepts only an id from this same list.
    for (const CipherSuite& suite : handshake.m_options.suites) PutNumber(suites, suite.id, 2);
    PutVector(hello, suites, 2);
    PutVector(hello, Bytes{0}, 1);  // the null compression method only
    // queue adds the ClientHello to the transcript, so it is the first message that every later
    // hash, signature and Finished covers.
    handshake.queue(HandshakeType::ClientHello, hello);
    return handshake;
}

std::vector<Outgoing> ClientHandshake::TakeOutgoing()
{
    // Hands each pending message over once: the vector is left empty, so a second call with
    // nothing new returns no messages.
    return std::exchange(m_outgoing, {});
}

// Frames the body as a type byte and a 3-byte length, then adds the framed message to the
// transcript before queueing it. Each message the client sends is built here, except the
// ChangeCipherSpec marker, which sendClientFlight pushes directly.
void ClientHandshake::queue(HandshakeType type, ByteView body)
{
    Bytes message;
    PutNumber(message, static_cast<std::uint8_t>(type), 1);
    PutVector(message, body, 3);
    PutBytes(m_transcript, message);
    m_outgoing.push_back({false, std::move(message)});
}

std::unexpected<Error> ClientHandshake::fail(AlertDescription alert, ErrorKind kind,
                                             const std::string& text)
{
    // Keeps the alert that FailureAlert later reports, so that Connection can send it to the
    // server along with the returned error.
    m_alert = alert;
    return Fail(kind, text);
}

Result<void> ClientHandshake::OnMessage(HandshakeType type, ByteView body, ByteView whole)
{
    const auto expected = [&](HandshakeType wanted) { return type == wanted; };
    // Each state accepts one message type (RequestOrDone accepts two). The whole framed message,
    // exactly as received, is added to the transcript before its handler runs, so it stays in the
    // transcript even when the handler fails.
    switch (m_expect) {
        case Expect::ServerHello:
            if (!expected(HandshakeType::ServerHello)) break;
            PutBytes(m_transcript, whole);
            return onServerHello(body);
        case Expect::Certificate:
            if (!expected(HandshakeType::Certificate)) break;
            PutBytes(m_transcript, whole);
            return onCertificate(body);
        case Expect::KeyExchange:
            if (!expected(HandshakeType::ServerKeyExchange)) break;
            PutBytes(m_transcript, whole);
            return onKeyExchange(body);
        case Expect::RequestOrDone:
            // A CertificateRequest is taken only once. A second one falls through to the
            // ServerHelloDone check and is refused as unexpected.
            if (expected(HandshakeType::CertificateRequest) && !m_certificateRequested) {
                PutBytes(m_transcript, whole);
                return onCertificateRequest(body);
            }
            if (!expected(HandshakeType::ServerHelloDone)) break;
            PutBytes(m_transcript, whole);
            return onHelloDone(body);
        case Expect::Finished:
            if (!expected(HandshakeType::Finished)) break;
            // The server's Finished is not added to the transcript, because onFinished checks it
            // against a hash of the transcript that comes before it.
            return onFinished(body);
        // After the client flight and until the server's ChangeCipherSpec, and again once Finished
        // has been checked, every handshake message is refused.
        case Expect::ChangeCipherSpec:
        case Expect::Done:
            break;
    }
    // Each mismatch ends here with unexpected_message and the number of the type that was
    // received.
    return fail(AlertDescription::UnexpectedMessage, ErrorKind::Failed,
                "unexpected handshake message " + std::to_string(static_cast<int>(type)));
}

Result<void> ClientHandshake::onServerHello(ByteView body)
{
    Reader in(body);
    const auto version = in.Number(2);
    const auto random = in.Take(kRandomSize);
    const auto session = in.Vector(1);
    const auto suite = in.Number(2);
    const auto compression = in.Number(1);
    // Extensions may follow, as one whole vector; the client asked for none.
    const bool extensionsWhole = in.Empty() || (in.Vector(2) && in.Empty());
    // A session id over 32 bytes counts as malformed. Extensions are tolerated only as a single
    // 2-byte-length vector that ends the body.
    if (!version || !random || !session || !suite || !compression || !extensionsWhole ||
        session->size() > 32)
        return fail(AlertDescription::DecodeError, ErrorKind::Failed, "server hello: malformed");
    if (*version != kVersion)
        return fail(
            AlertDescription::ProtocolVersion, ErrorKind::Failed,
            "server hello: the server speaks version " + hex16(*version) + ", not TLCP 0x0101");
    // The suite must be one that was offered. Its full entry becomes m_suite, not just its id, and
    // that entry decides between the ECC and ECDHE exchanges and which cipher the record keys use.
    const auto offered = std::find_if(m_options.suites.begin(), m_options.suites.end(),
                                      [&](const CipherSuite& s) { return s.id == *suite; });
    if (offered == m_options.suites.end())
        return fail(AlertDescription::IllegalParameter, ErrorKind::Failed,
                    "server hello: unknown cipher suite " + hex16(*suite) + " (not offered)");
    if (*compression != 0)
        return fail(AlertDescription::IllegalParameter, ErrorKind::Failed,
                    "server hello: compression is not supported");
    m_suite = *offered;
    m_serverRandom.assign(random->begin(), random->end());
    m_expect = Expect::Certificate;
    return {};
}

Result<void> ClientHandshake::onCertificate(ByteView body)
{
    Reader outer(body);
    // The body must be a single 3-byte-length list that fills it completely, and inside the list
    // each certificate is its own 3-byte vector.
    const auto list = outer.Vector(3);
    if (!list || !outer.Empty())
        return fail(AlertDescription::DecodeError, ErrorKind::Failed,
                    "server certificate: malformed");
    std::vector<Bytes> certificates;
    for (Reader in(*list); !in.Empty();) {
        const auto der = in.Vector(3);
        if (!der)
            return fail(AlertDescription::DecodeError, ErrorKind::Failed,
                        "server certificate: malformed");
        // The cap is checked before adding, so at most kMaxServerCertificates are kept, and one
        // more is refused without being stored.
        if (certificates.size() == kMaxServerCertificates)
            return fail(AlertDescription::BadCertificate, ErrorKind::VerifyFailed,
                        "server certificate: more than " + std::to_string(kMaxServerCertificates) +
                            " certificates");
        certificates.emplace_back(der->begin(), der->end());
    }
    // The signing certificate first, the encryption certificate second, then their chain.
    if (certificates.size() < 2)
        return fail(AlertDescription::BadCertificate, ErrorKind::VerifyFailed,
                    "server certificate: expected a signing and an encryption certificate, got " +
                        std::to_string(certificates.size()));
    // All certificates after the first two form the chain for verifying both of them, and both are
    // checked against the same host and trusted PEM.
    const std::span<const Bytes> chain = std::span(certificates).subspan(2);
    const PeerCheck check{m_options.host, m_options.trustedPem};
    auto signing = VerifyPeerCertificate(certificates[0], chain, check, CertificateRole::Signing);
    if (!signing)
        return fail(AlertDescription::BadCertificate, ErrorKind::VerifyFailed,
                    "server signing certificate: " + signing.error().message);
    auto encryption =
        VerifyPeerCertificate(certificates[1], chain, check, CertificateRole::Encryption);
    if (!encryption)
        return fail(AlertDescription::BadCertificate, ErrorKind::VerifyFailed,
                    "server encryption certificate: " + encryption.error().message);
    m_serverSigningKey = *signing;
    m_serverEncryptionKey = *encryption;
    // The encryption certificate is kept whole because the ECC key exchange signs it.
    m_serverEncryptionCertificate = std::move(certificates[1]);
    m_expect = Expect::KeyExchange;
    return {};
}

Result<void> ClientHandshake::verifyServerSignature(ByteView signedPart, ByteView signature)
{
    // The signed data is the client random, then the server random, then signedPart, digested with
    // the server's signing key and the default identity. A failed digest or an undecodable
    // signature gives decode_error; a signature that does not verify gives decrypt_error.
    Bytes data = m_clientRandom;
    PutBytes(data, m_serverRandom);
    PutBytes(data, signedPart);
    auto e = crypto::Sm2Digest(m_serverSigningKey, defaultId(), data);
    auto decoded = crypto::DecodeSm2Signature(signature);
    if (!e || !decoded)
        return fail(AlertDescription::DecodeError, ErrorKind::VerifyFailed,
                    "server key exchange: malformed signature");
    auto valid = crypto::Sm2VerifyDigest(m_serverSigningKey, *e, *decoded);
    if (!valid || !*valid)
        return fail(AlertDescription::DecryptError, ErrorKind::VerifyFailed,
                    "server key exchange: bad signature");
    return {};
}

Result<void> ClientHandshake::onKeyExchange(ByteView body)
{
    Reader in(body);
    Bytes signedPart;
    // For ECC the body carries only the signature, and the signed part is the server's encryption
    // certificate framed with a 3-byte length. For ECDHE the signed part is the parameters in
    // front of the signature.
    if (m_suite.exchange == KeyExchange::Ecc) {
        PutVector(signedPart, m_serverEncryptionCertificate, 3);
    } else {
        const auto curveType = in.Number(1);
        const auto curve = in.Number(2);
        const auto point = in.Vector(1);
        if (!curveType || !curve || !point)
            return fail(AlertDescription::DecodeError, ErrorKind::Failed,
                        "server key exchange: malformed");
        if (*curveType != kNamedCurve || *curve != kCurveSm2)
            return fail(AlertDescription::IllegalParameter, ErrorKind::Failed,
                        "server key exchange: the curve is not SM2");
        const auto key = pointFrom(*point);
        if (!key || !crypto::CheckPublicKey(*key))
            return fail(AlertDescription::IllegalParameter, ErrorKind::Failed,
                        "server key exchange: the server's point is not on the SM2 curve");
        m_serverEphemeral = *key;
        // The signed part is taken as the body minus what is still unread. Once pointFrom has
        // accepted the point, that is 1 + 2 + 1 + kPointSize bytes: curve type, curve id, point
        // length and point.
        signedPart.assign(body.begin(), body.end() - static_cast<std::ptrdiff_t>(in.Rest().size()));
    }
    // The signature must be the last item in the body; any trailing bytes make the message
    // malformed.
    const auto signature = in.Vector(2);
    if (!signature || !in.Empty())
        return fail(AlertDescription::DecodeError, ErrorKind::Failed,
                    "server key exchange: malformed");
    if (auto ok = verifyServerSignature(signedPart, *signature); !ok) return ok;
    m_expect = Expect::RequestOrDone;
    return {};
}

Result<void> ClientHandshake::onCertificateRequest(ByteView body)
{
    Reader in(body);
    // The certificate types and authorities do not change what the device can offer.
    const auto types = in.Vector(1);
    const auto authorities = in.Vector(2);
    if (!types || !authorities || !in.Empty())
        return fail(AlertDescription::DecodeError, ErrorKind::Failed,
                    "certificate request: malformed");
    m_certificateRequested = true;
    return {};
}

Result<void> ClientHandshake::onHelloDone(ByteView body)
{
    if (!body.empty())
        return fail(AlertDescription::DecodeError, ErrorKind::Failed,
                    "server hello done: malformed");
    // The whole client flight is built when ServerHelloDone arrives. The state moves on only if
    // building it succeeded.
    if (auto sent = sendClientFlight(); !sent) return sent;
    m_expect = Expect::ChangeCipherSpec;
    return {};
}

Result<SecureBytes> ClientHandshake::eccPreMaster(Bytes& exchange)
{
    // The pre-master is the 2 version bytes followed by kPreMasterSize - 2 random bytes. The
    // plaintext is returned to derive the master secret, and only its encryption goes into
    // exchange.
    auto random = crypto::RandomSecret(kPreMasterSize - 2);
    if (!random) return random;
    SecureBytes preMaster{kVersion >> 8, kVersion & 0xff};
    preMaster.insert(preMaster.end(), random->begin(), random->end());
    auto encrypted = crypto::Sm2Encrypt(m_serverEncryptionKey, preMaster);
    if (!encrypted) return std::unexpected(encrypted.error());
    crypto::Sm2CipherRecord record;
    // Reads the encrypted output as a prefix byte, x, y, kSm3Size bytes of hash and then the
    // ciphertext. It re-encodes these parts with EncodeSm2Cipher and writes the result with a
    // 2-byte length.
    const ByteView raw = *encrypted;
    std::copy_n(raw.begin() + 1, record.x.size(), record.x.begin());
    std::copy_n(raw.begin() + 1 + record.x.size(), record.y.size(), record.y.begin());
    const ByteView rest = raw.subspan(kPointSize);
    record.hash.assign(rest.begin(), rest.begin() + crypto::kSm3Size);
    record.cipher.assign(rest.begin() + crypto::kSm3Size, rest.end());
    auto der = crypto::EncodeSm2Cipher(record);
    if (!der) return std::unexpected(der.error());
    PutVector(exchange, *der, 2);
    return preMaster;
}

Result<SecureBytes> ClientHandshake::ecdhePreMaster(Bytes& exchange)
{
    const auto& identity = m_options.identity;
    // ECDHE needs a certificate request from the server and an identity with both an encryption
    // key and an encryption certificate. Without all of these it fails with handshake_failure
    // before any key is generated.
    if (!m_certificateRequested || !identity || !identity->encryptionKey ||
        identity->encryptionCertificate.empty())
        return fail(AlertDescription::HandshakeFailure, ErrorKind::Failed,
                    "client key exchange: ECDHE needs the device's encryption key pair and "
                    "certificate, and a server that asks for them");
    auto ephemeral = crypto::GenerateSm2Key();
    if (!ephemeral) return std::unexpected(ephemeral.error());
    // The server is user A of the key agreement, the client user B.
    const Sm2Agreement agreement{false,
                                 *identity->encryptionKey,
                                 *ephemeral,
                                 m_serverEncryptionKey,
                                 m_serverEphemeral,
                                 defaultId(),
                                 defaultId()};
    auto preMaster = Sm2AgreeKey(agreement, kPreMasterSize);
    // A failed agreement becomes illegal_parameter, with the agreement's own message after "client
    // key exchange: ".
    if (!preMaster)
        return fail(AlertDescription::IllegalParameter, ErrorKind::Failed,
                    "client key exchange: " + preMaster.error().message);
    // Only the client's fresh ephemeral public key goes on the wire, framed as the dialect setting
    // chooses.
    PutBytes(exchange, clientEcdheParams(ephemeral->pub, m_options.dialect.ecdheClientParams));
    return preMaster;
}

Result<void> ClientHandshake::sendClientFlight()
{
    const auto& identity = m_options.identity;
    // Fixed before the flight is built. If the server asked for a certificate but there is no
    // identity, the Certificate message carries an empty list and no CertificateVerify follows.
    const bool withCertificate = m_certificateRequested && identity.has_value();
    if (m_certificateRequested) {
        Bytes list;
        if (identity) {
            PutVector(list, identity->signingCertificate, 3);
            if (!identity->encryptionCertificate.empty())
                PutVector(list, identity->encryptionCertificate, 3);
        }
        Bytes body;
        PutVector(body, list, 3);
        queue(HandshakeType::Certificate, body);
    }
    Bytes exchange;
    // The exchange body and the pre-master both come from the method the suite chooses, so
    // ClientKeyExchange is queued only once the pre-master exists.
    auto preMaster =
        m_suite.exchange == KeyExchange::Ecc ? eccPreMaster(exchange) : ecdhePreMaster(exchange);
    if (!preMaster) return std::unexpected(preMaster.error());
    queue(HandshakeType::ClientKeyExchange, exchange);

    Bytes randoms = m_clientRandom;
    PutBytes(randoms, m_serverRandom);
    // The master secret comes from the PRF over the pre-master, using the "master secret" label
    // and the client random followed by the server random. m_keys must be set here because
    // OnChangeCipherSpec and TakeClientProtection both read it.
    auto master = TlcpPrf(*preMaster, "master secret", randoms, kMasterSize);
    if (!master) return std::unexpected(master.error());
    m_master = std::move(*master);
    auto keys = DeriveRecordKeys(m_suite.cipher, m_master, m_clientRandom, m_serverRandom);
    if (!keys) return std::unexpected(keys.error());
    m_keys.emplace(std::move(*keys));

    // CertificateVerify is queued after ClientKeyExchange, so its signature covers the transcript
    // up to and including that message.
    if (withCertificate)
        if (auto sent = sendCertificateVerify(*identity); !sent) return sent;
    // This ChangeCipherSpec marker is neither framed nor added to the transcript.
    // Connection::Impl::sendOutgoing sends it and then installs TakeClientProtection as its write
    // protection, so the Finished queued next is sealed with the new keys.
    m_outgoing.push_back({true, {}});
    // The client Finished covers the transcript up to and including CertificateVerify. queue then
    // adds this Finished to the transcript, so the server Finished checked later covers it as
    // well.
    auto finished = finishedData("client finished");
    if (!finished) return std::unexpected(finished.error());
    queue(HandshakeType::Finished, *finished);
    return {};
}

Result<void> ClientHandshake::sendCertificateVerify(const ClientIdentity& identity)
{
    Result<Bytes> signature;
    // The Messages reading signs the raw transcript, and Sm3Digest signs its SM3 hash. Either way,
    // sign() applies the SM2 digest with the identity on top.
    if (m_options.dialect.certificateVerify == CertificateVerifyInput::Messages) {
        signature = sign(identity.signingKey, m_transcript);
    } else {
        auto transcriptHash = crypto::Sm3(m_transcript);
        if (!transcriptHash) return std::unexpected(transcriptHash.error());
        signature = sign(identity.signingKey, *transcriptHash);
    }
    if (!signature) return std::unexpected(signature.error());
    Bytes body;
    PutVector(body, *signature, 2);
    queue(HandshakeType::CertificateVerify, body);
    // DialectHint reads this flag, so it suggests the CertificateVerify setting only when a
    // CertificateVerify was actually sent.
    m_certificateVerifySent = true;
    return {};
}

std::string ClientHandshake::DialectHint(std::optional<std::uint8_t> alert) const
{
    // A hint is given only once the client flight has gone out, because both settings shape only
    // that flight. For ECDHE, a decode_error alert points at the ClientKeyExchange framing;
    // otherwise a sent CertificateVerify is suspected unless the alert concerns certificates. For
    // example, an ECC handshake that sent CertificateVerify and got no alert suggests the other
    // CertificateVerify reading.
    const bool flightSent = m_expect == Expect::ChangeCipherSpec || m_expect == Expect::Finished;
    if (!flightSent) return {};
    const auto decodeError = static_cast<std::uint8_t>(AlertDescription::DecodeError);
    const auto& dialect = m_options.dialect;
    if (m_suite.exchange == KeyExchange::Ecdhe && alert == decodeError)
        return tryOther("ClientKeyExchange", kEcdheClientParamsSetting,
                        dialect.ecdheClientParams == EcdheClientParams::Bare
                            ? EcdheClientParams::LengthPrefixed
                            : EcdheClientParams::Bare);
    if (m_certificateVerifySent && !(alert && isCertificateAlert(*alert)))
        return tryOther("CertificateVerify", kCertificateVerifySetting,
                        dialect.certificateVerify == CertificateVerifyInput::Sm3Digest
                            ? CertificateVerifyInput::Messages
                            : CertificateVerifyInput::Sm3Digest);
    return {};
}

Result<Bytes> ClientHandshake::finishedData(std::string_view label) const
{
    // Computes the PRF of the master secret with the label over the SM3 hash of the transcript,
    // giving kFinishedSize bytes. This builds the client Finished and checks the server's.
    auto transcriptHash = crypto::Sm3(m_transcript);
    if (!transcriptHash) return std::unexpected(transcriptHash.error());
    auto data = TlcpPrf(m_master, label, *transcriptHash, kFinishedSize);
    if (!data) return std::unexpected(data.error());
    return Bytes(data->begin(), data->end());
}

Result<RecordProtection> ClientHandshake::OnChangeCipherSpec()
{
    // Allowed only once, in the ChangeCipherSpec state with keys derived. A repeat fails because
    // the state has moved to Finished.
    if (m_expect != Expect::ChangeCipherSpec || !m_keys)
        return fail(AlertDescription::UnexpectedMessage, ErrorKind::Failed,
                    "unexpected ChangeCipherSpec");
    m_expect = Expect::Finished;
    // The server-side protection is moved out; Connection installs it as read protection, so the
    // server's Finished is opened with the new keys.
    return std::move(m_keys->server);
}

RecordProtection ClientHandshake::TakeClientProtection()
{
    // Requires m_keys to be set. Connection calls this at the marker, which sendClientFlight
    // pushes only after m_keys has been set.
    return std::move(m_keys->client);
}

Result<void> ClientHandshake::onFinished(ByteView body)
{
    if (body.size() != kFinishedSize)
        return fail(AlertDescription::DecodeError, ErrorKind::Failed, "server finished: malformed");
    auto expected = finishedData("server finished");
    if (!expected) return std::unexpected(expected.error());
    // The expected data covers the transcript without the server's own Finished, and the
    // comparison runs in constant time.
    if (!crypto::ConstantTimeEqual(*expected, body))
        return fail(AlertDescription::DecryptError, ErrorKind::VerifyFailed,
                    "server finished: verify data does not match");
    m_expect = Expect::Done;
    // The master secret is wiped once the handshake succeeds, so finishedData must not be called
    // after this point.
    WipeMemory(m_master.data(), m_master.size());
    m_master.clear();
    return {};
}

}  // namespace vimo::softmodule::tlcp
