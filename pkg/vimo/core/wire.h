// SPDX-License-Identifier: Apache-2.0
// The conversions between SM2 keys,
// ciphertexts and signatures, the module's blob records and the tester's DER files.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "vimo/core/crypto.h"
#include "vimo/error.h"
#include "vimo/records.h"
#include "vimo/secure.h"

namespace vimo {

using crypto::ByteView;

/// Size of a number field in a blob: 32 zero bytes, then the number in 32 bytes.
inline constexpr std::size_t kNumberFieldSize = 64;
/// Bit length written into every public-key blob the library builds.
inline constexpr std::uint32_t kSm2BitLen = 256;

// ---- number fields ---------------------------------------------------------------------

/// The 64-byte field of a 32-byte big-endian number.
Bytes NumberField(std::span<const std::uint8_t, 32> number);

/// The number held in a field, read leniently as every reader of a reply or a file must:
/// every byte after the first 32, as one big-endian number, in 32 bytes; the first 32
/// bytes and the total length are not checked. InvalidArgument when the field is shorter
/// than 32 bytes or its number does not fit 256 bits.
Result<std::array<std::uint8_t, 32>> ReadNumberField(crypto::ByteView field);

/// The number held in a field, read strictly as the module reads what callers send: the
/// field must be exactly 64 bytes and its first 32 bytes zero. InvalidArgument otherwise.
Result<std::array<std::uint8_t, 32>> ReadStrictNumberField(crypto::ByteView field);

// ---- public keys -----------------------------------------------------------------------

/// BitLen 256 and the number fields of x and y.
ECCPublicKeyBlob publicKey2Blob(const crypto::PublicKey& key);
/// The same conversion as publicKey2Blob.
ECCPublicKeyBlob SM2PublibKeyToECCPublicKey(const crypto::PublicKey& key);
/// The blob of the SM2 SubjectPublicKeyInfo in the first PEM block of `pem`, whatever
/// its label. Fails without a PEM block, for another algorithm than id-ecPublicKey and
/// for key bits that are not an uncompressed point of the SM2 curve.
Result<ECCPublicKeyBlob> PemBytesToECCPublicKey(ByteView pem);
/// The point read leniently from the blob's fields (ReadNumberField), as the programs read
/// keys the module returns; BitLen is ignored and the point not checked. Fails for a field
/// shorter than 32 bytes or holding more than 256 bits.
Result<crypto::PublicKey> blob2PublicKey(const ECCPublicKeyBlob& blob);
/// The point of a public key a caller sends, read strictly as the module reads it, so that
/// one key has exactly one blob: BitLen 256 and each coordinate field exactly 64 bytes with
/// its first 32 bytes zero. The point is not checked. InvalidArgument otherwise, naming the
/// key as `what`: "<what> must have BitLen 256, got N", "<what> x field must be 64 bytes,
/// got N", "<what> y field has non-zero padding: its first 32 bytes must be zero".
Result<crypto::PublicKey> ReadStrictPublicKey(const ECCPublicKeyBlob& blob,
                                              std::string_view what = "public key");

// ---- ciphertexts -----------------------------------------------------------------------

/// Splits 0x04 ‖ x1 ‖ y1 ‖ C3 ‖ C2 into a blob (the first byte is dropped unchecked).
/// InvalidArgument for fewer than 97 bytes.
Result<ECCCipherBlob> ciphertext2CipherBlob(ByteView ciphertext);
/// 0x04 ‖ x1 ‖ y1 ‖ Hash ‖ Cipher, x1 and y1 read leniently from the fields as 32-byte
/// numbers; CipherLen is ignored. Fails for an unreadable field.
Result<Bytes> cipherBlob2Ciphertext(const ECCCipherBlob& blob);
/// The same for a cipher blob a caller sends, its coordinate fields read strictly as
/// ReadStrictPublicKey reads them. InvalidArgument for a field that is not exactly 64 bytes
/// or has non-zero padding, naming the blob as `what` ("<what> x field must be 64 bytes,
/// got N").
Result<Bytes> ReadStrictCipherBlob(const ECCCipherBlob& blob, std::string_view what);
/// DER of the sm2Cipher record of a blob (CipherLen is ignored).
Result<Bytes> cipherBlob2Asn1(const ECCCipherBlob& blob);
/// Field of x ‖ field of y ‖ hash ‖ length of cipher (4 bytes, little-endian) ‖ cipher.
Bytes asn1Cipher2FlatBlob(const crypto::Sm2CipherRecord& record);

// ---- the flat cipher blob ---------------------------------------------------------------

/// Offsets in the flat cipher blob: field of x ‖ field of y ‖ C3 ‖ length of C2 (LE 32) ‖ C2.
inline constexpr std::size_t kFlatHashOffset = 2 * kNumberFieldSize;
inline constexpr std::size_t kFlatLengthOffset = kFlatHashOffset + crypto::kSm3Size;
inline constexpr std::size_t kFlatHeaderSize = kFlatLengthOffset + 4;

/// The flat form of a cipher blob, its fields as they are (CipherLen is ignored).
Bytes FlatCipherBlob(const ECCCipherBlob& blob);
/// The SM2 ciphertext 0x04 ‖ x1 ‖ y1 ‖ C3 ‖ C2 of a flat cipher blob, read strictly:
/// InvalidArgument unless the length field matches the size and both coordinate fields
/// hold at most 256 bits.
Result<Bytes> ReadFlatCipherBlob(ByteView blob);

// ---- signatures ------------------------------------------------------------------------

/// DER of the sm2SignData record of a blob.
Result<Bytes> signatureBlob2Asn1(const ECCSignatureBlob& blob);
/// The blob of (r, s): their number fields.
ECCSignatureBlob SignatureToBlob(const crypto::Signature& signature);
/// (r, s) read leniently from the blob's fields (ReadNumberField).
Result<crypto::Signature> BlobToSignature(const ECCSignatureBlob& blob);
/// (r, s) of a signature a caller sends, read strictly as the module reads it: each field
/// exactly 64 bytes with its first 32 bytes zero. InvalidArgument otherwise, naming the
/// signature as `what`: "<what> r field must be 64 bytes, got N", "<what> s field has
/// non-zero padding: its first 32 bytes must be zero".
Result<crypto::Signature> ReadStrictSignature(const ECCSignatureBlob& blob,
                                              std::string_view what = "signature");

// ---- the key-pair envelope --------------------------------------------------------------

/// Values of the envelope header every envelope carries.
inline constexpr std::uint32_t kEnvelopeVersion = 1;
inline constexpr std::uint32_t kEnvelopeKeyBits = 256;

/// The envelope that carries a key pair into the module: Version 1, SymmAlgId 1025, Len 256,
/// the number field of `scalar` (big-endian, at most 32 bytes) SM4-ECB-encrypted without
/// padding under `envelopeKey` (16 bytes), `publicKey` as its blob, and `envelopeKey`
/// SM2-encrypted under `signingKey`. Neither the scalar's range nor `publicKey` belonging to
/// it is checked. InvalidArgument for a longer scalar; fails when an encryption fails.
Result<EnvelopedKeyBlob> SealEnvelope(crypto::ByteView scalar, const crypto::PublicKey& publicKey,
                                      const crypto::PublicKey& signingKey,
                                      crypto::ByteView envelopeKey);

/// InvalidArgument unless the envelope's Version, SymmAlgId, Len, the size of CipherPrivKey
/// and the BitLen of Pubkey are those SealEnvelope writes.
Result<void> CheckEnvelopeHeader(const EnvelopedKeyBlob& envelope);

/// The key pair inside an envelope, as the module takes it: the header checked, the envelope
/// key SM2-decrypted with `signing` (16 bytes) from CipherBlob read by ReadStrictCipherBlob,
/// CipherPrivKey decrypted under it and read strictly as a number field, the scalar in range
/// and its point equal to Pubkey read by ReadStrictPublicKey.
/// InvalidArgument for every failure.
Result<crypto::PrivateKey> OpenEnvelope(const EnvelopedKeyBlob& envelope,
                                        const crypto::Sm2KeyPair& signing);

// ---- PINs and session keys ------------------------------------------------------------

/// The PIN proof of a session: SM3 over the session's salt followed by the PIN's bytes
/// exactly as typed, as 64 lower-case hex characters. Fails when SM3 is unavailable.
Result<SecretString> SaltedPinProof(crypto::ByteView salt, const SecretString& pin);

/// The PIN as the Manager object receives it: its bytes padded by PKCS#7 to whole
/// 16-byte blocks (an empty PIN gets one full block) and SM4-ECB-encrypted under the
/// session key. Its size is the length argument sent beside it.
/// Fails with "SM4: invalid key size N" when the session key is not 16 bytes.
Result<Bytes> EncryptPIN(crypto::ByteView sessionKey, const SecretString& pin);

/// EncryptPIN of each PIN in order under one session key: `EncryptPINs(key, {&a, &b})`.
/// The first failure is the result.
template <std::size_t N>
Result<std::array<Bytes, N>> EncryptPINs(crypto::ByteView sessionKey,
                                         const SecretString* const (&pins)[N])
{
    std::array<Bytes, N> encrypted;
    for (std::size_t i = 0; i < N; ++i) {
        auto one = EncryptPIN(sessionKey, *pins[i]);
        if (!one) return std::unexpected(one.error());
        encrypted[i] = std::move(*one);
    }
    return encrypted;
}

/// The PIN inside an encrypted PIN, as the Manager object takes it: the inverse of
/// EncryptPIN. InvalidArgument, naming the PIN as `what`, when the size is not a non-zero
/// multiple of 16 bytes or the padding is wrong after decryption.
Result<SecretString> DecryptPIN(crypto::ByteView sessionKey, crypto::ByteView encrypted,
                                std::string_view what);

/// The raw session key inside a wrapped blob: the blob's ciphertext decrypted with `key`.
/// Fails for an unreadable blob and when the blob was not made for `key` or was damaged
/// (its hash does not match).
Result<SecureBytes> UnwrapSessionKey(const ECCCipherBlob& blob, const crypto::PrivateKey& key);

/// The raw session key inside a flat cipher blob, as the module imports it: the blob read
/// strictly by ReadFlatCipherBlob and its ciphertext decrypted with `key`. InvalidArgument
/// for an unreadable blob and when the blob was not made for `key` or was damaged.
Result<SecureBytes> UnwrapFlatSessionKey(ByteView flat, const crypto::Sm2KeyPair& key);

}  // namespace vimo
