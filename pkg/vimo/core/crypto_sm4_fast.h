// SPDX-License-Identifier: Apache-2.0
// Internal to the crypto layer: which SM4 engine runs which mode, and SM4 under one key on
// an engine. crypto_symmetric.cpp chooses between these and OpenSSL; nothing else calls
// them but the tests. The engines themselves are in crypto_sm4_engine.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "vimo/core/crypto_sm4_engine.h"

namespace vimo::crypto::detail {

/// The modes that chain block to block (CBC encryption, the CBC-MAC) are serial; ECB both
/// ways and CBC decryption, whose blocks are independent, are bulk.
enum class Sm4Role { Serial, Bulk };

/// The engine `role` runs on, or null for OpenSSL. Chosen at the first call: the fastest
/// engine this CPU runs whose self-test passes (an engine that fails is never used, and
/// the next one is). VIMO_SM4_ENGINE, a comma-separated list of engine names, limits the
/// choice to those (`openssl` alone: OpenSSL for everything).
const Sm4EngineCode* Sm4EngineFor(Sm4Role role);

/// The engine's code; null for OpenSsl.
const Sm4EngineCode* Sm4CodeOf(Sm4Engine engine);
const char* Sm4EngineName(Sm4Engine engine);
bool Sm4EngineAvailable(Sm4Engine engine);

/// Why `engine` computes SM4 wrongly on this CPU: the published vector, then ECB and CBC
/// both ways against OpenSSL's EVP at block counts around the engines' step widths.
/// Nothing when it agrees.
std::optional<std::string> Sm4SelfTestFailure(const Sm4EngineCode& engine);

struct Sm4Selection {
    Sm4Engine serial;
    Sm4Engine bulk;
};
/// The engines in use (choosing them if not done yet).
Sm4Selection ActiveSm4Engines();
/// Test seam: runs the modes on the given engines from now on, without self-tests, and
/// returns the previous ones. Streams started before keep the engine they started with.
Sm4Selection UseSm4Engines(Sm4Selection engines);
/// Test seam: forgets the choice and the self-tests' results; the next use chooses again,
/// reading VIMO_SM4_ENGINE again.
void ReselectSm4Engines();
/// Test seam: while `broken`, keys expanded for `engine` get a wrong first round key.
void BreakSm4EngineForTesting(Sm4Engine engine, bool broken);
bool Sm4EngineBrokenForTesting(Sm4Engine engine);

/// SM4 under one key in one direction on one engine. The round keys are wiped on
/// destruction. `in` and `out` may be the same buffer, but must not otherwise overlap.
class FastSm4 {
public:
    static constexpr std::size_t kBlockSize = kSm4EngineBlockSize;
    using Block = Sm4Chain;

    FastSm4(const Sm4EngineCode& engine, const std::uint8_t* key, bool encrypt);
    ~FastSm4();
    FastSm4(const FastSm4&) = delete;
    FastSm4& operator=(const FastSm4&) = delete;

    void Ecb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const;
    /// Chains from `iv` and leaves the last cipher block in it. Needs an encrypting key.
    void CbcEncrypt(Block& iv, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const;
    /// Chains from `iv` and leaves the last cipher block in it. Needs a decrypting key.
    void CbcDecrypt(Block& iv, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const;

private:
    const Sm4EngineCode* m_engine;
    /// Round keys in the order of the direction, each byte through Pre with its constant
    /// and in memory order, as every engine's rounds use them (crypto_sm4_maps.h).
    Sm4RoundKeys m_roundKeys{};
};

}  // namespace vimo::crypto::detail
