// SPDX-License-Identifier: Apache-2.0
// Internal to the SM4 engines: the byte maps over GF(2) that let AES and GF(2^8)
// instructions compute SM4's S-box, derived at compile time from the definitions and
// checked there, so that a reader can verify every constant the engines use.
//
// The SM4 S-box is S(x) = A·inv(A·x + 0xD3) + 0xD3 in GF(2^8) modulo
// x^8+x^7+x^6+x^5+x^4+x^2+1, A the circulant bit matrix of 0xA7. A field isomorphism T
// from SM4's field to AES's (x^8+x^4+x^3+x+1) turns one inverse into the other:
//   S(x) = A·T⁻¹·invAes(T·A·x + T·0xD3) + 0xD3.
// So S = Post ∘ invAes ∘ Pre with the affine byte maps Pre = T·A (+ T·0xD3) and
// Post = A·T⁻¹ (+ 0xD3). The AES-NI engines reach invAes through AESENCLAST, which adds
// AES's own affine map after it (undone in their Post); the GFNI engines through
// GF2P8AFFINEINVQB, which takes any affine map after it.
//
// Every engine keeps the cipher state in the Pre domain (Y = Pre_linear(X) on each byte),
// so that a round is
//   t = Y1 ^ Y2 ^ Y3 ^ rk'      (rk' = Pre(rk), Pre's constant folded in)
//   Y0 ^= G(invAes(t))          (G = Pre_linear ∘ L ∘ Post, a linear map of 32 bits)
// and G splits into byte maps and byte rotations: L's rotation by 2 moves two bits of each
// byte into the next, which is a byte map on each side of a byte rotation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vimo::crypto::detail::sm4 {

// ---- byte maps over GF(2) ----------------------------------------------------------------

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

constexpr ByteMap Sum(ByteMap a, ByteMap b)
{
    return MapOf([=](std::uint8_t x) { return std::uint8_t(a(x) ^ b(x)); });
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

// ---- the two fields -----------------------------------------------------------------------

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

/// The S-box from its definition (no table anywhere).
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

/// T: x^i in SM4's field goes to g^i in AES's, g the root above.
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

// ---- Pre and the two Posts ----------------------------------------------------------------

constexpr ByteMap kPre = Compose(kToAesField, kSm4Affine);
constexpr std::uint8_t kPreConstant = kToAesField(kSm4Constant);
constexpr ByteMap kPreInverse = Invert(kPre);

/// After AESENCLAST (AES's S-box, inverse then AES's affine map).
constexpr ByteMap kPostAes = Compose(kSm4Affine, Compose(Invert(kToAesField), Invert(kAesAffine)));
constexpr std::uint8_t kPostAesConstant = kPostAes(kAesConstant) ^ kSm4Constant;
/// After the bare inverse of GF2P8AFFINEINVQB.
constexpr ByteMap kPostInverse = Compose(kSm4Affine, Invert(kToAesField));
constexpr std::uint8_t kPostInverseConstant = kSm4Constant;

constexpr bool SboxThroughAesMatches()
{
    for (int x = 0; x < 256; ++x) {
        const auto byte = static_cast<std::uint8_t>(x);
        const std::uint8_t in = kPre(byte) ^ kPreConstant;
        if ((kPostAes(AesSubBytes(in)) ^ kPostAesConstant) != Sm4Sbox(byte)) return false;
        if ((kPostInverse(FieldInverse(in, kAesField)) ^ kPostInverseConstant) != Sm4Sbox(byte))
            return false;
    }
    return true;
}
static_assert(SboxThroughAesMatches());

// ---- the round's linear part ----------------------------------------------------------------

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

/// G = Pre∘L∘Post = R0 ^ rotl8∘R8 ^ rotl16∘R8 ^ rotl24∘R24 with byte maps R0, R8, R24:
/// rotl(w, 2) = LowSix(w) ^ rotl(HighTwo(w), 8), byte by byte, and rotl by 10 and 18 follow.
/// `constant` is Post's constant through L and Pre, the same in every byte, which R0 carries.
struct RoundSplit {
    ByteMap r0, r8, r24;
    std::uint8_t constant;
};

constexpr ByteMap kShiftLeft2 = MapOf([](std::uint8_t x) { return std::uint8_t(x << 2); });
constexpr ByteMap kShiftRight6 = MapOf([](std::uint8_t x) { return std::uint8_t(x >> 6); });
constexpr ByteMap kIdentity = MapOf([](std::uint8_t x) { return x; });

constexpr RoundSplit SplitOf(ByteMap post, std::uint8_t postConstant)
{
    const auto wrapped = [=](ByteMap middle) { return Compose(kPre, Compose(middle, post)); };
    return {wrapped(Sum(kIdentity, kShiftLeft2)), wrapped(Sum(kShiftRight6, kShiftLeft2)),
            wrapped(Sum(kIdentity, kShiftRight6)),
            static_cast<std::uint8_t>(EachByte(Sm4L(0x01010101u * postConstant), kPre))};
}

constexpr RoundSplit kAesSplit = SplitOf(kPostAes, kPostAesConstant);
constexpr RoundSplit kInverseSplit = SplitOf(kPostInverse, kPostInverseConstant);

constexpr bool SplitMatches(RoundSplit split, ByteMap post, std::uint8_t postConstant)
{
    const std::uint32_t constant = EachByte(Sm4L(0x01010101u * postConstant), kPre);
    if (constant != 0x01010101u * split.constant) return false;
    // Both sides are linear, so agreeing on every bit is agreeing everywhere.
    for (int bit = 0; bit < 32; ++bit) {
        const std::uint32_t z = std::uint32_t{1} << bit;
        const std::uint32_t r8 = EachByte(z, split.r8);
        const std::uint32_t bySplit = EachByte(z, split.r0) ^ RotateWord(r8, 8) ^
                                      RotateWord(r8, 16) ^ RotateWord(EachByte(z, split.r24), 24);
        if (bySplit != EachByte(Sm4L(EachByte(z, post)), kPre)) return false;
    }
    return true;
}
static_assert(SplitMatches(kAesSplit, kPostAes, kPostAesConstant));
static_assert(SplitMatches(kInverseSplit, kPostInverse, kPostInverseConstant));

// ---- GF2P8AFFINEQB and GF2P8AFFINEINVQB ---------------------------------------------------

/// The 64-bit matrix operand of the GF(2^8) affine instructions for `map`: output bit i is
/// the parity of (input & byte 7-i of the operand), so the row of output bit i, the input
/// bits that reach it, sits in byte 7-i.
constexpr std::uint64_t AffineMatrix(ByteMap map)
{
    std::uint64_t matrix = 0;
    for (int row = 0; row < 8; ++row) {
        std::uint64_t bits = 0;
        for (std::size_t column = 0; column < 8; ++column)
            bits |= std::uint64_t{(unsigned{map.columns[column]} >> row) & 1u} << column;
        matrix |= bits << (8 * (7 - row));
    }
    return matrix;
}

/// GF2P8AFFINEQB on one byte, as the instruction set reference defines it.
constexpr std::uint8_t Gf2p8Affine(std::uint8_t x, std::uint64_t matrix, std::uint8_t constant)
{
    std::uint8_t out = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const auto row = static_cast<std::uint8_t>(matrix >> (8 * (7 - bit)));
        out |= static_cast<std::uint8_t>((__builtin_popcount(row & x) & 1) << bit);
    }
    return out ^ constant;
}

