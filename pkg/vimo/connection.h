// SPDX-License-Identifier: Apache-2.0
// The client API of the key module: a connection the caller owns, the module's sessions as
// objects that close themselves, and its streams and channels. Every call returns a Result;
// nothing here prompts, prints or ends the process.
//
// Thread-safety: a Connection and everything made from it (sessions, streams, channels) may
// be used from one thread at a time; distinct connections are independent. Calls block
// until the module replies (no client-side time limit).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vimo/error.h"
#include "vimo/records.h"
#include "vimo/secure.h"
#include "vimo/visibility.h"

namespace vimo {

/// Bytes handed to a call; the call copies what it needs.
using ByteSpan = std::span<const std::uint8_t>;

class Session;
class CipherStream;
class DigestStream;
class MacStream;
class Channel;

/// Output bytes with the length the module reported beside them. A well-behaved module
/// reports bytes.size(); the checked calls (CipherStream::Update, ExportPublicKey, ...)
/// refuse a disagreement, the calls that return Reported hand both over as they came.
template <class Buffer>
struct Reported {
    Buffer bytes;
    std::uint32_t length = 0;
};

/// PIN roles.
inline constexpr std::uint32_t kAdminPin = 0;
inline constexpr std::uint32_t kUserPin = 1;

/// Life-cycle states of a device, as GetState reports them.
inline constexpr std::uint32_t kStateSelfTest = 0;  ///< "VimoSelftest": testing itself
inline constexpr std::uint32_t kStateError = 1;     ///< "VimoError": unusable
inline constexpr std::uint32_t kStateInit = 2;      ///< "VimoInit": not initialised yet
inline constexpr std::uint32_t kStateWork = 3;      ///< "VimoWork": initialised, working

/// Result codes of a PIN (PinOutcome::result).
inline constexpr std::uint32_t kPinResultOk = 0;                  ///< accepted
inline constexpr std::uint32_t kPinResultIncorrect = 0x0A000024;  ///< wrong PIN, one retry gone
inline constexpr std::uint32_t kPinResultLocked = 0x0A000025;     ///< no retries left

/// The module's answer to GetPINInfo.
struct PinInfo {
    std::uint32_t saltLength = 0;
    std::uint32_t maxRetries = 0;
    std::uint32_t remainingRetries = 0;
    bool isDefaultPin = false;
};

/// What the module answered to a PIN: result kPinResultOk means accepted, anything else is
/// the module's failure code (kPinResultIncorrect, kPinResultLocked); retryCount is what
/// remains for that role.
struct PinOutcome {
    std::uint32_t result = 0;
    std::uint32_t retryCount = 0;
};

/// A session key the module made, wrapped under the public key it was given.
struct WrappedSessionKey {
    std::uint64_t keyId = 0;
    ECCCipherBlob blob;
};

/// A session key the module made, unwrapped; the key bytes wipe themselves.
struct SessionKey {
    std::uint64_t keyId = 0;
    SecureBytes key;
};

/// A connection to the key module's bus. Movable, not copyable; closing happens when it
/// is destroyed. Sessions, streams and channels refer to it and must not outlive it; they
/// follow it when it moves.
class VIMO_API Connection {
public:
    /// Opaque: the connection's state, at one address for the connection's whole life. Its
    /// sessions, streams and channels hold this, not the Connection object, which may move.
    struct Impl;

    /// Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). Errors: the bus
    /// cannot be reached or refuses this client (ErrorKind::Failed with the system's reason).
    static Result<Connection> ConnectSystemBus();
    /// Connects to the bus at a D-Bus address such as "unix:path=/run/bus". Errors as above.
    static Result<Connection> ConnectTo(const std::string& address);

    /// A connection that is not connected: every call on it fails.
    Connection();
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    /// True when connected.
    explicit operator bool() const noexcept;

