// SPDX-License-Identifier: Apache-2.0
#include "vimo/tester/stream.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "vimo/core/wire.h"
#include "vimo/programs/comma_form.h"
#include "vimo/programs/console.h"
#include "vimo/programs/keyfiles.h"
#include "vimo/programs/render.h"
#include "vimo/programs/run_state.h"
#include "vimo/tester/questions.h"

namespace vimo {
namespace {

// The steps below act on stream ids the operator types (the streams attached by id) and
// print the lengths as the module reported them (the streams' reported forms); each step
// sends its data in one Update.

constexpr std::size_t kMaxIvSize = 32;
constexpr std::string_view kDefaultMacIv =
    "0x5A,0x3C,0x7E,0x92,0xB4,0x6D,0xC8,0x2F,0xE6,0x4B,0x9A,0x37,0xD2,0x58,0xAE,0x6C";

std::uint64_t askId(std::string_view prompt)
{
    return console::AskNumber<std::uint64_t>(prompt);
}

std::uint64_t askKeyId()
{
    return askId("请输入会话密钥ID: ");
}

/// The word typed at `prompt`, its bytes as they are.
Bytes askWord(std::string_view prompt)
{
    std::string word;
    console::Prompt(prompt);
    console::ReadWord(word);
    return Bytes(word.begin(), word.end());
}

/// Plaintext for the module is kept in wiped buffers only.
SecureBytes askPlaintext(std::string_view prompt)
{
    SecretString word;
    console::Prompt(prompt);
    console::ReadSecretWord(word);
    const auto bytes = crypto::AsBytes(word.view());
    return SecureBytes(bytes.begin(), bytes.end());
}

void setIv(ECCBlockCipherParam& param, std::string_view commaForm)
{
    Bytes iv = stringToBytes(commaForm);
    iv.resize(std::min(iv.size(), kMaxIvSize));
    param.IVLen = LengthOf(iv);
    param.IV = std::move(iv);
}

/// The padding and feedback answers, shared by both parameter prompts.
void askPaddingAndFeedback(ECCBlockCipherParam& param)
{
    param.PaddingType = console::AskNumber<std::uint32_t>(
        "请输入Padding类型(不填充[0], PKCS5填充[1](默认)): ", kPaddingPkcs7);
    param.FeedBitLen = console::AskNumber<std::uint32_t>("请输入反馈值的位长度(默认[0]): ");
}

/// The list line and the hex line of a cipher output.
void printCipherOutput(crypto::ByteView output)
{
    std::cout << "\t密文:  " << render::ByteList(output) << '\n';
    std::cout << "\t加密后十六进制字符串密文:  " << render::Hex(output) << '\n';
}

/// Starts encrypting (or decrypting) in the module; the later steps name the stream by its
/// session and key ids, so the API's stream object is not kept.
void startCipher(bool encrypt, std::string_view errorLabel, std::string_view successLine)
{
    const std::uint32_t sessionId = AskSessionId();
    const std::uint64_t keyId = askKeyId();
    const ECCBlockCipherParam param = inputBlockCipherBlob();
    Session session = AttachedSession(sessionId);
    auto started = encrypt ? session.EncryptInit(keyId, param) : session.DecryptInit(keyId, param);
    if (!started) return printError(errorLabel, started.error().message);
    std::cout << successLine;
}

}  // namespace

ECCBlockCipherParam inputBlockCipherBlob()
{
    ECCBlockCipherParam param;
    std::string iv;
    console::Prompt("请输入IV(英文逗号分割)(默认空): ");
    // stringToBytes would turn an empty answer into one zero byte; no answer means no IV.
    if (console::ReadWord(iv) && !iv.empty()) setIv(param, iv);
    askPaddingAndFeedback(param);
    return param;
}

ECCBlockCipherParam inputBlockCipherBlob2()
{
    ECCBlockCipherParam param;
    std::string iv;
    console::Prompt("请输入IV(英文逗号分割,默认[" + std::string(kDefaultMacIv) + "]: ");
    if (!console::ReadWord(iv) || iv.empty()) iv = kDefaultMacIv;
    setIv(param, iv);
    askPaddingAndFeedback(param);
    return param;
}

void EncryptInit()
{
    startCipher(true, "[ERR] EncryptInit:", "[EncryptInit]: success\n");
}

void EncryptUpdate()
{
    const std::uint32_t sessionId = AskSessionId();
    const std::uint64_t keyId = askKeyId();
    const SecureBytes data = askPlaintext("请输入待加密数据: ");
    auto reply = AttachedSession(sessionId).AttachEncryption(keyId).UpdateUnsplit(data);
    if (!reply) return printError("[ERR] EncryptUpdate:", reply.error().message);
    const auto& [output, length] = *reply;
    std::cout << "[EncryptUpdate]: 密文长度(" << length << ")\n\t";
    printCipherOutput(output);
}

void EncryptFinal()
{
    const std::uint32_t sessionId = AskSessionId();
    const std::uint64_t keyId = askKeyId();
    auto reply = AttachedSession(sessionId).AttachEncryption(keyId).FinalReported();
    if (!reply) return printError("[ERR] EncryptFinal:", reply.error().message);
    const auto& [output, length] = *reply;
    std::cout << "[EncryptFinal]: 密文长度(" << length << ")\n";
    printCipherOutput(output);
    std::cout << "注意： 完整密文数据 = EncryptUpdate密文数据 + EncryptFinal密文数据.\n";
}

void DecryptInit()
{
    startCipher(false, "[ERR] DecryptInit:", "[DecryptInit]: success\n");
}

void DecryptUpdate()
{
    const std::uint32_t sessionId = AskSessionId();
    const std::uint64_t keyId = askKeyId();
    std::string text;
    console::Prompt("请输入待解密数据(十六进制字符串): ");
    console::ReadWord(text);
    auto data = crypto::FromHex(text);
    if (!data) return printError("密文格式错误, ", data.error().message);
    std::cout << "待解密密文:  " << render::ByteList(*data) << '\n';
    auto reply = AttachedSession(sessionId).AttachDecryption(keyId).UpdateUnsplit(*data);
    if (!reply) return printError("[ERR] DecryptUpdate:", reply.error().message);
    const auto& [output, length] = *reply;
    std::cout << "DecryptUpdate: 数据长度(" << length << ")\n\t数据:";
    printBytes(output);
}

void DecryptFinal()
{
    const std::uint32_t sessionId = AskSessionId();
    const std::uint64_t keyId = askKeyId();
    auto reply = AttachedSession(sessionId).AttachDecryption(keyId).FinalReported();
    if (!reply) return printError("[ERR] DecryptFinal:", reply.error().message);
    const auto& [output, length] = *reply;
    std::cout << "[DecryptFinal]: 数据长度(" << length << ")\n\t数据:";
    printBytes(output);
}

void DigestInit()
{
    const std::uint32_t sessionId = AskSessionId();
    // Any number but 0 asks for the key, however large or negative.
    const std::int64_t usePublicKey =
        console::AskNumber<std::int64_t>("是否使用sm2公钥(0 不使用(默认), 1 使用): ");
    ECCPublicKeyBlob publicKey;
    if (usePublicKey != 0) {
        // The reader has printed why when there is no key.
        auto key = ReadPublicKeyFromPemFile();
        if (!key) return;
        publicKey = publicKey2Blob(*key);
    }
    const Bytes signerId = askWord("请输入签名者ID(默认回车为空): ");
    // The hash id is printed for the later steps.
    auto stream = AttachedSession(sessionId).DigestInit(publicKey, signerId);
    if (!stream) return printError("[ERR] DigestInit:", stream.error().message);
    std::cout << "[DigestInit] HashID： " << stream->Id() << '\n';
}

void DigestUpdate()
{
    const std::uint32_t sessionId = AskSessionId();
    const std::uint64_t hashId = askId("请输入HashID: ");
    const Bytes data = askWord("请输入数据: ");
    auto done = AttachedSession(sessionId).AttachDigest(hashId).UpdateUnsplit(data);
    if (!done) return printError("[ERR] DigestUpdate:", done.error().message);
    std::cout << "[DigestUpdate]: success\n";
}

void DigestFinal()
{
    const std::uint32_t sessionId = AskSessionId();
    const std::uint64_t hashId = askId("请输入HashID: ");
    auto reply = AttachedSession(sessionId).AttachDigest(hashId).FinalReported();
    if (!reply) return printError("[ERR] DigestFinal:", reply.error().message);
    const auto& [digest, length] = *reply;
    std::cout << "[DigestFinal]: 摘要长度(" << length << ")\n\t摘要:";
    printBytes(digest);
    std::cout << "[DigestFinal]: 十六进制摘要字符串:  " << render::Hex(digest) << '\n';
}

void MacInit()
{
    const std::uint32_t sessionId = AskSessionId();
    const std::uint64_t keyId = askKeyId();
    const ECCBlockCipherParam param = inputBlockCipherBlob2();
    // As for DigestInit, the MAC id is printed for the later steps.
    auto stream = AttachedSession(sessionId).MacInit(keyId, param);
    if (!stream) return printError("[ERR] MacInit:", stream.error().message);
    std::cout << "[MacInit]: 保存 MacId: " << stream->Id() << '\n';
}

void MacUpdate()
{
    const std::uint32_t sessionId = AskSessionId();
    const std::uint64_t macId = askId("请输入MacID: ");
    const Bytes data = askWord("请输入数据: ");
    auto done = AttachedSession(sessionId).AttachMac(macId).UpdateUnsplit(data);
    if (!done) return printError("[ERR] MacUpdate:", done.error().message);
    std::cout << "[MacUpdate]: success\n";
}

void MacFinal()
{
    const std::uint32_t sessionId = AskSessionId();
    const std::uint64_t macId = askId("请输入MacID: ");
    auto reply = AttachedSession(sessionId).AttachMac(macId).FinalReported();
    if (!reply) return printError("[ERR] MacFinal:", reply.error().message);
    const auto& [mac, length] = *reply;
    std::cout << "[MacFinal]: 消息鉴别码长度(" << length << ")\n\t消息鉴别码:";
    printBytes(mac);
    std::cout << "[MacFinal]: 十六进制消息鉴别码字符串:  " << render::Hex(mac) << '\n';
}

}  // namespace vimo
