// SPDX-License-Identifier: Apache-2.0
// The one crypto layer of vimo, shared by the client library and the software module.
// Only the crypto_*.cpp files and crypto_openssl.h include OpenSSL; everything here is
// value types and free functions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vimo/error.h"
#include "vimo/secure.h"

namespace vimo::crypto {

using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline constexpr std::size_t kCoordinateSize = 32;
inline constexpr std::size_t kSm3Size = 32;
inline constexpr std::size_t kSm4KeySize = 16;
inline constexpr std::size_t kSm4BlockSize = 16;
/// Signer ID used wherever an SM2 ID applies and none is given (OpenSSL's own default is empty).
inline constexpr std::string_view kDefaultSignerId = "1234567812345678";

/// A point of the SM2 recommended curve, coordinates as 32 big-endian bytes.
struct PublicKey {
    std::array<std::uint8_t, kCoordinateSize> x{};
    std::array<std::uint8_t, kCoordinateSize> y{};
    bool operator==(const PublicKey&) const = default;
};

/// An SM2 key pair: the private scalar d (32 big-endian bytes, wiped on release) and dG.
struct PrivateKey {
    SecureBytes d;
    PublicKey pub;
};

// ---- random ----------------------------------------------------------------------------

/// n bytes from the cryptographic random source.
Result<Bytes> RandomBytes(std::size_t n);
Result<SecureBytes> RandomSecret(std::size_t n);
/// A uniformly drawn number below `bound` (> 0) from the cryptographic random source.
Result<std::uint32_t> RandomBelow(std::uint32_t bound);

// ---- SM2 -------------------------------------------------------------------------------

Result<PrivateKey> GenerateSm2Key();
/// Key pair from a scalar; refuses 0 and values >= n - 1.
Result<PrivateKey> PrivateKeyFromScalar(ByteView d);
/// Refuses a point that is not on the SM2 curve (or is the point at infinity).
Result<void> CheckPublicKey(const PublicKey& key);

/// SM2 encryption with a fresh ephemeral scalar: 0x04 ‖ x1 ‖ y1 ‖ C3 ‖ C2 (97 + n bytes).
Result<Bytes> Sm2Encrypt(const PublicKey& key, ByteView plaintext);
/// Inverse of Sm2Encrypt; the first byte is not checked; fails when C3 does not match.
Result<SecureBytes> Sm2Decrypt(const PrivateKey& key, ByteView ciphertext);

/// Signature (r, s) over a 32-byte digest e, as 32-byte big-endian halves.
struct Signature {
    std::array<std::uint8_t, kCoordinateSize> r{};
    std::array<std::uint8_t, kCoordinateSize> s{};
};
/// Signs e as it is (no Z). e must be 32 bytes.
Result<Signature> Sm2SignDigest(const PrivateKey& key, ByteView e);
/// true when valid, false when not; an error only for unusable input (e not 32 bytes, bad key).
Result<bool> Sm2VerifyDigest(const PublicKey& key, ByteView e, const Signature& sig);

/// An SM2 key pair made ready for OpenSSL once, so that signing and decrypting with it do
/// not rebuild the key each time. The private scalar lives only inside OpenSSL's key object:
/// in OpenSSL's secure heap once LockKeyMemory has set one up (locked, wiped on release),
/// otherwise in ordinary memory that OpenSSL wipes on release.
class Sm2KeyPair {
public:
    /// InvalidArgument for a scalar or point that OpenSSL refuses.
    static Result<Sm2KeyPair> Make(const PrivateKey& key);
    ~Sm2KeyPair();
    Sm2KeyPair(Sm2KeyPair&&) noexcept;
    Sm2KeyPair& operator=(Sm2KeyPair&&) noexcept;

