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
#include "vimo/secure.h"

#define VIMO_SM4_TARGET __attribute__((target("aes,ssse3")))
#define VIMO_SM4_INLINE VIMO_SM4_TARGET __attribute__((always_inline)) inline

namespace vimo::crypto::detail {
namespace {

using namespace sm4;

struct OneBlockKit {
    __m128i mask, r0Low, r0High, r8Low, r8High, r24Low, r24High;

    VIMO_SM4_INLINE OneBlockKit()
        : mask(_mm_set1_epi8(0x0F)),
          r0Low(Load128(kR0Tables.low.data())),
          r0High(Load128(kR0Tables.high.data())),
          r8Low(Load128(kR8Tables.low.data())),
          r8High(Load128(kR8Tables.high.data())),
          r24Low(Load128(kR24Tables.low.data())),
          r24High(Load128(kR24Tables.high.data()))
    {
    }
};

/// A big-endian word in memory order, rotated left by `Bits` (a multiple of 8). The word
/// fills all four lanes, so rotating the whole register by bytes rotates each lane; PALIGNR
/// leaves the shuffle unit to the table lookups.
template <int Bits>
VIMO_SM4_INLINE __m128i RotateLeft(__m128i word)
{
    return _mm_alignr_epi8(word, word, Bits / 8);
}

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
    return _mm_xor_si128(_mm_xor_si128(early, RotateLeft<24>(r24)),
                         _mm_xor_si128(RotateLeft<8>(r8), RotateLeft<16>(r8)));
}

/// Round i: t_i = X(i+1) ^ X(i+2) ^ X(i+3) ^ rk(i) becomes t(i+1), and x0 = X(i) becomes
/// X(i+4) = X(i) ^ G(t_i). Since X(i+2) ^ X(i+3) = t_i ^ X(i+1) ^ rk(i),
///   t(i+1) = G(t_i) ^ t_i ^ k,   k = X(i) ^ X(i+1) ^ rk(i) ^ rk(i+1),
/// and k comes from words computed rounds ago: nothing but G stands between t and the
/// next t. `keys` is rk(i) ^ rk(i+1).
VIMO_SM4_INLINE void OneBlockRound(const OneBlockKit& kit, __m128i& t, __m128i& x0, __m128i x1,
                                   std::uint32_t keys)
{
    const __m128i k = _mm_xor_si128(_mm_xor_si128(x0, x1), _mm_set1_epi32(static_cast<int>(keys)));
    const __m128i tk = Settled(_mm_xor_si128(t, k));
    const __m128i next = OneBlockGPlus(kit, t, tk);
    x0 = _mm_xor_si128(_mm_xor_si128(next, tk), x0);
    t = next;
}

/// rk(i) ^ rk(i+1) for each round i; the last round's t is dropped, so its second key
/// does not matter.
using KeyPairs = std::array<std::uint32_t, 32>;

KeyPairs keyPairsOf(const Sm4RoundKeys& roundKeys)
{
    KeyPairs pairs{};
    for (std::size_t i = 0; i < 32; ++i) pairs[i] = roundKeys[i] ^ roundKeys[(i + 1) & 31];
    return pairs;
}

/// A block in the Pre domain: its four words, each filling a register.
struct Words {
    __m128i w0, w1, w2, w3;
};

VIMO_SM4_INLINE Words Enter(__m128i block)
{
    const __m128i y = Lookup(block, kPreTables);
    return {_mm_shuffle_epi32(y, 0x00), _mm_shuffle_epi32(y, 0x55), _mm_shuffle_epi32(y, 0xAA),
            _mm_shuffle_epi32(y, 0xFF)};
}

VIMO_SM4_INLINE __m128i Leave(const Words& block)
{
    const __m128i out = _mm_unpacklo_epi64(_mm_unpacklo_epi32(block.w0, block.w1),
                                           _mm_unpacklo_epi32(block.w2, block.w3));
    return Lookup(out, kPreInverseTables);
}

/// The 32 rounds, from t = X1 ^ X2 ^ X3 ^ rk(0) and the input words; returns the output
/// block's words (the last four in reverse order). The first round needs X0 only off its
/// chain, so a CBC block can start before the last round of the one before ends.
VIMO_SM4_INLINE Words Rounds(const OneBlockKit& kit, const KeyPairs& pairs, __m128i t, Words x)
{
    for (std::size_t i = 0; i < 32; i += 4) {
        OneBlockRound(kit, t, x.w0, x.w1, pairs[i]);
        OneBlockRound(kit, t, x.w1, x.w2, pairs[i + 1]);
        OneBlockRound(kit, t, x.w2, x.w3, pairs[i + 2]);
        OneBlockRound(kit, t, x.w3, x.w0, pairs[i + 3]);
    }
    return {x.w3, x.w2, x.w1, x.w0};
}

VIMO_SM4_INLINE __m128i Xor3(__m128i a, __m128i b, __m128i c)
{
    return _mm_xor_si128(_mm_xor_si128(a, b), c);
}

VIMO_SM4_TARGET void ecb(const Sm4RoundKeys& roundKeys, const std::uint8_t* in, std::uint8_t* out,
                         std::size_t blocks)
{
    const OneBlockKit kit;
    KeyPairs pairs = keyPairsOf(roundKeys);
    const __m128i firstKey = _mm_set1_epi32(static_cast<int>(roundKeys[0]));
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::size_t at = i * kSm4EngineBlockSize;
        const Words x = Enter(Load128(in + at));
        const __m128i t = Xor3(x.w1, x.w2, _mm_xor_si128(x.w3, firstKey));
        Store128(out + at, Leave(Rounds(kit, pairs, t, x)));
    }
    WipeMemory(pairs.data(), sizeof pairs);
}

/// The chaining stays in the Pre domain, where it is linear: the next input is the last
/// output's words XORed with the plaintext's, which are ready long before.
VIMO_SM4_TARGET void cbcEncrypt(const Sm4RoundKeys& roundKeys, Sm4Chain& iv, const std::uint8_t* in,
                                std::uint8_t* out, std::size_t blocks)
{
    const OneBlockKit kit;
    KeyPairs pairs = keyPairsOf(roundKeys);
    const __m128i firstKey = _mm_set1_epi32(static_cast<int>(roundKeys[0]));
    Words chain = Enter(Load128(iv.data()));
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::size_t at = i * kSm4EngineBlockSize;
        const Words plain = Enter(Load128(in + at));
        const __m128i plainPart = Xor3(plain.w1, plain.w2, _mm_xor_si128(plain.w3, firstKey));
        const __m128i t = _mm_xor_si128(Xor3(chain.w1, chain.w2, chain.w3), plainPart);
        chain = Rounds(kit, pairs, t,
                       {_mm_xor_si128(chain.w0, plain.w0), _mm_xor_si128(chain.w1, plain.w1),
                        _mm_xor_si128(chain.w2, plain.w2), _mm_xor_si128(chain.w3, plain.w3)});
        Store128(out + at, Leave(chain));
    }
    Store128(iv.data(), Leave(chain));
    WipeMemory(pairs.data(), sizeof pairs);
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
