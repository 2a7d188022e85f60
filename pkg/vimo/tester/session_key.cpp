// SPDX-License-Identifier: Apache-2.0
#include "vimo/tester/session_key.h"

#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "vimo/core/wire.h"
#include "vimo/programs/console.h"
#include "vimo/programs/keyfiles.h"
#include "vimo/programs/run_state.h"
#include "vimo/programs/session_noninteractive.h"
#include "vimo/tester/questions.h"

namespace vimo {
namespace {

constexpr const char* kSessionKeyFile = "22-sessKey.pem";
constexpr const char* kSessionKeyLabel = "SM4 KEY";

/// The private key to unwrap with and the public key to wrap under; from files they are
/// not checked to belong together.
struct WrappingKeys {
    crypto::PrivateKey privateKey;
    crypto::PublicKey publicKey;
};

/// The keys the operator chooses: the run's temporary pair (the default) or a private and
/// a public key file. Prints why when there are none.
std::optional<WrappingKeys> chooseWrappingKeys()
{
    const std::uint32_t source = console::AskNumber<std::uint32_t>(
        "请选择使用使用的密钥对(程序临时生成[0](默认), 读取文件[1]): ");
    if (source == 0) {
        if (!_privKey) return std::nullopt;
        return WrappingKeys{*_privKey, _pubKey ? *_pubKey : _privKey->pub};
    }
    if (source == 1) {
        auto privateKey = readPrivateKeyForPemFile();
        if (!privateKey) return std::nullopt;
        auto publicKey = ReadPublicKeyFromPemFile();
        if (!publicKey) return std::nullopt;
        return WrappingKeys{std::move(*privateKey), *publicKey};
    }
    std::cout << "不知的密钥对来源\n";
    return std::nullopt;
}

}  // namespace

void GenerateAndExportSessionKey()
{
    constexpr std::string_view kLabel = "[ERR] GenerateAndExportSessionKey:";
    const std::uint32_t sessionId = AskSessionId();
    const auto algId = console::AskNumber<std::uint32_t>(
        "请输入算法ID(SM1_ECB:257, SM4S_CBC:1026, SM4S_ECB:1025(默认)): ", kAlgSm4Ecb);
    std::cout << "提示：以下输入的sm2密钥对将用于对会话密钥(session key)的加解密.\n";

    const auto keys = chooseWrappingKeys();
    if (!keys) return;

    auto wrapped = CallGenerateAndSessionKey2(sessionId, algId, publicKey2Blob(keys->publicKey));
    if (!wrapped) return printError(kLabel, wrapped.error().message);
    auto key = UnwrapSessionKey(wrapped->blob, keys->privateKey);
    if (!key) return printError("[ERR] GenerateAndExportSessionKey: decrypt ", key.error().message);
    const SecureBytes& stored = sessKeyMap[wrapped->keyId] = std::move(*key);

    const auto path = WorkingDirectoryPath(kSessionKeyFile);
    if (!path) return PrintErrorText(path.error());
    const SecretString pem(crypto::ToPem(kSessionKeyLabel, stored));
    if (auto written = WritePrivateFile(*path, crypto::AsBytes(pem.view())); !written)
        return PrintErrorText(written.error());
    std::cout << "[GenerateAndExportSessionKey] 保存会话密钥(session key)到文件: " << *path << '\n';
    std::cout << "[GenerateAndExportSessionKey] 会话密码ID(session id): " << wrapped->keyId << '\n';
    printEccCipherBlob(wrapped->blob);
}

void ImportSessionKey()
{
    const std::uint32_t sessionId = AskSessionId();
    const auto algId = console::AskNumber<std::uint32_t>(
        "请输入算法ID(SM1_ECB:257(默认), SM4S_CBC:1026, SM4S_ECB:1025): ", kAlgSm1Ecb);
    std::string path;
    console::Prompt("请输入加密文件: ");
    console::ReadWord(path);

    auto content = ReadWholeFile(path);
    if (!content) return printError("read enc data file error,", content.error().message);
    auto record = crypto::DecodeSm2Cipher(*content);
    if (!record) return printError("prase enc data error, ", record.error().message);
    const Bytes flat = asn1Cipher2FlatBlob(*record);

    auto keyId = AttachedSession(sessionId).ImportSessionKey(algId, flat);
    if (!keyId) return printError("[ERR] ImportSessionKey:", keyId.error().message);
    std::cout << "[ImportSessionKey]: import session id: " << *keyId << '\n';
}

}  // namespace vimo