    /// The module's information record.
    Result<ModuleInfo> GetInfo();
    /// The module's life-cycle state: 0 self-test, 1 error, 2 not initialised, 3 working.
    Result<std::uint32_t> GetState();
    /// The state of the PIN of role `pinType` (kAdminPin or kUserPin).
    Result<PinInfo> GetPINInfo(std::uint32_t pinType);
    /// The names of the module's devices.
    Result<std::vector<std::string>> ListDevice();
    /// Chooses the device that this Unix user's later sessions and queries use, in every
    /// program the user runs. To work on another device without changing that, use
    /// OpenSession(device) or WithDevice.
    Result<void> SetDefaultDevice(const std::string& name);
    /// The name of the device this Unix user's sessions and queries use now (the Label of
    /// GetInfo). Fails when that device cannot be read (a broken store).
    Result<std::string> DefaultDevice();
    /// Opens a session; it closes itself when the returned object is destroyed.
    Result<Session> OpenSession();
    /// Opens a session on the device `device`, which stays its device for its whole life,
    /// and leaves this user's default device as it was: OpenSession inside WithDevice.
    Result<Session> OpenSession(const std::string& device);
    /// The module session `sessionId`, opened elsewhere (a session id the program holds),
    /// to act on without owning it: destroying the object never closes the session, its
    /// Close does. `salt` is what Login proves PINs under: the salt the session was opened
    /// with. Nothing is sent; an id the module does not know fails at the first call.
    Session AttachSession(std::uint32_t sessionId, Bytes salt = {});

    /// Runs `calls` (returning a Result) with `device` as this Unix user's default device,
    /// then makes the previous default the default again, so that GetState, GetInfo,
    /// GetPINInfo and OpenSession inside `calls` reach `device`. When `device` is the
    /// default already nothing is switched. Errors: NotFound for a name ListDevice does not
    /// list ("no device named ..."), the error of DefaultDevice, or the failure to restore
    /// the previous default (then `calls` has run).
    ///
    /// The module keeps one default per Unix user, not per connection: another program of
    /// the same user that opens a session or queries the module while `calls` runs (a few
    /// calls' time) reaches `device` too. Sessions opened elsewhere before or after are not
    /// affected; a session stays bound to the device it was opened on.
    template <class Calls>
    std::invoke_result_t<Calls&> WithDevice(const std::string& device, Calls&& calls)
    {
        auto previous = chooseDevice(device);
        if (!previous) return std::unexpected(previous.error());
        auto result = calls();
        if (auto restored = restoreDevice(*previous, device); !restored)
            return std::unexpected(restored.error());
        return result;
    }

private:
    explicit Connection(std::unique_ptr<Impl> impl);
    /// Checks `device`, makes it the default and returns the previous default.
    Result<std::string> chooseDevice(const std::string& device);
    /// Makes `previous` the default again unless it is `device`.
    Result<void> restoreDevice(const std::string& previous, const std::string& device);
    std::unique_ptr<Impl> m_impl;
};

/// A session of the module. One that OpenSession returns owns its module session and closes
/// it when destroyed (or by Close); one from AttachSession, or after Release, does not.
/// Movable, not copyable. Errors of every call: the module's error reply (its text in
/// Error::message), or a broken connection.
class VIMO_API Session {
public:
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    std::uint32_t Id() const noexcept { return m_id; }
    /// The salt of this session's PIN proofs.
    const Bytes& Salt() const noexcept { return m_salt; }
    /// True when destroying this object closes the module session.
    bool Owns() const noexcept { return m_hold == Hold::Owned; }
    /// Closes the module session now, owned or attached; later calls on it fail, and a
    /// second Close has nothing to do.
    Result<void> Close();
    /// Gives up ownership: destroying the object no longer closes the session (Close still
    /// does). Returns the session id.
    std::uint32_t Release() noexcept;

