// SPDX-License-Identifier: Apache-2.0
#include "vimo/tester/keypair.h"

#include <iostream>
#include <string>
#include <string_view>

#include "vimo/core/wire.h"
#include "vimo/programs/comma_form.h"
#include "vimo/programs/console.h"
#include "vimo/programs/keyfiles.h"
#include "vimo/programs/run_state.h"
#include "vimo/tester/questions.h"

namespace vimo {
namespace {

constexpr std::uint32_t kGenerateKeyType = 0;
constexpr const char* kGeneratedKeyFile = "18-sm2PubKey.pem";
constexpr const char* kSigningKeyFile = "24-sm2PublicSignKey.pem";
constexpr const char* kEncryptionKeyFile = "24-sm2PublicEncryptKey.pem";

/// Prints the error of the write, or the label and the path of the written file.
void reportWrite(const Result<void>& written, std::string_view label, const std::string& path)
{
    if (!written)
        PrintErrorText(written.error());
    else
        std::cout << label << path << '\n';
}

}  // namespace

void GenSM2KeyPair()
{
    const std::uint32_t sessionId = AskSessionId();
    auto reply = AttachedSession(sessionId).GenSM2KeyPair(kGenerateKeyType);
    if (!reply) return printError("[ERR] GenSM2KeyPair:", reply.error().message);
    const ECCPublicKeyBlob& blob = *reply;
    std::cout << "[GenSM2KeyPair]:\n";
    printEccPublicKeyBlob(blob);

    auto key = blob2PublicKey(blob);
    if (!key) return printError("[ERR] GenSM2KeyPair:", key.error().message);
    auto pem = crypto::PublicKeyToPem(*key);
    if (!pem) return printError("[ERR] GenSM2KeyPair:", pem.error().message);
    std::cout << "[GenSM2KeyPair] public key:  " << *pem << '\n';

    const auto path = WorkingDirectoryPath(kGeneratedKeyFile);
    if (!path) return PrintErrorText(path.error());
    reportWrite(WriteWholeFile(*path, crypto::AsBytes(*pem), kPublicFileMode),
                "[GenSM2KeyPair] save sm2 public key to path: ", *path);
}

void ImportSM2KeyPair()
{
    const std::uint32_t sessionId = AskSessionId();
    std::cout << "[输入由(24)ExportPublicKey导入的签名公钥] ";
    auto signingKey = ReadPublicKeyFromPemFile();
    if (!signingKey) return printError("prase sign pub key error,", signingKey.error().message);
    auto pair = readPrivateKeyForPemFile();
    if (!pair) return;
    auto publicKey = ReadPublicKeyFromPemFile();
    if (!publicKey) return printError("prase pub key error,", publicKey.error().message);

    auto envelopeKey = crypto::RandomSecret(crypto::kSm4KeySize);
    if (!envelopeKey) return printError("[ERR] ImportSM2KeyPair:", envelopeKey.error().message);
    auto envelope = SealEnvelope(pair->d, *publicKey, *signingKey, *envelopeKey);
    if (!envelope)
        return printError("[ImportSM2KeyPair] Except nil, but got ", envelope.error().message);

    auto imported = AttachedSession(sessionId).ImportSM2KeyPair(*envelope);
    if (!imported) return printError("[ERR] ImportSM2KeyPair:", imported.error().message);
    std::cout << "ImportSM2KeyPair: success\n";
}

void ExportPublicKey()
{
    const std::uint32_t sessionId = AskSessionId();
    const std::uint32_t keyType =
        console::AskNumber<std::uint32_t>("请输入公钥类型(加密公钥[0](默认), 签名公钥[1]): ");
    if (keyType > 1) {
        std::cout << "unknown publick key type\n";
        return;
    }
    const bool signing = keyType == 1;

    // The length the module reported is printed as it came.
    auto reply = AttachedSession(sessionId).ExportPublicKeyReported(signing);
    if (!reply) return printError("[ERR] ExportPublicKey:", reply.error().message);
    const auto& [pem, length] = *reply;
    std::cout << "[ExportPublicKey]:\n\t公钥数据:";
    printBytes(pem);
    std::cout << "\t长度:  " << length << '\n';

    const auto path = WorkingDirectoryPath(signing ? kSigningKeyFile : kEncryptionKeyFile);
    if (!path) return PrintErrorText(path.error());
    std::cout << "save sm2 public key to path: " << *path << '\n';
    if (auto written = WriteWholeFile(*path, pem, kPublicFileMode); !written)
        PrintErrorText(written.error());
}

}  // namespace vimo
