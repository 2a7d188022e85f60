// SPDX-License-Identifier: Apache-2.0
// The vaes SM4 engine: sixteen blocks per step with VAES and AVX2, for the modes whose
// blocks are independent (ECB both ways, CBC decryption). Two groups of eight blocks, each
// word of eight blocks in one 256-bit register (four blocks per 128-bit half), so that the
// groups' rounds overlap in the pipeline. AESENCLAST's ShiftRows mixes the lanes' words;
// the shuffles after the lookups undo it along with the word rotations.
#include <cstring>

#include "vimo/core/crypto_sm4_aes.h"
#include "vimo/core/crypto_sm4_engine.h"
#include "vimo/secure.h"

#define VIMO_SM4_TARGET __attribute__((target("avx2,aes,vaes")))
#define VIMO_SM4_INLINE VIMO_SM4_TARGET __attribute__((always_inline)) inline

namespace vimo::crypto::detail {
namespace {

using namespace sm4;

VIMO_SM4_INLINE __m256i Load256(const std::uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

VIMO_SM4_INLINE void Store256(std::uint8_t* p, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

struct ManyBlocksKit {
    __m256i mask, r0Low, r0High, r8Low, r8High, r24Low, r24High, unshift, rotate8, rotate16,
        rotate24;

    static VIMO_SM4_INLINE __m256i Broadcast(const Table& table)
    {
        return _mm256_broadcastsi128_si256(Load128(table.data()));
    }

    VIMO_SM4_INLINE ManyBlocksKit()
        : mask(_mm256_set1_epi8(0x0F)),
          r0Low(Broadcast(kR0Tables.low)),
          r0High(Broadcast(kR0Tables.high)),
          r8Low(Broadcast(kR8Tables.low)),
          r8High(Broadcast(kR8Tables.high)),
          r24Low(Broadcast(kR24Tables.low)),
          r24High(Broadcast(kR24Tables.high)),
          unshift(Broadcast(kUnshift)),
          rotate8(Broadcast(kUnshiftRotate8)),
          rotate16(Broadcast(kUnshiftRotate16)),
          rotate24(Broadcast(kUnshiftRotate24))
    {
    }

    VIMO_SM4_INLINE __m256i Lookup(__m256i x, const NibbleTables& tables) const
    {
        const __m256i low = _mm256_and_si256(x, mask);
        const __m256i high = _mm256_and_si256(_mm256_srli_epi16(x, 4), mask);
        return _mm256_xor_si256(_mm256_shuffle_epi8(Broadcast(tables.low), low),
                                _mm256_shuffle_epi8(Broadcast(tables.high), high));
    }
};

struct Words {
    __m256i w0, w1, w2, w3;
};

VIMO_SM4_INLINE void Round(const ManyBlocksKit& kit, __m256i& y0, __m256i y1, __m256i y2,
                           __m256i y3, __m256i roundKey)
{
    const __m256i t = _mm256_xor_si256(_mm256_xor_si256(y1, y2), _mm256_xor_si256(y3, roundKey));
    const __m256i z = _mm256_aesenclast_epi128(t, _mm256_setzero_si256());
    const __m256i low = _mm256_and_si256(z, kit.mask);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(z, 4), kit.mask);
    const __m256i r0 = _mm256_xor_si256(_mm256_shuffle_epi8(kit.r0Low, low),
                                        _mm256_shuffle_epi8(kit.r0High, high));
    const __m256i r8 = _mm256_xor_si256(_mm256_shuffle_epi8(kit.r8Low, low),
                                        _mm256_shuffle_epi8(kit.r8High, high));
    const __m256i r24 = _mm256_xor_si256(_mm256_shuffle_epi8(kit.r24Low, low),
                                         _mm256_shuffle_epi8(kit.r24High, high));
    const __m256i g = _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(r0, kit.unshift),
                                                        _mm256_shuffle_epi8(r8, kit.rotate8)),
                                       _mm256_xor_si256(_mm256_shuffle_epi8(r8, kit.rotate16),
                                                        _mm256_shuffle_epi8(r24, kit.rotate24)));
    y0 = _mm256_xor_si256(y0, g);
}

/// Four registers of two blocks each ⇄ four registers of one word of eight blocks each.
/// The same steps undo themselves.
VIMO_SM4_INLINE Words Transpose(Words in)
{
    const __m256i t0 = _mm256_unpacklo_epi32(in.w0, in.w1);
    const __m256i t1 = _mm256_unpacklo_epi32(in.w2, in.w3);
    const __m256i t2 = _mm256_unpackhi_epi32(in.w0, in.w1);
    const __m256i t3 = _mm256_unpackhi_epi32(in.w2, in.w3);
    return {_mm256_unpacklo_epi64(t0, t1), _mm256_unpackhi_epi64(t0, t1),
            _mm256_unpacklo_epi64(t2, t3), _mm256_unpackhi_epi64(t2, t3)};
}

VIMO_SM4_INLINE Words LoadEight(const ManyBlocksKit& kit, const std::uint8_t* in)
{
    Words words = Transpose({Load256(in), Load256(in + 32), Load256(in + 64), Load256(in + 96)});
    return {kit.Lookup(words.w0, kPreTables), kit.Lookup(words.w1, kPreTables),
            kit.Lookup(words.w2, kPreTables), kit.Lookup(words.w3, kPreTables)};
}

/// Stores the cipher output, which is the state's words in reverse order.
VIMO_SM4_INLINE void StoreEight(const ManyBlocksKit& kit, Words state, std::uint8_t* out)
{
    const Words blocks = Transpose(
        {kit.Lookup(state.w3, kPreInverseTables), kit.Lookup(state.w2, kPreInverseTables),
         kit.Lookup(state.w1, kPreInverseTables), kit.Lookup(state.w0, kPreInverseTables)});
    Store256(out, blocks.w0);
    Store256(out + 32, blocks.w1);
    Store256(out + 64, blocks.w2);
    Store256(out + 96, blocks.w3);
}

constexpr std::size_t kStepBlocks = 16;

VIMO_SM4_TARGET void sixteenBlocks(const Sm4RoundKeys& roundKeys, const std::uint8_t* in,
                                   std::uint8_t* out)
{
    const ManyBlocksKit kit;
    Words a = LoadEight(kit, in);
    Words b = LoadEight(kit, in + 128);
    for (std::size_t i = 0; i < 32; i += 4) {
        const __m256i k0 = _mm256_set1_epi32(static_cast<int>(roundKeys[i]));
        Round(kit, a.w0, a.w1, a.w2, a.w3, k0);
        Round(kit, b.w0, b.w1, b.w2, b.w3, k0);
        const __m256i k1 = _mm256_set1_epi32(static_cast<int>(roundKeys[i + 1]));
        Round(kit, a.w1, a.w2, a.w3, a.w0, k1);
        Round(kit, b.w1, b.w2, b.w3, b.w0, k1);
        const __m256i k2 = _mm256_set1_epi32(static_cast<int>(roundKeys[i + 2]));
        Round(kit, a.w2, a.w3, a.w0, a.w1, k2);
        Round(kit, b.w2, b.w3, b.w0, b.w1, k2);
        const __m256i k3 = _mm256_set1_epi32(static_cast<int>(roundKeys[i + 3]));
        Round(kit, a.w3, a.w0, a.w1, a.w2, k3);
        Round(kit, b.w3, b.w0, b.w1, b.w2, k3);
    }
    StoreEight(kit, a, out);
    StoreEight(kit, b, out + 128);
}

void ecb(const Sm4RoundKeys& roundKeys, const std::uint8_t* in, std::uint8_t* out,
         std::size_t blocks)
{
    constexpr std::size_t kStepSize = kStepBlocks * kSm4EngineBlockSize;
    for (; blocks >= kStepBlocks; blocks -= kStepBlocks) {
        sixteenBlocks(roundKeys, in, out);
        in += kStepSize;
        out += kStepSize;
    }
    if (blocks == 0) return;
    // The rest goes through a zero-filled scratch area, wiped afterwards.
    std::array<std::uint8_t, kStepSize> scratch{};
    const std::size_t size = blocks * kSm4EngineBlockSize;
    std::memcpy(scratch.data(), in, size);
    sixteenBlocks(roundKeys, scratch.data(), scratch.data());
    std::memcpy(out, scratch.data(), size);
    WipeMemory(scratch.data(), scratch.size());
}

// AVX2 in __builtin_cpu_supports also covers the operating system's support for the wide
// registers.
bool available()
{
    __builtin_cpu_init();
    return CpuHasLeaf7Ecx(kCpuVaesBit) && __builtin_cpu_supports("avx2") &&
           __builtin_cpu_supports("aes");
}

/// The key schedule's S-box is the aesni engine's, which this one's CPUs also run.
std::uint32_t sbox(std::uint32_t word)
{
    return kSm4AesNi.sbox(word);
}

}  // namespace

const Sm4EngineCode kSm4Vaes = {Sm4Engine::Vaes, "vaes", available, sbox, ecb, nullptr};

}  // namespace vimo::crypto::detail
