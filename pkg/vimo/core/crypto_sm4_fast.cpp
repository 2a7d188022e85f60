// SPDX-License-Identifier: Apache-2.0
// SM4 under one key on one engine: the key schedule, and the modes over the engine's code.
#include "vimo/core/crypto_sm4_fast.h"

#include <algorithm>
#include <cstring>

#include "vimo/core/crypto_sm4_maps.h"
#include "vimo/secure.h"

namespace vimo::crypto::detail {
namespace {

using namespace sm4;

/// CBC decryption keeps a copy of each piece of ciphertext, so that `out` may be `in`;
/// a whole number of every engine's steps.
constexpr std::size_t kPieceBlocks = 64;

std::uint32_t loadBigEndian(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

/// A round key as the rounds use it: Pre applied to each byte with its constant, bytes in
/// memory order so that a broadcast lines up with the state's lanes.
std::uint32_t forRounds(std::uint32_t roundKey)
{
    std::uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8)
        out |= static_cast<std::uint32_t>(
                   kPre(static_cast<std::uint8_t>(roundKey >> (24 - shift))) ^ kPreConstant)
               << shift;
    return out;
}

}  // namespace

FastSm4::FastSm4(const Sm4EngineCode& engine, const std::uint8_t* key, bool encrypt)
    : m_engine(&engine)
{
    std::array<std::uint32_t, 4> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = loadBigEndian(key + 4 * i) ^ kFk[i];
    for (std::size_t i = 0; i < m_roundKeys.size(); ++i) {
        const std::uint32_t s = engine.sbox(k[1] ^ k[2] ^ k[3] ^ kCk[i]);
        const std::uint32_t roundKey = k[0] ^ s ^ RotateWord(s, 13) ^ RotateWord(s, 23);
        k = {k[1], k[2], k[3], roundKey};
        m_roundKeys[encrypt ? i : m_roundKeys.size() - 1 - i] = forRounds(roundKey);
    }
    WipeMemory(k.data(), sizeof k);
    if (Sm4EngineBrokenForTesting(engine.id)) m_roundKeys[0] ^= 1;
}

FastSm4::~FastSm4()
{
    WipeMemory(m_roundKeys.data(), sizeof m_roundKeys);
}

void FastSm4::Ecb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const
{
    m_engine->ecb(m_roundKeys, in, out, blocks);
}

void FastSm4::CbcEncrypt(Block& iv, const std::uint8_t* in, std::uint8_t* out,
                         std::size_t blocks) const
{
    if (m_engine->cbcEncrypt != nullptr)
        return m_engine->cbcEncrypt(m_roundKeys, iv, in, out, blocks);
    // An engine built for many blocks at once, forced onto a serial mode.
    for (std::size_t i = 0; i < blocks; ++i) {
        for (std::size_t j = 0; j < kBlockSize; ++j) iv[j] ^= in[i * kBlockSize + j];
        m_engine->ecb(m_roundKeys, iv.data(), iv.data(), 1);
        std::memcpy(out + i * kBlockSize, iv.data(), kBlockSize);
    }
}

void FastSm4::CbcDecrypt(Block& iv, const std::uint8_t* in, std::uint8_t* out,
                         std::size_t blocks) const
{
    std::array<std::uint8_t, kPieceBlocks * kBlockSize> cipher;
    while (blocks > 0) {
        const std::size_t count = std::min(blocks, kPieceBlocks);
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
