// SPDX-License-Identifier: Apache-2.0
// The flat cipher blob ImportSessionKey takes: field of x ‖ field of y ‖ C3 ‖ length of C2
// (4 bytes, little-endian) ‖ C2, the key SM2-encrypted under the device's encryption key.
// The first input byte chooses: even for the rest as the blob, odd for a well-made blob of
// the rest's plaintext with one byte changed and its length field rewritten as the input
// says, so that the deep checks see blobs that are nearly right.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>

#include "bus/server.h"
#include "support/check.h"
#include "support/module_fixture.h"
#include "vimo/core/wire.h"

namespace {

using namespace vimo;

constexpr std::uint32_t kSm4Ecb = 1025;
constexpr std::uint32_t kUser = 1;
constexpr std::size_t kLengthOffset = 2 * kNumberFieldSize + crypto::kSm3Size;

Bytes wellMadeBlob(crypto::ByteView plaintext)
{
    auto ciphertext = crypto::Sm2Encrypt(fuzz::EncryptionKey().pub, plaintext);
    fuzz::Require(ciphertext.has_value(), "SM2 encryption under the device's key");
    crypto::Sm2CipherRecord record;
    const auto* at = ciphertext->data() + 1;
    std::copy_n(at, record.x.size(), record.x.begin());
    std::copy_n(at + record.x.size(), record.y.size(), record.y.begin());
    at += 2 * crypto::kCoordinateSize;
    record.hash.assign(at, at + crypto::kSm3Size);
    const std::uint8_t* end = ciphertext->data() + ciphertext->size();
    record.cipher.assign(at + crypto::kSm3Size, end);
    return asn1Cipher2FlatBlob(record);
}

Bytes nearlyRightBlob(FuzzedDataProvider& input)
{
    const std::size_t changeAt = input.ConsumeIntegral<std::size_t>();
    const std::uint8_t change = input.ConsumeIntegral<std::uint8_t>();
    const bool rewriteLength = input.ConsumeBool();
    const std::uint32_t length = input.ConsumeIntegral<std::uint32_t>();
    Bytes plaintext = input.ConsumeRemainingBytes<std::uint8_t>();
    // SM2 encrypts at least one byte.
    if (plaintext.empty()) plaintext.push_back(0);
    Bytes blob = wellMadeBlob(plaintext);
    blob[changeAt % blob.size()] ^= change;
    if (rewriteLength)
        for (std::size_t i = 0; i < 4; ++i)
            blob[kLengthOffset + i] = static_cast<std::uint8_t>(length >> (8 * i));
    return blob;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static fuzz::ModuleFixture module;
    static const bus::Caller caller{":1.1", nullptr, 1000};
    FuzzedDataProvider input(data, size);
    const Bytes blob =
        input.ConsumeBool() ? nearlyRightBlob(input) : input.ConsumeRemainingBytes<std::uint8_t>();

    const std::uint32_t sessionId = module.LogIn(caller, kUser);
    (void)module.Crypto().ImportSessionKey(caller, sessionId, kSm4Ecb, blob,
                                           static_cast<std::uint32_t>(blob.size()));
    fuzz::Require(module.Session().Close(caller, sessionId).has_value(),
                  "the harness closes its session");
    return 0;
}
