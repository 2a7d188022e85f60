// SPDX-License-Identifier: Apache-2.0
// SM3 and HMAC-SM3 over OpenSSL; SM4 on the engine chosen for the CPU, else OpenSSL.
#include <openssl/hmac.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "vimo/core/crypto_openssl.h"
#include "vimo/core/crypto_sm4_fast.h"

namespace vimo::crypto {
using namespace detail;

// ---- SM3 / HMAC ------------------------------------------------------------------------

Result<Bytes> Sm3(ByteView data)
{
    ErrorQueueScope queue;
    Bytes out(kSm3Size);
    unsigned int size = 0;
    if (auto ok = Check(EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sm3(), nullptr),
                        "SM3");
        !ok)
        return std::unexpected(ok.error());
    out.resize(size);
    return out;
}

Result<Bytes> HmacSm3(ByteView key, ByteView data)
{
    ErrorQueueScope queue;
    // A null key would mean "keep the previous key" to OpenSSL, so an empty key needs
    // a valid address.
    static const unsigned char kNoKey = 0;
    const unsigned char* keyData = key.empty() ? &kNoKey : key.data();
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (HMAC(EVP_sm3(), keyData, static_cast<int>(key.size()), data.data(), data.size(), out.data(),
             &size) == nullptr)
        return OpenSslFailure("HMAC-SM3");
    out.resize(size);
    return out;
}

struct Sm3Stream::Impl {
    MdCtx ctx{EVP_MD_CTX_new()};
    // Why the stream cannot go on, kept until Final reports it.
    std::optional<Error> failure;

    void Restart()
    {
        ErrorQueueScope queue;
        failure.reset();
        if (!ctx) {
            failure = Error{ErrorKind::Failed, "SM3: out of memory"};
            return;
        }
        if (auto ok = Check(EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr), "SM3"); !ok)
            failure = ok.error();
    }
};

Sm3Stream::Sm3Stream() : m_impl(std::make_unique<Impl>())
{
    m_impl->Restart();
}

Sm3Stream::~Sm3Stream() = default;
Sm3Stream::Sm3Stream(Sm3Stream&&) noexcept = default;
Sm3Stream& Sm3Stream::operator=(Sm3Stream&&) noexcept = default;

Result<void> Sm3Stream::Update(ByteView data)
{
    if (!m_impl) return Fail("SM3: stream was moved from");
    if (m_impl->failure) return std::unexpected(*m_impl->failure);
    ErrorQueueScope queue;
    if (auto ok = Check(EVP_DigestUpdate(m_impl->ctx.get(), data.data(), data.size()), "SM3"); !ok)
        m_impl->failure = ok.error();
    if (m_impl->failure) return std::unexpected(*m_impl->failure);
    return {};
}

Result<Bytes> Sm3Stream::Final()
{
    if (!m_impl) return Fail("SM3: stream was moved from");
    Result<Bytes> out = Bytes(kSm3Size);
    if (m_impl->failure) {
        out = std::unexpected(*m_impl->failure);
    } else {
        ErrorQueueScope queue;
        unsigned int size = 0;
        if (auto ok = Check(EVP_DigestFinal_ex(m_impl->ctx.get(), out->data(), &size), "SM3"); !ok)
            out = std::unexpected(ok.error());
        else
            out->resize(size);
    }
    // The stream starts over, so it can digest the next message.
    m_impl->Restart();
    return out;
}

// ---- SM4 -------------------------------------------------------------------------------

