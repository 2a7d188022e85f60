// SPDX-License-Identifier: Apache-2.0
// The module's members, called in process on a fresh copy of the stored state with typed
// arguments decoded from the input. The input is a sequence of calls: each starts with the
// member's number, then its arguments. Arguments lean towards what a client would send
// (ids the module handed out, right PIN proofs, PINs encrypted under the session's PIN key,
// well-made envelopes and wrapped keys) so that the deep paths are reached, and can be
// anything else. TLCP.Create is left out: it connects to outside hosts from the event loop.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bus/server.h"
#include "support/check.h"
#include "support/module_fixture.h"
#include "vimo/core/wire.h"

namespace {

using namespace vimo;

constexpr std::size_t kMaxCalls = 48;
constexpr std::size_t kMaxBytes = 300;
constexpr std::uint32_t kSm4Ecb = 1025;
constexpr std::array<std::uint32_t, 4> kAlgIds{1025, 1026, 257, 0};

// A self-signed SM2 certificate, for imports that pass.
constexpr std::string_view kCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBfTCCASOgAwIBAgIULJ2QmZRiqtrncPACTjGPUPNKeHQwCgYIKoEcz1UBg3Uw
FDESMBAGA1UEAwwJdmltby1mdXp6MB4XDTI2MTIxNjE2NDgwMFoXDTI2MTIxNzE2
NDgwMFowFDESMBAGA1UEAwwJdmltby1mdXp6MFkwEwYHKoZIzj0CAQYIKoEcz1UB
gi0DQgAEdjdTpT/cyJ+185NVfGf6eHlBGOusHYS/fNaDou2FIKliNrGDpUCjpR5e
PnRuJ9OhmxfMlBjIVx6+zquDEzs7UaNTMFEwHQYDVR0OBBYEFEaCspGEDacQiXQb
xamtgbpV7EzEMB8GA1UdIwQYMBaAFEaCspGEDacQiXQbxamtgbpV7EzEMA8GA1Ud
EwEB/wQFMAMBAf8wCgYIKoEcz1UBg3UDSAAwRQIhAMvDYCuqaqy0h/59IRDfWj67
GyXKh1TuB/Ote6oDq4KIAiBfJLsTUMw+qDZYuqs+J71a9UZ6/tVoJ8kjL36/zpui
+Q==
-----END CERTIFICATE-----
)";

/// What the harness knows as a client: the ids the module handed out, the salts of its
/// sessions, the PIN keys it unwrapped and the PINs it set.
class Client {
public:
    Client(FuzzedDataProvider& input, fuzz::ModuleFixture& module) : m_in(input), m_module(module)
    {
    }

    void Call();

private:
    const bus::Caller& caller() { return kCallers[m_in.ConsumeBool() ? 1 : 0]; }

    template <class T>
    T pick(const std::vector<T>& known)
    {
        if (!known.empty() && m_in.ConsumeIntegralInRange(0, 7) != 0)
            return known[m_in.ConsumeIntegralInRange<std::size_t>(0, known.size() - 1)];
        return m_in.ConsumeIntegral<T>();
    }
    std::uint32_t pickOf(std::initializer_list<std::uint32_t> usual)
    {
        return pick(std::vector<std::uint32_t>(usual));
    }
    std::uint32_t sessionId() { return pick(m_sessionIds); }
    std::uint64_t objectId() { return pick(m_objectIds); }
    Bytes bytes(std::size_t max = kMaxBytes)
    {
        return m_in.ConsumeBytes<std::uint8_t>(m_in.ConsumeIntegralInRange<std::size_t>(0, max));
    }
    std::uint32_t lengthOf(const auto& data)
    {
        if (m_in.ConsumeIntegralInRange(0, 7) != 0) return static_cast<std::uint32_t>(data.size());
        return m_in.ConsumeIntegral<std::uint32_t>();
    }
    std::string pin()
    {
        if (m_in.ConsumeBool())
            return m_pins[m_in.ConsumeIntegralInRange<std::size_t>(0, m_pins.size() - 1)];
        return m_in.ConsumeRandomLengthString(80);
    }
    Bytes digest()
    {
        return m_in.ConsumeBool() ? Bytes(crypto::kSm3Size, m_in.ConsumeIntegral<std::uint8_t>())
                                  : bytes(40);
    }

    ECCPublicKeyBlob publicKey();
    ECCCipherBlob cipherBlob(const crypto::PublicKey& key, crypto::ByteView plaintext);
    ECCSignatureBlob signature();
    EnvelopedKeyBlob envelope();
    ECCBlockCipherParam cipherParam();
    Bytes wrappedSessionKey();
    Bytes encryptedPin(std::uint32_t sessionId);

    void root(int member);
    void session(int member);
    void manager(int member);
    void keys(int member);
    void streams(int member);
    void certificate(int member);

