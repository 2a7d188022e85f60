// SPDX-License-Identifier: Apache-2.0
#include "signature.h"

#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "client.h"
#include "console.h"
#include "cryptographic.h"
#include "cryptographic_noninteractive.h"
#include "keyfiles.h"

namespace vimo {
namespace {

// The public files of the tester: anyone may read them, as the umask allows.
constexpr mode_t kPublicFileMode = 0666;
constexpr const char* kSignatureFile = "20-sm2SignData";
constexpr const char* kCiphertextFile = "23-encryptData";

std::optional<std::uint8_t> hexDigit(char c)
{
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

std::uint32_t askSessionId()
{
    std::uint32_t sessionId = 0;
    console::Prompt("请输入会话ID: ");
    console::ReadNumber(sessionId);
    return sessionId;
}

/// Hex digits of either case, decoded pairwise up to the first character that is not a
/// hex digit or a last digit without a partner.
Bytes decodeDigestText(std::string_view text)
{
    Bytes digest;
    for (std::size_t at = 0; at + 1 < text.size(); at += 2) {
        const auto high = hexDigit(text[at]);
        const auto low = hexDigit(text[at + 1]);
        if (!high || !low) break;
        digest.push_back(static_cast<std::uint8_t>(*high << 4 | *low));
    }
    return digest;
}

Bytes askDigest()
{
    std::string text;
    console::Prompt("请输入sm3加密后的十六进制字符串数据: ");
    console::ReadWord(text);
    return decodeDigestText(text);
}

/// Writes a DER file of the tester; prints the error's text alone on a line, or the
/// label, a blank and the file's full path.
void saveDer(const Result<Bytes>& der, const char* name, std::string_view label)
{
    if (!der) {
        std::cout << der.error().message << '\n';
        return;
    }
    const std::string path = WorkingDirectoryPath(name);
    if (auto written = WriteWholeFile(path, *der, kPublicFileMode); !written)
        std::cout << written.error().message << '\n';
    else
        std::cout << label << ' ' << path << '\n';
}

}  // namespace

void GenRandom()
{
    const std::uint32_t sessionId = askSessionId();
    std::uint32_t length = 0;
    console::Prompt("请输入长度: ");
    console::ReadNumber(length);
    auto reply = Call<Bytes>(bus::kCryptographic, "GenRandom", sessionId, length);
    if (!reply) return printError("[ERR] GenRandom:", reply.error().message);
    std::cout << "GenRandom: ";
    printBytes(std::get<0>(*reply));
}

void SM2SignData()
{
    const std::uint32_t sessionId = askSessionId();
    const Bytes digest = askDigest();
    auto signature = CallSM2Sign(sessionId, digest);
    if (!signature) return printError("[ERR] SM2SignData:", signature.error().message);
    std::cout << "SM2SignData:\n";
    printEccSignatureBlob(*signature);
    saveDer(signatureBlob2Asn1(*signature), kSignatureFile, "[SM2SignData] 签名文件写入: ");
}

void SM2Verify()
{
    const std::uint32_t sessionId = askSessionId();
    const Bytes digest = askDigest();
    // The reader has said why when there is no signature; nothing is sent without one.
    auto signature = readSignDataForFile();
    if (!signature) return;
    auto verified = CallSM2Verify(sessionId, ECCPublicKeyBlob{}, digest, *signature);
    if (!verified) return printError("[ERR] SM2Verify:", verified.error().message);
    std::cout << "SM2Verify: success\n";
}

void ExtEncrypt()
{
    const std::uint32_t sessionId = askSessionId();
    auto publicKey = ReadPublicKeyFromPemFile();
    if (!publicKey) return;
    const ECCPublicKeyBlob blob = publicKey2Blob(*publicKey);
    SecretString plaintext;
    console::Prompt("请输入待加密数据: ");
    console::ReadSecretWord(plaintext);

    auto cipher = CallExtEncrypt(sessionId, blob, crypto::AsBytes(plaintext.view()));
    if (!cipher) return printError("[ERR] ExtEncrypt:", cipher.error().message);
    std::cout << "[ExtEncrypt]:\n";
    printEccCipherBlob(*cipher);
    saveDer(cipherBlob2Asn1(*cipher), kCiphertextFile, "[ExtEncrypt] 加密文件写入: ");
}

}  // namespace vimo