    // ---- PINs ---------------------------------------------------------------------------
    /// Proves the PIN of role `pinType` (VerifyPIN with the salted proof; the PIN itself
    /// never travels). A wrong PIN is not an error: see PinOutcome::result.
    Result<PinOutcome> Login(std::uint32_t pinType, const SecretString& pin);
    /// Initialises (or with `reset` resets, erasing keys and certificates) the module with
    /// new PINs. The PINs travel encrypted under a session key this call makes.
    Result<void> Initialize(const SecretString& adminPin, const SecretString& newAdminPin,
                            const SecretString& newUserPin, bool reset);
    /// Changes the PIN of role `pinType`; the PINs travel encrypted as for Initialize.
    Result<PinOutcome> ChangePIN(std::uint32_t pinType, const SecretString& oldPin,
                                 const SecretString& newPin);
    /// Sets a new user PIN with the administrator PIN and refills the user's retries.
    Result<PinOutcome> UnlockUser(const SecretString& adminPin, const SecretString& newUserPin);
    /// Sets this session's idle timeout in seconds (0: never).
    Result<void> ChangeSessionTimeout(std::uint32_t seconds);

    // The PIN operations above with PINs the caller encrypted already, under a session key
    // of this session as those operations do; each travels with its length.
    Result<void> InitializeEncrypted(bool reset, ByteSpan adminPin, ByteSpan newAdminPin,
                                     ByteSpan newUserPin);
    Result<PinOutcome> ChangePINEncrypted(std::uint32_t pinType, ByteSpan oldPin, ByteSpan newPin);
    Result<PinOutcome> UnlockUserEncrypted(ByteSpan adminPin, ByteSpan newUserPin);

    // ---- keys ---------------------------------------------------------------------------
    /// Has the module make a session key of `algId` (kAlgSm4Ecb or kAlgSm4Cbc), wrapped
    /// under a key pair made for this call, and returns it unwrapped.
    Result<SessionKey> GenerateSessionKey(std::uint32_t algId);
    /// GenerateAndExportSessionKey: a new session key wrapped under `wrappingKey`.
    Result<WrappedSessionKey> GenerateAndExportSessionKey(std::uint32_t algId,
                                                          const ECCPublicKeyBlob& wrappingKey);
    /// Imports a session key SM2-encrypted under the module's encryption key, given as the
    /// flat cipher blob (x field ‖ y field ‖ hash ‖ length, 4 bytes little-endian ‖ cipher).
    Result<std::uint64_t> ImportSessionKey(std::uint32_t algId, ByteSpan flatCipherBlob);
    /// Makes and stores the module's signing key pair (`keyType` 0); returns its public key.
    Result<ECCPublicKeyBlob> GenSM2KeyPair(std::uint32_t keyType = 0);
    /// Imports an enveloped key pair as the module's encryption key pair.
    Result<void> ImportSM2KeyPair(const EnvelopedKeyBlob& envelope);
    /// The "PUBLIC KEY" PEM of the signing (true) or encryption (false) key pair; a length
    /// reported beside it that disagrees is an error.
    Result<std::string> ExportPublicKey(bool signing);
    /// ExportPublicKey's bytes and reported length as the module answered them.
    Result<Reported<Bytes>> ExportPublicKeyReported(bool signing);
    /// `length` random bytes from the module.
    Result<Bytes> GenRandom(std::uint32_t length);

    // ---- signatures and external encryption ---------------------------------------------
    /// The module's signature of a 32-byte digest e under its signing key; e is signed as
    /// it is. To sign a message, take e from Digest with the signing public key (signer ID
    /// kDefaultSM2SignerId when empty); SignatureBlobToDer (vimo/formats.h) gives the DER
    /// that other tools verify.
    Result<ECCSignatureBlob> SM2SignData(ByteSpan digest);
    /// Success when `signature` is valid for `digest` under `publicKey` (an empty blob means
    /// the module's signing key); an invalid signature is an error (ErrorKind::VerifyFailed).
    Result<void> SM2Verify(const ECCPublicKeyBlob& publicKey, ByteSpan digest,
                           const ECCSignatureBlob& signature);
    /// `plaintext` SM2-encrypted by the module under `publicKey`.
    Result<ECCCipherBlob> ExtEncrypt(const ECCPublicKeyBlob& publicKey, ByteSpan plaintext);

