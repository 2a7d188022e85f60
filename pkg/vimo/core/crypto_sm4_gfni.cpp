// SPDX-License-Identifier: Apache-2.0
// The gfni and gfniavx SM4 engines: one block at a time with GFNI, for the modes that chain
// block to block (CBC encryption, the CBC-MAC); gfni with AVX-512VL, whose VPTERNLOGD XORs
// three inputs at once, gfniavx with GFNI's VEX forms on CPUs without AVX-512.
//
// As in the aesni engine, each word of the block fills a 128-bit register and the state
// stays in the Pre domain (crypto_sm4_maps.h). GF2P8AFFINEINVQB takes the inverse in AES's
// field and then any affine byte map, so the three byte maps of G (R0 with the round's
// constant, R8, R24) are each one instruction straight on the round's input, with nothing
// between the inverse and them. The lanes keep each big-endian word in memory order, in
// which a word's rotation left by 8·k bits is a rotation of bytes.
#include <immintrin.h>

#include "vimo/core/crypto_sm4_engine.h"
#include "vimo/core/crypto_sm4_maps.h"
#include "vimo/secure.h"

namespace vimo::crypto::detail {
namespace {

using namespace sm4;

// ---- with AVX-512VL: a three-way XOR is one VPTERNLOGD --------------------------------------

namespace withVl {

#define VIMO_SM4_TARGET __attribute__((target("gfni,avx512f,avx512vl")))
#define VIMO_SM4_INLINE VIMO_SM4_TARGET __attribute__((always_inline)) inline

/// v as it is: the compiler may not regroup the XORs that made it with the ones that use it.
VIMO_SM4_INLINE __m128i Settled(__m128i v)
{
    asm("" : "+v"(v));
    return v;
}

VIMO_SM4_INLINE __m128i Xor3(__m128i a, __m128i b, __m128i c)
{
    constexpr int kXor3 = 0x96;  // VPTERNLOGD's truth table of a ^ b ^ c
    return _mm_ternarylogic_epi32(a, b, c, kXor3);
}

#include "vimo/core/crypto_sm4_gfni_round.inc"

#undef VIMO_SM4_INLINE
#undef VIMO_SM4_TARGET

}  // namespace withVl

// ---- with AVX alone (GFNI's VEX forms): two XORs --------------------------------------------

namespace withAvx {

#define VIMO_SM4_TARGET __attribute__((target("gfni,avx")))
#define VIMO_SM4_INLINE VIMO_SM4_TARGET __attribute__((always_inline)) inline

VIMO_SM4_INLINE __m128i Settled(__m128i v)
{
    asm("" : "+x"(v));
    return v;
}

VIMO_SM4_INLINE __m128i Xor3(__m128i a, __m128i b, __m128i c)
{
    return _mm_xor_si128(_mm_xor_si128(a, b), c);
}

#include "vimo/core/crypto_sm4_gfni_round.inc"

#undef VIMO_SM4_INLINE
#undef VIMO_SM4_TARGET

}  // namespace withAvx

// AVX and AVX-512 in __builtin_cpu_supports also cover the operating system's support for
// the registers.
bool availableWithVl()
{
    __builtin_cpu_init();
    return CpuHasLeaf7Ecx(kCpuGfniBit) && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512vl");
}

bool availableWithAvx()
{
    __builtin_cpu_init();
    return CpuHasLeaf7Ecx(kCpuGfniBit) && __builtin_cpu_supports("avx");
}

}  // namespace

const Sm4EngineCode kSm4Gfni = {Sm4Engine::Gfni, "gfni",      availableWithVl,
                                withVl::sbox,    withVl::ecb, withVl::cbcEncrypt};
const Sm4EngineCode kSm4GfniAvx = {Sm4Engine::GfniAvx, "gfniavx",    availableWithAvx,
                                   withAvx::sbox,      withAvx::ecb, withAvx::cbcEncrypt};

}  // namespace vimo::crypto::detail
