// SPDX-License-Identifier: Apache-2.0
// The gfni512 SM4 engine: thirty-two blocks per step with GFNI and AVX-512F, for the modes
// whose blocks are independent (ECB both ways, CBC decryption). The round of
// crypto_sm4_maps.h with GF2P8AFFINEINVQB for the S-box and its byte maps, as in the gfni
// engines, VPRORD for the rotations and VPTERNLOGD for the XORs, on two groups of sixteen
// blocks: each word of sixteen blocks in one 512-bit register (four blocks per 128-bit
// lane), so that the groups' rounds overlap in the pipeline.
//
// GCC 12's 512-bit unpacks and rotations start from _mm512_undefined_epi32(), which it then
// reports as used uninitialized once they are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstring>

#include "vimo/core/crypto_sm4_engine.h"
#include "vimo/core/crypto_sm4_maps.h"
#include "vimo/secure.h"

#define VIMO_SM4_TARGET __attribute__((target("gfni,avx512f,avx512bw")))
#define VIMO_SM4_INLINE VIMO_SM4_TARGET __attribute__((always_inline)) inline

namespace vimo::crypto::detail {
namespace {

using namespace sm4;

/// VPTERNLOGD's truth table of a ^ b ^ c.
constexpr int kXor3 = 0x96;
constexpr std::size_t kGroupBlocks = 16;
constexpr std::size_t kGroupSize = kGroupBlocks * kSm4EngineBlockSize;

VIMO_SM4_INLINE __m512i Matrix(std::uint64_t matrix)
{
    return _mm512_set1_epi64(static_cast<long long>(matrix));
}

struct WideKit {
    __m512i pre, preInverse, r0, r8, r24;