    // ---- streams ------------------------------------------------------------------------
    /// Starts encrypting with the session key `keyId`.
    Result<CipherStream> EncryptInit(std::uint64_t keyId, const ECCBlockCipherParam& param);
    /// Starts decrypting with the session key `keyId`.
    Result<CipherStream> DecryptInit(std::uint64_t keyId, const ECCBlockCipherParam& param);
    /// Starts an SM3 digest: plain with an empty `publicKey`, else the signer's digest
    /// e = SM3(Z ‖ M) for the key and `signerId`; an empty `signerId` means the default ID
    /// kDefaultSM2SignerId, "1234567812345678" (vimo/formats.h).
    Result<DigestStream> DigestInit(const ECCPublicKeyBlob& publicKey, ByteSpan signerId);
    /// Starts an SM4 CBC-MAC under the session key `keyId`.
    Result<MacStream> MacInit(std::uint64_t keyId, const ECCBlockCipherParam& param);
    /// One-shot forms: Init, one Update with all of `data`, Final; the outputs joined. The
    /// plaintext that Decrypt returns wipes itself.
    Result<Bytes> Encrypt(std::uint64_t keyId, const ECCBlockCipherParam& param, ByteSpan data);
    Result<SecureBytes> Decrypt(std::uint64_t keyId, const ECCBlockCipherParam& param,
                                ByteSpan data);
    /// Digest of `data` as DigestInit says: with the signing public key and an empty
    /// `signerId`, the e that SM2SignData signs for a signature over `data` that other tools
    /// verify with the ID kDefaultSM2SignerId.
    Result<Bytes> Digest(const ECCPublicKeyBlob& publicKey, ByteSpan signerId, ByteSpan data);
    Result<Bytes> Mac(std::uint64_t keyId, const ECCBlockCipherParam& param, ByteSpan data);

    /// Streams started elsewhere (by an Init whose ids the program kept), to go on with:
    /// the encryption or decryption under the session key `keyId`, the digest `hashId`, the
    /// MAC `macId`. Nothing is sent.
    CipherStream AttachEncryption(std::uint64_t keyId);
    CipherStream AttachDecryption(std::uint64_t keyId);
    DigestStream AttachDigest(std::uint64_t hashId);
    MacStream AttachMac(std::uint64_t macId);

    // ---- certificates and channels ------------------------------------------------------
    /// Stores the PEM certificate `content` as type 1 (root), 2 (signing) or 3 (encryption).
    /// Content that is not valid UTF-8 or holds a NUL byte is refused (InvalidArgument).
    Result<void> ImportCertificate(std::uint32_t certType, std::string_view content);
    /// The stored certificate of `certType`; NotFound for an empty slot.
    Result<std::string> ExportCertificate(std::uint32_t certType);
    /// Connects the module to host:port and returns the channel's pipes.
    Result<Channel> CreateChannel(const std::string& host, std::uint32_t port);
    /// The channel `channelId` of this session, created elsewhere, without owning it (as
    /// AttachSession); its paths are unknown (empty). Nothing is sent.
    Channel AttachChannel(std::uint32_t channelId);

private:
    friend class Connection;
    enum class Hold { Owned, Attached, Closed };
    Session(Connection::Impl* connection, std::uint32_t id, Bytes salt, Hold hold);
    Result<SessionKey> pinKey();

