// SPDX-License-Identifier: Apache-2.0
#include <openssl/core_names.h>

#include <array>

#include "transport/tlcp/primitives.h"
#include "vimo/core/crypto_openssl.h"

namespace vimo::softmodule::tlcp {

using crypto::ConstantTimeEqual;
using crypto::kSm4BlockSize;
using crypto::kSm4KeySize;
using crypto::detail::Check;
using crypto::detail::CipherCtx;
using crypto::detail::ErrorQueueScope;
using crypto::detail::InvalidInput;
using crypto::detail::Kdf;
using crypto::detail::KdfCtx;
using crypto::detail::Own;

namespace {

using Block = std::array<std::uint8_t, kSm4BlockSize>;

char* mutableChars(const char* text)
{
    // The OpenSSL parameter constructors take non-const pointers, so the constant digest name
    // passed as KDF input is cast here.
    return const_cast<char*>(text);
}
void* mutableBytes(const void* bytes)
{
    // Same cast for the caller's secret bytes, which are handed to the PRF as its secret
    // parameter.
    return const_cast<void*>(bytes);
}

/// One SM4 pass over `in` in ECB or CTR mode without padding.
Result<Bytes> sm4Pass(const EVP_CIPHER* cipher, ByteView key, ByteView iv, ByteView in)
{
    auto ctx = Own<CipherCtx>(EVP_CIPHER_CTX_new(), "create the SM4 context");
    if (!ctx) return std::unexpected(ctx.error());
    if (auto ok = Check(EVP_EncryptInit_ex(ctx->get(), cipher, nullptr, key.data(),
                                           iv.empty() ? nullptr : iv.data()),
                        "start SM4");
        !ok)
        return std::unexpected(ok.error());
    // Padding is off, so the output is as long as the input: one 16-byte block in ECB, any length
    // in CTR.
    EVP_CIPHER_CTX_set_padding(ctx->get(), 0);
    Bytes out(in.size() + kSm4BlockSize);
    int n = 0;
    // Empty input skips the update. Sealing an empty plaintext therefore yields no ciphertext
    // bytes, only the tag the caller appends.
    if (!in.empty()) {
        if (auto ok = Check(EVP_EncryptUpdate(ctx->get(), out.data(), &n, in.data(),
                                              static_cast<int>(in.size())),
                            "run SM4");
            !ok)
            return std::unexpected(ok.error());
    }
    int tail = 0;
    if (auto ok = Check(EVP_EncryptFinal_ex(ctx->get(), out.data() + n, &tail), "finish SM4"); !ok)
        return std::unexpected(ok.error());
    // The output buffer was sized with a spare block for the final call, and is trimmed here to
    // the bytes actually written.
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

/// X · Y in GF(2^128) with GCM's bit order, without branches or lookups on the values.
Block gfMultiply(const Block& x, const Block& y)
{
    Block z{};
    Block v = y;
    for (std::size_t i = 0; i < 128; ++i) {
        // Bit i of X, taken from the most significant bit of each byte first, as GCM orders field
        // bits.
        const auto bit = static_cast<std::uint8_t>((x[i / 8] >> (7 - i % 8)) & 1);
        // take is 0xff when the bit is set and 0 otherwise, so V is added into Z by masking
        // instead of branching.
        const auto take = static_cast<std::uint8_t>(0 - bit);
        for (std::size_t j = 0; j < z.size(); ++j) z[j] ^= static_cast<std::uint8_t>(v[j] & take);
        // Remember whether V's last bit (x^127) is about to be shifted out, as 0xff or 0.
        const auto carry = static_cast<std::uint8_t>(0 - (v[15] & 1));
        for (std::size_t j = v.size() - 1; j > 0; --j)
            v[j] = static_cast<std::uint8_t>((v[j] >> 1) | (v[j - 1] << 7));
        v[0] = static_cast<std::uint8_t>(v[0] >> 1);
        // Multiplying V by x is a right shift in GCM order. If x^127 overflowed, XOR in the
        // reduction constant R = 0xe1 followed by 120 zero bits.
        v[0] ^= 0xe1 & carry;
    }
    return z;
}

// Running GHASH state: Y starts at zero and absorbs blocks as Y = (Y xor block) · H. Call Absorb
// for the AAD, then for the ciphertext, then Finish once. Both H and Y are wiped on destruction.
class Ghash {
public:
    explicit Ghash(const Block& h) : m_h(h) {}
    ~Ghash()
    {
        WipeMemory(m_h.data(), m_h.size());
        WipeMemory(m_y.data(), m_y.size());
    }
    /// Absorbs `data` zero-padded to whole blocks.
    void Absorb(ByteView data)
    {
        for (std::size_t at = 0; at < data.size(); at += kSm4BlockSize) {
            // A short last chunk XORs only its n bytes, which acts as zero padding. For example,
            // 20 bytes become one full block and one 4-byte block.
            const std::size_t n = std::min(kSm4BlockSize, data.size() - at);
            for (std::size_t j = 0; j < n; ++j) m_y[j] ^= data[at + j];
            m_y = gfMultiply(m_y, m_h);
        }
    }
    Block Finish(std::size_t aadBytes, std::size_t textBytes)
    {
        Block lengths{};
        // Lengths go in as bits, each a 64-bit big-endian half of the final block. For example, 13
        // AAD bytes give 104.
        const std::uint64_t bits[2] = {std::uint64_t{aadBytes} * 8, std::uint64_t{textBytes} * 8};
        for (int half = 0; half < 2; ++half)
            for (int j = 0; j < 8; ++j)
                lengths[static_cast<std::size_t>(half * 8 + j)] =
                    static_cast<std::uint8_t>(bits[half] >> (56 - 8 * j));
        Absorb(lengths);
        return m_y;
    }

private:
    Block m_h;
    Block m_y{};
};

/// The GCM tag of `ciphertext`: E(K, J0) xor GHASH(H, A, C).
Result<Block> gcmTag(ByteView key, const Block& j0, ByteView aad, ByteView ciphertext)
{
    // H is the encryption of the zero block, and the mask is the encryption of J0.
    const Block zero{};
    auto h = sm4Pass(EVP_sm4_ecb(), key, {}, zero);
    auto mask = sm4Pass(EVP_sm4_ecb(), key, {}, j0);
    if (!h || !mask) return std::unexpected(h ? mask.error() : h.error());
    Block hashKey{};
    std::copy(h->begin(), h->end(), hashKey.begin());
    // The raw H is wiped once it is copied into the fixed block, and again once Ghash holds its
    // own copy.
    WipeMemory(h->data(), h->size());
    Ghash ghash(hashKey);
    WipeMemory(hashKey.data(), hashKey.size());
    ghash.Absorb(aad);
    ghash.Absorb(ciphertext);
    Block tag = ghash.Finish(aad.size(), ciphertext.size());
    for (std::size_t j = 0; j < tag.size(); ++j) tag[j] ^= (*mask)[j];
    return tag;
}

Result<void> checkGcmInput(ByteView key, ByteView nonce)
{
    if (key.size() != kSm4KeySize)
        return InvalidInput("SM4-GCM key must be 16 bytes, got " + std::to_string(key.size()));
    if (nonce.size() != kGcmNonceSize)
        return InvalidInput("SM4-GCM nonce must be 12 bytes, got " + std::to_string(nonce.size()));
    return {};
}

/// J0 = nonce ‖ 0x00000001 for the tag; the text is encrypted from J0 + 1 on.
Block counterBlock(ByteView nonce, std::uint8_t last)
{
    // The 12-byte nonce fills bytes 0–11, bytes 12–14 stay zero, and byte 15 holds the counter. So
    // 1 gives J0, and 2 gives the first keystream block.
    Block block{};
    std::copy(nonce.begin(), nonce.end(), block.begin());
    block[15] = last;
    return block;
}

}  // namespace

// The TLS 1.2-style PRF with SM3, P_SM3(secret, label ‖ seed), cut to `length` bytes. For example,
// 48 is used for kMasterSize.
Result<SecureBytes> TlcpPrf(ByteView secret, std::string_view label, ByteView seed,
                            std::size_t length)
{
    ErrorQueueScope queue;
    auto kdf = Own<Kdf>(EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr), "fetch the TLS PRF");
    if (!kdf) return std::unexpected(kdf.error());
    auto ctx = Own<KdfCtx>(EVP_KDF_CTX_new(kdf->get()), "create the PRF context");
    if (!ctx) return std::unexpected(ctx.error());
    // The label is prefixed to the seed, because the KDF takes them as a single seed.
    Bytes fullSeed(label.begin(), label.end());
    fullSeed.insert(fullSeed.end(), seed.begin(), seed.end());
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, mutableChars("SM3"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, mutableBytes(secret.data()),
                                          secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, fullSeed.data(), fullSeed.size()),
        OSSL_PARAM_construct_end(),
    };
    SecureBytes out(length);
    if (auto ok = Check(EVP_KDF_derive(ctx->get(), out.data(), out.size(), params), "run the PRF");
        !ok)
        return std::unexpected(ok.error());
    return out;
}

