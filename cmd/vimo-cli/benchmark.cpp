// SPDX-License-Identifier: Apache-2.0
#include "benchmark.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "benchmark_measurements.h"
#include "login.h"
#include "vimo/core/crypto.h"
#include "vimo/core/wire.h"
#include "vimo/formats.h"
#include "vimo/programs/cryptographic_noninteractive.h"
#include "vimo/programs/session_noninteractive.h"
#include "vimo/programs/startup.h"
#include "vimo/programs/stream_noninteractive.h"
#include "vimo/records.h"

namespace vimo::cli {
namespace {

constexpr int kCleartextSize = 0x20000;
constexpr std::size_t kIvSize = 16;
// Signer ID of the digest that the verification measurement checks; any fixed text serves.
constexpr std::string_view kSignerId = "vimo-bench-id";
static_assert(kSignerId.size() == 13);

/// The user PIN of this run, from the PIN feed or else from VIMO_USER.
SecretString _userPIN;

/// What the measurements share once the user is logged in.
struct Bench {
    const BenchmarkPlan& plan;
    std::uint32_t sessionId;
    std::uint64_t ecbKeyId;
    const SecureBytes& ecbKey;
    const Bytes& cleartext;
    const ECCBlockCipherParam& cbcParam;
};

/// What the verification measurement needs: the signing key, a digest made under it and
/// the module's signature of that digest.
struct SigningMaterial {
    ECCPublicKeyBlob publicKey;
    Bytes digest;
    ECCSignatureBlob signature;
};

void announce(std::string_view text)
{
    std::cout << text << '\n' << std::flush;
}

void pause(const BenchmarkPlan& plan)
{
    std::cout << "Sleep " << plan.pause.count() << "s, 稍后进入下一项测试...\n" << std::flush;
    std::this_thread::sleep_for(plan.pause);
}

/// Prints the failure line of a preparation step and hands its error on.
std::unexpected<Error> failWith(std::string_view message, const Error& error)
{
    printError(message, error.message);
    return std::unexpected(error);
}

Result<ECCBlockCipherParam> makeCbcParam()
{
    auto iv = crypto::RandomBytes(kIvSize);
    const std::size_t obtained = iv ? iv->size() : 0;
    if (!iv || obtained < kIvSize) {
        std::cout << "IV 生成失败： " << (iv ? std::string("<nil>") : iv.error().message) << ' '
                  << obtained << '\n';
        return Fail("iv make failed");
    }
    ECCBlockCipherParam param;
    param.IV = std::move(*iv);
    param.IVLen = static_cast<std::uint32_t>(kIvSize);
    param.PaddingType = kPaddingPkcs7;
    return param;
}

Result<SigningMaterial> makeSigningMaterial(const Bench& bench)
{
    auto pem = CallExportPublicKey(bench.sessionId, true);
    if (!pem) return failWith("export sign public key failed:", pem.error());
    auto publicKey =
        PublicKeyBlobFromPem({reinterpret_cast<const char*>(pem->data()), pem->size()});
    if (!publicKey) return failWith("parse public key failed:", publicKey.error());
    auto digest =
        CallSM3Digest(bench.sessionId, *publicKey, crypto::AsBytes(kSignerId), bench.cleartext);
    if (!digest) return failWith("sign digest failed:", digest.error());
    auto signature = CallSM2Sign(bench.sessionId, *digest);
    if (!signature) return failWith("sign failed:", signature.error());
    return SigningMaterial{std::move(*publicKey), std::move(*digest), std::move(*signature)};
}

/// ECB encryption and decryption, external encryption, digests and MACs.
Result<void> measureDataOperations(const Bench& bench)
{
    const int count = bench.plan.count;
    announce("执行SM4 ECB加密测试...");
    benchmarkSM4EcbEncrypt(bench.sessionId, bench.ecbKeyId, bench.cleartext, count);

    auto ciphertext =
        crypto::Sm4Encrypt(crypto::Sm4Mode::Ecb, bench.ecbKey, {}, bench.cleartext, true);
    if (!ciphertext) return failWith("make ciphertext failed:", ciphertext.error());

    pause(bench.plan);
    announce("执行SM4 ECB解密测试...");
    benchmarkSM4EcbDecrypt(bench.sessionId, bench.ecbKeyId, *ciphertext, count);

    pause(bench.plan);
    announce("执行外部公钥加密测试...");
    benchmarkExtEncrypt(bench.sessionId, GetDefaultPublicKey(), bench.cleartext, count);

    pause(bench.plan);
    announce("执行SM3摘要测试...");
    benchmarkSM3Digest(bench.sessionId, bench.cleartext, count);

    pause(bench.plan);
    announce("执行HMAC测试...");
    benchmarkHMac(bench.sessionId, bench.ecbKeyId, bench.cbcParam, bench.cleartext, count);
    return {};
}

Result<void> measureSigning(const Bench& bench)
{
    auto material = makeSigningMaterial(bench);
    if (!material) return std::unexpected(material.error());

    pause(bench.plan);
    announce("执行SM2签名...");
    benchmarkSM2Sign(bench.sessionId, material->digest, bench.plan.count);

    pause(bench.plan);
    announce("执行SM2验签...");
    benchmarkSM2Verify(bench.sessionId, material->publicKey, material->digest, material->signature,
                       bench.plan.count);
    return {};
}

Result<void> measureCbc(const Bench& bench)
{
    pause(bench.plan);
    auto cbcKey = CallGenerateAndSessionKey(bench.sessionId, kAlgSm4Cbc);
    if (!cbcKey) return failWith("make cbc session key failed：", cbcKey.error());
    auto ciphertext =
        CallSM4Encrypt(bench.sessionId, cbcKey->keyId, bench.cleartext, bench.cbcParam);
    if (!ciphertext) return failWith("sm4 cbc encrypt failed：", ciphertext.error());

    announce("执行SM4 CBC加密测试...");
    benchmarkSM4CbcEncrypt(bench.sessionId, cbcKey->keyId, bench.cbcParam, bench.cleartext,
                           bench.plan.count);

    pause(bench.plan);
    announce("执行SM4 CBC解密测试...");
    benchmarkSM4CbcDecrypt(bench.sessionId, cbcKey->keyId, bench.cbcParam, *ciphertext,
                           bench.plan.count);
    return {};
}

/// The first PIN of the feed when PINs are fed, else VIMO_USER; empty when there is none.
SecretString benchmarkUserPIN()
{
    if (auto fed = NextFedPIN()) return *fed ? std::move(**fed) : SecretString();
    const char* pin = std::getenv("VIMO_USER");
    return SecretString(pin ? pin : "");
}

Result<void> runMeasurements(const Bench& bench)
{
    if (auto done = measureDataOperations(bench); !done) return done;
    if (auto done = measureSigning(bench); !done) return done;
    if (auto done = measureCbc(bench); !done) return done;

    pause(bench.plan);
    announce("执行会话密钥生成测试...");
    benchmarkGenerateAndExportSessionKey(bench.sessionId, bench.plan.count);
    return {};
}

}  // namespace

Result<Bytes> makeCleartext(int size)
{
    const auto wanted = static_cast<std::size_t>(size < 0 ? 0 : size);
    auto bytes = crypto::RandomBytes(wanted);
    if (!bytes) return bytes;
    if (bytes->size() != wanted)
        return Fail("size not equal, except " + std::to_string(size) + ", but got " +
                    std::to_string(bytes->size()));
    return bytes;
}

Result<void> subcmdBenchmark()
{
    return subcmdBenchmark(BenchmarkPlan{});
}

Result<void> subcmdBenchmark(const BenchmarkPlan& plan)
{
    _userPIN = benchmarkUserPIN();
    if (_userPIN.empty()) {
        std::cout << "No user pin input\n";
        return Fail(ErrorKind::InvalidArgument, "no user pin input");
    }
    auto cleartext = makeCleartext(kCleartextSize);
    if (!cleartext) return std::unexpected(cleartext.error());
    auto cbcParam = makeCbcParam();
    if (!cbcParam) return std::unexpected(cbcParam.error());

    // From here on the login's session closes itself on every way out.
    auto login = exportSessionKey(kUserPinType, _userPIN);
    if (!login) return std::unexpected(login.error());
    const Bench bench{plan, login->session.Id(), login->keyId, login->key, *cleartext, *cbcParam};
    auto result = runMeasurements(bench);
    (void)login->session.Close();
    return result;
}

}  // namespace vimo::cli