    Connection::Impl* m_connection = nullptr;
    std::uint32_t m_id = 0;
    Bytes m_salt;
    Hold m_hold = Hold::Closed;
};

/// An encryption or decryption in progress. Update returns every complete block it can;
/// Final returns the rest (with padding handled) and ends the stream.
///
/// Updates of every stream take data of any length: data longer than 32 KiB goes to the
/// module as several Updates of 32 KiB, all sent before the first answer is awaited, so
/// that the module works on one while the next is on the bus. An error in any of them is
/// the call's error, and the module has then ended the stream.
///
/// The outputs, plaintext when decrypting, wipe themselves.
class VIMO_API CipherStream {
public:
    /// The session key the stream works under; with the session, what names the stream.
    std::uint64_t KeyId() const noexcept { return m_keyId; }
    Result<SecureBytes> Update(ByteSpan data);
    Result<SecureBytes> Final();
    /// Update as exactly one call with all of `data`, however long; the output and the
    /// length the module reported beside it, unchecked.
    Result<Reported<SecureBytes>> UpdateUnsplit(ByteSpan data);
    /// Final's output and reported length, unchecked.
    Result<Reported<SecureBytes>> FinalReported();

private:
    friend class Session;
    CipherStream(Connection::Impl* connection, std::uint32_t sessionId, std::uint64_t keyId,
                 bool encrypt);
    Connection::Impl* m_connection;
    std::uint32_t m_sessionId;
    std::uint64_t m_keyId;
    bool m_encrypt;
};

/// A digest in progress; Final returns the 32-byte digest and ends the stream.
class VIMO_API DigestStream {
public:
    /// The module's id of the stream (its hash id).
    std::uint64_t Id() const noexcept { return m_hashId; }
    Result<void> Update(ByteSpan data);
    Result<Bytes> Final();
    /// Update as exactly one call with all of `data`, however long.
    Result<void> UpdateUnsplit(ByteSpan data);
    /// Final's digest and reported length, unchecked.
    Result<Reported<Bytes>> FinalReported();

private:
    friend class Session;
    DigestStream(Connection::Impl* connection, std::uint32_t sessionId, std::uint64_t hashId);
    Connection::Impl* m_connection;
    std::uint32_t m_sessionId;
    std::uint64_t m_hashId;
};

/// A MAC in progress; Final returns the MAC and ends the stream.
class VIMO_API MacStream {
public:
    /// The module's id of the stream (its MAC id).
    std::uint64_t Id() const noexcept { return m_macId; }
    Result<void> Update(ByteSpan data);
    Result<Bytes> Final();
    /// Update as exactly one call with all of `data`, however long.
    Result<void> UpdateUnsplit(ByteSpan data);
    /// Final's MAC and reported length, unchecked.
    Result<Reported<Bytes>> FinalReported();

private:
    friend class Session;
    MacStream(Connection::Impl* connection, std::uint32_t sessionId, std::uint64_t macId);
    Connection::Impl* m_connection;
    std::uint32_t m_sessionId;
    std::uint64_t m_macId;
};

/// A channel the module relays to a server: write to ReceivePath() to send, read from
/// SendPath() to receive. One that CreateChannel returns is closed when destroyed (or by
/// Close); one from AttachChannel, or after Release, only by Close. Movable, not copyable.
class VIMO_API Channel {
public:
    Channel(Channel&&) noexcept;
    Channel& operator=(Channel&&) noexcept;
    ~Channel();

    std::uint32_t Id() const noexcept { return m_id; }
    const std::string& SendPath() const noexcept { return m_sendPath; }
    const std::string& ReceivePath() const noexcept { return m_receivePath; }
    /// Closes the channel now, owned or attached; a second Close has nothing to do.
    Result<void> Close();
    /// Gives up ownership: the channel stays open in the module after the object is
    /// destroyed, until something closes it by its id.
    std::uint32_t Release() noexcept;

private:
    friend class Session;
    enum class Hold { Owned, Attached, Closed };
    Channel(Connection::Impl* connection, std::uint32_t sessionId, std::uint32_t id,
            std::string sendPath, std::string receivePath, Hold hold);
    Connection::Impl* m_connection = nullptr;
    std::uint32_t m_sessionId = 0;
    std::uint32_t m_id = 0;
    std::string m_sendPath;
    std::string m_receivePath;
    Hold m_hold = Hold::Closed;
};

}  // namespace vimo