namespace {

// EVP counts in int; larger inputs go through in pieces of whole blocks.
constexpr std::size_t kMaxEvpChunk = std::size_t{1} << 30;

/// SM4 over whole blocks in one mode and direction; the CBC chaining value carries from one
/// call to the next. Runs on the engine chosen for the mode (crypto_sm4_fast.h), or on
/// OpenSSL when none of ours runs here.
class Sm4Blocks {
public:
    /// The key and IV sizes are the caller's to check.
    Result<void> Init(Sm4Mode mode, ByteView key, ByteView iv, bool encrypt)
    {
        m_mode = mode;
        m_encrypt = encrypt;
        m_fast.reset();
        const Sm4Role role = mode == Sm4Mode::Cbc && encrypt ? Sm4Role::Serial : Sm4Role::Bulk;
        const Sm4EngineCode* engine = Sm4EngineFor(role);
        if (engine == nullptr) return initOpenSsl(key, iv);
        m_fast.emplace(*engine, key.data(), encrypt);
        if (mode == Sm4Mode::Cbc) std::copy_n(iv.begin(), m_chain.size(), m_chain.begin());
        return {};
    }

    Result<void> Run(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks)
    {
        if (!m_fast) return runOpenSsl(in, out, blocks);
        if (m_mode == Sm4Mode::Ecb)
            m_fast->Ecb(in, out, blocks);
        else if (m_encrypt)
            m_fast->CbcEncrypt(m_chain, in, out, blocks);
        else
            m_fast->CbcDecrypt(m_chain, in, out, blocks);
        return {};
    }

private:
    Result<void> initOpenSsl(ByteView key, ByteView iv)
    {
        ErrorQueueScope queue;
        const char* attempted = m_encrypt ? "starting SM4 encryption" : "starting SM4 decryption";
        if (!m_evp) {
            auto ctx = Own<CipherCtx>(EVP_CIPHER_CTX_new(), attempted);
            if (!ctx) return std::unexpected(ctx.error());
            m_evp = std::move(*ctx);
        } else if (auto ok = Check(EVP_CIPHER_CTX_reset(m_evp.get()), attempted); !ok) {
            return ok;
        }
        const EVP_CIPHER* cipher = m_mode == Sm4Mode::Ecb ? EVP_sm4_ecb() : EVP_sm4_cbc();
        const unsigned char* ivData = m_mode == Sm4Mode::Cbc ? iv.data() : nullptr;
        if (auto ok = Check(EVP_CipherInit_ex(m_evp.get(), cipher, nullptr, key.data(), ivData,
                                              m_encrypt ? 1 : 0),
                            attempted);
            !ok)
            return ok;
        // Padding is ours (Sm4Pipeline), so both engines treat it alike.
        return Check(EVP_CIPHER_CTX_set_padding(m_evp.get(), 0), attempted);
    }

    Result<void> runOpenSsl(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks)
    {
        ErrorQueueScope queue;
        std::size_t size = blocks * kSm4BlockSize;
        while (size > 0) {
            const std::size_t chunk = std::min(size, kMaxEvpChunk);
            int written = 0;
            if (EVP_CipherUpdate(m_evp.get(), out, &written, in, static_cast<int>(chunk)) != 1)
                return OpenSslFailure(m_encrypt ? "SM4 encryption" : "SM4 decryption");
            in += chunk;
            out += chunk;
            size -= chunk;
        }
        return {};
    }

    Sm4Mode m_mode = Sm4Mode::Ecb;
    bool m_encrypt = true;
    std::optional<FastSm4> m_fast;
    FastSm4::Block m_chain{};
    CipherCtx m_evp;
};

using Block = FastSm4::Block;

/// The message bytes of a decrypted last block, or nothing when its PKCS#7 padding is bad.
/// Every byte is looked at whatever the padding length says.
std::optional<std::size_t> unpaddedSize(const Block& last)
{
    const unsigned pad = last.back();
    unsigned bad = static_cast<unsigned>(pad == 0) | static_cast<unsigned>(pad > last.size());
    for (std::size_t i = 0; i < last.size(); ++i) {
        const auto inPadding = static_cast<unsigned>(last.size() - i <= pad);
        bad |= inPadding & static_cast<unsigned>(last[i] != pad);
    }
    if (bad != 0) return std::nullopt;
    return last.size() - pad;
}

std::string leftoverText(std::size_t leftover)
{
    return std::to_string(leftover) +
           " bytes left over after the last whole block, and no padding to complete them";
}

/// SM4 over a message that arrives in pieces, with PKCS#7 padding or without. Keeps the
/// bytes of an unfinished block and, when decrypting with padding, the last whole block,
/// since only the end of the message tells whether that block carries the padding.
class Sm4Pipeline {
public:
    Sm4Pipeline() = default;
    ~Sm4Pipeline() { WipeMemory(m_pending.data(), m_pending.size()); }
    Sm4Pipeline(const Sm4Pipeline&) = delete;
    Sm4Pipeline& operator=(const Sm4Pipeline&) = delete;

