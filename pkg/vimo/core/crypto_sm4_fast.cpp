// SPDX-License-Identifier: Apache-2.0
// SM4 with AES-NI, VAES and AVX2, chosen at run time.
//
// The SM4 S-box is S(x) = A·inv(A·x + 0xD3) + 0xD3 in GF(2^8) modulo x^8+x^7+x^6+x^5+x^4+x^2+1,
// A the circulant bit matrix of 0xA7. AESENCLAST computes AES's S-box, an affine map of the
// inverse in AES's field, on 16 bytes at once; a field isomorphism turns one inverse into the
// other, so S = Post ∘ AesSubBytes ∘ Pre with affine byte maps Pre and Post. All maps below are
// derived at compile time from those definitions and checked there against the S-box.
//
// The state is kept in the Pre domain (Y = Pre_linear(X)), so that a round is
//   t = Y1 ^ Y2 ^ Y3 ^ rk'      (rk' = Pre(rk), Pre's constant folded in)
//   Y0 ^= G(AESENCLAST(t, 0))   (G = Pre_linear ∘ L ∘ Post, a linear map of 32 bits)
// and G splits into byte maps and byte rotations: the rotation by 2 of L moves two bits of
// each byte into the next, which is a byte map on each side of a byte rotation. Each byte
// map is two 16-entry PSHUFB lookups of constant tables, indexed by nibbles, which take the
// same time whatever the nibble: nothing here indexes memory with data.
//
// The words of a block are big-endian; the vector lanes keep them in memory order, so a
// rotation of a word by 8 bits is a byte shuffle within each 32-bit lane.
#include "crypto_sm4_fast.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "vimo/secure.h"

// Every function that uses the vector instructions carries this; nothing is built for them
// globally, so the library still runs on any x86-64.
#define VIMO_SM4_TARGET __attribute__((target("avx2,aes,vaes")))
#define VIMO_SM4_INLINE VIMO_SM4_TARGET __attribute__((always_inline)) inline

namespace vimo::crypto::detail {
namespace {

// ---- byte maps over GF(2), derived at compile time --------------------------------------

/// A linear map of bytes over GF(2), given by the images of the eight bits. Evaluated with
/// masks, not branches, since the key schedule feeds it secret bytes.
struct ByteMap {
    std::array<std::uint8_t, 8> columns{};

