// SPDX-License-Identifier: Apache-2.0
// The gfni SM4 engine: one block at a time with GFNI and AVX-512VL, for the modes that
// chain block to block (CBC encryption, the CBC-MAC).
//
// As in the aesni engine, each word of the block fills a 128-bit register and the state
// stays in the Pre domain (crypto_sm4_maps.h). GF2P8AFFINEINVQB takes the inverse in AES's
// field and then any affine byte map, so the three byte maps of G (R0 with the round's
// constant, R8, R24) are each one instruction straight on the round's input, with nothing
// between the inverse and them. The lanes keep each big-endian word in memory order, in
// which a word's rotation left by 8·k bits is VPRORD by 8·k. A round's chain: the three
// inversions side by side, the rotations, two levels of XOR (VPTERNLOGD for three inputs).
#include <immintrin.h>

#include "vimo/core/crypto_sm4_engine.h"
#include "vimo/core/crypto_sm4_maps.h"

#define VIMO_SM4_TARGET __attribute__((target("gfni,avx512f,avx512vl")))
#define VIMO_SM4_INLINE VIMO_SM4_TARGET __attribute__((always_inline)) inline

namespace vimo::crypto::detail {
namespace {

using namespace sm4;

/// VPTERNLOGD's truth table of a ^ b ^ c.
constexpr int kXor3 = 0x96;

VIMO_SM4_INLINE __m128i Matrix(std::uint64_t matrix)
{
    return _mm_set1_epi64x(static_cast<long long>(matrix));
}

VIMO_SM4_INLINE __m128i Load128(const std::uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

VIMO_SM4_INLINE void Store128(std::uint8_t* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

struct OneBlockKit {
    __m128i pre, preInverse, r0, r8, r24;

    VIMO_SM4_INLINE OneBlockKit()
        : pre(Matrix(kPreMatrix)),
          preInverse(Matrix(kPreInverseMatrix)),
          r0(Matrix(kR0Matrix)),
          r8(Matrix(kR8Matrix)),
          r24(Matrix(kR24Matrix))
    {
    }
};

/// v as it is: the compiler may not regroup the XORs that made it with the ones that use it.
VIMO_SM4_INLINE __m128i Settled(__m128i v)
{
    asm("" : "+v"(v));
    return v;
}

/// G of the S-box layer of t, XORed with `rest`: the next round's input. `rest` joins R0's
/// output while the rotations run.
VIMO_SM4_INLINE __m128i OneBlockGPlus(const OneBlockKit& kit, __m128i t, __m128i rest)
{
    const __m128i r0 = _mm_gf2p8affineinv_epi64_epi8(t, kit.r0, kInverseSplit.constant);
    const __m128i r8 = _mm_gf2p8affineinv_epi64_epi8(t, kit.r8, 0);
    const __m128i r24 = _mm_gf2p8affineinv_epi64_epi8(t, kit.r24, 0);
    const __m128i early = Settled(_mm_xor_si128(r0, rest));
    const __m128i three =
        _mm_ternarylogic_epi32(early, _mm_ror_epi32(r8, 8), _mm_ror_epi32(r8, 16), kXor3);
    return _mm_xor_si128(three, _mm_ror_epi32(r24, 24));
}

/// One round: y0 becomes the new word, and t the next round's input; the new word is t
/// without the other words and the key, off the chain from t to t.
VIMO_SM4_INLINE void OneBlockRound(const OneBlockKit& kit, __m128i& t, __m128i& y0, __m128i y2,
                                   __m128i y3, std::uint32_t nextRoundKey)
{
    const __m128i others = Settled(
        _mm_ternarylogic_epi32(y2, y3, _mm_set1_epi32(static_cast<int>(nextRoundKey)), kXor3));
    t = OneBlockGPlus(kit, t, Settled(_mm_xor_si128(y0, others)));
    y0 = _mm_xor_si128(t, others);
}

VIMO_SM4_INLINE __m128i OneBlock(const OneBlockKit& kit, const Sm4RoundKeys& roundKeys,
                                 __m128i block)
{
    const __m128i y = _mm_gf2p8affine_epi64_epi8(block, kit.pre, 0);
    __m128i y0 = _mm_shuffle_epi32(y, 0x00);
    __m128i y1 = _mm_shuffle_epi32(y, 0x55);
    __m128i y2 = _mm_shuffle_epi32(y, 0xAA);
    __m128i y3 = _mm_shuffle_epi32(y, 0xFF);
    __m128i t = _mm_ternarylogic_epi32(
        y1, y2, _mm_xor_si128(y3, _mm_set1_epi32(static_cast<int>(roundKeys[0]))), kXor3);
    // The last round's "next key" is never used: its t is dropped.
    for (std::size_t i = 0; i < 32; i += 4) {
        OneBlockRound(kit, t, y0, y2, y3, roundKeys[(i + 1) & 31]);
        OneBlockRound(kit, t, y1, y3, y0, roundKeys[(i + 2) & 31]);
        OneBlockRound(kit, t, y2, y0, y1, roundKeys[(i + 3) & 31]);
        OneBlockRound(kit, t, y3, y1, y2, roundKeys[(i + 4) & 31]);
    }
    // The output is the last four words in reverse order.
    const __m128i out = _mm_unpacklo_epi64(_mm_unpacklo_epi32(y3, y2), _mm_unpacklo_epi32(y1, y0));
    return _mm_gf2p8affine_epi64_epi8(out, kit.preInverse, 0);
}

VIMO_SM4_TARGET void ecb(const Sm4RoundKeys& roundKeys, const std::uint8_t* in, std::uint8_t* out,
                         std::size_t blocks)
{
    const OneBlockKit kit;
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::size_t at = i * kSm4EngineBlockSize;
        Store128(out + at, OneBlock(kit, roundKeys, Load128(in + at)));
    }
}

VIMO_SM4_TARGET void cbcEncrypt(const Sm4RoundKeys& roundKeys, Sm4Chain& iv, const std::uint8_t* in,
                                std::uint8_t* out, std::size_t blocks)
{
    const OneBlockKit kit;
    __m128i chain = Load128(iv.data());
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::size_t at = i * kSm4EngineBlockSize;
        chain = OneBlock(kit, roundKeys, _mm_xor_si128(chain, Load128(in + at)));
        Store128(out + at, chain);
    }
    Store128(iv.data(), chain);
}

VIMO_SM4_TARGET std::uint32_t sbox(std::uint32_t word)
{
    const __m128i in = _mm_gf2p8affine_epi64_epi8(_mm_cvtsi32_si128(static_cast<int>(word)),
                                                  Matrix(kPreMatrix), kPreConstant);
    const __m128i out =
        _mm_gf2p8affineinv_epi64_epi8(in, Matrix(kPostInverseMatrix), kPostInverseConstant);
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(out));
}

// AVX-512 in __builtin_cpu_supports also covers the operating system's support for the
// registers.
bool available()
{
    __builtin_cpu_init();
    return CpuHasLeaf7Ecx(kCpuGfniBit) && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512vl");
}

}  // namespace

const Sm4EngineCode kSm4Gfni = {Sm4Engine::Gfni, "gfni", available, sbox, ecb, cbcEncrypt};

}  // namespace vimo::crypto::detail
