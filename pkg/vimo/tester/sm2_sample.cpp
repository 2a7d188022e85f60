// SPDX-License-Identifier: Apache-2.0
#include "vimo/tester/sm2_sample.h"

#include <algorithm>

#include "vimo/core/wire.h"
#include "vimo/tester/sample_file.h"

namespace vimo {
namespace {

constexpr int kRecords = 10;
constexpr std::size_t kMessageSize = 10;

crypto::PrivateKey newKeyPair()
{
    return Must(crypto::GenerateSm2Key(), "generating an SM2 key pair");
}

Bytes randomBytes(std::size_t n)
{
    return Must(crypto::RandomBytes(n), "drawing random bytes");
}

std::string publicKeyHex(const crypto::PublicKey& key)
{
    return MinimalHex(key.x) + MinimalHex(key.y);
}

/// One encryption vector: the plaintext, the key pair and its SM2 encryption.
struct EncryptionVector {
    Bytes plaintext;
    crypto::PrivateKey key;
    Bytes ciphertext;
};

EncryptionVector newEncryptionVector(std::size_t length)
{
    EncryptionVector vector;
    vector.plaintext = randomBytes(length);
    vector.key = newKeyPair();
    vector.ciphertext =
        Must(crypto::Sm2Encrypt(vector.key.pub, vector.plaintext), "SM2 encryption");
    return vector;
}

void checkDecryption(const EncryptionVector& vector)
{
    auto plain = crypto::Sm2Decrypt(vector.key, vector.ciphertext);
    if (!plain) InternalFault(plain.error().message);
    if (!std::ranges::equal(*plain, vector.plaintext)) InternalFault("decrypt error");
}

Result<void> writeKeyPairs(SampleFile& file)
{
    for (int i = 0; i < kRecords; ++i) {
        const auto key = newKeyPair();
        if (auto ok = file.WriteRecord(
                {{"公钥= ", publicKeyHex(key.pub)}, {"私钥= ", MinimalHex(key.d)}});
            !ok)
            return ok;
    }
    return {};
}

Result<void> writeEncryptions(SampleFile& file)
{
    for (std::size_t length : kSampleLengths) {
        const auto vector = newEncryptionVector(length);
        if (auto ok = file.WriteRecord({{"公钥= ", publicKeyHex(vector.key.pub)},
                                        {"私钥= ", MinimalHex(vector.key.d)},
                                        {"明文长度= ", LengthValue(length)},
                                        {"明文= ", crypto::ToHexUpper(vector.plaintext)},
                                        {"密文= ", ""},
                                        {"", crypto::ToHexUpper(vector.ciphertext)}});
            !ok)
            return ok;
    }
    return {};
}

Result<void> writeDecryptions(SampleFile& file)
{
    for (std::size_t length : kSampleLengths) {
        const auto vector = newEncryptionVector(length);
        if (auto ok = file.WriteRecord({{"公钥= ", publicKeyHex(vector.key.pub)},
                                        {"私钥= ", MinimalHex(vector.key.d)},
                                        {"明文长度= ", LengthValue(length)},
                                        {"密文= ", ""},
                                        {"", crypto::ToHexUpper(vector.ciphertext)},
                                        {"明文= ", crypto::ToHexUpper(vector.plaintext)}});
            !ok)
            return ok;
        // Checked after writing, so a fault leaves the offending record in the file.
        checkDecryption(vector);
    }
    return {};
}

Result<void> writeSignatures(SampleFile& file)
{
    for (int i = 0; i < kRecords; ++i) {
        const auto key = newKeyPair();
        const Bytes message = randomBytes(kMessageSize);
        const Bytes e =
            Must(crypto::Sm2Digest(key.pub, crypto::AsBytes(crypto::kDefaultSignerId), message),
                 "computing the SM2 digest");
        const auto signature = Must(crypto::Sm2SignDigest(key, e), "SM2 signing");
        if (auto ok = file.WriteRecord(
                {{"公钥= ", publicKeyHex(key.pub)},
                 {"私钥= ", MinimalHex(key.d)},
                 {"签名数据e= ", MinimalHex(e)},
                 {"签名结果= ", MinimalHex(signature.r) + MinimalHex(signature.s)}});
            !ok)
            return ok;
    }
    return {};
}

}  // namespace

void Sm2KeySample()
{
    WriteSampleFile("Sm2KeySample", "./SM2_密钥对生成_10.txt", writeKeyPairs);
}

void SM2EncryptSample()
{
    WriteSampleFile("SM2EncryptSample", "./SM2_加密_10.txt", writeEncryptions);
}

void SM2DecryptSample()
{
    WriteSampleFile("SM2DecryptSample", "./SM2_解密_10.txt", writeDecryptions);
}

void Sm2SignSample()
{
    WriteSampleFile("Sm2SignSample", "./SM2签名_预处理后_10.txt", writeSignatures);
}

void Sm2VerifySample()
{
    WriteSampleFile("Sm2VerifySample", "./SM2验证_预处理后_10.txt", writeSignatures);
}

}  // namespace vimo