    void remember(std::uint64_t id) { m_objectIds.push_back(id); }

    // Two callers of two Unix users.
    static inline const bus::Caller kCallers[] = {{":1.1", nullptr, 1000}, {":1.2", nullptr, 1001}};

    FuzzedDataProvider& m_in;
    fuzz::ModuleFixture& m_module;
    std::vector<std::uint32_t> m_sessionIds;
    std::map<std::uint32_t, Bytes> m_salts;
    std::map<std::uint32_t, SecureBytes> m_pinKeys;
    std::vector<std::uint64_t> m_objectIds;
    std::vector<std::string> m_pins{fuzz::kFactoryPin};
};

ECCPublicKeyBlob Client::publicKey()
{
    switch (m_in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return publicKey2Blob(fuzz::SigningKey().pub);
        case 1:
            return publicKey2Blob(fuzz::EncryptionKey().pub);
        case 2:
            return ECCPublicKeyBlob{};
        default:
            return ECCPublicKeyBlob{pickOf({256}), bytes(70), bytes(70)};
    }
}

ECCCipherBlob Client::cipherBlob(const crypto::PublicKey& key, crypto::ByteView plaintext)
{
    if (m_in.ConsumeBool())
        return ECCCipherBlob{bytes(70), bytes(70), bytes(40), m_in.ConsumeIntegral<std::uint32_t>(),
                             bytes()};
    auto ciphertext = crypto::Sm2Encrypt(key, plaintext);
    fuzz::Require(ciphertext.has_value(), "SM2 encryption of a harness value");
    return ciphertext2CipherBlob(*ciphertext).value_or(ECCCipherBlob{});
}

ECCSignatureBlob Client::signature()
{
    if (m_in.ConsumeBool()) return ECCSignatureBlob{bytes(70), bytes(70)};
    const Bytes e(crypto::kSm3Size, m_in.ConsumeIntegral<std::uint8_t>());
    auto signed_ = crypto::Sm2SignDigest(fuzz::SigningKey(), e);
    fuzz::Require(signed_.has_value(), "a harness signature");
    return SignatureToBlob(*signed_);
}

// A key pair wrapped for the device's signing key as a client wraps it, then changed
// where the input says.
EnvelopedKeyBlob Client::envelope()
{
    const crypto::PrivateKey& pair =
        m_in.ConsumeBool() ? fuzz::EncryptionKey() : fuzz::SigningKey();
    const Bytes envelopeKey(crypto::kSm4KeySize, m_in.ConsumeIntegral<std::uint8_t>());
    std::array<std::uint8_t, 32> scalar{};
    std::copy(pair.d.begin(), pair.d.end(), scalar.begin());
    EnvelopedKeyBlob envelope;
    envelope.Version = pickOf({1});
    envelope.SymmAlgId = pickOf({kSm4Ecb});
    envelope.Len = pickOf({256});
    envelope.CipherPrivKey =
        m_in.ConsumeBool()
            ? bytes(80)
            : crypto::Sm4Encrypt(crypto::Sm4Mode::Ecb, envelopeKey, {}, NumberField(scalar), false)
                  .value_or(Bytes{});
    envelope.Pubkey = m_in.ConsumeBool() ? publicKey() : publicKey2Blob(pair.pub);
    envelope.CipherBlob = cipherBlob(fuzz::SigningKey().pub, envelopeKey);
    return envelope;
}

ECCBlockCipherParam Client::cipherParam()
{
    ECCBlockCipherParam param;
    param.IV = m_in.ConsumeBool() ? Bytes(16, m_in.ConsumeIntegral<std::uint8_t>()) : bytes(40);
    param.IVLen = pickOf({16});
    param.PaddingType = pickOf({0, 1});
    param.FeedBitLen = m_in.ConsumeIntegral<std::uint32_t>();
    return param;
}

// A flat cipher blob of a key under the device's encryption key, as ImportSessionKey takes.
Bytes Client::wrappedSessionKey()
{
    if (m_in.ConsumeBool()) return bytes();
    const Bytes key = bytes(20);
    auto ciphertext = crypto::Sm2Encrypt(fuzz::EncryptionKey().pub, key.empty() ? Bytes{1} : key);
    fuzz::Require(ciphertext.has_value(), "SM2 encryption of a session key");
    auto record = cipherBlob2Asn1(ciphertext2CipherBlob(*ciphertext).value_or(ECCCipherBlob{}));
    auto decoded = crypto::DecodeSm2Cipher(record.value_or(Bytes{}));
    return decoded ? asn1Cipher2FlatBlob(*decoded) : Bytes{};
}