    const PublicKey& Public() const;

private:
    friend struct Sm2KeyAccess;
    struct Impl;
    explicit Sm2KeyPair(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};
/// As the functions of the same names taking a PrivateKey, with the ready key.
Result<Signature> Sm2SignDigest(const Sm2KeyPair& key, ByteView e);
Result<bool> Sm2VerifyDigest(const Sm2KeyPair& key, ByteView e, const Signature& sig);
Result<SecureBytes> Sm2Decrypt(const Sm2KeyPair& key, ByteView ciphertext);

/// Sets up OpenSSL's secure heap of `size` bytes (a power of two) for the private scalars
/// of keys made from now on; once per process, before any key is made. true when the heap
/// is locked in memory, false when it exists but could not be locked (RLIMIT_MEMLOCK); an
/// error when there is none. When the heap is full OpenSSL fails to make a key.
Result<bool> LockKeyMemory(std::size_t size);

/// Z = SM3(ENTL ‖ ID ‖ a ‖ b ‖ xG ‖ yG ‖ xA ‖ yA).
Result<Bytes> Sm2Z(const PublicKey& key, ByteView signerId);
/// The signer's digest e = SM3(Z ‖ M) of a message, Z taken for `signerId` and the key.
Result<Bytes> Sm2Digest(const PublicKey& key, ByteView signerId, ByteView message);

// ---- SM3 / HMAC ------------------------------------------------------------------------

/// SM3 of `data`. Fails when this OpenSSL offers no SM3 (a configuration without it).
Result<Bytes> Sm3(ByteView data);
/// HMAC-SM3 of `data` under `key`; fails as Sm3 does.
Result<Bytes> HmacSm3(ByteView key, ByteView data);

/// Incremental SM3. A failure (no SM3, say) is reported by the next Update or Final; after
/// Final, successful or not, the stream starts over.
class Sm3Stream {
public:
    Sm3Stream();
    ~Sm3Stream();
    Sm3Stream(Sm3Stream&&) noexcept;
    Sm3Stream& operator=(Sm3Stream&&) noexcept;
    Result<void> Update(ByteView data);
    Result<Bytes> Final();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// ---- SM4 -------------------------------------------------------------------------------

enum class Sm4Mode { Ecb, Cbc };

/// One-shot SM4. key 16 bytes, iv 16 bytes for CBC (ignored for ECB); padding = PKCS#7.
Result<Bytes> Sm4Encrypt(Sm4Mode mode, ByteView key, ByteView iv, ByteView data, bool padding);
Result<SecureBytes> Sm4Decrypt(Sm4Mode mode, ByteView key, ByteView iv, ByteView data,
                               bool padding);

// ---- SM4 streams -----------------------------------------------------------------------

/// Incremental SM4 in ECB or CBC mode over one message at a time. Output is appended to
/// the caller's vector, which grows once per call, so a fresh vector is filled in place.
/// After a failed Update or Final the stream is not started until Init runs again.
class Sm4Stream {
public:
    Sm4Stream();
    ~Sm4Stream();
    Sm4Stream(Sm4Stream&&) noexcept;
    Sm4Stream& operator=(Sm4Stream&&) noexcept;

    /// (Re)starts the stream. key 16 bytes; iv 16 bytes for CBC, ignored for ECB;
    /// padding = PKCS#7 at Final. InvalidArgument for a wrong key or IV size.
    Result<void> Init(Sm4Mode mode, ByteView key, ByteView iv, bool encrypt, bool padding);
    /// Appends every block that `in` completes. Decryption with padding holds the last
    /// complete block back, since only Final knows whether it carries the padding.
    /// InvalidArgument when the stream is not started.
    Result<void> Update(ByteView in, Bytes& out);
    /// Exactly how many bytes an Update with `inSize` bytes writes now.
    std::size_t UpdateSize(std::size_t inSize) const;
    /// As Update, into `out`, which must be UpdateSize(in.size()) bytes: for callers that
    /// provide the memory (a reply being built), so nothing is copied afterwards.
    Result<void> UpdateInto(ByteView in, std::span<std::uint8_t> out);
    /// Appends what the stream still holds (the padded last block when encrypting, the
    /// unpadded one when decrypting) and ends the stream. InvalidArgument for bytes left
    /// over without padding, for a ciphertext that is not whole blocks and for bad padding.
    Result<void> Final(Bytes& out);
    bool Started() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

/// SM4 CBC-MAC: the last cipher block of SM4-CBC over the message under a 16-byte IV,
/// without padding (whole blocks only) or with PKCS#7 padding.
class Sm4CbcMac {
public:
    Sm4CbcMac();
    ~Sm4CbcMac();
    Sm4CbcMac(Sm4CbcMac&&) noexcept;
    Sm4CbcMac& operator=(Sm4CbcMac&&) noexcept;

