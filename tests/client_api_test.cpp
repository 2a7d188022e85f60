// SPDX-License-Identifier: Apache-2.0
// The client API against the module on a private bus: what a third-party program does,
// without prompts, output or process exit. Results are checked against OpenSSL and the
// published vectors, not against the library's own arithmetic.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

#include "support/files.h"
#include "support/module_values.h"
#include "support/openssl_cli.h"
#include "support/private_bus.h"
#include "vimo/connection.h"
#include "vimo/core/crypto.h"
#include "vimo/core/wire.h"

namespace vimo::testing {
namespace {

const SecretString kFactory{kFactoryPin};
const SecretString kNewAdmin{"admin-pin-1"};
const SecretString kNewUser{"user-pin-1"};

Bytes bytesOf(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

Bytes bytesOf(const SecureBytes& secure)
{
    return Bytes(secure.begin(), secure.end());
}

// Decrypted plaintext leaves the library only in buffers that wipe themselves.
static_assert(
    std::is_same_v<decltype(std::declval<Session&>().Decrypt(0, {}, {})), Result<SecureBytes>>);
static_assert(
    std::is_same_v<decltype(std::declval<CipherStream&>().Update({})), Result<SecureBytes>>);
static_assert(std::is_same_v<decltype(std::declval<CipherStream&>().Final()), Result<SecureBytes>>);
static_assert(std::is_same_v<decltype(std::declval<CipherStream&>().UpdateUnsplit({})),
                             Result<Reported<SecureBytes>>>);
static_assert(std::is_same_v<decltype(std::declval<CipherStream&>().FinalReported()),
                             Result<Reported<SecureBytes>>>);

class ClientApi : public ModuleTest {
protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        auto connection = Connection::ConnectTo(Address());
        ASSERT_TRUE(connection) << connection.error().message;
        m_connection = std::move(*connection);
    }

    /// A session in which the role is logged in with `pin`.
    Session LoggedIn(std::uint32_t role, const SecretString& pin)
    {
        auto session = m_connection.OpenSession();
        EXPECT_TRUE(session) << session.error().message;
        auto login = session->Login(role, pin);
        EXPECT_TRUE(login && login->result == 0)
            << (login ? std::to_string(login->result) : login.error().message);
        return std::move(*session);
    }

    /// Initialises the module with kNewAdmin and kNewUser.
    void Initialise()
    {
        Session admin = LoggedIn(kAdminPin, kFactory);
        auto done = admin.Initialize(kFactory, kNewAdmin, kNewUser, false);
        ASSERT_TRUE(done) << done.error().message;
    }

    /// Whether the module still knows the session id on this connection (sessions belong
    /// to their connection); asked with a wrong PIN, which a known session answers with a
    /// result, an unknown one with an error.
    bool Known(std::uint32_t sessionId)
    {
        return bool(m_connection.AttachSession(sessionId).Login(kUserPin, SecretString("0")));
    }

    TempDir m_dir;
    Connection m_connection;
};

TEST(ClientApiConnect, UnreachableBusIsAnErrorNotAnExit)
{
    auto connection = Connection::ConnectTo("unix:path=/nonexistent/vimo-bus");
    ASSERT_FALSE(connection);
    EXPECT_FALSE(connection.error().message.empty());

    Connection none;
    EXPECT_FALSE(none);
    auto state = none.GetState();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message, "GetState: not connected");
}

TEST_F(ClientApi, RootQueries)
{
    EXPECT_EQ(m_connection.GetState().value(), 2u);
    EXPECT_EQ(m_connection.ListDevice().value(), std::vector<std::string>{"vimo-soft-0"});
    const ModuleInfo info = m_connection.GetInfo().value();
    EXPECT_EQ(info.DevInfo.Label, "vimo-soft-0");
    const PinInfo pin = m_connection.GetPINInfo(kUser).value();
    EXPECT_EQ(pin.maxRetries, 10u);
    EXPECT_EQ(pin.remainingRetries, 10u);
    EXPECT_TRUE(pin.isDefaultPin);
    EXPECT_TRUE(m_connection.SetDefaultDevice("vimo-soft-0"));
    EXPECT_FALSE(m_connection.SetDefaultDevice("no-such-device"));
    EXPECT_FALSE(m_connection.GetPINInfo(7));
}

TEST_F(ClientApi, SessionsCloseThemselvesAndMove)
{
    std::uint32_t id = 0;
    {
        Session first = m_connection.OpenSession().value();
        id = first.Id();
        EXPECT_EQ(first.Salt().size(), 16u);
        Session moved = std::move(first);
        EXPECT_TRUE(Known(id));
    }
    EXPECT_FALSE(Known(id)) << "the session outlived its object";

    Session closed = m_connection.OpenSession().value();
    ASSERT_TRUE(closed.Close());
    EXPECT_TRUE(closed.Close()) << "a second Close has nothing to do";
    EXPECT_FALSE(closed.GenRandom(4)) << "calls after Close must fail";

    Session kept = m_connection.OpenSession().value();
    const std::uint32_t keptId = kept.Release();
    {
        Session gone = std::move(kept);
    }
    EXPECT_TRUE(Known(keptId));
}

// A moved connection is the same connection: what was made from it before the move goes on
// working through its new owner, and closes its module session there.
TEST_F(ClientApi, SessionsAndStreamsFollowAMovedConnection)
{
    Initialise();
    Session session = LoggedIn(kUserPin, kNewUser);
    const std::uint32_t id = session.Id();
    DigestStream digest = session.DigestInit(ECCPublicKeyBlob{}, {}).value();
    {
        Connection kept = std::move(m_connection);
        ASSERT_FALSE(m_connection) << "a moved-from connection is not connected";
        auto random = session.GenRandom(8);
        ASSERT_TRUE(random) << random.error().message;
        ASSERT_TRUE(digest.Update(bytesOf("abc")));
        EXPECT_EQ(crypto::ToHex(digest.Final().value()),
                  "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
        m_connection = std::move(kept);
    }
    ASSERT_TRUE(Known(id));
    const auto closed = session.Close();
    ASSERT_TRUE(closed) << closed.error().message;
    EXPECT_FALSE(Known(id)) << "the session outlived its Close";
}

// The programs act on sessions by id: an attached (or released) session is closed by its
// Close only, never when its object goes or is assigned over.
TEST_F(ClientApi, AttachedSessionsCloseOnlyWhenAsked)
{
    Session opened = m_connection.OpenSession().value();
    EXPECT_TRUE(opened.Owns());
    const Bytes salt = opened.Salt();
    const std::uint32_t id = opened.Release();
    EXPECT_FALSE(opened.Owns());
    {
        Session attached = m_connection.AttachSession(id, salt);
        EXPECT_FALSE(attached.Owns());
        EXPECT_EQ(attached.Id(), id);
        auto login = attached.Login(kUserPin, kFactory);
        ASSERT_TRUE(login) << login.error().message;
        EXPECT_EQ(login->result, 0u) << "the attached session proves the PIN under its salt";
        Session moved = std::move(attached);
        moved = m_connection.OpenSession().value();
    }
    EXPECT_TRUE(Known(id)) << "an attached session was closed by its object";

    ASSERT_TRUE(m_connection.AttachSession(id).Close());
    EXPECT_FALSE(Known(id));
    EXPECT_FALSE(m_connection.AttachSession(id).Close()) << "closed twice";

    Session released = m_connection.OpenSession().value();
    const std::uint32_t other = released.Release();
    ASSERT_TRUE(released.Close()) << "a released session still closes when asked";
    EXPECT_FALSE(Known(other));
}

TEST_F(ClientApi, PinsCountRetriesAndChange)
{
    Session session = m_connection.OpenSession().value();
    const PinOutcome wrong = session.Login(kUserPin, SecretString("87654321")).value();
    EXPECT_EQ(wrong.result, kPinIncorrect);
    EXPECT_EQ(wrong.retryCount, 9u);
    EXPECT_EQ(session.Login(kUserPin, kFactory).value().result, 0u);

    Initialise();
    EXPECT_EQ(m_connection.GetState().value(), 3u);
    Session user = LoggedIn(kUserPin, kNewUser);
    const PinOutcome badOld =
        user.ChangePIN(kUserPin, SecretString("not-the-pin"), SecretString("user-pin-2")).value();
    EXPECT_EQ(badOld.result, kPinIncorrect);
    EXPECT_EQ(user.ChangePIN(kUserPin, kNewUser, SecretString("user-pin-2")).value().result, 0u);
    EXPECT_FALSE(m_connection.GetPINInfo(kUserPin).value().isDefaultPin);

    Session admin = LoggedIn(kAdminPin, kNewAdmin);
    EXPECT_EQ(admin.UnlockUser(kNewAdmin, SecretString("user-pin-3")).value().result, 0u);
    EXPECT_EQ(LoggedIn(kUserPin, SecretString("user-pin-3")).Id() != 0, true);
    EXPECT_TRUE(admin.ChangeSessionTimeout(600));
}

// A third-party signer: make the key pair, sign a digest, and let OpenSSL verify it.
TEST_F(ClientApi, SignatureVerifiesWithOpenssl)
{
    Initialise();
    Session user = LoggedIn(kUserPin, kNewUser);
    const ECCPublicKeyBlob publicKey = user.GenSM2KeyPair().value();
    const std::string pem = user.ExportPublicKey(true).value();
    ASSERT_EQ(PemBytesToECCPublicKey(crypto::AsBytes(pem)).value().XCoordinate,
              publicKey.XCoordinate);

    const Bytes digest = crypto::Sm3(bytesOf("signed through the API")).value();
    const ECCSignatureBlob signature = user.SM2SignData(digest).value();
    EXPECT_TRUE(user.SM2Verify(publicKey, digest, signature));
    EXPECT_TRUE(user.SM2Verify(ECCPublicKeyBlob{}, digest, signature))
        << "empty key: the signing key";
    Bytes other = digest;
    other[0] ^= 1;
    EXPECT_FALSE(user.SM2Verify(publicKey, other, signature));

    WriteText(m_dir.Path() / "pub.pem", pem);
    WriteBytes(m_dir.Path() / "e.bin", digest);
    WriteBytes(m_dir.Path() / "sig.der", signatureBlob2Asn1(signature).value());
    EXPECT_TRUE(RunOpenssl(m_dir.Path(),
                           "pkeyutl -verify -pubin -inkey pub.pem -in e.bin -sigfile sig.der"));

    EXPECT_EQ(user.GenRandom(48).value().size(), 48u);
    // SM2 keeps the length: C2 is as long as the plaintext.
    EXPECT_EQ(user.ExtEncrypt(publicKey, bytesOf("to the key")).value().Cipher.size(), 10u);
}

TEST_F(ClientApi, StreamsMatchLocalSm4AndSm3)
{
    Initialise();
    Session user = LoggedIn(kUserPin, kNewUser);
    const SessionKey key = user.GenerateSessionKey(kAlgSm4Cbc).value();
    ASSERT_EQ(key.key.size(), 16u);
    const Bytes iv(16, 0x5a);
    const ECCBlockCipherParam param{iv, 16, 1, 0};
    const Bytes plain = bytesOf("forty bytes of plaintext for the stream");

    CipherStream encrypting = user.EncryptInit(key.keyId, param).value();
    Bytes cipher = bytesOf(encrypting.Update(ByteSpan(plain).first(20)).value());
    const SecureBytes rest = encrypting.Update(ByteSpan(plain).subspan(20)).value();
    cipher.insert(cipher.end(), rest.begin(), rest.end());
    const SecureBytes tail = encrypting.Final().value();
    cipher.insert(cipher.end(), tail.begin(), tail.end());
    EXPECT_EQ(cipher, crypto::Sm4Encrypt(crypto::Sm4Mode::Cbc, key.key, iv, plain, true).value());
    EXPECT_FALSE(encrypting.Final()) << "Final ends the stream";

    EXPECT_EQ(bytesOf(user.Decrypt(key.keyId, param, cipher).value()), plain);
    EXPECT_EQ(user.Encrypt(key.keyId, param, plain).value(), cipher);

    EXPECT_EQ(crypto::ToHex(user.Digest(ECCPublicKeyBlob{}, {}, bytesOf("abc")).value()),
              "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    DigestStream digest = user.DigestInit(ECCPublicKeyBlob{}, {}).value();
    ASSERT_TRUE(digest.Update(bytesOf("ab")));
    ASSERT_TRUE(digest.Update(bytesOf("c")));
    EXPECT_EQ(crypto::ToHex(digest.Final().value()),
              "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");

    // CBC-MAC: the last block of CBC encryption with the same key, IV and padding.
    const Bytes mac = user.Mac(key.keyId, param, plain).value();
    EXPECT_EQ(mac, Bytes(cipher.end() - 16, cipher.end()));

    EXPECT_FALSE(user.EncryptInit(key.keyId + 1000, param)) << "unknown key";
}

// Data longer than one piece travels in several calls sent back to back; what comes back
// must be what one call over all of it gives, here checked against the openssl command line.
TEST_F(ClientApi, LargeStreamDataMatchesOpenssl)
{
    Initialise();
    Session user = LoggedIn(kUserPin, kNewUser);
    const SessionKey key = user.GenerateSessionKey(kAlgSm4Cbc).value();
    const Bytes iv(16, 0xa5);
    const ECCBlockCipherParam param{iv, 16, 1, 0};
    const Bytes plain = crypto::RandomBytes(3 * 32 * 1024 + 1003).value();
    WriteBytes(m_dir.Path() / "plain", plain);
    ASSERT_TRUE(RunOpenssl(m_dir.Path(), "enc -sm4-cbc -K " + crypto::ToHex(key.key) + " -iv " +
                                             crypto::ToHex(iv) + " -in plain -out cipher"));
    ASSERT_TRUE(RunOpenssl(m_dir.Path(), "dgst -sm3 -binary -out digest plain"));
    const Bytes cipher = ReadBytes(m_dir.Path() / "cipher");

    EXPECT_EQ(user.Encrypt(key.keyId, param, plain).value(), cipher);
    EXPECT_EQ(bytesOf(user.Decrypt(key.keyId, param, cipher).value()), plain);
    EXPECT_EQ(user.Digest(ECCPublicKeyBlob{}, {}, plain).value(),
              ReadBytes(m_dir.Path() / "digest"));
    EXPECT_EQ(user.Mac(key.keyId, param, plain).value(), Bytes(cipher.end() - 16, cipher.end()));

    CipherStream ended = user.EncryptInit(key.keyId, param).value();
    ASSERT_TRUE(ended.Final());
    const auto refused = ended.Update(plain);
    ASSERT_FALSE(refused) << "every piece goes to a stream that has ended";
    EXPECT_EQ(refused.error().kind, ErrorKind::NotFound);
}

// More pieces than a bus lets one connection have calls in progress (the test bus allows
// 32, a stock system bus 128): the library must not send them all at once.
TEST_F(ClientApi, StreamDataOfManyPiecesIsNotRefusedByTheBus)
{
    Initialise();
    Session user = LoggedIn(kUserPin, kNewUser);
    const Bytes data = crypto::RandomBytes(128 * 32 * 1024 + 5).value();
    WriteBytes(m_dir.Path() / "data", data);
    ASSERT_TRUE(RunOpenssl(m_dir.Path(), "dgst -sm3 -binary -out digest data"));

    DigestStream digest = user.DigestInit(ECCPublicKeyBlob{}, {}).value();
    const auto fed = digest.Update(data);
    ASSERT_TRUE(fed) << fed.error().message;
    EXPECT_EQ(digest.Final().value(), ReadBytes(m_dir.Path() / "digest"));
}

TEST_F(ClientApi, CertificatesAndChannels)
{
    Initialise();
    ASSERT_TRUE(RunOpenssl(m_dir.Path(), "genpkey -algorithm SM2 -out ca.pem"));
    ASSERT_TRUE(RunOpenssl(m_dir.Path(),
                           "req -x509 -new -key ca.pem -subj /CN=vimo-api -days 30 -sm3 "
                           "-sigopt distid:1234567812345678 -out cert.pem"));
    const std::string cert = ReadText(m_dir.Path() / "cert.pem");
    Session user = LoggedIn(kUserPin, kNewUser);
    const Result<std::string> empty = user.ExportCertificate(2);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, ErrorKind::NotFound);
    ASSERT_TRUE(user.ImportCertificate(2, cert));
    EXPECT_EQ(user.ExportCertificate(2).value(), cert);
    EXPECT_FALSE(user.ImportCertificate(2, std::string("bad\0text", 8)));

    // Nothing listens on port 1 of the loopback address.
    EXPECT_FALSE(user.CreateChannel("127.0.0.1", 1));
}

TEST_F(ClientApi, ImportedKeysWork)
{
    Initialise();
    Session user = LoggedIn(kUserPin, kNewUser);
    ASSERT_TRUE(user.GenSM2KeyPair());

    // An enveloped encryption key pair: its scalar under an SM4 key that is itself
    // SM2-encrypted for the module's signing key.
    const ECCPublicKeyBlob signing = user.GenSM2KeyPair().value();
    const crypto::PrivateKey pair = crypto::GenerateSm2Key().value();
    const SecureBytes wrapKey = crypto::RandomSecret(16).value();
    const EnvelopedKeyBlob envelope =
        SealEnvelope(pair.d, pair.pub, blob2PublicKey(signing).value(), wrapKey).value();
    ASSERT_TRUE(user.ImportSM2KeyPair(envelope));
    EXPECT_EQ(PemBytesToECCPublicKey(crypto::AsBytes(user.ExportPublicKey(false).value()))
                  .value()
                  .XCoordinate,
              envelope.Pubkey.XCoordinate);

    // A session key encrypted for that key pair, imported as a flat cipher blob.
    const SecureBytes sessionKey = crypto::RandomSecret(16).value();
    const Bytes flat = FlatCipherBlob(
        ciphertext2CipherBlob(crypto::Sm2Encrypt(pair.pub, sessionKey).value()).value());
    const std::uint64_t keyId = user.ImportSessionKey(kAlgSm4Ecb, flat).value();
    const ECCBlockCipherParam ecb{Bytes{}, 0, 1, 0};
    EXPECT_EQ(user.Encrypt(keyId, ecb, bytesOf("imported")).value(),
              crypto::Sm4Encrypt(crypto::Sm4Mode::Ecb, sessionKey, {}, bytesOf("imported"), true)
                  .value());
}

}  // namespace
}  // namespace vimo::testing