// A PIN as the Manager takes it: SM4-ECB with padding under the session's PIN key.
Bytes Client::encryptedPin(std::uint32_t sessionId)
{
    const auto key = m_pinKeys.find(sessionId);
    if (key == m_pinKeys.end() || m_in.ConsumeIntegralInRange(0, 7) == 0) return bytes(80);
    const std::string text = pin();
    m_pins.push_back(text);
    return crypto::Sm4Encrypt(crypto::Sm4Mode::Ecb, key->second, {}, crypto::AsBytes(text), true)
        .value_or(Bytes{});
}

void Client::root(int member)
{
    const bus::Caller& who = caller();
    switch (member) {
        case 0:
            (void)m_module.Root().GetInfo(who);
            break;
        case 1:
            (void)m_module.Root().GetState(who);
            break;
        case 2:
            (void)m_module.Root().GetPINInfo(who, pickOf({0, 1}));
            break;
        case 3:
            (void)m_module.Root().ListDevice(who);
            break;
        default: {
            const std::string name = m_in.ConsumeBool()
                                         ? fuzz::kDeviceNames[m_in.ConsumeIntegralInRange(0, 1)]
                                         : m_in.ConsumeRandomLengthString(20);
            (void)m_module.Root().SetDefaultDevice(who, name);
        }
    }
}

void Client::session(int member)
{
    const bus::Caller& who = caller();
    if (member == 0) {
        if (auto opened = m_module.Session().Open(who)) {
            const auto& [id, salt] = *opened;
            m_sessionIds.push_back(id);
            m_salts[id] = salt;
        }
        return;
    }
    const std::uint32_t id = sessionId();
    if (member == 1) {
        (void)m_module.Session().Close(who, id);
        return;
    }
    const std::uint32_t pinType = pickOf({0, 1});
    const auto salt = m_salts.find(id);
    const std::string proof = salt != m_salts.end() && m_in.ConsumeIntegralInRange(0, 7) != 0
                                  ? fuzz::PinProof(salt->second, pin())
                                  : m_in.ConsumeRandomLengthString(70);
    m_module.Session().VerifyPIN(who, fuzz::DroppedReply<softmodule::SessionObject::PinReply>(), id,
                                 pinType, proof);
}

void Client::manager(int member)
{
    const bus::Caller& who = caller();
    const std::uint32_t id = sessionId();
    switch (member) {
        case 0: {
            const bool reset = m_in.ConsumeBool();
            const Bytes current = encryptedPin(id), admin = encryptedPin(id),
                        user = encryptedPin(id);
            m_module.Manager().Initialize(who, fuzz::DroppedReply<bus::LaterReply<>>(), id, reset,
                                          current, lengthOf(current), admin, lengthOf(admin), user,
                                          lengthOf(user));
            break;
        }
        case 1: {
            const std::uint32_t pinType = pickOf({0, 1});
            const Bytes old = encryptedPin(id), fresh = encryptedPin(id);
            m_module.Manager().ChangePIN(who,
                                         fuzz::DroppedReply<softmodule::ManagerObject::PinReply>(),
                                         id, pinType, old, fresh, lengthOf(old), lengthOf(fresh));
            break;
        }
        case 2: {
            const Bytes admin = encryptedPin(id), user = encryptedPin(id);
            m_module.Manager().UnlockUser(who,
                                          fuzz::DroppedReply<softmodule::ManagerObject::PinReply>(),
                                          id, admin, user, lengthOf(admin), lengthOf(user));
            break;
        }
        default: {
            // Timeouts other than 0 stay long, so that no session ends during a run
            // depending on how fast the machine is.
            const std::uint32_t timeout =
                m_in.ConsumeBool() ? 0 : 3600 + m_in.ConsumeIntegral<std::uint16_t>();
            (void)m_module.Manager().ChangeSessionTimeout(who, id, timeout);
        }
    }
}