    /// (Re)starts the MAC; InvalidArgument for a wrong key or IV size.
    Result<void> Init(ByteView key, ByteView iv, bool padding);
    /// InvalidArgument when the MAC is not started.
    Result<void> Update(ByteView in);
    /// The 16-byte MAC; ends the MAC. Without padding, InvalidArgument when the message
    /// is empty or not whole blocks.
    Result<Bytes> Final();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// ---- encodings -------------------------------------------------------------------------

/// Lower-case hex without separators.
std::string ToHex(ByteView data);
/// Upper-case hex without separators.
std::string ToHexUpper(ByteView data);
/// Parses hex of either case; odd length or a non-hex character is an error.
Result<Bytes> FromHex(std::string_view text);
std::string Base64Encode(ByteView data);
Result<Bytes> Base64Decode(std::string_view text);
/// Constant-time equality of two byte strings (length is not secret).
bool ConstantTimeEqual(ByteView a, ByteView b);

// ---- PEM / DER -------------------------------------------------------------------------

/// "PUBLIC KEY" PEM: SubjectPublicKeyInfo, id-ecPublicKey with the SM2 curve OID.
Result<std::string> PublicKeyToPem(const PublicKey& key);
/// DER SubjectPublicKeyInfo of the same form.
Result<Bytes> PublicKeyToDer(const PublicKey& key);

/// A decoded PEM block.
struct PemBlock {
    std::string label;
    Bytes der;
};
/// The first PEM block of `text`, whatever its label.
Result<PemBlock> FirstPemBlock(std::string_view text);
/// PEM text of one block, base64 in lines of 64 characters.
std::string ToPem(std::string_view label, ByteView der);

/// Accepts DER that is exactly one X.509 certificate (any key algorithm); the error says
/// why not. Neither the signature nor the validity period is checked.
Result<void> CheckCertificateDer(ByteView der);

/// What a certificate says of itself, for people: its subject in RFC 2253 form
/// ("CN=vimo-root,O=Example") and its validity in ISO 8601 UTC ("2026-01-31T12:00:00Z").
struct CertificateSummary {
    std::string subject;
    std::string notBefore;
    std::string notAfter;
};
/// The summary of the DER X.509 certificate `der`; InvalidArgument when it is none.
Result<CertificateSummary> DescribeCertificate(ByteView der);

/// SubjectPublicKeyInfo DER → SM2 point: id-ecPublicKey, uncompressed point on the curve.
/// The curve parameter is not checked.
Result<PublicKey> PublicKeyFromSpki(ByteView der);
/// PKCS#8 DER → key pair; an empty password means an unencrypted PrivateKeyInfo,
/// otherwise a PBES2-encrypted key decrypted with the password's bytes.
Result<PrivateKey> PrivateKeyFromPkcs8(ByteView der, std::string_view password);

/// GM/T 0009 SM2 ciphertext record: SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash,
/// OCTET STRING cipher }. x and y are 32-byte big-endian numbers.
struct Sm2CipherRecord {
    std::array<std::uint8_t, kCoordinateSize> x{};
    std::array<std::uint8_t, kCoordinateSize> y{};
    Bytes hash;
    Bytes cipher;
};
Result<Bytes> EncodeSm2Cipher(const Sm2CipherRecord& record);
/// Bytes after the SEQUENCE are ignored.
Result<Sm2CipherRecord> DecodeSm2Cipher(ByteView der);
/// The record inside the flat form 0x04 ‖ x ‖ y ‖ C3 ‖ C2 (the first byte is not checked);
/// InvalidArgument "SM2 ciphertext is shorter than 97 bytes".
Result<Sm2CipherRecord> SplitSm2Ciphertext(ByteView ciphertext);
/// The flat form 0x04 ‖ x ‖ y ‖ C3 ‖ C2 of the record.
Bytes JoinSm2Ciphertext(const Sm2CipherRecord& record);

/// GM/T 0009 SM2 signature record: SEQUENCE { INTEGER r, INTEGER s }.
Result<Bytes> EncodeSm2Signature(const Signature& sig);
/// Bytes after the SEQUENCE are ignored.
Result<Signature> DecodeSm2Signature(ByteView der);

}  // namespace vimo::crypto
