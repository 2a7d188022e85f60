// SPDX-License-Identifier: Apache-2.0
#include "cryptographic_noninteractive.h"

#include <string>

#include "client.h"

namespace vimo {
namespace {

std::uint32_t lengthOf(crypto::ByteView bytes)
{
    return static_cast<std::uint32_t>(bytes.size());
}

bool isContinuation(std::uint8_t byte)
{
    return (byte & 0xc0) == 0x80;
}

/// Length of the well-formed UTF-8 sequence at the start of `text` (shortest form, no
/// surrogates, nothing above U+10FFFF), or 0 when it is not one.
std::size_t sequenceLength(crypto::ByteView text)
{
    const std::uint8_t lead = text[0];
    std::size_t length = 0;
    std::uint8_t secondLow = 0x80;
    std::uint8_t secondHigh = 0xbf;
    if (lead < 0x80) return 1;
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef)
        length = 3;
    else if (lead >= 0xf0 && lead <= 0xf4)
        length = 4;
    else
        return 0;
    if (lead == 0xe0) secondLow = 0xa0;   // overlong below U+0800
    if (lead == 0xed) secondHigh = 0x9f;  // surrogates
    if (lead == 0xf0) secondLow = 0x90;   // overlong below U+10000
    if (lead == 0xf4) secondHigh = 0x8f;  // above U+10FFFF
    if (text.size() < length) return 0;
    if (text[1] < secondLow || text[1] > secondHigh) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!isContinuation(text[i])) return 0;
    return length;
}

/// What a D-Bus string may hold: valid UTF-8 without NUL bytes. sd-bus would cut the
/// text at a NUL without a word, so the client refuses it itself.
Result<std::string> certificateText(crypto::ByteView content)
{
    for (std::size_t offset = 0; offset < content.size();) {
        if (content[offset] == 0)
            return Fail(ErrorKind::InvalidArgument,
                        "certificate content holds a NUL byte at offset " + std::to_string(offset));
        const std::size_t length = sequenceLength(content.subspan(offset));
        if (length == 0)
            return Fail(
                ErrorKind::InvalidArgument,
                "certificate content is not valid UTF-8 at offset " + std::to_string(offset));
        offset += length;
    }
    return std::string(content.begin(), content.end());
}

}  // namespace

Result<Bytes> CallExportPublicKey(std::uint32_t sessionId, bool signing)
{
    auto reply =
        Call<Bytes, std::uint32_t>(bus::kCryptographic, "ExportPublicKey", sessionId, signing);
    if (!reply) return std::unexpected(reply.error());
    return std::move(std::get<0>(*reply));
}

Result<ECCSignatureBlob> CallSM2Sign(std::uint32_t sessionId, crypto::ByteView digest)
{
    const Bytes message(digest.begin(), digest.end());
    auto reply = Call<ECCSignatureBlob>(bus::kCryptographic, "SM2SignData", sessionId, message,
                                        lengthOf(digest));
    if (!reply) return std::unexpected(reply.error());
    return std::move(std::get<0>(*reply));
}

Result<void> CallSM2Verify(std::uint32_t sessionId, const ECCPublicKeyBlob& publicKey,
                           crypto::ByteView digest, const ECCSignatureBlob& signature)
{
    const Bytes message(digest.begin(), digest.end());
    auto reply = Call<>(bus::kCryptographic, "SM2Verify", sessionId, publicKey, message,
                        lengthOf(digest), signature);
    if (!reply) return std::unexpected(reply.error());
    return {};
}

Result<ECCCipherBlob> CallExtEncrypt(std::uint32_t sessionId, const ECCPublicKeyBlob& publicKey,
                                     crypto::ByteView plaintext)
{
    // The plaintext may be a key on its way to ImportSessionKey: its copy is wiped.
    const SecureBytes data(plaintext.begin(), plaintext.end());
    auto reply = Call<ECCCipherBlob>(bus::kCryptographic, "ExtEncrypt", sessionId, publicKey, data,
                                     lengthOf(plaintext));
    if (!reply) return std::unexpected(reply.error());
    return std::move(std::get<0>(*reply));
}

Result<void> CallCertificateImport(std::uint32_t sessionId, std::uint32_t certType,
                                   crypto::ByteView content)
{
    auto text = certificateText(content);
    if (!text) return std::unexpected(text.error());
    auto reply = Call<>(bus::kCertificate, "Import", sessionId, certType, *text, lengthOf(content));
    if (!reply) return std::unexpected(reply.error());
    return {};
}

Result<Bytes> CallCertificateExport(std::uint32_t sessionId, std::uint32_t certType)
{
    auto reply = Call<std::string, std::uint32_t>(bus::kCertificate, "Export", sessionId, certType);
    if (!reply) return std::unexpected(reply.error());
    const std::string& content = std::get<0>(*reply);
    return Bytes(content.begin(), content.end());
}

}  // namespace vimo