    constexpr std::uint8_t operator()(std::uint8_t x) const
    {
        std::uint8_t out = 0;
        for (std::size_t bit = 0; bit < 8; ++bit)
            out ^= static_cast<std::uint8_t>(columns[bit] & (0 - ((x >> bit) & 1)));
        return out;
    }
};

template <class Function>
constexpr ByteMap MapOf(Function f)
{
    ByteMap map;
    for (std::size_t bit = 0; bit < 8; ++bit)
        map.columns[bit] = f(static_cast<std::uint8_t>(1 << bit));
    return map;
}

constexpr ByteMap Compose(ByteMap outer, ByteMap inner)
{
    return MapOf([=](std::uint8_t x) { return outer(inner(x)); });
}

constexpr ByteMap Invert(ByteMap map)
{
    ByteMap inverse;
    for (int x = 0; x < 256; ++x)
        for (std::size_t bit = 0; bit < 8; ++bit)
            if (map(static_cast<std::uint8_t>(x)) == (1 << bit))
                inverse.columns[bit] = static_cast<std::uint8_t>(x);
    return inverse;
}

constexpr std::uint8_t RotateByte(std::uint8_t x, int n)
{
    return static_cast<std::uint8_t>((x << n) | (x >> (8 - n)));
}

/// The circulant matrix whose output bit i is the parity of (input & rotl(firstRow, i)).
constexpr ByteMap Circulant(std::uint8_t firstRow)
{
    return MapOf([=](std::uint8_t x) {
        std::uint8_t out = 0;
        for (int bit = 0; bit < 8; ++bit)
            out |= static_cast<std::uint8_t>((__builtin_popcount(x & RotateByte(firstRow, bit)) & 1)
                                             << bit);
        return out;
    });
}

constexpr std::uint8_t FieldMultiply(std::uint8_t a, std::uint8_t b, unsigned polynomial)
{
    unsigned product = 0;
    unsigned shifted = a;
    for (int bit = 0; bit < 8; ++bit) {
        if ((b >> bit) & 1) product ^= shifted;
        shifted <<= 1;
        if (shifted & 0x100) shifted ^= polynomial;
    }
    return static_cast<std::uint8_t>(product);
}

/// x^254, the inverse of x (and 0 for 0), by square and multiply: few enough steps for the
/// compiler's constexpr budget even with sanitizers counting along.
constexpr std::uint8_t FieldInverse(std::uint8_t x, unsigned polynomial)
{
    std::uint8_t result = 1;
    std::uint8_t square = x;
    for (unsigned exponent = 254; exponent != 0; exponent >>= 1) {
        if (exponent & 1) result = FieldMultiply(result, square, polynomial);
        square = FieldMultiply(square, square, polynomial);
    }
    return result;
}

constexpr unsigned kSm4Field = 0x1F5;
constexpr unsigned kAesField = 0x11B;
constexpr ByteMap kSm4Affine = Circulant(0xA7);
constexpr std::uint8_t kSm4Constant = 0xD3;
constexpr ByteMap kAesAffine = Circulant(0xF1);
constexpr std::uint8_t kAesConstant = 0x63;

constexpr std::uint8_t Sm4Sbox(std::uint8_t x)
{
    return kSm4Affine(FieldInverse(kSm4Affine(x) ^ kSm4Constant, kSm4Field)) ^ kSm4Constant;
}

constexpr std::uint8_t AesSubBytes(std::uint8_t x)
{
    return kAesAffine(FieldInverse(x, kAesField)) ^ kAesConstant;
}

// The published table starts d6 90 e9 fe and ends 39 48.
static_assert(Sm4Sbox(0x00) == 0xD6 && Sm4Sbox(0x01) == 0x90 && Sm4Sbox(0x02) == 0xE9 &&
              Sm4Sbox(0x03) == 0xFE && Sm4Sbox(0xFE) == 0x39 && Sm4Sbox(0xFF) == 0x48);

/// A root of SM4's field polynomial in AES's field: the image of x under the isomorphism.
constexpr std::uint8_t Sm4GeneratorInAesField()
{
    for (unsigned candidate = 2; candidate < 256; ++candidate) {
        std::uint8_t value = 0;
        std::uint8_t power = 1;
        for (int degree = 0; degree <= 8; ++degree) {
            if ((kSm4Field >> degree) & 1) value ^= power;
            power = FieldMultiply(power, static_cast<std::uint8_t>(candidate), kAesField);
        }
        if (value == 0) return static_cast<std::uint8_t>(candidate);
    }
    return 0;
}

constexpr ByteMap ToAesField()
{
    ByteMap map;
    std::uint8_t power = 1;
    for (std::size_t bit = 0; bit < 8; ++bit) {
        map.columns[bit] = power;
        power = FieldMultiply(power, Sm4GeneratorInAesField(), kAesField);
    }
    return map;
}

constexpr ByteMap kToAesField = ToAesField();
constexpr ByteMap kPre = Compose(kToAesField, kSm4Affine);
constexpr std::uint8_t kPreConstant = kToAesField(kSm4Constant);
constexpr ByteMap kPost = Compose(kSm4Affine, Compose(Invert(kToAesField), Invert(kAesAffine)));
constexpr std::uint8_t kPostConstant = kPost(kAesConstant) ^ kSm4Constant;
constexpr ByteMap kPreInverse = Invert(kPre);

constexpr bool SboxThroughAesMatches()
{
    for (int x = 0; x < 256; ++x) {
        const auto byte = static_cast<std::uint8_t>(x);
        if ((kPost(AesSubBytes(kPre(byte) ^ kPreConstant)) ^ kPostConstant) != Sm4Sbox(byte))
            return false;
    }
    return true;
}
static_assert(SboxThroughAesMatches());

// ---- the round's linear part --------------------------------------------------------------

constexpr std::uint32_t RotateWord(std::uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

constexpr std::uint32_t Sm4L(std::uint32_t b)
{
    return b ^ RotateWord(b, 2) ^ RotateWord(b, 10) ^ RotateWord(b, 18) ^ RotateWord(b, 24);
}

constexpr std::uint32_t EachByte(std::uint32_t word, ByteMap map)
{
    std::uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8)
        out |= std::uint32_t{map(static_cast<std::uint8_t>(word >> shift))} << shift;
    return out;
}

// rotl(w, 2) = LowSix(w) ^ rotl(HighTwo(w), 8), byte by byte; rotl by 10 and 18 follow.
// So G = Pre∘L∘Post = R0 ^ rotl8∘R8 ^ rotl16∘R8 ^ rotl24∘R24 with these byte maps:
constexpr ByteMap kShiftLeft2 = MapOf([](std::uint8_t x) { return std::uint8_t(x << 2); });
constexpr ByteMap kShiftRight6 = MapOf([](std::uint8_t x) { return std::uint8_t(x >> 6); });
constexpr ByteMap Sum(ByteMap a, ByteMap b)
{
    return MapOf([=](std::uint8_t x) { return std::uint8_t(a(x) ^ b(x)); });
}
constexpr ByteMap kIdentity = MapOf([](std::uint8_t x) { return x; });
constexpr ByteMap Wrapped(ByteMap middle)
{
    return Compose(kPre, Compose(middle, kPost));
}
constexpr ByteMap kR0 = Wrapped(Sum(kIdentity, kShiftLeft2));
constexpr ByteMap kR8 = Wrapped(Sum(kShiftRight6, kShiftLeft2));
constexpr ByteMap kR24 = Wrapped(Sum(kIdentity, kShiftRight6));

constexpr std::uint32_t GBySplit(std::uint32_t z)
{
    const std::uint32_t r8 = EachByte(z, kR8);
    return EachByte(z, kR0) ^ RotateWord(r8, 8) ^ RotateWord(r8, 16) ^
           RotateWord(EachByte(z, kR24), 24);
}

constexpr bool SplitMatchesG()
{
    // Both sides are linear, so agreeing on every bit is agreeing everywhere.
    for (int bit = 0; bit < 32; ++bit) {
        const std::uint32_t z = std::uint32_t{1} << bit;
        if (GBySplit(z) != EachByte(Sm4L(EachByte(z, kPost)), kPre)) return false;
    }
    return true;
}
static_assert(SplitMatchesG());

// Post's constant through L and Pre: the same in every byte, so R0's table carries it.
constexpr std::uint32_t kRoundConstant = EachByte(Sm4L(0x01010101u * kPostConstant), kPre);
static_assert(kRoundConstant == 0x01010101u * (kRoundConstant & 0xFF));

// ---- tables for PSHUFB --------------------------------------------------------------------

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
constexpr NibbleTables kSboxOutTables = TablesOf(kPost, kPostConstant);
constexpr NibbleTables kR0Tables = TablesOf(kR0, kRoundConstant & 0xFF);
constexpr NibbleTables kR8Tables = TablesOf(kR8);
constexpr NibbleTables kR24Tables = TablesOf(kR24);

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
constexpr Table kRotate8 = WordShuffle(1, false);
constexpr Table kRotate16 = WordShuffle(2, false);
constexpr Table kRotate24 = WordShuffle(3, false);

// ---- the key schedule's constants ---------------------------------------------------------

constexpr std::array<std::uint32_t, 4> kFk = {0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC};

constexpr std::array<std::uint32_t, 32> CkConstants()
{
    std::array<std::uint32_t, 32> ck{};
    for (unsigned i = 0; i < 32; ++i)
        for (unsigned j = 0; j < 4; ++j) ck[i] = (ck[i] << 8) | (((4 * i + j) * 7) & 0xFF);
    return ck;
}
constexpr std::array<std::uint32_t, 32> kCk = CkConstants();

// ---- vector code ---------------------------------------------------------------------------

VIMO_SM4_INLINE __m128i Load128(const std::uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

VIMO_SM4_INLINE void Store128(std::uint8_t* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

VIMO_SM4_INLINE __m256i Load256(const std::uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

VIMO_SM4_INLINE void Store256(std::uint8_t* p, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

VIMO_SM4_INLINE __m128i Lookup(__m128i x, const NibbleTables& tables)
{
    const __m128i mask = _mm_set1_epi8(0x0F);
    const __m128i low = _mm_and_si128(x, mask);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(x, 4), mask);
    return _mm_xor_si128(_mm_shuffle_epi8(Load128(tables.low.data()), low),
                         _mm_shuffle_epi8(Load128(tables.high.data()), high));
}

/// The 128-bit form for one block: each of the four words fills a whole register, so that
/// ShiftRows moves nothing and the latency of a round is as short as it gets.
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

VIMO_SM4_INLINE __m128i OneBlock(const OneBlockKit& kit, const std::uint32_t* roundKeys,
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
    for (int i = 0; i < 32; i += 4) {
        OneBlockRound(kit, t, y0, y2, y3, roundKeys[(i + 1) & 31]);
        OneBlockRound(kit, t, y1, y3, y0, roundKeys[(i + 2) & 31]);
        OneBlockRound(kit, t, y2, y0, y1, roundKeys[(i + 3) & 31]);
        OneBlockRound(kit, t, y3, y1, y2, roundKeys[(i + 4) & 31]);
    }
    // The output is the last four words in reverse order.
    const __m128i out = _mm_unpacklo_epi64(_mm_unpacklo_epi32(y3, y2), _mm_unpacklo_epi32(y1, y0));
    return Lookup(out, kPreInverseTables);
}

/// The 256-bit form for sixteen blocks: two groups of eight, each word of eight blocks in one
/// register (four blocks per 128-bit half), so the groups' rounds overlap in the pipeline.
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

constexpr std::size_t kWideBlocks = 16;

VIMO_SM4_TARGET void SixteenBlocks(const std::uint32_t* roundKeys, const std::uint8_t* in,
                                   std::uint8_t* out)
{
    const ManyBlocksKit kit;
    Words a = LoadEight(kit, in);
    Words b = LoadEight(kit, in + 128);
    for (int i = 0; i < 32; i += 4) {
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

/// Fewer than sixteen blocks go through a zero-filled scratch area, wiped afterwards.
void PartialBlocks(const std::uint32_t* roundKeys, const std::uint8_t* in, std::uint8_t* out,
                   std::size_t blocks)
{
    std::array<std::uint8_t, kWideBlocks * FastSm4::kBlockSize> scratch{};
    const std::size_t size = blocks * FastSm4::kBlockSize;
    std::memcpy(scratch.data(), in, size);
    SixteenBlocks(roundKeys, scratch.data(), scratch.data());
    std::memcpy(out, scratch.data(), size);
    WipeMemory(scratch.data(), scratch.size());
}

VIMO_SM4_TARGET std::uint32_t SboxEachByte(std::uint32_t word)
{
    // The word in every lane, so that ShiftRows moves nothing.
    const __m128i in = Lookup(_mm_set1_epi32(static_cast<int>(word)), kSboxInTables);
    const __m128i out = Lookup(_mm_aesenclast_si128(in, _mm_setzero_si128()), kSboxOutTables);
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(out));
}

std::uint32_t LoadBigEndian(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

/// A round key as the rounds use it: Pre applied to each byte with its constant, bytes in
/// memory order so that a broadcast lines up with the state's lanes.
std::uint32_t ForRounds(std::uint32_t roundKey)
{
    std::uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8)
        out |= static_cast<std::uint32_t>(
                   kPre(static_cast<std::uint8_t>(roundKey >> (24 - shift))) ^ kPreConstant)
               << shift;
    return out;
}

// ---- which engine -----------------------------------------------------------------------

// VAES is read from CPUID leaf 7 (ECX bit 9) because not every compiler's
// __builtin_cpu_supports knows it; AVX2 there also covers the operating system's support
// for the wide registers.
bool cpuHasVaes()
{
    __builtin_cpu_init();
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    constexpr unsigned kVaesBit = 1u << 9;
    const bool vaes = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ecx & kVaesBit) != 0;
    return vaes && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("aes");
}

Sm4Engine initialEngine()
{
    const char* forced = std::getenv("VIMO_SM4_ENGINE");
    if (forced != nullptr && std::string_view(forced) == "openssl") return Sm4Engine::OpenSsl;
    return cpuHasVaes() ? Sm4Engine::Vaes : Sm4Engine::OpenSsl;
}

std::atomic<Sm4Engine>& activeEngine()
{
    static std::atomic<Sm4Engine> engine{initialEngine()};
    return engine;
}

}  // namespace

Sm4Engine ActiveSm4Engine()
{
    return activeEngine().load(std::memory_order_relaxed);
}

bool Sm4EngineAvailable(Sm4Engine engine)
{
    return engine == Sm4Engine::OpenSsl || cpuHasVaes();
}

Sm4Engine UseSm4Engine(Sm4Engine engine)
{
    return activeEngine().exchange(engine, std::memory_order_relaxed);
}

FastSm4::FastSm4(const std::uint8_t* key, bool encrypt)
{
    std::array<std::uint32_t, 4> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = LoadBigEndian(key + 4 * i) ^ kFk[i];
    for (std::size_t i = 0; i < m_roundKeys.size(); ++i) {
        const std::uint32_t s = SboxEachByte(k[1] ^ k[2] ^ k[3] ^ kCk[i]);
        const std::uint32_t roundKey = k[0] ^ s ^ RotateWord(s, 13) ^ RotateWord(s, 23);
        k = {k[1], k[2], k[3], roundKey};
        m_roundKeys[encrypt ? i : m_roundKeys.size() - 1 - i] = ForRounds(roundKey);
    }
    WipeMemory(k.data(), sizeof k);
}

FastSm4::~FastSm4()
{
    WipeMemory(m_roundKeys.data(), sizeof m_roundKeys);
}

void FastSm4::Ecb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const
{
    for (; blocks >= kWideBlocks; blocks -= kWideBlocks) {
        SixteenBlocks(m_roundKeys.data(), in, out);
        in += kWideBlocks * kBlockSize;
        out += kWideBlocks * kBlockSize;
    }
    if (blocks > 0) PartialBlocks(m_roundKeys.data(), in, out, blocks);
}

VIMO_SM4_TARGET void FastSm4::CbcEncrypt(Block& iv, const std::uint8_t* in, std::uint8_t* out,
                                         std::size_t blocks) const
{
    const OneBlockKit kit;
    __m128i chain = Load128(iv.data());
    for (std::size_t i = 0; i < blocks; ++i) {
        chain =
            OneBlock(kit, m_roundKeys.data(), _mm_xor_si128(chain, Load128(in + i * kBlockSize)));
        Store128(out + i * kBlockSize, chain);
    }
    Store128(iv.data(), chain);
}

void FastSm4::CbcDecrypt(Block& iv, const std::uint8_t* in, std::uint8_t* out,
                         std::size_t blocks) const
{
    // A copy of each piece of ciphertext, so that `out` may be `in`.
    std::array<std::uint8_t, kWideBlocks * kBlockSize> cipher;
    while (blocks > 0) {
        const std::size_t count = std::min(blocks, kWideBlocks);
        const std::size_t size = count * kBlockSize;
        std::memcpy(cipher.data(), in, size);
        Ecb(cipher.data(), out, count);
        for (std::size_t i = 0; i < kBlockSize; ++i) out[i] ^= iv[i];
        for (std::size_t i = kBlockSize; i < size; ++i) out[i] ^= cipher[i - kBlockSize];
        std::memcpy(iv.data(), cipher.data() + size - kBlockSize, kBlockSize);
        in += size;
        out += size;
        blocks -= count;
    }
}

}  // namespace vimo::crypto::detail