    Result<void> Init(Sm4Mode mode, ByteView key, ByteView iv, bool encrypt, bool padding)
    {
        m_started = false;
        if (key.size() != kSm4KeySize)
            return InvalidInput("SM4 key must be 16 bytes, got " + std::to_string(key.size()));
        if (mode == Sm4Mode::Cbc && iv.size() != kSm4BlockSize)
            return InvalidInput("SM4-CBC IV must be 16 bytes, got " + std::to_string(iv.size()));
        if (auto ok = m_blocks.Init(mode, key, iv, encrypt); !ok) return ok;
        m_encrypt = encrypt;
        m_padding = padding;
        m_total = 0;
        m_pendingSize = 0;
        m_started = true;
        return {};
    }

    bool Started() const { return m_started; }

    /// How many whole blocks the next Feed of `inSize` bytes writes.
    std::size_t BlocksFor(std::size_t inSize) const
    {
        const std::size_t available = m_pendingSize + inSize;
        std::size_t blocks = available / kSm4BlockSize;
        if (!m_encrypt && m_padding && blocks > 0 && available % kSm4BlockSize == 0) --blocks;
        return blocks;
    }

    /// Writes every block that `in` completes to `out`, which has room for in.size() + 16
    /// bytes, and returns how many bytes it wrote. A failure ends the message.
    Result<std::size_t> Feed(ByteView in, std::uint8_t* out)
    {
        std::size_t blocks = BlocksFor(in.size());
        m_total += in.size();
        std::size_t written = 0;
        if (blocks > 0 && m_pendingSize > 0) {
            const std::size_t fill = kSm4BlockSize - m_pendingSize;
            std::copy_n(in.begin(), fill, m_pending.begin() + m_pendingSize);
            if (auto ok = run(m_pending.data(), out, 1); !ok) return std::unexpected(ok.error());
            in = in.subspan(fill);
            m_pendingSize = 0;
            written = kSm4BlockSize;
            --blocks;
        }
        if (blocks > 0) {
            if (auto ok = run(in.data(), out + written, blocks); !ok)
                return std::unexpected(ok.error());
            in = in.subspan(blocks * kSm4BlockSize);
            written += blocks * kSm4BlockSize;
        }
        std::copy(in.begin(), in.end(), m_pending.begin() + m_pendingSize);
        m_pendingSize += in.size();
        return written;
    }

    /// Writes what is left (at most one block) to `out` and ends the message.
    Result<std::size_t> Finish(std::uint8_t* out)
    {
        m_started = false;
        const std::size_t leftover = static_cast<std::size_t>(m_total % kSm4BlockSize);
        if (!m_encrypt && m_padding && leftover != 0)
            return InvalidInput("ciphertext is not whole blocks: " + std::to_string(leftover) +
                                " bytes after the last one");
        if (!m_encrypt && m_padding && m_total == 0)
            return InvalidInput("a padded ciphertext holds at least one block, got none");
        if (!m_padding && leftover != 0) return InvalidInput(leftoverText(leftover));
        if (!m_padding) return std::size_t{0};
        return m_encrypt ? finishPadding(out) : finishUnpadding(out);
    }

private:
    Result<void> run(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks)
    {
        auto ok = m_blocks.Run(in, out, blocks);
        if (!ok) m_started = false;
        return ok;
    }