    VIMO_SM4_INLINE WideKit()
        : pre(Matrix(kPreMatrix)),
          preInverse(Matrix(kPreInverseMatrix)),
          r0(Matrix(kR0Matrix)),
          r8(Matrix(kR8Matrix)),
          r24(Matrix(kR24Matrix))
    {
    }
};

struct Words {
    __m512i w0, w1, w2, w3;
};

VIMO_SM4_INLINE void Round(const WideKit& kit, __m512i& y0, __m512i y1, __m512i y2, __m512i y3,
                           __m512i roundKey)
{
    const __m512i t = _mm512_ternarylogic_epi32(y1, y2, _mm512_xor_si512(y3, roundKey), kXor3);
    const __m512i r0 = _mm512_gf2p8affineinv_epi64_epi8(t, kit.r0, kR0Constant);
    const __m512i r8 = _mm512_gf2p8affineinv_epi64_epi8(t, kit.r8, 0);
    const __m512i r24 = _mm512_gf2p8affineinv_epi64_epi8(t, kit.r24, 0);
    const __m512i half = _mm512_ternarylogic_epi32(y0, r0, _mm512_ror_epi32(r8, 8), kXor3);
    y0 =
        _mm512_ternarylogic_epi32(half, _mm512_ror_epi32(r8, 16), _mm512_ror_epi32(r24, 24), kXor3);
}

/// Four registers of four blocks each ⇄ four registers of one word of sixteen blocks each.
/// The same steps undo themselves.
VIMO_SM4_INLINE Words Transpose(Words in)
{
    const __m512i t0 = _mm512_unpacklo_epi32(in.w0, in.w1);
    const __m512i t1 = _mm512_unpacklo_epi32(in.w2, in.w3);
    const __m512i t2 = _mm512_unpackhi_epi32(in.w0, in.w1);
    const __m512i t3 = _mm512_unpackhi_epi32(in.w2, in.w3);
    return {_mm512_unpacklo_epi64(t0, t1), _mm512_unpackhi_epi64(t0, t1),
            _mm512_unpacklo_epi64(t2, t3), _mm512_unpackhi_epi64(t2, t3)};
}

VIMO_SM4_INLINE Words LoadGroup(const WideKit& kit, const std::uint8_t* in)
{
    const Words words = Transpose({_mm512_loadu_si512(in), _mm512_loadu_si512(in + 64),
                                   _mm512_loadu_si512(in + 128), _mm512_loadu_si512(in + 192)});
    return {_mm512_gf2p8affine_epi64_epi8(words.w0, kit.pre, 0),
            _mm512_gf2p8affine_epi64_epi8(words.w1, kit.pre, 0),
            _mm512_gf2p8affine_epi64_epi8(words.w2, kit.pre, 0),
            _mm512_gf2p8affine_epi64_epi8(words.w3, kit.pre, 0)};
}

/// Stores the cipher output, which is the state's words in reverse order.
VIMO_SM4_INLINE void StoreGroup(const WideKit& kit, Words state, std::uint8_t* out)
{
    const Words blocks = Transpose({_mm512_gf2p8affine_epi64_epi8(state.w3, kit.preInverse, 0),
                                    _mm512_gf2p8affine_epi64_epi8(state.w2, kit.preInverse, 0),
                                    _mm512_gf2p8affine_epi64_epi8(state.w1, kit.preInverse, 0),
                                    _mm512_gf2p8affine_epi64_epi8(state.w0, kit.preInverse, 0)});
    _mm512_storeu_si512(out, blocks.w0);
    _mm512_storeu_si512(out + 64, blocks.w1);
    _mm512_storeu_si512(out + 128, blocks.w2);
    _mm512_storeu_si512(out + 192, blocks.w3);
}

/// 16·Groups blocks, the groups' rounds interleaved.
template <std::size_t Groups>
VIMO_SM4_TARGET void groups(const Sm4RoundKeys& roundKeys, const std::uint8_t* in,
                            std::uint8_t* out)
{
    const WideKit kit;
    std::array<Words, Groups> s;
    for (std::size_t g = 0; g < Groups; ++g) s[g] = LoadGroup(kit, in + g * kGroupSize);
    for (std::size_t i = 0; i < 32; i += 4) {
        const __m512i k0 = _mm512_set1_epi32(static_cast<int>(roundKeys[i]));
        for (Words& w : s) Round(kit, w.w0, w.w1, w.w2, w.w3, k0);
        const __m512i k1 = _mm512_set1_epi32(static_cast<int>(roundKeys[i + 1]));
        for (Words& w : s) Round(kit, w.w1, w.w2, w.w3, w.w0, k1);
        const __m512i k2 = _mm512_set1_epi32(static_cast<int>(roundKeys[i + 2]));
        for (Words& w : s) Round(kit, w.w2, w.w3, w.w0, w.w1, k2);
        const __m512i k3 = _mm512_set1_epi32(static_cast<int>(roundKeys[i + 3]));
        for (Words& w : s) Round(kit, w.w3, w.w0, w.w1, w.w2, k3);
    }
    for (std::size_t g = 0; g < Groups; ++g) StoreGroup(kit, s[g], out + g * kGroupSize);
}

void ecb(const Sm4RoundKeys& roundKeys, const std::uint8_t* in, std::uint8_t* out,
         std::size_t blocks)
{
    for (; blocks >= 2 * kGroupBlocks; blocks -= 2 * kGroupBlocks) {
        groups<2>(roundKeys, in, out);
        in += 2 * kGroupSize;
        out += 2 * kGroupSize;
    }
    if (blocks >= kGroupBlocks) {
        groups<1>(roundKeys, in, out);
        in += kGroupSize;
        out += kGroupSize;
        blocks -= kGroupBlocks;
    }
    if (blocks == 0) return;
    // The rest goes through a zero-filled scratch area, wiped afterwards.
    std::array<std::uint8_t, kGroupSize> scratch{};
    const std::size_t size = blocks * kSm4EngineBlockSize;
    std::memcpy(scratch.data(), in, size);
    groups<1>(roundKeys, scratch.data(), scratch.data());
    std::memcpy(out, scratch.data(), size);
    WipeMemory(scratch.data(), scratch.size());
}

/// The key schedule's S-box is the gfni engine's, which this one's CPUs also run.
std::uint32_t sbox(std::uint32_t word)
{
    return kSm4Gfni.sbox(word);
}

// AVX-512 in __builtin_cpu_supports also covers the operating system's support for the
// registers. The 512-bit GFNI forms are encoded with AVX-512BW; VL is the key schedule's.
bool available()
{
    __builtin_cpu_init();
    return CpuHasLeaf7Ecx(kCpuGfniBit) && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}

}  // namespace

const Sm4EngineCode kSm4Gfni512 = {Sm4Engine::Gfni512, "gfni512", available, sbox, ecb, nullptr};

}  // namespace vimo::crypto::detail
