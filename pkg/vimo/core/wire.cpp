// SPDX-License-Identifier: Apache-2.0
#include "vimo/core/wire.h"

#include <algorithm>
#include <string>

namespace vimo {
namespace {

constexpr std::size_t kFieldPadding = kNumberFieldSize - crypto::kCoordinateSize;

void appendLittleEndian32(Bytes& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

bool allZero(crypto::ByteView bytes)
{
    for (std::uint8_t b : bytes)
        if (b != 0) return false;
    return true;
}

/// A number field read strictly, named `name` in the errors.
Result<std::array<std::uint8_t, 32>> readStrictField(crypto::ByteView field, std::string_view name)
{
    if (field.size() != kNumberFieldSize)
        return Fail(ErrorKind::InvalidArgument,
                    std::string(name) + " must be 64 bytes, got " + std::to_string(field.size()));
    if (!allZero(field.first(kFieldPadding)))
        return Fail(ErrorKind::InvalidArgument,
                    std::string(name) + " has non-zero padding: its first 32 bytes must be zero");
    std::array<std::uint8_t, 32> number{};
    std::copy(field.begin() + kFieldPadding, field.end(), number.begin());
    return number;
}

/// The two coordinate fields of a key or cipher blob read strictly, as a point.
Result<crypto::PublicKey> readStrictPoint(crypto::ByteView x, crypto::ByteView y,
                                          std::string_view what)
{
    auto xNumber = readStrictField(x, std::string(what) + " x field");
    if (!xNumber) return std::unexpected(xNumber.error());
    auto yNumber = readStrictField(y, std::string(what) + " y field");
    if (!yNumber) return std::unexpected(yNumber.error());
    return crypto::PublicKey{*xNumber, *yNumber};
}

}  // namespace

Bytes FlatCipherBlob(const ECCCipherBlob& blob)
{
    Bytes out = blob.XCoordinate;
    out.insert(out.end(), blob.YCoordinate.begin(), blob.YCoordinate.end());
    out.insert(out.end(), blob.Hash.begin(), blob.Hash.end());
    appendLittleEndian32(out, static_cast<std::uint32_t>(blob.Cipher.size()));
    out.insert(out.end(), blob.Cipher.begin(), blob.Cipher.end());
    return out;
}

Result<Bytes> ReadFlatCipherBlob(ByteView blob)
{
    if (blob.size() < kFlatHeaderSize)
        return Fail(ErrorKind::InvalidArgument, "wrapped key must be at least " +
                                                    std::to_string(kFlatHeaderSize) +
                                                    " bytes, got " + std::to_string(blob.size()));
    const ByteView bytes = blob;
    const std::uint32_t cipherLength =
        static_cast<std::uint32_t>(bytes[kFlatLengthOffset]) |
        static_cast<std::uint32_t>(bytes[kFlatLengthOffset + 1]) << 8 |
        static_cast<std::uint32_t>(bytes[kFlatLengthOffset + 2]) << 16 |
        static_cast<std::uint32_t>(bytes[kFlatLengthOffset + 3]) << 24;
    if (blob.size() - kFlatHeaderSize != cipherLength)
        return Fail(ErrorKind::InvalidArgument, "wrapped key announces " +
                                                    std::to_string(cipherLength) +
                                                    " bytes of ciphertext but carries " +
                                                    std::to_string(blob.size() - kFlatHeaderSize));
    // The layout fixes both fields at 64 bytes, so only their padding can be refused.
    const auto x = ReadStrictNumberField(bytes.first(kNumberFieldSize));
    const auto y = ReadStrictNumberField(bytes.subspan(kNumberFieldSize, kNumberFieldSize));
    if (!x || !y)
        return Fail(ErrorKind::InvalidArgument,
                    "wrapped key has a coordinate field of more than 256 bits");

    Bytes ciphertext{0x04};
    const auto append = [&](crypto::ByteView part) {
        ciphertext.insert(ciphertext.end(), part.begin(), part.end());
    };
    append(*x);
    append(*y);
    append(bytes.subspan(kFlatHashOffset, crypto::kSm3Size));
    append(bytes.subspan(kFlatHeaderSize));
    return ciphertext;
}

Bytes NumberField(std::span<const std::uint8_t, 32> number)
{
    Bytes field(kFieldPadding + number.size(), 0);
    std::copy(number.begin(), number.end(), field.begin() + kFieldPadding);
    return field;
}

Result<std::array<std::uint8_t, 32>> ReadNumberField(crypto::ByteView field)
{
    if (field.size() < kFieldPadding)
        return Fail(ErrorKind::InvalidArgument, "number field shorter than 32 bytes");
    auto significant = std::find_if(field.begin() + kFieldPadding, field.end(),
                                    [](std::uint8_t b) { return b != 0; });
    const auto length = static_cast<std::size_t>(field.end() - significant);
    if (length > crypto::kCoordinateSize)
        return Fail(ErrorKind::InvalidArgument, "number field exceeds 256 bits");
    std::array<std::uint8_t, 32> number{};
    std::copy(significant, field.end(), number.end() - static_cast<std::ptrdiff_t>(length));
    return number;
}

Result<std::array<std::uint8_t, 32>> ReadStrictNumberField(crypto::ByteView field)
{
    return readStrictField(field, "number field");
}

ECCPublicKeyBlob publicKey2Blob(const crypto::PublicKey& key)
{
    return ECCPublicKeyBlob{kSm2BitLen, NumberField(key.x), NumberField(key.y)};
}

ECCPublicKeyBlob SM2PublibKeyToECCPublicKey(const crypto::PublicKey& key)
{
    return publicKey2Blob(key);
}

Result<ECCPublicKeyBlob> PemBytesToECCPublicKey(ByteView pem)
{
    auto block = crypto::FirstPemBlock({reinterpret_cast<const char*>(pem.data()), pem.size()});
    if (!block) return std::unexpected(block.error());
    auto key = crypto::PublicKeyFromSpki(block->der);
    if (!key) return std::unexpected(key.error());
    return publicKey2Blob(*key);
}

Result<crypto::PublicKey> blob2PublicKey(const ECCPublicKeyBlob& blob)
{
    auto x = ReadNumberField(blob.XCoordinate);
    if (!x) return std::unexpected(x.error());
    auto y = ReadNumberField(blob.YCoordinate);
    if (!y) return std::unexpected(y.error());
    return crypto::PublicKey{*x, *y};
}

Result<crypto::PublicKey> ReadStrictPublicKey(const ECCPublicKeyBlob& blob, std::string_view what)
{
    if (blob.BitLen != kSm2BitLen)
        return Fail(ErrorKind::InvalidArgument, std::string(what) + " must have BitLen 256, got " +
                                                    std::to_string(blob.BitLen));
    return readStrictPoint(blob.XCoordinate, blob.YCoordinate, what);
}

Result<ECCCipherBlob> ciphertext2CipherBlob(ByteView ciphertext)
{
    auto record = crypto::SplitSm2Ciphertext(ciphertext);
    if (!record) return std::unexpected(record.error());
    ECCCipherBlob blob;
    blob.XCoordinate = NumberField(record->x);
    blob.YCoordinate = NumberField(record->y);
    blob.Hash = std::move(record->hash);
    blob.CipherLen = static_cast<std::uint32_t>(record->cipher.size());
    blob.Cipher = std::move(record->cipher);
    return blob;
}

Result<Bytes> cipherBlob2Ciphertext(const ECCCipherBlob& blob)
{
    auto x = ReadNumberField(blob.XCoordinate);
    if (!x) return std::unexpected(x.error());
    auto y = ReadNumberField(blob.YCoordinate);
    if (!y) return std::unexpected(y.error());
    return crypto::JoinSm2Ciphertext({*x, *y, blob.Hash, blob.Cipher});
}

Result<Bytes> ReadStrictCipherBlob(const ECCCipherBlob& blob, std::string_view what)
{
    auto point = readStrictPoint(blob.XCoordinate, blob.YCoordinate, what);
    if (!point) return std::unexpected(point.error());
    return crypto::JoinSm2Ciphertext({point->x, point->y, blob.Hash, blob.Cipher});
}

Result<Bytes> cipherBlob2Asn1(const ECCCipherBlob& blob)
{
    auto x = ReadNumberField(blob.XCoordinate);
    if (!x) return std::unexpected(x.error());
    auto y = ReadNumberField(blob.YCoordinate);
    if (!y) return std::unexpected(y.error());
    return crypto::EncodeSm2Cipher(crypto::Sm2CipherRecord{*x, *y, blob.Hash, blob.Cipher});
}

Bytes asn1Cipher2FlatBlob(const crypto::Sm2CipherRecord& record)
{
    return FlatCipherBlob(ECCCipherBlob{
        .XCoordinate = NumberField(record.x),
        .YCoordinate = NumberField(record.y),
        .Hash = record.hash,
        .CipherLen = static_cast<std::uint32_t>(record.cipher.size()),
        .Cipher = record.cipher,
    });
}

Result<Bytes> signatureBlob2Asn1(const ECCSignatureBlob& blob)
{
    auto signature = BlobToSignature(blob);
    if (!signature) return std::unexpected(signature.error());
    return crypto::EncodeSm2Signature(*signature);
}

ECCSignatureBlob SignatureToBlob(const crypto::Signature& signature)
{
    return ECCSignatureBlob{NumberField(signature.r), NumberField(signature.s)};
}

Result<crypto::Signature> BlobToSignature(const ECCSignatureBlob& blob)
{
    auto r = ReadNumberField(blob.R);
    if (!r) return std::unexpected(r.error());
    auto s = ReadNumberField(blob.S);
    if (!s) return std::unexpected(s.error());
    return crypto::Signature{*r, *s};
}

Result<crypto::Signature> ReadStrictSignature(const ECCSignatureBlob& blob, std::string_view what)
{
    auto r = readStrictField(blob.R, std::string(what) + " r field");
    if (!r) return std::unexpected(r.error());
    auto s = readStrictField(blob.S, std::string(what) + " s field");
    if (!s) return std::unexpected(s.error());
    return crypto::Signature{*r, *s};
}

Result<EnvelopedKeyBlob> SealEnvelope(crypto::ByteView scalar, const crypto::PublicKey& publicKey,
                                      const crypto::PublicKey& signingKey,
                                      crypto::ByteView envelopeKey)
{
    if (scalar.size() > crypto::kCoordinateSize)
        return Fail(ErrorKind::InvalidArgument, "private scalar exceeds 256 bits");
    auto wrappedKey = crypto::Sm2Encrypt(signingKey, envelopeKey);
    if (!wrappedKey) return std::unexpected(wrappedKey.error());
    auto cipherBlob = ciphertext2CipherBlob(*wrappedKey);
    if (!cipherBlob) return std::unexpected(cipherBlob.error());
    SecureBytes field(kNumberFieldSize - scalar.size(), 0);
    field.insert(field.end(), scalar.begin(), scalar.end());
    // Four whole blocks: ECB without padding is exactly block-by-block encryption.
    auto cipherPrivKey = crypto::Sm4Encrypt(crypto::Sm4Mode::Ecb, envelopeKey, {}, field, false);
    if (!cipherPrivKey) return std::unexpected(cipherPrivKey.error());
    return EnvelopedKeyBlob{
        .Version = kEnvelopeVersion,
        .SymmAlgId = kAlgSm4Ecb,
        .Len = kEnvelopeKeyBits,
        .CipherPrivKey = std::move(*cipherPrivKey),
        .Pubkey = publicKey2Blob(publicKey),
        .CipherBlob = std::move(*cipherBlob),
    };
}

Result<void> CheckEnvelopeHeader(const EnvelopedKeyBlob& envelope)
{
    if (envelope.Version != kEnvelopeVersion)
        return Fail(ErrorKind::InvalidArgument,
                    "envelope Version must be 1, got " + std::to_string(envelope.Version));
    if (envelope.SymmAlgId != kAlgSm4Ecb)
        return Fail(ErrorKind::InvalidArgument, "envelope SymmAlgId must be 1025 (SM4 ECB), got " +
                                                    std::to_string(envelope.SymmAlgId));
    if (envelope.Len != kEnvelopeKeyBits)
        return Fail(ErrorKind::InvalidArgument,
                    "envelope Len must be 256, got " + std::to_string(envelope.Len));
    if (envelope.CipherPrivKey.size() != kNumberFieldSize)
        return Fail(ErrorKind::InvalidArgument, "envelope CipherPrivKey must be 64 bytes, got " +
                                                    std::to_string(envelope.CipherPrivKey.size()));
    if (envelope.Pubkey.BitLen != kSm2BitLen)
        return Fail(ErrorKind::InvalidArgument, "envelope Pubkey must have BitLen 256, got " +
                                                    std::to_string(envelope.Pubkey.BitLen));
    return {};
}

namespace {

/// The envelope key: CipherBlob decrypted with the signing private key.
Result<SecureBytes> openEnvelopeKey(const ECCCipherBlob& wrapped, const crypto::Sm2KeyPair& signing)
{
    auto ciphertext = ReadStrictCipherBlob(wrapped, "envelope CipherBlob");
    if (!ciphertext) return std::unexpected(ciphertext.error());
    auto key = crypto::Sm2Decrypt(signing, *ciphertext);
    if (!key)
        return Fail(ErrorKind::InvalidArgument,
                    "cannot decrypt the envelope key with the signing key: " + key.error().message);
    if (key->size() != crypto::kSm4KeySize)
        return Fail(ErrorKind::InvalidArgument,
                    "envelope key must be 16 bytes, got " + std::to_string(key->size()));
    return key;
}

/// The wrapped pair: CipherPrivKey decrypted under the envelope key, its scalar in range
/// and its public point equal to Pubkey.
Result<crypto::PrivateKey> openKeyPair(const EnvelopedKeyBlob& envelope,
                                       const SecureBytes& envelopeKey)
{
    auto field =
        crypto::Sm4Decrypt(crypto::Sm4Mode::Ecb, envelopeKey, {}, envelope.CipherPrivKey, false);
    if (!field)
        return Fail(ErrorKind::InvalidArgument,
                    "cannot decrypt CipherPrivKey: " + field.error().message);
    auto scalar = ReadStrictNumberField(*field);
    if (!scalar)
        return Fail(ErrorKind::InvalidArgument, "wrapped private key: " + scalar.error().message);
    auto pair = crypto::PrivateKeyFromScalar(*scalar);
    WipeMemory(scalar->data(), scalar->size());
    if (!pair)
        return Fail(ErrorKind::InvalidArgument, "wrapped private key: " + pair.error().message);
    auto claimed = ReadStrictPublicKey(envelope.Pubkey, "envelope Pubkey");
    if (!claimed) return std::unexpected(claimed.error());
    if (*claimed != pair->pub)
        return Fail(ErrorKind::InvalidArgument,
                    "envelope Pubkey does not match the wrapped private key");
    return pair;
}

}  // namespace

Result<crypto::PrivateKey> OpenEnvelope(const EnvelopedKeyBlob& envelope,
                                        const crypto::Sm2KeyPair& signing)
{
    if (auto header = CheckEnvelopeHeader(envelope); !header)
        return std::unexpected(header.error());
    auto envelopeKey = openEnvelopeKey(envelope.CipherBlob, signing);
    if (!envelopeKey) return std::unexpected(envelopeKey.error());
    return openKeyPair(envelope, *envelopeKey);
}

Result<SecretString> SaltedPinProof(crypto::ByteView salt, const SecretString& pin)
{
    SecureBytes message(salt.begin(), salt.end());
    const auto pinBytes = crypto::AsBytes(pin.view());
    message.insert(message.end(), pinBytes.begin(), pinBytes.end());
    auto digest = crypto::Sm3(message);
    if (!digest) return std::unexpected(digest.error());
    SecretString proof(crypto::ToHex(*digest));
    WipeMemory(digest->data(), digest->size());
    return proof;
}

Result<Bytes> EncryptPIN(crypto::ByteView sessionKey, const SecretString& pin)
{
    if (sessionKey.size() != crypto::kSm4KeySize)
        return Fail(ErrorKind::InvalidArgument,
                    "SM4: invalid key size " + std::to_string(sessionKey.size()));
    // OpenSSL's block padding is PKCS#7, so the padded plaintext never exists outside it.
    return crypto::Sm4Encrypt(crypto::Sm4Mode::Ecb, sessionKey, {}, crypto::AsBytes(pin.view()),
                              true);
}

Result<SecretString> DecryptPIN(crypto::ByteView sessionKey, crypto::ByteView encrypted,
                                std::string_view what)
{
    if (encrypted.empty() || encrypted.size() % crypto::kSm4BlockSize != 0)
        return Fail(ErrorKind::InvalidArgument,
                    "encrypted " + std::string(what) + " must be a non-zero multiple of " +
                        std::to_string(crypto::kSm4BlockSize) + " bytes, got " +
                        std::to_string(encrypted.size()));
    auto plain = crypto::Sm4Decrypt(crypto::Sm4Mode::Ecb, sessionKey, {}, encrypted, true);
    if (!plain)
        return Fail(ErrorKind::InvalidArgument,
                    "encrypted " + std::string(what) +
                        " does not decrypt under the session's PIN key (bad padding)");
    return SecretString(std::string(plain->begin(), plain->end()));
}

Result<SecureBytes> UnwrapSessionKey(const ECCCipherBlob& blob, const crypto::PrivateKey& key)
{
    auto ciphertext = cipherBlob2Ciphertext(blob);
    if (!ciphertext) return std::unexpected(ciphertext.error());
    return crypto::Sm2Decrypt(key, *ciphertext);
}

Result<SecureBytes> UnwrapFlatSessionKey(ByteView flat, const crypto::Sm2KeyPair& key)
{
    auto ciphertext = ReadFlatCipherBlob(flat);
    if (!ciphertext) return std::unexpected(ciphertext.error());
    auto sessionKey = crypto::Sm2Decrypt(key, *ciphertext);
    if (!sessionKey)
        return Fail(ErrorKind::InvalidArgument,
                    "cannot decrypt the wrapped key: " + sessionKey.error().message);
    return sessionKey;
}

}  // namespace vimo