    Result<std::size_t> finishPadding(std::uint8_t* out)
    {
        const auto pad = static_cast<std::uint8_t>(kSm4BlockSize - m_pendingSize);
        std::fill(m_pending.begin() + m_pendingSize, m_pending.end(), pad);
        if (auto ok = run(m_pending.data(), out, 1); !ok) return std::unexpected(ok.error());
        return kSm4BlockSize;
    }

    Result<std::size_t> finishUnpadding(std::uint8_t* out)
    {
        Block last{};
        auto ok = run(m_pending.data(), last.data(), 1);
        const auto size = ok ? unpaddedSize(last) : std::nullopt;
        if (size) std::copy_n(last.begin(), *size, out);
        WipeMemory(last.data(), last.size());
        if (!ok) return std::unexpected(ok.error());
        if (!size) return InvalidInput("bad padding in the last block of the ciphertext");
        return *size;
    }

    Sm4Blocks m_blocks;
    Block m_pending{};
    std::size_t m_pendingSize = 0;
    bool m_started = false;
    bool m_encrypt = true;
    bool m_padding = false;
    std::uint64_t m_total = 0;
};

template <class Buffer>
Result<Buffer> Sm4Run(bool encrypt, Sm4Mode mode, ByteView key, ByteView iv, ByteView data,
                      bool padding)
{
    if (key.size() != kSm4KeySize) return InvalidInput("SM4 key must be 16 bytes");
    if (mode == Sm4Mode::Cbc && iv.size() != kSm4BlockSize)
        return InvalidInput("SM4-CBC IV must be 16 bytes");
    if ((!padding || !encrypt) && data.size() % kSm4BlockSize != 0)
        return InvalidInput("data length is not a multiple of the SM4 block size");
    if (data.size() > static_cast<std::size_t>(INT_MAX - kSm4BlockSize))
        return InvalidInput("data too long");

    Sm4Pipeline pipeline;
    if (auto ok = pipeline.Init(mode, key, iv, encrypt, padding); !ok)
        return std::unexpected(ok.error());
    Buffer out(data.size() + kSm4BlockSize);
    auto written = pipeline.Feed(data, out.data());
    if (!written) return std::unexpected(written.error());
    auto last = pipeline.Finish(out.data() + *written);
    if (!last) return std::unexpected(last.error());
    out.resize(*written + *last);
    return out;
}

}  // namespace

Result<Bytes> Sm4Encrypt(Sm4Mode mode, ByteView key, ByteView iv, ByteView data, bool padding)
{
    return Sm4Run<Bytes>(true, mode, key, iv, data, padding);
}

Result<SecureBytes> Sm4Decrypt(Sm4Mode mode, ByteView key, ByteView iv, ByteView data, bool padding)
{
    return Sm4Run<SecureBytes>(false, mode, key, iv, data, padding);
}

// ---- SM4 streams -----------------------------------------------------------------------

namespace {

// The MAC needs only the last cipher block, so it encrypts into a small reused buffer
// that stays in cache instead of one as large as the message.
constexpr std::size_t kMacChunk = 16 * 1024;

}  // namespace

struct Sm4Stream::Impl {
    Sm4Pipeline pipeline;
};

Sm4Stream::Sm4Stream() : m_impl(std::make_unique<Impl>()) {}
Sm4Stream::~Sm4Stream() = default;
Sm4Stream::Sm4Stream(Sm4Stream&&) noexcept = default;
Sm4Stream& Sm4Stream::operator=(Sm4Stream&&) noexcept = default;

bool Sm4Stream::Started() const
{
    return m_impl && m_impl->pipeline.Started();
}

Result<void> Sm4Stream::Init(Sm4Mode mode, ByteView key, ByteView iv, bool encrypt, bool padding)
{
    if (!m_impl) m_impl = std::make_unique<Impl>();
    return m_impl->pipeline.Init(mode, key, iv, encrypt, padding);
}

