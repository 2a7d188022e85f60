// SPDX-License-Identifier: Apache-2.0
// How fast the module's streams are, measured against OpenSSL's EVP on the same data.
//
// (a) In process: the Cryptographic members that serve Encrypt/Decrypt/Digest/Mac Init,
//     Update and Final, called directly on a module context with a logged-in session, one
//     Init + Update(128 KiB) + Final per iteration. Each Module_<Op> has an Evp_<Op> twin
//     doing the same work with OpenSSL's EVP, a reused context and a preallocated buffer.
//     The module's SM4 runs on the engines chosen for the CPU (named in the report's
//     header as sm4_engines), so its ratio to EVP says what they gain after the module's
//     own costs.
// (b) Over the bus: bus_bench.cpp, the client library against a running module.
//
// Compare the bytes_per_second of each Module_<Op> with its Evp_<Op> twin (bench/README.md
// has a script that pairs them); run with --benchmark_repetitions=3
// --benchmark_report_aggregates_only=true on a shared machine.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/settings.h"
#include "bus/server.h"
#include "module_objects.h"
#include "vimo/core/crypto.h"
#include "vimo/core/crypto_sm4_engines.h"
#include "vimo/core/owner.h"

namespace vimo::softmodule {
namespace {

constexpr std::size_t kPayloadSize = 128 * 1024;
constexpr std::uint32_t kNoPadding = 0;
constexpr std::uint32_t kPkcs7 = 1;

template <class T>
T Must(Result<T> result, const char* what)
{
    if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message);
    return std::move(*result);
}

/// A module context with one logged-in session holding an SM4-ECB and an SM4-CBC key, in
/// a scratch state directory that is removed afterwards. Built once for the whole run.
class InProcessModule {
public:
    InProcessModule()
    {
        char pattern[] = "/tmp/vimo-bench-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("cannot make a scratch state directory");
        m_stateDir = pattern;
        m_sealer.emplace(Must(
            Sealer::FromMasterKey(Must(crypto::RandomBytes(Sealer::kMasterKeySize), "master key")),
            "sealer"));
        m_objects.emplace(Settings{}, m_stateDir, *m_sealer);

        Session* session = Must(m_objects->sessions.Open(m_caller), "open a session");
        session->LogIn(store::PinRole::User);
        m_sessionId = session->Id();
        m_key = Must(crypto::RandomBytes(crypto::kSm4KeySize), "key");
        m_ecbKey = Must(session->AddKey(kAlgSm4Ecb, SecureBytes(m_key.begin(), m_key.end()), false),
                        "ECB key");
        m_cbcKey = Must(session->AddKey(kAlgSm4Cbc, SecureBytes(m_key.begin(), m_key.end()), false),
                        "CBC key");
        m_iv = Must(crypto::RandomBytes(crypto::kSm4BlockSize), "IV");
        m_payload = Must(crypto::RandomBytes(kPayloadSize), "payload");
        m_ecbCiphertext = Must(crypto::Sm4Encrypt(crypto::Sm4Mode::Ecb, m_key, {}, m_payload, true),
                               "ECB ciphertext");
        m_cbcCiphertext =
            Must(crypto::Sm4Encrypt(crypto::Sm4Mode::Cbc, m_key, m_iv, m_payload, true),
                 "CBC ciphertext");
    }
    ~InProcessModule()
    {
        m_objects.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_stateDir, ignored);
    }

    CryptoObject& Crypto() { return m_objects->crypto; }
    const bus::Caller& Caller() const { return m_caller; }
    std::uint32_t SessionId() const { return m_sessionId; }
    std::uint64_t EcbKey() const { return m_ecbKey; }
    std::uint64_t CbcKey() const { return m_cbcKey; }
    const Bytes& Key() const { return m_key; }
    const Bytes& Iv() const { return m_iv; }
    const Bytes& Payload() const { return m_payload; }
    /// The payload encrypted with PKCS#7 padding (one block longer).
    const Bytes& Ciphertext(bool cbc) const { return cbc ? m_cbcCiphertext : m_ecbCiphertext; }

