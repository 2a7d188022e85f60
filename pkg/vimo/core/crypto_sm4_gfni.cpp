// SPDX-License-Identifier: Apache-2.0
// The gfni SM4 engine: one block at a time with GFNI and AVX-512VL, for the modes that
// chain block to block (CBC encryption, the CBC-MAC).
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

/// A big-endian word in memory order, rotated left by `Bits` (a multiple of 8). The word
/// fills all four lanes, so rotating the whole register by bytes rotates each lane: PALIGNR
/// runs beside the rotations and shifts, which the round's other steps keep busy.
template <int Bits>
VIMO_SM4_INLINE __m128i RotateLeft(__m128i word)
{
    return _mm_alignr_epi8(word, word, Bits / 8);
}

/// A word and its rotation left by 8 bits, both kept so that no rotation waits on the chain.
struct Twin {
    __m128i word, rotated;
};

VIMO_SM4_INLINE Twin TwinOf(__m128i word)
{
    return {word, RotateLeft<8>(word)};
}

VIMO_SM4_INLINE Twin Xor(Twin a, Twin b)
{
    return {_mm_xor_si128(a.word, b.word), _mm_xor_si128(a.rotated, b.rotated)};
}

/// G of the S-box layer of t, XORed with `rest`: the next round's input, with its twin.
/// With u = rotl8(t), the byte maps commute with byte rotations, so
///   G(t)        = R0(t) ^ R8(u) ^ rotl8(R8(u)) ^ rotl16(R24(u))
///   rotl8(G(t)) = R0(u) ^ R24(t) ^ rotl8(R8(u)) ^ rotl16(R8(u))
/// and the chain from t to the next t is one inversion, one rotation and one XOR of three.
VIMO_SM4_INLINE Twin OneBlockGPlus(const OneBlockKit& kit, Twin t, Twin rest)
{
    const __m128i r0 = _mm_gf2p8affineinv_epi64_epi8(t.word, kit.r0, kInverseSplit.constant);
    const __m128i r24 = _mm_gf2p8affineinv_epi64_epi8(t.word, kit.r24, 0);
    const __m128i r0u = _mm_gf2p8affineinv_epi64_epi8(t.rotated, kit.r0, kInverseSplit.constant);
    const __m128i r8u = _mm_gf2p8affineinv_epi64_epi8(t.rotated, kit.r8, 0);
    const __m128i r24u = _mm_gf2p8affineinv_epi64_epi8(t.rotated, kit.r24, 0);
    const __m128i early = Settled(_mm_ternarylogic_epi32(r0, r8u, rest.word, kXor3));
    const __m128i earlyRotated = Settled(_mm_ternarylogic_epi32(r0u, r24, rest.rotated, kXor3));
    const __m128i r8u8 = RotateLeft<8>(r8u);
    return {_mm_ternarylogic_epi32(early, r8u8, RotateLeft<16>(r24u), kXor3),
            _mm_ternarylogic_epi32(earlyRotated, r8u8, RotateLeft<16>(r8u), kXor3)};
}