Result<void> Sm4Stream::Update(ByteView in, Bytes& out)
{
    if (!Started()) return InvalidInput("SM4 stream is not started");
    const std::size_t start = out.size();
    out.resize(start + in.size() + kSm4BlockSize);
    auto written = m_impl->pipeline.Feed(in, out.data() + start);
    out.resize(start + written.value_or(0));
    if (!written) return std::unexpected(written.error());
    return {};
}

std::size_t Sm4Stream::UpdateSize(std::size_t inSize) const
{
    return Started() ? m_impl->pipeline.BlocksFor(inSize) * kSm4BlockSize : 0;
}

Result<void> Sm4Stream::UpdateInto(ByteView in, std::span<std::uint8_t> out)
{
    if (!Started()) return InvalidInput("SM4 stream is not started");
    if (out.size() != UpdateSize(in.size()))
        return InvalidInput("SM4 stream output must be " + std::to_string(UpdateSize(in.size())) +
                            " bytes, got " + std::to_string(out.size()));
    auto written = m_impl->pipeline.Feed(in, out.data());
    if (!written) return std::unexpected(written.error());
    return {};
}

Result<void> Sm4Stream::Final(Bytes& out)
{
    if (!Started()) return InvalidInput("SM4 stream is not started");
    const std::size_t start = out.size();
    out.resize(start + kSm4BlockSize);
    auto written = m_impl->pipeline.Finish(out.data() + start);
    out.resize(start + written.value_or(0));
    if (!written) return std::unexpected(written.error());
    return {};
}

struct Sm4CbcMac::Impl {
    Sm4Stream cipher;
    Bytes scratch;
    std::array<std::uint8_t, kSm4BlockSize> last{};
    bool anyBlock = false;

    void KeepLastBlock()
    {
        if (scratch.size() < kSm4BlockSize) return;
        std::copy(scratch.end() - kSm4BlockSize, scratch.end(), last.begin());
        anyBlock = true;
    }
};

Sm4CbcMac::Sm4CbcMac() : m_impl(std::make_unique<Impl>()) {}
Sm4CbcMac::~Sm4CbcMac() = default;
Sm4CbcMac::Sm4CbcMac(Sm4CbcMac&&) noexcept = default;
Sm4CbcMac& Sm4CbcMac::operator=(Sm4CbcMac&&) noexcept = default;

Result<void> Sm4CbcMac::Init(ByteView key, ByteView iv, bool padding)
{
    if (!m_impl) m_impl = std::make_unique<Impl>();
    m_impl->anyBlock = false;
    return m_impl->cipher.Init(Sm4Mode::Cbc, key, iv, true, padding);
}

Result<void> Sm4CbcMac::Update(ByteView in)
{
    if (!m_impl || !m_impl->cipher.Started()) return InvalidInput("SM4 MAC is not started");
    Impl& s = *m_impl;
    while (!in.empty()) {
        const std::size_t chunk = std::min(in.size(), kMacChunk);
        s.scratch.clear();
        if (auto ok = s.cipher.Update(in.first(chunk), s.scratch); !ok) return ok;
        s.KeepLastBlock();
        in = in.subspan(chunk);
    }
    return {};
}

Result<Bytes> Sm4CbcMac::Final()
{
    if (!m_impl || !m_impl->cipher.Started()) return InvalidInput("SM4 MAC is not started");
    Impl& s = *m_impl;
    s.scratch.clear();
    if (auto ok = s.cipher.Final(s.scratch); !ok) return std::unexpected(ok.error());
    s.KeepLastBlock();
    if (!s.anyBlock)
        return InvalidInput(
            "no data to take a MAC of: without padding it needs at least one block");
    s.anyBlock = false;
    return Bytes(s.last.begin(), s.last.end());
}

}  // namespace vimo::crypto
