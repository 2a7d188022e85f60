// SPDX-License-Identifier: Apache-2.0
#include "vimo/connection.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "vimo/core/bus.h"
#include "vimo/core/crypto.h"
#include "vimo/core/members.h"
#include "vimo/core/utf8.h"
#include "vimo/core/wire.h"

namespace vimo {

struct Connection::Impl {
    bus::Bus bus;
};

namespace {

namespace m = bus::members;

/// Stream data longer than this goes to the module in pieces of this size.
constexpr std::size_t kStreamPieceSize = 32 * 1024;

sd_bus* busOf(const Connection::Impl* connection)
{
    return connection ? connection->bus.get() : nullptr;
}

/// Calls a member of the table on the connection, reading the reply into Out..., types with
/// the member's result wire types (SecureBytes for a plaintext that must be wiped, say). A
/// connection that is not connected gives "<member>: not connected".
template <class... Out, class... In, class... MemberOut, class... A>
requires(sizeof...(Out) == sizeof...(MemberOut) && sizeof...(A) == sizeof...(In) &&
         (bus::detail::kSameWire<Out, MemberOut> && ...) && (bus::detail::kSameWire<A, In> && ...))
    Result<std::tuple<Out...>> callAs(
        const Connection::Impl* connection,
        const bus::Member<bus::Args<In...>, bus::Args<MemberOut...>>& member, const A&... in)
{
    sd_bus* raw = busOf(connection);
    if (!raw) return Fail(ErrorKind::Failed, std::string(member.name) + ": not connected");
    return bus::CallMethod<Out...>(raw, *member.object, member.name, in...);
}

/// callAs with the member's own result types.
template <class... In, class... Out, class... A>
Result<std::tuple<Out...>> call(const Connection::Impl* connection,
                                const bus::Member<bus::Args<In...>, bus::Args<Out...>>& member,
                                const A&... in)
{
    return callAs<Out...>(connection, member, in...);
}

/// Feeds `data` to the Update member of stream `streamId` of session `sessionId` in pieces
/// of kStreamPieceSize, each built as the pipeline has room for it (bus::CallEachAs), so
/// that the module works on one piece while the next is on the bus; the module's replies,
/// one per piece, go to `takeReply(values)` in order as they arrive, read into Read...
/// Stream semantics make them, joined, what one Update with all of `data` gives.
template <class... Read, class... In, class... Out, class TakeValues>
Result<void> updateInPieces(const Connection::Impl* connection,
                            const bus::Member<bus::Args<In...>, bus::Args<Out...>>& member,
                            std::uint32_t sessionId, std::uint64_t streamId, ByteSpan data,
                            TakeValues takeReply)
{
    sd_bus* raw = busOf(connection);
    if (!raw) return Fail(ErrorKind::Failed, std::string(member.name) + ": not connected");
    const std::size_t pieces = data.size() <= kStreamPieceSize
                                   ? 1
                                   : (data.size() + kStreamPieceSize - 1) / kStreamPieceSize;
    const auto pieceArguments = [&](std::size_t index) {
        const std::size_t offset = index * kStreamPieceSize;
        const auto piece = data.subspan(offset, std::min(kStreamPieceSize, data.size() - offset));
        return std::tuple{sessionId, streamId, piece, static_cast<std::uint32_t>(piece.size())};
    };
    return bus::CallEachAs<Read...>(
        raw, member, pieces, pieceArguments,
        [&](std::size_t, std::tuple<Read...>&& values) { return takeReply(std::move(values)); });
}

std::uint32_t lengthOf(ByteSpan bytes)
{
    return static_cast<std::uint32_t>(bytes.size());
}

Bytes copyOf(ByteSpan bytes)
{
    return Bytes(bytes.begin(), bytes.end());
}

// Turns a one-value reply into its value and a no-value reply into success.
template <class T>
Result<T> only(Result<std::tuple<T>> reply)
{
    if (!reply) return std::unexpected(reply.error());
    return std::move(std::get<0>(*reply));
}

Result<void> done(const Result<std::tuple<>>& reply)
{
    if (!reply) return std::unexpected(reply.error());
    return {};
}

Result<PinOutcome> outcome(const Result<std::tuple<std::uint32_t, std::uint32_t>>& reply)
{
    if (!reply) return std::unexpected(reply.error());
    const auto& [retryCount, result] = *reply;
    return PinOutcome{result, retryCount};
}

// The output bytes of an Update or Final, which must match the length the module reported.
template <class Buffer>
Result<Buffer> output(Result<std::tuple<Buffer, std::uint32_t>> reply, const char* what)
{
    if (!reply) return std::unexpected(reply.error());
    auto& [bytes, length] = *reply;
    if (bytes.size() != length)
        return Fail(std::string(what) + ": reported length " + std::to_string(length) + ", got " +
                    std::to_string(bytes.size()) + " bytes");
    return std::move(bytes);
}

// The output bytes of an Update or Final with the length the module reported, unchecked.
template <class Buffer>
Result<Reported<Buffer>> reported(Result<std::tuple<Buffer, std::uint32_t>> reply)
{
    if (!reply) return std::unexpected(reply.error());
    auto& [bytes, length] = *reply;
    return Reported<Buffer>{std::move(bytes), length};
}

template <class Buffer>
Result<Buffer> joined(Result<Buffer> first, Result<Buffer> second)
{
    if (!first) return first;
    if (!second) return second;
    first->insert(first->end(), second->begin(), second->end());
    return first;
}

std::string joinNames(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "\"" : ", \"") + name + "\"";
    return text.empty() ? "none" : text;
}

}  // namespace

