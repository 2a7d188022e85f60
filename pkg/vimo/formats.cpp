// SPDX-License-Identifier: Apache-2.0
#include "vimo/formats.h"

#include "vimo/core/crypto.h"
#include "vimo/core/wire.h"

namespace vimo {
namespace {

constexpr std::uint8_t kDerSequence = 0x30;
constexpr std::uint8_t kDerInteger = 0x02;
constexpr std::uint8_t kDerLongLength = 0x80;
constexpr std::uint8_t kDerLengthBytes = 0x7F;

std::string_view asText(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

/// A private-key file as PKCS#8 DER: the PEM block's content, or the file itself when it
/// is no PEM; `encrypted` as its label or structure says.
struct KeyFileDer {
    SecureBytes der;
    bool encrypted = false;
};

/// The tag of the first element inside a DER SEQUENCE, or 0 when `der` starts no SEQUENCE.
/// An EncryptedPrivateKeyInfo starts with the algorithm (a SEQUENCE), a PrivateKeyInfo with
/// its version (an INTEGER).
std::uint8_t firstInnerTag(std::span<const std::uint8_t> der)
{
    if (der.size() < 2 || der[0] != kDerSequence) return 0;
    std::size_t header = 2;
    if ((der[1] & kDerLongLength) != 0) header += std::size_t{der[1]} & kDerLengthBytes;
    return header < der.size() ? der[header] : 0;
}

Result<KeyFileDer> keyFileDer(std::span<const std::uint8_t> content)
{
    if (auto block = crypto::FirstPemBlock(asText(content))) {
        KeyFileDer file{SecureBytes(block->der.begin(), block->der.end()),
                        block->label == "ENCRYPTED PRIVATE KEY"};
        WipeMemory(block->der.data(), block->der.size());
        if (!file.encrypted && block->label != "PRIVATE KEY")
            return Fail(ErrorKind::InvalidArgument,
                        "PEM block is \"" + block->label +
                            "\", not \"PRIVATE KEY\" or \"ENCRYPTED PRIVATE KEY\"");
        return file;
    }
    const std::uint8_t tag = firstInnerTag(content);
    if (tag != kDerSequence && tag != kDerInteger)
        return Fail(ErrorKind::InvalidArgument, "not a PKCS#8 private key, as PEM or DER");
    return KeyFileDer{SecureBytes(content.begin(), content.end()), tag == kDerSequence};
}

}  // namespace

Result<Bytes> SignatureBlobToDer(const ECCSignatureBlob& signature)
{
    return signatureBlob2Asn1(signature);
}

Result<ECCSignatureBlob> SignatureBlobFromDer(std::span<const std::uint8_t> der)
{
    auto signature = crypto::DecodeSm2Signature(der);
    if (!signature) return Fail(ErrorKind::InvalidArgument, signature.error().message);
    return SignatureToBlob(*signature);
}

Result<std::string> PublicKeyBlobToPem(const ECCPublicKeyBlob& publicKey)
{
    auto key = blob2PublicKey(publicKey);
    if (!key) return Fail(ErrorKind::InvalidArgument, key.error().message);
    if (auto onCurve = crypto::CheckPublicKey(*key); !onCurve)
        return Fail(ErrorKind::InvalidArgument, onCurve.error().message);
    return crypto::PublicKeyToPem(*key);
}

Result<ECCPublicKeyBlob> PublicKeyBlobFromPem(std::string_view pem)
{
    auto block = crypto::FirstPemBlock(pem);
    if (!block) return Fail(ErrorKind::InvalidArgument, block.error().message);
    if (block->label != "PUBLIC KEY")
        return Fail(ErrorKind::InvalidArgument,
                    "PEM block is \"" + block->label + "\", not \"PUBLIC KEY\"");
    auto key = crypto::PublicKeyFromSpki(block->der);
    if (!key) return Fail(ErrorKind::InvalidArgument, key.error().message);
    return publicKey2Blob(*key);
}

Result<bool> PrivateKeyFileIsEncrypted(std::span<const std::uint8_t> content)
{
    auto file = keyFileDer(content);
    if (!file) return std::unexpected(file.error());
    return file->encrypted;
}

Result<EnvelopedKeyBlob> SealKeyPairForImport(std::span<const std::uint8_t> content,
                                              const SecretString& password,
                                              const ECCPublicKeyBlob& signingKey)
{
    auto file = keyFileDer(content);
    if (!file) return std::unexpected(file.error());
    if (file->encrypted && password.empty())
        return Fail(ErrorKind::InvalidArgument, "the key file is encrypted: a password is needed");
    auto pair = crypto::PrivateKeyFromPkcs8(file->der, file->encrypted ? password.view() : "");
    if (!pair) return Fail(ErrorKind::InvalidArgument, pair.error().message);
    auto signing = blob2PublicKey(signingKey);
    if (!signing) return Fail(ErrorKind::InvalidArgument, signing.error().message);
    if (auto onCurve = crypto::CheckPublicKey(*signing); !onCurve)
        return Fail(ErrorKind::InvalidArgument, "signing key: " + onCurve.error().message);
    auto envelopeKey = crypto::RandomSecret(crypto::kSm4KeySize);
    if (!envelopeKey) return std::unexpected(envelopeKey.error());
    return SealEnvelope(pair->d, pair->pub, *signing, *envelopeKey);
}

}  // namespace vimo
