// SPDX-License-Identifier: Apache-2.0
// Internal to the AES-NI SM4 engines (crypto_sm4_aesni.cpp, crypto_sm4_vaes.cpp): the
// constant PSHUFB tables of the byte maps around AESENCLAST, and the 128-bit helpers both
// use. A byte map is two 16-entry lookups indexed by nibbles, which take the same time
// whatever the nibble. The words of a block are big-endian; the vector lanes keep them in
// memory order, so a rotation of a word by 8 bits is a byte shuffle within each 32-bit lane.
#pragma once

#include <immintrin.h>

#include "vimo/core/crypto_sm4_maps.h"

// The helpers are inlined into the engines' functions, whose targets include these.
#define VIMO_SM4_AES_INLINE __attribute__((target("aes,ssse3"), always_inline)) inline

namespace vimo::crypto::detail::sm4 {

using Table = std::array<std::uint8_t, 16>;

struct NibbleTables {
    Table low{};
    Table high{};
};

constexpr NibbleTables TablesOf(ByteMap map, std::uint8_t constant = 0)
{
    NibbleTables tables;
    for (std::size_t n = 0; n < 16; ++n) {
        tables.low[n] = map(static_cast<std::uint8_t>(n)) ^ constant;
        tables.high[n] = map(static_cast<std::uint8_t>(n << 4));
    }
    return tables;
}

constexpr NibbleTables kPreTables = TablesOf(kPre);
constexpr NibbleTables kPreInverseTables = TablesOf(kPreInverse);
constexpr NibbleTables kSboxInTables = TablesOf(kPre, kPreConstant);
constexpr NibbleTables kSboxOutTables = TablesOf(kPostAes, kPostAesConstant);
constexpr NibbleTables kR0Tables = TablesOf(kAesSplit.r0, kAesSplit.constant);
constexpr NibbleTables kR8Tables = TablesOf(kAesSplit.r8);
constexpr NibbleTables kR24Tables = TablesOf(kAesSplit.r24);

/// Rotates each big-endian 32-bit word left by 8·bytes, after undoing AES's ShiftRows when
/// `unshift` (the lanes then hold different words, which ShiftRows mixes).
constexpr Table WordShuffle(int bytes, bool unshift)
{
    Table shuffle{};
    for (int i = 0; i < 16; ++i) {
        const int rotated = (i & ~3) | ((i + bytes) & 3);
        const int row = rotated & 3;
        const int column = rotated >> 2;
        shuffle[static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(unshift ? row + 4 * ((column - row) & 3) : rotated);
    }
    return shuffle;
}

constexpr Table kUnshift = WordShuffle(0, true);
constexpr Table kUnshiftRotate8 = WordShuffle(1, true);
constexpr Table kUnshiftRotate16 = WordShuffle(2, true);
constexpr Table kUnshiftRotate24 = WordShuffle(3, true);

VIMO_SM4_AES_INLINE __m128i Load128(const std::uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

VIMO_SM4_AES_INLINE void Store128(std::uint8_t* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

VIMO_SM4_AES_INLINE __m128i Lookup(__m128i x, const NibbleTables& tables)
{
    const __m128i mask = _mm_set1_epi8(0x0F);
    const __m128i low = _mm_and_si128(x, mask);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(x, 4), mask);
    return _mm_xor_si128(_mm_shuffle_epi8(Load128(tables.low.data()), low),
                         _mm_shuffle_epi8(Load128(tables.high.data()), high));
}

}  // namespace vimo::crypto::detail::sm4
