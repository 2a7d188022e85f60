// SPDX-License-Identifier: Apache-2.0
// SM3, HMAC-SM3 and SM4 over OpenSSL.
#include "crypto_openssl.h"

#include <openssl/hmac.h>

#include <climits>

namespace vimo::crypto {
using namespace detail;

namespace {

template <class Buffer>
Result<Buffer> Sm4Run(bool encrypt, Sm4Mode mode, ByteView key, ByteView iv, ByteView data, bool padding)
{
    ErrorQueueScope queue;
    if (key.size() != kSm4KeySize) return InvalidInput("SM4 key must be 16 bytes");
    if (mode == Sm4Mode::Cbc && iv.size() != kSm4BlockSize) return InvalidInput("SM4-CBC IV must be 16 bytes");
    if ((!padding || !encrypt) && data.size() % kSm4BlockSize != 0)
        return InvalidInput("data length is not a multiple of the SM4 block size");
    if (data.size() > static_cast<std::size_t>(INT_MAX - kSm4BlockSize)) return InvalidInput("data too long");

    const char* attempted = encrypt ? "SM4 encryption" : "SM4 decryption";
    auto ctx = Own<CipherCtx>(EVP_CIPHER_CTX_new(), attempted);
    if (!ctx) return std::unexpected(ctx.error());
    const EVP_CIPHER* cipher = mode == Sm4Mode::Ecb ? EVP_sm4_ecb() : EVP_sm4_cbc();
    const unsigned char* ivData = mode == Sm4Mode::Cbc ? iv.data() : nullptr;
    if (auto ok = Check(EVP_CipherInit_ex(ctx->get(), cipher, nullptr, key.data(), ivData, encrypt ? 1 : 0),
                        attempted);
        !ok)
        return std::unexpected(ok.error());
    if (auto ok = Check(EVP_CIPHER_CTX_set_padding(ctx->get(), padding ? 1 : 0), attempted); !ok)
        return std::unexpected(ok.error());

    Buffer out(data.size() + kSm4BlockSize);
    int written = 0;
    int last = 0;
    if (auto ok = Check(EVP_CipherUpdate(ctx->get(), out.data(), &written, data.data(), static_cast<int>(data.size())),
                        attempted);
        !ok)
        return std::unexpected(ok.error());
    if (auto ok = Check(EVP_CipherFinal_ex(ctx->get(), out.data() + written, &last),
                        encrypt ? "SM4 encryption" : "SM4 decryption (bad padding or key)");
        !ok)
        return std::unexpected(ok.error());
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

}  // namespace

// ---- SM3 / HMAC ------------------------------------------------------------------------

Bytes Sm3(ByteView data)
{
    ErrorQueueScope queue;
    Bytes out(kSm3Size);
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sm3(), nullptr) != 1) return {};
    out.resize(size);
    return out;
}

Bytes HmacSm3(ByteView key, ByteView data)
{
    ErrorQueueScope queue;
    // A null key would mean "keep the previous key" to OpenSSL, so an empty key needs
    // a valid address.
    static const unsigned char kNoKey = 0;
    const unsigned char* keyData = key.empty() ? &kNoKey : key.data();
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (HMAC(EVP_sm3(), keyData, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &size) ==
        nullptr)
        return {};
    out.resize(size);
    return out;
}

struct Sm3Stream::Impl {
    MdCtx ctx{EVP_MD_CTX_new()};
    void Restart()
    {
        if (ctx) EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr);
    }
};

Sm3Stream::Sm3Stream() : m_impl(std::make_unique<Impl>())
{
    m_impl->Restart();
}

Sm3Stream::~Sm3Stream() = default;
Sm3Stream::Sm3Stream(Sm3Stream&&) noexcept = default;
Sm3Stream& Sm3Stream::operator=(Sm3Stream&&) noexcept = default;

void Sm3Stream::Update(ByteView data)
{
    if (m_impl && m_impl->ctx) EVP_DigestUpdate(m_impl->ctx.get(), data.data(), data.size());
}

Bytes Sm3Stream::Final()
{
    if (!m_impl || !m_impl->ctx) return {};
    Bytes out(kSm3Size);
    unsigned int size = 0;
    const int rc = EVP_DigestFinal_ex(m_impl->ctx.get(), out.data(), &size);
    // The stream starts over, so it can digest the next message.
    m_impl->Restart();
    ERR_clear_error();
    if (rc != 1) return {};
    out.resize(size);
    return out;
}

// ---- SM4 -------------------------------------------------------------------------------

Result<Bytes> Sm4Encrypt(Sm4Mode mode, ByteView key, ByteView iv, ByteView data, bool padding)
{
    return Sm4Run<Bytes>(true, mode, key, iv, data, padding);
}

Result<SecureBytes> Sm4Decrypt(Sm4Mode mode, ByteView key, ByteView iv, ByteView data, bool padding)
{
    return Sm4Run<SecureBytes>(false, mode, key, iv, data, padding);
}

}  // namespace vimo::crypto