/// GF2P8AFFINEINVQB on one byte: the inverse in AES's field, then the affine map.
constexpr std::uint8_t Gf2p8AffineInverse(std::uint8_t x, std::uint64_t matrix,
                                          std::uint8_t constant)
{
    return Gf2p8Affine(FieldInverse(x, kAesField), matrix, constant);
}

constexpr std::uint64_t kPreMatrix = AffineMatrix(kPre);
constexpr std::uint64_t kPreInverseMatrix = AffineMatrix(kPreInverse);
constexpr std::uint64_t kPostInverseMatrix = AffineMatrix(kPostInverse);
constexpr std::uint64_t kR0Matrix = AffineMatrix(kInverseSplit.r0);
constexpr std::uint64_t kR8Matrix = AffineMatrix(kInverseSplit.r8);
constexpr std::uint64_t kR24Matrix = AffineMatrix(kInverseSplit.r24);
/// The constant of R0's affine step, as its own constant: an unoptimised build takes an
/// instruction's immediate only from a plain constant, not from a member of one.
constexpr int kR0Constant = kInverseSplit.constant;

constexpr bool SboxThroughGfniMatches()
{
    for (int x = 0; x < 256; ++x) {
        const auto byte = static_cast<std::uint8_t>(x);
        const std::uint8_t in = Gf2p8Affine(byte, kPreMatrix, kPreConstant);
        if (Gf2p8AffineInverse(in, kPostInverseMatrix, kPostInverseConstant) != Sm4Sbox(byte))
            return false;
        if (Gf2p8Affine(Gf2p8Affine(byte, kPreMatrix, 0), kPreInverseMatrix, 0) != byte)
            return false;
    }
    return true;
}
static_assert(SboxThroughGfniMatches());

// ---- the key schedule -----------------------------------------------------------------------

constexpr std::array<std::uint32_t, 4> kFk = {0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC};

constexpr std::array<std::uint32_t, 32> CkConstants()
{
    std::array<std::uint32_t, 32> ck{};
    for (unsigned i = 0; i < 32; ++i)
        for (unsigned j = 0; j < 4; ++j) ck[i] = (ck[i] << 8) | (((4 * i + j) * 7) & 0xFF);
    return ck;
}
constexpr std::array<std::uint32_t, 32> kCk = CkConstants();

}  // namespace vimo::crypto::detail::sm4
