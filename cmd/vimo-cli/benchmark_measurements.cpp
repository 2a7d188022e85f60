// SPDX-License-Identifier: Apache-2.0
#include "benchmark_measurements.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "vimo/core/wire.h"
#include "vimo/programs/cryptographic_noninteractive.h"
#include "vimo/programs/render.h"
#include "vimo/programs/session_noninteractive.h"
#include "vimo/programs/startup.h"
#include "vimo/programs/stream_noninteractive.h"

namespace vimo::cli {
namespace {

using std::chrono::nanoseconds;

enum class Unit { Kbps, OperationsPerSecond };

/// What one measurement is called in its result line and what its figure counts.
struct Measurement {
    std::string_view label;
    Unit unit;
};

struct Tally {
    int failures = 0;
    nanoseconds elapsed{0};
};

/// Makes `count` calls and counts the failed ones. The clock brackets the calls alone.
template <class Operation>
Tally timeCalls(int count, Operation&& operation)
{
    Tally tally;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        if (!operation()) ++tally.failures;
    tally.elapsed =
        std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now() - start);
    return tally;
}

double secondsOf(nanoseconds elapsed)
{
    constexpr std::int64_t kPerSecond = 1'000'000'000;
    const std::int64_t ns = elapsed.count();
    return static_cast<double>(ns / kPerSecond) + static_cast<double>(ns % kPerSecond) / 1e9;
}

double figureOf(Unit unit, std::size_t bytesPerCall, int count, nanoseconds elapsed)
{
    const double seconds = secondsOf(elapsed);
    if (unit == Unit::OperationsPerSecond) return static_cast<double>(count) / seconds;
    const double kilobits =
        static_cast<double>(bytesPerCall) * 8.0 * static_cast<double>(count) / 1000.0;
    return kilobits / seconds;
}

/// The result line and the empty line after it. Without a byte count the line starts
/// with a blank where the count would stand.
void printResult(const Measurement& measurement, std::optional<std::size_t> bytesPerCall, int count,
                 const Tally& tally)
{
    std::ostringstream line;
    if (bytesPerCall)
        line << *bytesPerCall << " byte 数据 ";
    else
        line << ' ';
    const double figure =
        figureOf(measurement.unit, bytesPerCall.value_or(0), count, tally.elapsed);
    line << count << " 次" << measurement.label << "：失败 " << tally.failures << " 次，耗时 "
         << render::Duration(tally.elapsed) << "，性能 " << render::Float(figure)
         << (measurement.unit == Unit::Kbps ? " Kbps" : " 次/秒") << "\n\n";
    std::cout << line.str() << std::flush;
}

template <class Operation>
void measure(const Measurement& measurement, std::optional<std::size_t> bytesPerCall, int count,
             Operation&& operation)
{
    const Tally tally = timeCalls(count, operation);
    printResult(measurement, bytesPerCall, count, tally);
}

/// The parameter of the ECB members: no IV, PKCS#5 padding.
ECCBlockCipherParam ecbParam()
{
    ECCBlockCipherParam param;
    param.PaddingType = kPaddingPkcs7;
    return param;
}

}  // namespace

void benchmarkSM4EcbEncrypt(std::uint32_t sessionId, std::uint64_t keyId, const Bytes& data,
                            int count)
{
    const ECCBlockCipherParam param = ecbParam();
    measure({"SM4 ECB加密", Unit::Kbps}, data.size(), count,
            [&] { return CallSM4Encrypt(sessionId, keyId, data, param).has_value(); });
}

void benchmarkSM4EcbDecrypt(std::uint32_t sessionId, std::uint64_t keyId, const Bytes& data,
                            int count)
{
    const ECCBlockCipherParam param = ecbParam();
    measure({"SM4 ECB解密", Unit::Kbps}, data.size(), count,
            [&] { return CallSM4Decrypt(sessionId, keyId, data, param).has_value(); });
}

void benchmarkExtEncrypt(std::uint32_t sessionId, const ECCPublicKeyBlob& publicKey,
                         const Bytes& data, int count)
{
    measure({"外部公钥加密", Unit::Kbps}, data.size(), count,
            [&] { return CallExtEncrypt(sessionId, publicKey, data).has_value(); });
}

void benchmarkSM3Digest(std::uint32_t sessionId, const Bytes& data, int count)
{
    const ECCPublicKeyBlob noKey;
    measure({"摘要", Unit::Kbps}, data.size(), count,
            [&] { return CallSM3Digest(sessionId, noKey, {}, data).has_value(); });
}

void benchmarkHMac(std::uint32_t sessionId, std::uint64_t keyId, const ECCBlockCipherParam& param,
                   const Bytes& data, int count)
{
    measure({"HMAC", Unit::Kbps}, data.size(), count,
            [&] { return CallMac(sessionId, keyId, param, data).has_value(); });
}

void benchmarkSM2Sign(std::uint32_t sessionId, const Bytes& data, int count)
{
    measure({"签名", Unit::OperationsPerSecond}, data.size(), count,
            [&] { return CallSM2Sign(sessionId, data).has_value(); });
}

void benchmarkSM2Verify(std::uint32_t sessionId, const ECCPublicKeyBlob& publicKey,
                        const Bytes& data, const ECCSignatureBlob& signature, int count)
{
    measure({"验签", Unit::OperationsPerSecond}, data.size(), count,
            [&] { return CallSM2Verify(sessionId, publicKey, data, signature).has_value(); });
}

void benchmarkSM4CbcEncrypt(std::uint32_t sessionId, std::uint64_t keyId,
                            const ECCBlockCipherParam& param, const Bytes& data, int count)
{
    measure({"SM4 CBC加密", Unit::Kbps}, data.size(), count,
            [&] { return CallSM4Encrypt(sessionId, keyId, data, param).has_value(); });
}

void benchmarkSM4CbcDecrypt(std::uint32_t sessionId, std::uint64_t keyId,
                            const ECCBlockCipherParam& param, const Bytes& data, int count)
{
    measure({"SM4 CBC解密", Unit::Kbps}, data.size(), count,
            [&] { return CallSM4Decrypt(sessionId, keyId, data, param).has_value(); });
}

void benchmarkGenerateAndExportSessionKey(std::uint32_t sessionId, int count)
{
    const ECCPublicKeyBlob publicKey = GetDefaultPublicKey();
    measure({"生成会话密钥", Unit::OperationsPerSecond}, std::nullopt, count, [&] {
        return CallGenerateAndSessionKey2(sessionId, kAlgSm4Ecb, publicKey).has_value();
    });
}

}  // namespace vimo::cli
