// SPDX-License-Identifier: Apache-2.0
// The aesni SM4 engine: one block at a time with AES-NI and SSSE3, for the modes that chain
// block to block (CBC encryption, the CBC-MAC).
//
// Each of the block's four words fills a whole 128-bit register, so that AES's ShiftRows
// moves nothing and a round's chain of dependent instructions is as short as it gets:
// AESENCLAST, the nibble split, three table lookups, the word rotations and two levels of
// XOR (see crypto_sm4_maps.h for the round in the Pre domain).
#include <cpuid.h>

#include "vimo/core/crypto_sm4_aes.h"
#include "vimo/core/crypto_sm4_engine.h"

#define VIMO_SM4_TARGET __attribute__((target("aes,ssse3")))
#define VIMO_SM4_INLINE VIMO_SM4_TARGET __attribute__((always_inline)) inline

namespace vimo::crypto::detail {
namespace {

using namespace sm4;

struct OneBlockKit {
    __m128i mask, r0Low, r0High, r8Low, r8High, r24Low, r24High, rotate8, rotate16, rotate24;

    VIMO_SM4_INLINE OneBlockKit()
        : mask(_mm_set1_epi8(0x0F)),
          r0Low(Load128(kR0Tables.low.data())),
          r0High(Load128(kR0Tables.high.data())),
          r8Low(Load128(kR8Tables.low.data())),
          r8High(Load128(kR8Tables.high.data())),
          r24Low(Load128(kR24Tables.low.data())),
          r24High(Load128(kR24Tables.high.data())),
          rotate8(Load128(kRotate8.data())),
          rotate16(Load128(kRotate16.data())),
          rotate24(Load128(kRotate24.data()))
    {
    }
};

/// v as it is: the compiler may not regroup the XORs that made it with the ones that use it.
/// Left alone, it folds the XORs of a round's next input into a chain after G.
VIMO_SM4_INLINE __m128i Settled(__m128i v)
{
    asm("" : "+x"(v));
    return v;
}

/// G of the S-box layer of t, XORed with `rest`: the next round's input. `rest` joins the
/// lookup that is ready first, so that it costs nothing in the chain: after the lookups come
/// the rotations, then two levels of XOR, and the next AESENCLAST.
VIMO_SM4_INLINE __m128i OneBlockGPlus(const OneBlockKit& kit, __m128i t, __m128i rest)
{
    const __m128i z = _mm_aesenclast_si128(t, _mm_setzero_si128());
    const __m128i low = _mm_and_si128(z, kit.mask);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(z, 4), kit.mask);
    const __m128i r0 =
        _mm_xor_si128(_mm_shuffle_epi8(kit.r0Low, low), _mm_shuffle_epi8(kit.r0High, high));
    const __m128i r8 =
        _mm_xor_si128(_mm_shuffle_epi8(kit.r8Low, low), _mm_shuffle_epi8(kit.r8High, high));
    const __m128i r24 =
        _mm_xor_si128(_mm_shuffle_epi8(kit.r24Low, low), _mm_shuffle_epi8(kit.r24High, high));
    const __m128i early = Settled(_mm_xor_si128(r0, rest));
    return _mm_xor_si128(
        _mm_xor_si128(early, _mm_shuffle_epi8(r24, kit.rotate24)),
        _mm_xor_si128(_mm_shuffle_epi8(r8, kit.rotate8), _mm_shuffle_epi8(r8, kit.rotate16)));
}

/// One round: y0 becomes the new word, and t the next round's input. The chain that bounds
/// CBC encryption runs from t to the next t; the new word is t without the other words and
/// the key, off that chain.
VIMO_SM4_INLINE void OneBlockRound(const OneBlockKit& kit, __m128i& t, __m128i& y0, __m128i y2,
                                   __m128i y3, std::uint32_t nextRoundKey)
{
    const __m128i others = Settled(
        _mm_xor_si128(_mm_xor_si128(y2, y3), _mm_set1_epi32(static_cast<int>(nextRoundKey))));
    t = OneBlockGPlus(kit, t, Settled(_mm_xor_si128(y0, others)));
    y0 = _mm_xor_si128(t, others);
}

VIMO_SM4_INLINE __m128i OneBlock(const OneBlockKit& kit, const Sm4RoundKeys& roundKeys,
                                 __m128i block)
{
    const __m128i y = Lookup(block, kPreTables);
    __m128i y0 = _mm_shuffle_epi32(y, 0x00);
    __m128i y1 = _mm_shuffle_epi32(y, 0x55);
    __m128i y2 = _mm_shuffle_epi32(y, 0xAA);
    __m128i y3 = _mm_shuffle_epi32(y, 0xFF);
    __m128i t = _mm_xor_si128(_mm_xor_si128(y1, y2),
                              _mm_xor_si128(y3, _mm_set1_epi32(static_cast<int>(roundKeys[0]))));
    // The last round's "next key" is never used: its t is dropped.
    for (std::size_t i = 0; i < 32; i += 4) {
        OneBlockRound(kit, t, y0, y2, y3, roundKeys[(i + 1) & 31]);
        OneBlockRound(kit, t, y1, y3, y0, roundKeys[(i + 2) & 31]);
        OneBlockRound(kit, t, y2, y0, y1, roundKeys[(i + 3) & 31]);
        OneBlockRound(kit, t, y3, y1, y2, roundKeys[(i + 4) & 31]);
    }
    // The output is the last four words in reverse order.
    const __m128i out = _mm_unpacklo_epi64(_mm_unpacklo_epi32(y3, y2), _mm_unpacklo_epi32(y1, y0));
    return Lookup(out, kPreInverseTables);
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
    // The word in every lane, so that ShiftRows moves nothing.
    const __m128i in = Lookup(_mm_set1_epi32(static_cast<int>(word)), kSboxInTables);
    const __m128i out = Lookup(_mm_aesenclast_si128(in, _mm_setzero_si128()), kSboxOutTables);
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(out));
}

bool available()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3");
}

}  // namespace

bool CpuHasLeaf7Ecx(unsigned bit)
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit) != 0;
}

const Sm4EngineCode kSm4AesNi = {Sm4Engine::AesNi, "aesni", available, sbox, ecb, cbcEncrypt};

}  // namespace vimo::crypto::detail