// ---- Connection ---------------------------------------------------------------------------

Connection::Connection(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Result<Connection> Connection::ConnectSystemBus()
{
    auto opened = bus::OpenSystemBus();
    if (!opened) return std::unexpected(opened.error());
    return Connection(std::make_unique<Impl>(Impl{std::move(*opened)}));
}

Result<Connection> Connection::ConnectTo(const std::string& address)
{
    auto opened = bus::OpenBusAt(address);
    if (!opened) return std::unexpected(opened.error());
    return Connection(std::make_unique<Impl>(Impl{std::move(*opened)}));
}

Connection::Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Connection::operator bool() const noexcept
{
    return m_impl && m_impl->bus;
}

Result<ModuleInfo> Connection::GetInfo()
{
    return only(call(m_impl.get(), m::kGetInfo));
}

Result<std::uint32_t> Connection::GetState()
{
    return only(call(m_impl.get(), m::kGetState));
}

Result<PinInfo> Connection::GetPINInfo(std::uint32_t pinType)
{
    auto reply = call(m_impl.get(), m::kGetPINInfo, pinType);
    if (!reply) return std::unexpected(reply.error());
    const auto& [saltLength, maxRetries, remaining, isDefault] = *reply;
    return PinInfo{saltLength, maxRetries, remaining, isDefault};
}

Result<std::vector<std::string>> Connection::ListDevice()
{
    return only(call(m_impl.get(), m::kListDevice));
}

Result<void> Connection::SetDefaultDevice(const std::string& name)
{
    return done(call(m_impl.get(), m::kSetDefaultDevice, name));
}

Result<std::string> Connection::DefaultDevice()
{
    auto info = GetInfo();
    if (!info) return std::unexpected(info.error());
    return std::move(info->DevInfo.Label);
}

Result<std::string> Connection::chooseDevice(const std::string& device)
{
    auto names = ListDevice();
    if (!names) return std::unexpected(names.error());
    if (std::find(names->begin(), names->end(), device) == names->end())
        return Fail(ErrorKind::NotFound,
                    "no device named \"" + device + "\"; the module has " + joinNames(*names));
    auto previous = DefaultDevice();
    if (!previous)
        return Fail(previous.error().kind,
                    "cannot tell your default device, to keep it: " + previous.error().message);
    if (*previous != device) {
        if (auto chosen = SetDefaultDevice(device); !chosen) return std::unexpected(chosen.error());
    }
    return previous;
}

Result<void> Connection::restoreDevice(const std::string& previous, const std::string& device)
{
    if (previous == device) return {};
    auto restored = SetDefaultDevice(previous);
    if (!restored)
        return Fail(restored.error().kind, "your default device is left at \"" + device +
                                               "\", not \"" + previous +
                                               "\": " + restored.error().message);
    return {};
}

Result<Session> Connection::OpenSession(const std::string& device)
{
    return WithDevice(device, [this] { return OpenSession(); });
}

Result<Session> Connection::OpenSession()
{
    auto reply = call(m_impl.get(), m::kOpen);
    if (!reply) return std::unexpected(reply.error());
    auto& [id, salt] = *reply;
    return Session(m_impl.get(), id, std::move(salt), Session::Hold::Owned);
}

Session Connection::AttachSession(std::uint32_t sessionId, Bytes salt)
{
    return Session(m_impl.get(), sessionId, std::move(salt), Session::Hold::Attached);
}

// ---- Session ------------------------------------------------------------------------------

Session::Session(Connection::Impl* connection, std::uint32_t id, Bytes salt, Hold hold)
    : m_connection(connection), m_id(id), m_salt(std::move(salt)), m_hold(hold)
{
}

Session::Session(Session&& other) noexcept
    : m_connection(other.m_connection),
      m_id(other.m_id),
      m_salt(std::move(other.m_salt)),
      m_hold(std::exchange(other.m_hold, Hold::Closed))
{
}

Session& Session::operator=(Session&& other) noexcept
{
    if (this != &other) {
        if (Owns()) (void)Close();
        m_connection = other.m_connection;
        m_id = other.m_id;
        m_salt = std::move(other.m_salt);
        m_hold = std::exchange(other.m_hold, Hold::Closed);
    }
    return *this;
}

Session::~Session()
{
    // A session the module already ended (timeout, module restart) has nothing to undo.
    if (Owns()) (void)Close();
}

Result<void> Session::Close()
{
    if (std::exchange(m_hold, Hold::Closed) == Hold::Closed) return {};
    return done(call(m_connection, m::kClose, m_id));
}

std::uint32_t Session::Release() noexcept
{
    if (m_hold == Hold::Owned) m_hold = Hold::Attached;
    return m_id;
}

Result<PinOutcome> Session::Login(std::uint32_t pinType, const SecretString& pin)
{
    auto proof = SaltedPinProof(m_salt, pin);
    if (!proof) return std::unexpected(proof.error());
    return outcome(call(m_connection, m::kVerifyPIN, m_id, pinType, std::string(proof->view())));
}

Result<SessionKey> Session::pinKey()
{
    return GenerateSessionKey(kAlgSm4Ecb);
}

Result<void> Session::Initialize(const SecretString& adminPin, const SecretString& newAdminPin,
                                 const SecretString& newUserPin, bool reset)
{
    auto key = pinKey();
    if (!key) return std::unexpected(key.error());
    auto pins = EncryptPINs(key->key, {&adminPin, &newAdminPin, &newUserPin});
    if (!pins) return std::unexpected(pins.error());
    return InitializeEncrypted(reset, (*pins)[0], (*pins)[1], (*pins)[2]);
}

Result<void> Session::InitializeEncrypted(bool reset, ByteSpan adminPin, ByteSpan newAdminPin,
                                          ByteSpan newUserPin)
{
    return done(call(m_connection, m::kInitialize, m_id, reset, adminPin, lengthOf(adminPin),
                     newAdminPin, lengthOf(newAdminPin), newUserPin, lengthOf(newUserPin)));
}

Result<PinOutcome> Session::ChangePIN(std::uint32_t pinType, const SecretString& oldPin,
                                      const SecretString& newPin)
{
    auto key = pinKey();
    if (!key) return std::unexpected(key.error());
    auto pins = EncryptPINs(key->key, {&oldPin, &newPin});
    if (!pins) return std::unexpected(pins.error());
    return ChangePINEncrypted(pinType, (*pins)[0], (*pins)[1]);
}

Result<PinOutcome> Session::ChangePINEncrypted(std::uint32_t pinType, ByteSpan oldPin,
                                               ByteSpan newPin)
{
    return outcome(call(m_connection, m::kChangePIN, m_id, pinType, oldPin, newPin,
                        lengthOf(oldPin), lengthOf(newPin)));
}

Result<PinOutcome> Session::UnlockUser(const SecretString& adminPin, const SecretString& newUserPin)
{
    auto key = pinKey();
    if (!key) return std::unexpected(key.error());
    auto pins = EncryptPINs(key->key, {&adminPin, &newUserPin});
    if (!pins) return std::unexpected(pins.error());
    return UnlockUserEncrypted((*pins)[0], (*pins)[1]);
}

Result<PinOutcome> Session::UnlockUserEncrypted(ByteSpan adminPin, ByteSpan newUserPin)
{
    return outcome(call(m_connection, m::kUnlockUser, m_id, adminPin, newUserPin,
                        lengthOf(adminPin), lengthOf(newUserPin)));
}

Result<void> Session::ChangeSessionTimeout(std::uint32_t seconds)
{
    return done(call(m_connection, m::kChangeSessionTimeout, m_id, seconds));
}

Result<SessionKey> Session::GenerateSessionKey(std::uint32_t algId)
{
    auto wrapping = crypto::GenerateSm2Key();
    if (!wrapping) return std::unexpected(wrapping.error());
    auto wrapped = GenerateAndExportSessionKey(algId, publicKey2Blob(wrapping->pub));
    if (!wrapped) return std::unexpected(wrapped.error());
    auto key = UnwrapSessionKey(wrapped->blob, *wrapping);
    if (!key) return std::unexpected(key.error());
    return SessionKey{wrapped->keyId, std::move(*key)};
}

Result<WrappedSessionKey> Session::GenerateAndExportSessionKey(std::uint32_t algId,
                                                               const ECCPublicKeyBlob& wrappingKey)
{
    auto reply = call(m_connection, m::kGenerateAndExportSessionKey, m_id, algId, wrappingKey);
    if (!reply) return std::unexpected(reply.error());
    auto& [blob, keyId] = *reply;
    return WrappedSessionKey{keyId, std::move(blob)};
}

Result<std::uint64_t> Session::ImportSessionKey(std::uint32_t algId, ByteSpan flatCipherBlob)
{
    return only(call(m_connection, m::kImportSessionKey, m_id, algId, copyOf(flatCipherBlob),
                     lengthOf(flatCipherBlob)));
}

Result<ECCPublicKeyBlob> Session::GenSM2KeyPair(std::uint32_t keyType)
{
    return only(call(m_connection, m::kGenSM2KeyPair, m_id, keyType));
}

Result<void> Session::ImportSM2KeyPair(const EnvelopedKeyBlob& envelope)
{
    return done(call(m_connection, m::kImportSM2KeyPair, m_id, envelope));
}

Result<std::string> Session::ExportPublicKey(bool signing)
{
    auto pem = output(call(m_connection, m::kExportPublicKey, m_id, signing), "ExportPublicKey");
    if (!pem) return std::unexpected(pem.error());
    return std::string(pem->begin(), pem->end());
}

Result<Reported<Bytes>> Session::ExportPublicKeyReported(bool signing)
{
    return reported(call(m_connection, m::kExportPublicKey, m_id, signing));
}

Result<Bytes> Session::GenRandom(std::uint32_t length)
{
    return only(call(m_connection, m::kGenRandom, m_id, length));
}

Result<ECCSignatureBlob> Session::SM2SignData(ByteSpan digest)
{
    return only(call(m_connection, m::kSM2SignData, m_id, copyOf(digest), lengthOf(digest)));
}

Result<void> Session::SM2Verify(const ECCPublicKeyBlob& publicKey, ByteSpan digest,
                                const ECCSignatureBlob& signature)
{
    return done(call(m_connection, m::kSM2Verify, m_id, publicKey, copyOf(digest), lengthOf(digest),
                     signature));
}

Result<ECCCipherBlob> Session::ExtEncrypt(const ECCPublicKeyBlob& publicKey, ByteSpan plaintext)
{
    // The plaintext may be a key on its way to ImportSessionKey: its copy is wiped.
    const SecureBytes data(plaintext.begin(), plaintext.end());
    return only(call(m_connection, m::kExtEncrypt, m_id, publicKey, data, lengthOf(plaintext)));
}

Result<CipherStream> Session::EncryptInit(std::uint64_t keyId, const ECCBlockCipherParam& param)
{
    if (auto started = done(call(m_connection, m::kEncryptInit, m_id, keyId, param)); !started)
        return std::unexpected(started.error());
    return CipherStream(m_connection, m_id, keyId, true);
}

Result<CipherStream> Session::DecryptInit(std::uint64_t keyId, const ECCBlockCipherParam& param)
{
    if (auto started = done(call(m_connection, m::kDecryptInit, m_id, keyId, param)); !started)
        return std::unexpected(started.error());
    return CipherStream(m_connection, m_id, keyId, false);
}

Result<DigestStream> Session::DigestInit(const ECCPublicKeyBlob& publicKey, ByteSpan signerId)
{
    constexpr std::uint32_t kReserved = 0;
    auto hashId = only(call(m_connection, m::kDigestInit, m_id, kReserved, publicKey,
                            copyOf(signerId), lengthOf(signerId)));
    if (!hashId) return std::unexpected(hashId.error());
    return DigestStream(m_connection, m_id, *hashId);
}

Result<MacStream> Session::MacInit(std::uint64_t keyId, const ECCBlockCipherParam& param)
{
    auto macId = only(call(m_connection, m::kMacInit, m_id, keyId, param));
    if (!macId) return std::unexpected(macId.error());
    return MacStream(m_connection, m_id, *macId);
}

Result<Bytes> Session::Encrypt(std::uint64_t keyId, const ECCBlockCipherParam& param, ByteSpan data)
{
    auto stream = EncryptInit(keyId, param);
    if (!stream) return std::unexpected(stream.error());
    auto head = stream->Update(data);
    if (!head) return std::unexpected(head.error());
    auto cipher = joined(std::move(head), stream->Final());
    if (!cipher) return std::unexpected(cipher.error());
    return Bytes(cipher->begin(), cipher->end());
}

Result<SecureBytes> Session::Decrypt(std::uint64_t keyId, const ECCBlockCipherParam& param,
                                     ByteSpan data)
{
    auto stream = DecryptInit(keyId, param);
    if (!stream) return std::unexpected(stream.error());
    auto head = stream->Update(data);
    if (!head) return head;
    return joined(std::move(head), stream->Final());
}

Result<Bytes> Session::Digest(const ECCPublicKeyBlob& publicKey, ByteSpan signerId, ByteSpan data)
{
    auto stream = DigestInit(publicKey, signerId);
    if (!stream) return std::unexpected(stream.error());
    if (auto fed = stream->Update(data); !fed) return std::unexpected(fed.error());
    return stream->Final();
}

Result<Bytes> Session::Mac(std::uint64_t keyId, const ECCBlockCipherParam& param, ByteSpan data)
{
    auto stream = MacInit(keyId, param);
    if (!stream) return std::unexpected(stream.error());
    if (auto fed = stream->Update(data); !fed) return std::unexpected(fed.error());
    return stream->Final();
}

Result<void> Session::ImportCertificate(std::uint32_t certType, std::string_view content)
{
    if (auto usable = CheckCertificateText(content); !usable) return usable;
    return done(call(m_connection, m::kCertificateImport, m_id, certType, std::string(content),
                     static_cast<std::uint32_t>(content.size())));
}

Result<std::string> Session::ExportCertificate(std::uint32_t certType)
{
    auto reply = call(m_connection, m::kCertificateExport, m_id, certType);
    if (!reply) return std::unexpected(reply.error());
    return std::move(std::get<0>(*reply));
}

Result<Channel> Session::CreateChannel(const std::string& host, std::uint32_t port)
{
    auto reply = call(m_connection, m::kTlcpCreate, m_id, host, port);
    if (!reply) return std::unexpected(reply.error());
    auto& [id, sendPath, receivePath] = *reply;
    return Channel(m_connection, m_id, id, std::move(sendPath), std::move(receivePath),
                   Channel::Hold::Owned);
}

Channel Session::AttachChannel(std::uint32_t channelId)
{
    return Channel(m_connection, m_id, channelId, std::string(), std::string(),
                   Channel::Hold::Attached);
}

CipherStream Session::AttachEncryption(std::uint64_t keyId)
{
    return CipherStream(m_connection, m_id, keyId, true);
}

CipherStream Session::AttachDecryption(std::uint64_t keyId)
{
    return CipherStream(m_connection, m_id, keyId, false);
}

DigestStream Session::AttachDigest(std::uint64_t hashId)
{
    return DigestStream(m_connection, m_id, hashId);
}

MacStream Session::AttachMac(std::uint64_t macId)
{
    return MacStream(m_connection, m_id, macId);
}

// ---- streams ------------------------------------------------------------------------------

CipherStream::CipherStream(Connection::Impl* connection, std::uint32_t sessionId,
                           std::uint64_t keyId, bool encrypt)
    : m_connection(connection), m_sessionId(sessionId), m_keyId(keyId), m_encrypt(encrypt)
{
}

Result<SecureBytes> CipherStream::Update(ByteSpan data)
{
    const auto& member = m_encrypt ? m::kEncryptUpdate : m::kDecryptUpdate;
    SecureBytes joinedOutput;
    auto fed = updateInPieces<SecureBytes, std::uint32_t>(
        m_connection, member, m_sessionId, m_keyId, data,
        [&](std::tuple<SecureBytes, std::uint32_t>&& reply) -> Result<void> {
            auto piece = output<SecureBytes>(std::move(reply), member.name);
            if (!piece) return std::unexpected(piece.error());
            joinedOutput.insert(joinedOutput.end(), piece->begin(), piece->end());
            return {};
        });
    if (!fed) return std::unexpected(fed.error());
    return joinedOutput;
}

Result<SecureBytes> CipherStream::Final()
{
    const auto& member = m_encrypt ? m::kEncryptFinal : m::kDecryptFinal;
    return output(callAs<SecureBytes, std::uint32_t>(m_connection, member, m_sessionId, m_keyId),
                  member.name);
}

Result<Reported<SecureBytes>> CipherStream::UpdateUnsplit(ByteSpan data)
{
    const auto& member = m_encrypt ? m::kEncryptUpdate : m::kDecryptUpdate;
    return reported(callAs<SecureBytes, std::uint32_t>(m_connection, member, m_sessionId, m_keyId,
                                                       data, lengthOf(data)));
}

Result<Reported<SecureBytes>> CipherStream::FinalReported()
{
    const auto& member = m_encrypt ? m::kEncryptFinal : m::kDecryptFinal;
    return reported(callAs<SecureBytes, std::uint32_t>(m_connection, member, m_sessionId, m_keyId));
}

DigestStream::DigestStream(Connection::Impl* connection, std::uint32_t sessionId,
                           std::uint64_t hashId)
    : m_connection(connection), m_sessionId(sessionId), m_hashId(hashId)
{
}

Result<void> DigestStream::Update(ByteSpan data)
{
    return updateInPieces<>(m_connection, m::kDigestUpdate, m_sessionId, m_hashId, data,
                            [](std::tuple<>&&) -> Result<void> { return {}; });
}

Result<Bytes> DigestStream::Final()
{
    return output(call(m_connection, m::kDigestFinal, m_sessionId, m_hashId), "DigestFinal");
}

Result<void> DigestStream::UpdateUnsplit(ByteSpan data)
{
    return done(call(m_connection, m::kDigestUpdate, m_sessionId, m_hashId, data, lengthOf(data)));
}

Result<Reported<Bytes>> DigestStream::FinalReported()
{
    return reported(call(m_connection, m::kDigestFinal, m_sessionId, m_hashId));
}

MacStream::MacStream(Connection::Impl* connection, std::uint32_t sessionId, std::uint64_t macId)
    : m_connection(connection), m_sessionId(sessionId), m_macId(macId)
{
}

Result<void> MacStream::Update(ByteSpan data)
{
    return updateInPieces<>(m_connection, m::kMacUpdate, m_sessionId, m_macId, data,
                            [](std::tuple<>&&) -> Result<void> { return {}; });
}

Result<Bytes> MacStream::Final()
{
    return output(call(m_connection, m::kMacFinal, m_sessionId, m_macId), "MacFinal");
}

Result<void> MacStream::UpdateUnsplit(ByteSpan data)
{
    return done(call(m_connection, m::kMacUpdate, m_sessionId, m_macId, data, lengthOf(data)));
}

Result<Reported<Bytes>> MacStream::FinalReported()
{
    return reported(call(m_connection, m::kMacFinal, m_sessionId, m_macId));
}

// ---- channels -----------------------------------------------------------------------------

Channel::Channel(Connection::Impl* connection, std::uint32_t sessionId, std::uint32_t id,
                 std::string sendPath, std::string receivePath, Hold hold)
    : m_connection(connection),
      m_sessionId(sessionId),
      m_id(id),
      m_sendPath(std::move(sendPath)),
      m_receivePath(std::move(receivePath)),
      m_hold(hold)
{
}

Channel::Channel(Channel&& other) noexcept
    : m_connection(other.m_connection),
      m_sessionId(other.m_sessionId),
      m_id(other.m_id),
      m_sendPath(std::move(other.m_sendPath)),
      m_receivePath(std::move(other.m_receivePath)),
      m_hold(std::exchange(other.m_hold, Hold::Closed))
{
}

Channel& Channel::operator=(Channel&& other) noexcept
{
    if (this != &other) {
        if (m_hold == Hold::Owned) (void)Close();
        m_connection = other.m_connection;
        m_sessionId = other.m_sessionId;
        m_id = other.m_id;
        m_sendPath = std::move(other.m_sendPath);
        m_receivePath = std::move(other.m_receivePath);
        m_hold = std::exchange(other.m_hold, Hold::Closed);
    }
    return *this;
}

Channel::~Channel()
{
    if (m_hold == Hold::Owned) (void)Close();
}

Result<void> Channel::Close()
{
    if (std::exchange(m_hold, Hold::Closed) == Hold::Closed) return {};
    return done(call(m_connection, m::kTlcpClose, m_sessionId, m_id));
}

std::uint32_t Channel::Release() noexcept
{
    if (m_hold == Hold::Owned) m_hold = Hold::Attached;
    return m_id;
}

}  // namespace vimo