    ECCBlockCipherParam Param(bool withIv, std::uint32_t padding) const
    {
        ECCBlockCipherParam param;
        if (withIv) param.IV = m_iv;
        param.IVLen = static_cast<std::uint32_t>(param.IV.size());
        param.PaddingType = padding;
        return param;
    }

private:
    std::filesystem::path m_stateDir;
    std::optional<Sealer> m_sealer;
    std::optional<ModuleObjects> m_objects;
    // The Unix user given, as a caller without a message cannot be asked for it.
    bus::Caller m_caller{":bench.1", nullptr, ::getuid()};
    std::uint32_t m_sessionId = 0;
    std::uint64_t m_ecbKey = 0;
    std::uint64_t m_cbcKey = 0;
    Bytes m_key;
    Bytes m_iv;
    Bytes m_payload;
    Bytes m_ecbCiphertext;
    Bytes m_cbcCiphertext;
};

InProcessModule& Module()
{
    static InProcessModule module;
    return module;
}

void CountBytes(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kPayloadSize));
}

template <class T>
void Expect(const Result<T>& result, benchmark::State& state)
{
    if (!result) state.SkipWithError(result.error().message.c_str());
}

// ---- (a) the module's stream code paths, in process ----------------------------------------

/// Runs an Update's filler into `reply`, as building the reply on the bus does; before
/// Final, since the filler is what advances the stream.
template <class Update>
void FillReply(const Update& update, Bytes& reply, benchmark::State& state)
{
    if (!update) return;
    const bus::BytesFiller& filler = std::get<0>(*update);
    reply.resize(filler.size);
    if (!filler.fill(reply)) state.SkipWithError("the update's output could not be written");
    benchmark::DoNotOptimize(reply.data());
}

void ModuleCipher(benchmark::State& state, bool cbc, bool encrypt)
{
    auto& module = Module();
    const std::uint64_t key = cbc ? module.CbcKey() : module.EcbKey();
    const ECCBlockCipherParam param = module.Param(cbc, kPkcs7);
    const Bytes& in = encrypt ? module.Payload() : module.Ciphertext(cbc);
    const auto size = static_cast<std::uint32_t>(in.size());
    auto& crypto = module.Crypto();
    Bytes reply;
    for (auto _ : state) {
        if (encrypt) {
            Expect(crypto.EncryptInit(module.Caller(), module.SessionId(), key, param), state);
            auto update = crypto.EncryptUpdate(module.Caller(), module.SessionId(), key, in, size);
            FillReply(update, reply, state);
            auto final = crypto.EncryptFinal(module.Caller(), module.SessionId(), key);
            Expect(update, state);
            Expect(final, state);
            benchmark::DoNotOptimize(final);
        } else {
            Expect(crypto.DecryptInit(module.Caller(), module.SessionId(), key, param), state);
            auto update = crypto.DecryptUpdate(module.Caller(), module.SessionId(), key, in, size);
            FillReply(update, reply, state);
            auto final = crypto.DecryptFinal(module.Caller(), module.SessionId(), key);
            Expect(update, state);
            Expect(final, state);
            benchmark::DoNotOptimize(final);
        }
    }
    CountBytes(state);
}

void Module_Sm4EcbEncrypt(benchmark::State& state)
{
    ModuleCipher(state, false, true);
}
void Module_Sm4EcbDecrypt(benchmark::State& state)
{
    ModuleCipher(state, false, false);
}
void Module_Sm4CbcEncrypt(benchmark::State& state)
{
    ModuleCipher(state, true, true);
}
void Module_Sm4CbcDecrypt(benchmark::State& state)
{
    ModuleCipher(state, true, false);
}

void Module_Sm3(benchmark::State& state)
{
    auto& module = Module();
    const auto size = static_cast<std::uint32_t>(module.Payload().size());
    for (auto _ : state) {
        auto hashId = module.Crypto().DigestInit(module.Caller(), module.SessionId(), 0,
                                                 ECCPublicKeyBlob{}, Bytes{}, 0);
        Expect(hashId, state);
        const std::uint64_t id = std::get<0>(hashId.value_or(std::tuple{std::uint64_t{0}}));
        Expect(module.Crypto().DigestUpdate(module.Caller(), module.SessionId(), id,
                                            module.Payload(), size),
               state);
        auto digest = module.Crypto().DigestFinal(module.Caller(), module.SessionId(), id);
        Expect(digest, state);
        benchmark::DoNotOptimize(digest);
    }
    CountBytes(state);
}