void Client::keys(int member)
{
    const bus::Caller& who = caller();
    const std::uint32_t id = sessionId();
    switch (member) {
        case 0: {
            const std::uint32_t algId =
                pick(std::vector<std::uint32_t>(kAlgIds.begin(), kAlgIds.end()));
            const bool ours = m_in.ConsumeBool();
            auto made = m_module.Crypto().GenerateAndExportSessionKey(
                who, id, algId, ours ? publicKey2Blob(fuzz::EncryptionKey().pub) : publicKey());
            if (!made) break;
            remember(std::get<1>(*made));
            auto ciphertext = cipherBlob2Ciphertext(std::get<0>(*made));
            auto key = ciphertext ? crypto::Sm2Decrypt(fuzz::EncryptionKey(), *ciphertext)
                                  : Result<SecureBytes>{};
            if (ours && algId == kSm4Ecb) {
                fuzz::Require(key && key->size() == crypto::kSm4KeySize,
                              "an exported session key unwraps");
                m_pinKeys[id] = *key;
            }
            break;
        }
        case 1: {
            const Bytes wrapped = wrappedSessionKey();
            if (auto imported = m_module.Crypto().ImportSessionKey(
                    who, id, pick(std::vector<std::uint32_t>(kAlgIds.begin(), kAlgIds.end())),
                    wrapped, lengthOf(wrapped)))
                remember(std::get<0>(*imported));
            break;
        }
        case 2:
            (void)m_module.Crypto().GenSM2KeyPair(who, id, pickOf({0}));
            break;
        case 3:
            (void)m_module.Crypto().ImportSM2KeyPair(who, id, envelope());
            break;
        case 4:
            (void)m_module.Crypto().ExportPublicKey(who, id, m_in.ConsumeBool());
            break;
        case 5:
            (void)m_module.Crypto().GenRandom(who, id, pickOf({0, 1, 32, 4096, 4097}));
            break;
        case 6: {
            const Bytes e = digest();
            (void)m_module.Crypto().SM2SignData(who, id, e, lengthOf(e));
            break;
        }
        case 7: {
            const ECCPublicKeyBlob key = publicKey();
            const Bytes e = digest();
            const std::uint32_t length = lengthOf(e);
            (void)m_module.Crypto().SM2Verify(who, id, key, e, length, signature());
            break;
        }
        default: {
            const ECCPublicKeyBlob key = publicKey();
            const Bytes plaintext = bytes();
            (void)m_module.Crypto().ExtEncrypt(who, id, key, plaintext, lengthOf(plaintext));
        }
    }
}

void Client::streams(int member)
{
    const bus::Caller& who = caller();
    const std::uint32_t id = sessionId();
    const std::uint64_t object = objectId();
    softmodule::CryptoObject& crypto = m_module.Crypto();
    const Bytes data = member % 3 == 1 ? bytes() : Bytes{};
    switch (member) {
        case 0:
            (void)crypto.EncryptInit(who, id, object, cipherParam());
            break;
        case 1:
            (void)crypto.EncryptUpdate(who, id, object, data, lengthOf(data));
            break;
        case 2:
            (void)crypto.EncryptFinal(who, id, object);
            break;
        case 3:
            (void)crypto.DecryptInit(who, id, object, cipherParam());
            break;
        case 4:
            (void)crypto.DecryptUpdate(who, id, object, data, lengthOf(data));
            break;
        case 5:
            (void)crypto.DecryptFinal(who, id, object);
            break;
        case 6: {
            const ECCPublicKeyBlob key = publicKey();
            const Bytes signerId = bytes(40);
            if (auto started =
                    crypto.DigestInit(who, id, pickOf({0}), key, signerId, lengthOf(signerId)))
                remember(std::get<0>(*started));
            break;
        }
        case 7:
            (void)crypto.DigestUpdate(who, id, object, data, lengthOf(data));
            break;
        case 8:
            (void)crypto.DigestFinal(who, id, object);
            break;
        case 9:
            if (auto started = crypto.MacInit(who, id, object, cipherParam()))
                remember(std::get<0>(*started));
            break;
        case 10:
            (void)crypto.MacUpdate(who, id, object, data, lengthOf(data));
            break;
        default:
            (void)crypto.MacFinal(who, id, object);
    }
}

void Client::certificate(int member)
{
    const bus::Caller& who = caller();
    const std::uint32_t id = sessionId();
    const std::uint32_t type = pickOf({1, 2, 3});
    if (member == 0) {
        const std::string content = m_in.ConsumeBool() ? std::string(kCertificate)
                                                       : m_in.ConsumeRandomLengthString(kMaxBytes);
        (void)m_module.Certificate().Import(who, id, type, content, lengthOf(content));
    } else if (member == 1) {
        (void)m_module.Certificate().Export(who, id, type);
    } else {
        (void)m_module.Tlcp().Close(who, id, pickOf({1}));
    }
}

void Client::Call()
{
    // Members grouped by object: 5 root, 3 session, 4 manager, 9 keys, 12 streams, 3 others.
    const int member = m_in.ConsumeIntegralInRange(0, 35);
    if (member < 5) return root(member);
    if (member < 8) return session(member - 5);
    if (member < 12) return manager(member - 8);
    if (member < 21) return keys(member - 12);
    if (member < 33) return streams(member - 21);
    certificate(member - 33);
}

}  // namespace

// A module in which the harness cannot log in would be fuzzed only at its door: refuse to
// start instead (as when calls without a bus message could no longer open sessions).
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::ModuleFixture module;
    (void)module.LogIn({":1.1", nullptr, 1000}, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    fuzz::ModuleFixture module;
    Client client(input, module);
    for (std::size_t call = 0; call < kMaxCalls && input.remaining_bytes() > 0; ++call)
        client.Call();
    return 0;
}
