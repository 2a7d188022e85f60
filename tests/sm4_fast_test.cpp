// SPDX-License-Identifier: Apache-2.0
// SM4 on every engine this CPU has (one per instruction set, and the OpenSSL fallback),
// checked against OpenSSL's EVP over random keys, IVs and lengths, and against published
// vectors; and the choice of engine, with the self-test that keeps a wrong one out.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "vimo/core/crypto.h"
#include "vimo/core/crypto_sm4_engines.h"
#include "vimo/core/crypto_sm4_fast.h"
#include "vimo/core/crypto_sm4_maps.h"
#include "vimo/core/owner.h"

namespace {

using namespace vimo;
using namespace vimo::crypto;
using detail::Sm4Engine;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX_free>>;

constexpr std::size_t kMebibyte = 1024 * 1024;

/// The same operation done by OpenSSL, in one go.
Bytes Evp(Sm4Mode mode, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in,
          bool padding)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = mode == Sm4Mode::Ecb ? EVP_sm4_ecb() : EVP_sm4_cbc();
    Bytes out(in.size() + kSm4BlockSize);
    int n = 0;
    int tail = 0;
    const bool ok =
        EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), padding) == 1 &&
        EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) == 1;
    EXPECT_TRUE(ok);
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

constexpr Sm4Engine kAllEngines[] = {Sm4Engine::OpenSsl, Sm4Engine::AesNi,   Sm4Engine::Vaes,
                                     Sm4Engine::Gfni,    Sm4Engine::GfniAvx, Sm4Engine::Gfni512};

/// Runs each test with one engine serving every mode and puts the previous ones back
/// afterwards.
class Sm4OnEngine : public ::testing::TestWithParam<Sm4Engine> {
protected:
    void SetUp() override
    {
        if (!detail::Sm4EngineAvailable(GetParam()))
            GTEST_SKIP() << "engine " << detail::Sm4EngineName(GetParam())
                         << " needs instructions this CPU lacks";
        m_previous = detail::UseSm4Engines({GetParam(), GetParam()});
    }
    void TearDown() override
    {
        if (m_previous) detail::UseSm4Engines(*m_previous);
    }

    Bytes RandomData(std::size_t size)
    {
        Bytes data(size);
        std::generate(data.begin(), data.end(),
                      [&] { return static_cast<std::uint8_t>(m_random()); });
        return data;
    }
    std::size_t RandomBelow(std::size_t bound) { return m_random() % bound; }

private:
    std::optional<detail::Sm4Selection> m_previous;
    std::mt19937_64 m_random{20261216};
};

struct Setting {
    Sm4Mode mode;
    bool padding;
};
constexpr Setting kSettings[] = {
    {Sm4Mode::Ecb, false}, {Sm4Mode::Ecb, true}, {Sm4Mode::Cbc, false}, {Sm4Mode::Cbc, true}};

std::string Describe(const Setting& s, std::size_t size)
{
    return std::string(s.mode == Sm4Mode::Ecb ? "ECB" : "CBC") + (s.padding ? " padded, " : ", ") +
           std::to_string(size) + " bytes";
}

TEST_P(Sm4OnEngine, OneShotMatchesOpenSsl)
{
    // Around every edge of the engines' steps (16 and 32 blocks) and of CBC decryption's
    // pieces (64), then larger, then 1 MiB.
    std::vector<std::size_t> blockCounts = {1,  2,  7,  8,  9,  15, 16,  17,
                                            31, 32, 33, 63, 64, 65, 100, kMebibyte / 16};
    for (int i = 0; i < 4; ++i) blockCounts.push_back(1 + RandomBelow(4096));
    for (const Setting& s : kSettings) {
        for (std::size_t blocks : blockCounts) {
            // A padded message need not be whole blocks.
            const std::size_t size = blocks * kSm4BlockSize - (s.padding ? RandomBelow(16) : 0);
            const Bytes key = RandomData(kSm4KeySize);
            const Bytes iv = RandomData(kSm4BlockSize);
            const Bytes plain = RandomData(size);
            SCOPED_TRACE(Describe(s, size));
            auto cipher = Sm4Encrypt(s.mode, key, iv, plain, s.padding);
            ASSERT_TRUE(cipher) << cipher.error().message;
            EXPECT_EQ(*cipher, Evp(s.mode, true, key, iv, plain, s.padding));
            auto back = Sm4Decrypt(s.mode, key, iv, *cipher, s.padding);
            ASSERT_TRUE(back) << back.error().message;
            EXPECT_TRUE(std::equal(back->begin(), back->end(), plain.begin(), plain.end()));
            // Decryption on its own, of data OpenSSL did not make.
            const Bytes noise = RandomData(blocks * kSm4BlockSize);
            if (!s.padding) {
                auto decrypted = Sm4Decrypt(s.mode, key, iv, noise, false);
                ASSERT_TRUE(decrypted);
                EXPECT_EQ(Bytes(decrypted->begin(), decrypted->end()),
                          Evp(s.mode, false, key, iv, noise, false));
            }
        }
    }
}

