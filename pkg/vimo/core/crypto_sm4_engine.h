// SPDX-License-Identifier: Apache-2.0
// Internal to the crypto layer: the SM4 engines, one per instruction set, each in a file of
// its own whose functions carry the instruction sets they use as `target` attributes
// (nothing is built for them globally, so the library runs on any x86-64).
//
// Every engine is constant time: none indexes memory with data or branches on it.
// - aesni (AES-NI + SSSE3): one block at a time in 128-bit registers. The S-box goes
//   through AESENCLAST between affine byte maps; those maps are two PSHUFB lookups of
//   constant 16-entry tables indexed by nibbles, which take the same time whatever the
//   nibble.
// - vaes (VAES + AVX2 + AES-NI): the same round on sixteen blocks at once in 256-bit
//   registers.
// - gfni (GFNI + AVX-512F/VL): one block at a time in 128-bit registers. The S-box and the
//   byte maps around it are GF2P8AFFINEINVQB, arithmetic on registers; three-way XORs
//   VPTERNLOGD; word rotations PALIGNR, each word filling its register.
// - gfniavx (GFNI + AVX): the same, with GFNI's VEX forms and two XORs for three inputs,
//   for CPUs without AVX-512.
// - gfni512 (GFNI + AVX-512F/BW/VL): the same round on sixteen blocks per 512-bit register,
//   thirty-two blocks per step, the rotations VPRORD.
// The one-block engines serve the modes that chain block to block (CBC encryption, the
// CBC-MAC), the others those whose blocks are independent (ECB, CBC decryption); any
// engine can run any mode.
// crypto_sm4_maps.h derives the constants they share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vimo::crypto::detail {

enum class Sm4Engine {
    OpenSsl,  ///< OpenSSL's EVP: any CPU (its tables are indexed by data).
    AesNi,
    Vaes,
    Gfni,
    GfniAvx,
    Gfni512,
};

inline constexpr std::size_t kSm4EngineBlockSize = 16;
using Sm4RoundKeys = std::array<std::uint32_t, 32>;
using Sm4Chain = std::array<std::uint8_t, kSm4EngineBlockSize>;

/// One engine's code. Round keys are in the form all engines share (see FastSm4).
struct Sm4EngineCode {
    Sm4Engine id;
    /// As VIMO_SM4_ENGINE spells it.
    const char* name;
    /// Whether this CPU (and its operating system) runs the instructions the engine uses.
    bool (*available)();
    /// Each byte of `word` through the S-box, for the key schedule.
    std::uint32_t (*sbox)(std::uint32_t word);
    /// ECB over any number of blocks; `in` and `out` are the same or do not overlap.
    void (*ecb)(const Sm4RoundKeys& roundKeys, const std::uint8_t* in, std::uint8_t* out,
                std::size_t blocks);
    /// CBC encryption one block at a time, chaining through `iv`; null when the engine is
    /// built for many blocks at once (FastSm4 then chains over `ecb`).
    void (*cbcEncrypt)(const Sm4RoundKeys& roundKeys, Sm4Chain& iv, const std::uint8_t* in,
                       std::uint8_t* out, std::size_t blocks);
};

extern const Sm4EngineCode kSm4AesNi;
extern const Sm4EngineCode kSm4Vaes;
extern const Sm4EngineCode kSm4Gfni;
extern const Sm4EngineCode kSm4GfniAvx;
extern const Sm4EngineCode kSm4Gfni512;

/// CPUID leaf 7's ECX bits the compiler's __builtin_cpu_supports may not know of.
bool CpuHasLeaf7Ecx(unsigned bit);
inline constexpr unsigned kCpuGfniBit = 1u << 8;
inline constexpr unsigned kCpuVaesBit = 1u << 9;

}  // namespace vimo::crypto::detail