Result<Bytes> Sm4GcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext)
{
    ErrorQueueScope queue;
    if (auto ok = checkGcmInput(key, nonce); !ok) return std::unexpected(ok.error());
    // The text is encrypted from counter 2, the tag is computed over the AAD and the ciphertext
    // with J0, and the result is ciphertext ‖ tag.
    auto sealed = sm4Pass(EVP_sm4_ctr(), key, counterBlock(nonce, 2), plaintext);
    if (!sealed) return sealed;
    auto tag = gcmTag(key, counterBlock(nonce, 1), aad, *sealed);
    if (!tag) return std::unexpected(tag.error());
    sealed->insert(sealed->end(), tag->begin(), tag->end());
    return sealed;
}

Result<SecureBytes> Sm4GcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView sealed)
{
    ErrorQueueScope queue;
    if (auto ok = checkGcmInput(key, nonce); !ok) return std::unexpected(ok.error());
    // Input shorter than a tag cannot be authentic and is reported as a verification failure.
    if (sealed.size() < kGcmTagSize)
        return Fail(ErrorKind::VerifyFailed, "SM4-GCM input too short");
    const ByteView ciphertext = sealed.first(sealed.size() - kGcmTagSize);
    // The tag is checked before any decryption, so input that fails the check yields no plaintext.
    auto tag = gcmTag(key, counterBlock(nonce, 1), aad, ciphertext);
    if (!tag) return std::unexpected(tag.error());
    if (!ConstantTimeEqual(*tag, sealed.last(kGcmTagSize)))
        return Fail(ErrorKind::VerifyFailed, "SM4-GCM tag mismatch");
    auto plain = sm4Pass(EVP_sm4_ctr(), key, counterBlock(nonce, 2), ciphertext);
    if (!plain) return std::unexpected(plain.error());
    // The plaintext is moved into SecureBytes, and the ordinary buffer is wiped.
    SecureBytes out(plain->begin(), plain->end());
    WipeMemory(plain->data(), plain->size());
    return out;
}

}  // namespace vimo::softmodule::tlcp