TEST_P(Sm4OnEngine, StreamInRandomPiecesMatchesOpenSsl)
{
    for (const Setting& s : kSettings) {
        for (bool encrypt : {true, false}) {
            for (int round = 0; round < 6; ++round) {
                const std::size_t blocks = 1 + RandomBelow(round < 3 ? 40 : 3000);
                const Bytes key = RandomData(kSm4KeySize);
                const Bytes iv = RandomData(kSm4BlockSize);
                const Bytes plain =
                    RandomData(blocks * kSm4BlockSize - (s.padding ? RandomBelow(16) : 0));
                const Bytes in = encrypt ? plain : Evp(s.mode, true, key, iv, plain, s.padding);
                SCOPED_TRACE(Describe(s, in.size()) + (encrypt ? ", encrypting" : ", decrypting"));

                Sm4Stream stream;
                ASSERT_TRUE(stream.Init(s.mode, key, iv, encrypt, s.padding));
                Bytes out;
                for (std::size_t at = 0; at < in.size();) {
                    // Pieces of 0 to 3 blocks and odd sizes, so blocks straddle them.
                    const std::size_t piece = std::min(in.size() - at, RandomBelow(50));
                    const ByteView part = ByteView(in).subspan(at, piece);
                    // Every other piece into memory the caller sized, as the module's replies.
                    if (piece % 2 == 0) {
                        ASSERT_TRUE(stream.Update(part, out));
                    } else {
                        const std::size_t start = out.size();
                        out.resize(start + stream.UpdateSize(piece));
                        ASSERT_TRUE(stream.UpdateInto(part, std::span(out).subspan(start)));
                    }
                    at += piece;
                }
                ASSERT_TRUE(stream.Final(out));
                EXPECT_EQ(out, encrypt ? Evp(s.mode, true, key, iv, plain, s.padding) : plain);
            }
        }
    }
}

TEST_P(Sm4OnEngine, MacIsTheLastCbcBlock)
{
    for (std::size_t size :
         {std::size_t{16}, std::size_t{256}, std::size_t{4096}, 3 * kMebibyte / 2 + 16}) {
        const Bytes key = RandomData(kSm4KeySize);
        const Bytes iv = RandomData(kSm4BlockSize);
        const Bytes message = RandomData(size);
        Sm4CbcMac mac;
        ASSERT_TRUE(mac.Init(key, iv, false));
        ASSERT_TRUE(mac.Update(message));
        auto tag = mac.Final();
        ASSERT_TRUE(tag);
        const Bytes cipher = Evp(Sm4Mode::Cbc, true, key, iv, message, false);
        EXPECT_EQ(*tag, Bytes(cipher.end() - kSm4BlockSize, cipher.end())) << size;
    }
}

