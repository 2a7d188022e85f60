// SPDX-License-Identifier: Apache-2.0
#include "vimo/tester/signature.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <string>
#include <string_view>

#include "vimo/core/wire.h"
#include "vimo/formats.h"
#include "vimo/programs/comma_form.h"
#include "vimo/programs/console.h"
#include "vimo/programs/cryptographic_noninteractive.h"
#include "vimo/programs/keyfiles.h"
#include "vimo/programs/run_state.h"
#include "vimo/tester/questions.h"

namespace vimo {
namespace {

constexpr const char* kSignatureFile = "20-sm2SignData";
constexpr const char* kCiphertextFile = "23-encryptData";

/// Hex digits of either case, decoded pairwise up to the first character that is not a
/// hex digit or a last digit without a partner.
Bytes decodeDigestText(std::string_view text)
{
    const auto isHexDigit = [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    };
    const auto firstOther = std::find_if_not(text.begin(), text.end(), isHexDigit);
    const auto digits = static_cast<std::size_t>(firstOther - text.begin());
    // Whole pairs only, so the decoding cannot fail.
    return crypto::FromHex(text.substr(0, digits - digits % 2)).value_or(Bytes{});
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
    if (!der) return PrintErrorText(der.error());
    const auto path = WorkingDirectoryPath(name);
    if (!path) return PrintErrorText(path.error());
    if (auto written = WriteWholeFile(*path, *der, kPublicFileMode); !written)
        PrintErrorText(written.error());
    else
        std::cout << label << ' ' << *path << '\n';
}

}  // namespace

void GenRandom()
{
    const std::uint32_t sessionId = AskSessionId();
    const std::uint32_t length = console::AskNumber<std::uint32_t>("请输入长度: ");
    auto reply = AttachedSession(sessionId).GenRandom(length);
    if (!reply) return printError("[ERR] GenRandom:", reply.error().message);
    std::cout << "GenRandom: ";
    printBytes(*reply);
}

void SM2SignData()
{
    const std::uint32_t sessionId = AskSessionId();
    const Bytes digest = askDigest();
    auto signature = CallSM2Sign(sessionId, digest);
    if (!signature) return printError("[ERR] SM2SignData:", signature.error().message);
    std::cout << "SM2SignData:\n";
    printEccSignatureBlob(*signature);
    saveDer(SignatureBlobToDer(*signature), kSignatureFile, "[SM2SignData] 签名文件写入: ");
}

void SM2Verify()
{
    const std::uint32_t sessionId = AskSessionId();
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
    const std::uint32_t sessionId = AskSessionId();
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