/// Round i: t_i = X(i+1) ^ X(i+2) ^ X(i+3) ^ rk(i) becomes t(i+1), and x0 = X(i) becomes
/// X(i+4) = X(i) ^ G(t_i). Since X(i+2) ^ X(i+3) = t_i ^ X(i+1) ^ rk(i),
///   t(i+1) = G(t_i) ^ t_i ^ k,   k = X(i) ^ X(i+1) ^ rk(i) ^ rk(i+1),
/// and k comes from words computed rounds ago: nothing but G stands between t and the
/// next t. `keys` is rk(i) ^ rk(i+1).
VIMO_SM4_INLINE void OneBlockRound(const OneBlockKit& kit, Twin& t, __m128i& x0, __m128i x1,
                                   std::uint32_t keys)
{
    const __m128i k = _mm_ternarylogic_epi32(x0, x1, _mm_set1_epi32(static_cast<int>(keys)), kXor3);
    const Twin tk = Xor(t, TwinOf(k));
    const Twin next = OneBlockGPlus(kit, t, {Settled(tk.word), Settled(tk.rotated)});
    x0 = _mm_ternarylogic_epi32(next.word, tk.word, x0, kXor3);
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

VIMO_SM4_INLINE Words Enter(const OneBlockKit& kit, __m128i block)
{
    const __m128i y = _mm_gf2p8affine_epi64_epi8(block, kit.pre, 0);
    return {_mm_shuffle_epi32(y, 0x00), _mm_shuffle_epi32(y, 0x55), _mm_shuffle_epi32(y, 0xAA),
            _mm_shuffle_epi32(y, 0xFF)};
}

VIMO_SM4_INLINE __m128i Leave(const OneBlockKit& kit, const Words& block)
{
    const __m128i out = _mm_unpacklo_epi64(_mm_unpacklo_epi32(block.w0, block.w1),
                                           _mm_unpacklo_epi32(block.w2, block.w3));
    return _mm_gf2p8affine_epi64_epi8(out, kit.preInverse, 0);
}

/// The 32 rounds, from t = X1 ^ X2 ^ X3 ^ rk(0) and the input words; returns the output
/// block's words (the last four in reverse order). The first round needs X0 only off its
/// chain, so a CBC block can start before the last round of the one before ends.
VIMO_SM4_INLINE Words Rounds(const OneBlockKit& kit, const KeyPairs& pairs, __m128i t, Words x)
{
    Twin twin = TwinOf(t);
    for (std::size_t i = 0; i < 32; i += 4) {
        OneBlockRound(kit, twin, x.w0, x.w1, pairs[i]);
        OneBlockRound(kit, twin, x.w1, x.w2, pairs[i + 1]);
        OneBlockRound(kit, twin, x.w2, x.w3, pairs[i + 2]);
        OneBlockRound(kit, twin, x.w3, x.w0, pairs[i + 3]);
    }
    return {x.w3, x.w2, x.w1, x.w0};
}

VIMO_SM4_INLINE __m128i Xor3(__m128i a, __m128i b, __m128i c)
{
    return _mm_ternarylogic_epi32(a, b, c, kXor3);
}

VIMO_SM4_TARGET void ecb(const Sm4RoundKeys& roundKeys, const std::uint8_t* in, std::uint8_t* out,
                         std::size_t blocks)
{
    const OneBlockKit kit;
    KeyPairs pairs = keyPairsOf(roundKeys);
    const __m128i firstKey = _mm_set1_epi32(static_cast<int>(roundKeys[0]));
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::size_t at = i * kSm4EngineBlockSize;
        const Words x = Enter(kit, Load128(in + at));
        const __m128i t = Xor3(x.w1, x.w2, _mm_xor_si128(x.w3, firstKey));
        Store128(out + at, Leave(kit, Rounds(kit, pairs, t, x)));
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
    Words chain = Enter(kit, Load128(iv.data()));
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::size_t at = i * kSm4EngineBlockSize;
        const Words plain = Enter(kit, Load128(in + at));
        const __m128i plainPart = Xor3(plain.w1, plain.w2, _mm_xor_si128(plain.w3, firstKey));
        const __m128i t = _mm_xor_si128(Xor3(chain.w1, chain.w2, chain.w3), plainPart);
        chain = Rounds(kit, pairs, t,
                       {_mm_xor_si128(chain.w0, plain.w0), _mm_xor_si128(chain.w1, plain.w1),
                        _mm_xor_si128(chain.w2, plain.w2), _mm_xor_si128(chain.w3, plain.w3)});
        Store128(out + at, Leave(kit, chain));
    }
    Store128(iv.data(), Leave(kit, chain));
    WipeMemory(pairs.data(), sizeof pairs);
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