TEST_P(Sm4OnEngine, PublishedVectors)
{
    const Bytes key = *FromHex("0123456789abcdeffedcba9876543210");
    auto once = Sm4Encrypt(Sm4Mode::Ecb, key, {}, key, false);
    ASSERT_TRUE(once);
    EXPECT_EQ(ToHex(*once), "681edf34d206965e86b3e94f536e4246");

    // Encrypting the block 1,000,000 times is SM4-CBC from a zero IV over the block and
    // 999,999 zero blocks, whose MAC is the last result.
    Sm4CbcMac mac;
    ASSERT_TRUE(mac.Init(key, Bytes(kSm4BlockSize, 0), false));
    ASSERT_TRUE(mac.Update(key));
    const Bytes zeros(kSm4BlockSize * 999'999 / 9, 0);
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(mac.Update(zeros));
    auto million = mac.Final();
    ASSERT_TRUE(million);
    EXPECT_EQ(ToHex(*million), "595298c7c6fd271f0402f804c33d3f66");
}

TEST_P(Sm4OnEngine, BadPaddingIsRefused)
{
    const Bytes key = RandomData(kSm4KeySize);
    struct Case {
        const char* name;
        std::uint8_t last;
        std::uint8_t other;  ///< the byte before the last one
    };
    const Case cases[] = {{"zero length", 0, 0},
                          {"longer than a block", 17, 17},
                          {"a byte that differs", 3, 4},
                          {"all 0xFF", 0xFF, 0xFF}};
    for (const Case& c : cases) {
        Bytes block(kSm4BlockSize, c.other);
        block.back() = c.last;
        auto cipher = Sm4Encrypt(Sm4Mode::Ecb, key, {}, block, false);
        ASSERT_TRUE(cipher);
        EXPECT_FALSE(Sm4Decrypt(Sm4Mode::Ecb, key, {}, *cipher, true)) << c.name;
    }
    // A whole block of padding leaves nothing.
    auto full = Sm4Encrypt(Sm4Mode::Ecb, key, {}, Bytes(kSm4BlockSize, 16), false);
    ASSERT_TRUE(full);
    auto empty = Sm4Decrypt(Sm4Mode::Ecb, key, {}, *full, true);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, Sm4OnEngine, ::testing::ValuesIn(kAllEngines),
                         [](const auto& paramInfo) {
                             return std::string(detail::Sm4EngineName(paramInfo.param));
                         });

TEST(Sm4Engine, SboxOfEveryEngineIsTheDefinedOne)
{
    for (const Sm4Engine engine : kAllEngines) {
        const detail::Sm4EngineCode* code = detail::Sm4CodeOf(engine);
        if (code == nullptr || !code->available()) continue;
        for (unsigned x = 0; x < 256; ++x) {
            const auto expected = detail::sm4::Sm4Sbox(static_cast<std::uint8_t>(x));
            ASSERT_EQ(code->sbox(0x01010101u * x), 0x01010101u * expected)
                << code->name << " at " << x;
        }
    }
}

/// Chooses the engines afresh in each test, and again afterwards for the next one.
class Sm4Selection : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* forced = std::getenv("VIMO_SM4_ENGINE")) m_forced = forced;
        detail::ReselectSm4Engines();
    }
    void TearDown() override
    {
        for (const Sm4Engine engine : kAllEngines) detail::BreakSm4EngineForTesting(engine, false);
        if (m_forced)
            ::setenv("VIMO_SM4_ENGINE", m_forced->c_str(), 1);
        else
            ::unsetenv("VIMO_SM4_ENGINE");
        detail::ReselectSm4Engines();
    }

    /// The first engine of `order` this CPU runs, else OpenSSL.
    static Sm4Engine FirstAvailable(std::initializer_list<Sm4Engine> order)
    {
        for (const Sm4Engine engine : order)
            if (detail::Sm4EngineAvailable(engine)) return engine;
        return Sm4Engine::OpenSsl;
    }

private:
    std::optional<std::string> m_forced;
};

TEST_F(Sm4Selection, FastestEnginesTheCpuRunsAreChosen)
{
    ::unsetenv("VIMO_SM4_ENGINE");
    detail::ReselectSm4Engines();
    const detail::Sm4Selection chosen = detail::ActiveSm4Engines();
    EXPECT_EQ(chosen.serial,
              FirstAvailable({Sm4Engine::Gfni, Sm4Engine::GfniAvx, Sm4Engine::AesNi}));
    EXPECT_EQ(chosen.bulk, FirstAvailable({Sm4Engine::Gfni512, Sm4Engine::Vaes, Sm4Engine::Gfni,
                                           Sm4Engine::GfniAvx, Sm4Engine::AesNi}));
    EXPECT_TRUE(Sm4EngineRefusals().empty());
}