void Module_Mac(benchmark::State& state)
{
    auto& module = Module();
    const ECCBlockCipherParam param = module.Param(true, kNoPadding);
    const auto size = static_cast<std::uint32_t>(module.Payload().size());
    for (auto _ : state) {
        auto macId =
            module.Crypto().MacInit(module.Caller(), module.SessionId(), module.CbcKey(), param);
        Expect(macId, state);
        const std::uint64_t id = std::get<0>(macId.value_or(std::tuple{std::uint64_t{0}}));
        Expect(module.Crypto().MacUpdate(module.Caller(), module.SessionId(), id, module.Payload(),
                                         size),
               state);
        auto mac = module.Crypto().MacFinal(module.Caller(), module.SessionId(), id);
        Expect(mac, state);
        benchmark::DoNotOptimize(mac);
    }
    CountBytes(state);
}

// ---- EVP baselines on the same data ----------------------------------------------------------

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;

void EvpCipher(benchmark::State& state, const EVP_CIPHER* cipher, bool encrypt, bool padding,
               bool keepLastBlockOnly)
{
    auto& module = Module();
    const bool cbc = cipher == EVP_sm4_cbc();
    const Bytes& in = encrypt ? module.Payload() : module.Ciphertext(cbc);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    Bytes out(in.size() + crypto::kSm4BlockSize);
    std::array<std::uint8_t, crypto::kSm4BlockSize> last{};
    for (auto _ : state) {
        int n = 0;
        int tail = 0;
        const bool ok = EVP_CipherInit_ex(ctx.get(), cipher, nullptr, module.Key().data(),
                                          module.Iv().data(), encrypt ? 1 : 0) == 1 &&
                        EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) == 1 &&
                        EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(),
                                         static_cast<int>(in.size())) == 1 &&
                        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) == 1;
        if (!ok) state.SkipWithError("EVP cipher failed");
        if (keepLastBlockOnly)
            std::copy_n(out.data() + n + tail - crypto::kSm4BlockSize, last.size(), last.begin());
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(last);
    }
    CountBytes(state);
}

void Evp_Sm4EcbEncrypt(benchmark::State& state)
{
    EvpCipher(state, EVP_sm4_ecb(), true, true, false);
}
void Evp_Sm4EcbDecrypt(benchmark::State& state)
{
    EvpCipher(state, EVP_sm4_ecb(), false, true, false);
}
void Evp_Sm4CbcEncrypt(benchmark::State& state)
{
    EvpCipher(state, EVP_sm4_cbc(), true, true, false);
}
void Evp_Sm4CbcDecrypt(benchmark::State& state)
{
    EvpCipher(state, EVP_sm4_cbc(), false, true, false);
}
void Evp_Mac(benchmark::State& state)
{
    EvpCipher(state, EVP_sm4_cbc(), true, false, true);
}

void Evp_Sm3(benchmark::State& state)
{
    const Bytes& in = Module().Payload();
    MdCtx ctx(EVP_MD_CTX_new());
    std::array<std::uint8_t, crypto::kSm3Size> digest{};
    for (auto _ : state) {
        unsigned int size = 0;
        const bool ok = EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr) == 1 &&
                        EVP_DigestUpdate(ctx.get(), in.data(), in.size()) == 1 &&
                        EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) == 1;
        if (!ok) state.SkipWithError("EVP digest failed");
        benchmark::DoNotOptimize(digest);
    }
    CountBytes(state);
}

/// Names the SM4 engines in use in the report's header (VIMO_SM4_ENGINE can force them).
const bool kEnginesNamed = [] {
    benchmark::AddCustomContext("sm4_engines", crypto::Sm4EnginesInUse());
    return true;
}();

BENCHMARK(Module_Sm4EcbEncrypt);
BENCHMARK(Evp_Sm4EcbEncrypt);
BENCHMARK(Module_Sm4EcbDecrypt);
BENCHMARK(Evp_Sm4EcbDecrypt);
BENCHMARK(Module_Sm4CbcEncrypt);
BENCHMARK(Evp_Sm4CbcEncrypt);
BENCHMARK(Module_Sm4CbcDecrypt);
BENCHMARK(Evp_Sm4CbcDecrypt);
BENCHMARK(Module_Sm3);
BENCHMARK(Evp_Sm3);
BENCHMARK(Module_Mac);
BENCHMARK(Evp_Mac);

}  // namespace
}  // namespace vimo::softmodule

BENCHMARK_MAIN();