TEST_F(Sm4Selection, EnvironmentLimitsTheChoice)
{
    struct Case {
        const char* forced;
        Sm4Engine serial;
        Sm4Engine bulk;
        const char* refused;  ///< the refusal it reports, if any
    };
    const Case cases[] = {
        {"openssl", Sm4Engine::OpenSsl, Sm4Engine::OpenSsl, nullptr},
        {"aesni,vaes", Sm4Engine::AesNi, Sm4Engine::Vaes, nullptr},
        {"gfni,gfni512", Sm4Engine::Gfni, Sm4Engine::Gfni512, nullptr},
        {"gfniavx,vaes", Sm4Engine::GfniAvx, Sm4Engine::Vaes, nullptr},
        // A bulk engine alone serves the serial modes too, chaining one block at a time.
        {"gfni512", Sm4Engine::Gfni512, Sm4Engine::Gfni512, nullptr},
        {"aesni", Sm4Engine::AesNi, Sm4Engine::AesNi, nullptr},
        {"avx9,openssl", Sm4Engine::OpenSsl, Sm4Engine::OpenSsl, "avx9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.forced);
        bool runnable = true;
        for (const Sm4Engine engine : {c.serial, c.bulk})
            runnable = runnable && detail::Sm4EngineAvailable(engine);
        if (!runnable) {
            std::printf("skipped VIMO_SM4_ENGINE=%s: this CPU lacks its instructions\n", c.forced);
            continue;
        }
        ::setenv("VIMO_SM4_ENGINE", c.forced, 1);
        detail::ReselectSm4Engines();
        const detail::Sm4Selection chosen = detail::ActiveSm4Engines();
        EXPECT_EQ(chosen.serial, c.serial);
        EXPECT_EQ(chosen.bulk, c.bulk);
        const auto refusals = Sm4EngineRefusals();
        if (c.refused == nullptr) {
            EXPECT_TRUE(refusals.empty());
        } else {
            ASSERT_EQ(refusals.size(), 1u);
            EXPECT_EQ(refusals[0].engine, c.refused);
        }
    }
}

TEST_F(Sm4Selection, EngineFailingItsSelfTestIsRefusedAndTheNextServes)
{
    ::unsetenv("VIMO_SM4_ENGINE");
    const detail::Sm4Selection sound = detail::ActiveSm4Engines();
    if (sound.serial == Sm4Engine::OpenSsl && sound.bulk == Sm4Engine::OpenSsl)
        GTEST_SKIP() << "no engine of ours runs on this CPU";
    for (const Sm4Engine engine : {sound.serial, sound.bulk})
        detail::BreakSm4EngineForTesting(engine, true);
    detail::ReselectSm4Engines();

    const detail::Sm4Selection chosen = detail::ActiveSm4Engines();
    EXPECT_NE(chosen.serial, sound.serial);
    EXPECT_NE(chosen.bulk, sound.bulk);
    const auto refusals = Sm4EngineRefusals();
    for (const Sm4Engine engine : {sound.serial, sound.bulk}) {
        if (engine == Sm4Engine::OpenSsl) continue;
        const auto refusal = std::ranges::find(refusals, std::string(detail::Sm4EngineName(engine)),
                                               &Sm4EngineRefusal::engine);
        ASSERT_NE(refusal, refusals.end()) << detail::Sm4EngineName(engine);
        EXPECT_EQ(refusal->reason, "wrong result on the published vector");
    }
    // Both kinds of mode still give OpenSSL's result, on the engines next in line.
    std::mt19937_64 random(7);
    Bytes key(kSm4KeySize), iv(kSm4BlockSize), plain(40 * kSm4BlockSize);
    for (Bytes* bytes : {&key, &iv, &plain})
        std::generate(bytes->begin(), bytes->end(),
                      [&] { return static_cast<std::uint8_t>(random()); });
    for (const Sm4Mode mode : {Sm4Mode::Ecb, Sm4Mode::Cbc}) {
        auto cipher = Sm4Encrypt(mode, key, iv, plain, false);
        ASSERT_TRUE(cipher);
        EXPECT_EQ(*cipher, Evp(mode, true, key, iv, plain, false));
        auto back = Sm4Decrypt(mode, key, iv, *cipher, false);
        ASSERT_TRUE(back);
        EXPECT_TRUE(std::ranges::equal(*back, plain));
    }
}

TEST(Sm4Engine, StreamKeepsTheEngineItStartedWith)
{
    const Sm4Engine serial =
        detail::Sm4EngineAvailable(Sm4Engine::Gfni) ? Sm4Engine::Gfni : Sm4Engine::AesNi;
    if (!detail::Sm4EngineAvailable(serial)) GTEST_SKIP() << "no engine of ours runs on this CPU";
    const Bytes key(kSm4KeySize, 5);
    const Bytes iv(kSm4BlockSize, 6);
    const Bytes plain(100, 7);
    const detail::Sm4Selection previous = detail::UseSm4Engines({serial, serial});
    Sm4Stream stream;
    ASSERT_TRUE(stream.Init(Sm4Mode::Cbc, key, iv, true, true));
    Bytes out;
    ASSERT_TRUE(stream.Update(ByteView(plain).first(40), out));
    detail::UseSm4Engines({Sm4Engine::OpenSsl, Sm4Engine::OpenSsl});
    ASSERT_TRUE(stream.Update(ByteView(plain).subspan(40), out));
    ASSERT_TRUE(stream.Final(out));
    detail::UseSm4Engines(previous);
    EXPECT_EQ(out, Evp(Sm4Mode::Cbc, true, key, iv, plain, true));
}

}  // namespace
