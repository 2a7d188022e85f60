// SPDX-License-Identifier: Apache-2.0
// The choice of SM4 engine per mode, and the self-test each engine passes before its first
// use: wrong output from a code path that nothing on this machine has checked must never
// reach a caller.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "vimo/core/crypto_openssl.h"
#include "vimo/core/crypto_sm4_engines.h"
#include "vimo/core/crypto_sm4_fast.h"

namespace vimo::crypto::detail {
namespace {

constexpr std::array<const Sm4EngineCode*, 5> kEngines = {&kSm4AesNi, &kSm4Vaes, &kSm4Gfni,
                                                          &kSm4GfniAvx, &kSm4Gfni512};
// Fastest first. The one-block engines serve the bulk modes too when nothing wider runs:
// constant time, unlike OpenSSL's tables, if not always faster.
constexpr std::array kSerialOrder = {Sm4Engine::Gfni, Sm4Engine::GfniAvx, Sm4Engine::AesNi};
constexpr std::array kBulkOrder = {Sm4Engine::Gfni512, Sm4Engine::Vaes, Sm4Engine::Gfni,
                                   Sm4Engine::GfniAvx, Sm4Engine::AesNi};
// Verdicts are indexed by indexOf, which is the Sm4Engine's raw value, so this count has to exceed
// the value of every engine whose verdict is kept.
constexpr std::size_t kEngineCount = kEngines.size() + 1;  // and OpenSSL

// ---- the self-test --------------------------------------------------------------------------

constexpr std::array<std::uint8_t, 16> kVectorKey = {
    0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
// The expected ciphertext when kVectorKey is encrypted under itself: vectorFailure uses the key as
// the plaintext too.
constexpr std::array<std::uint8_t, 16> kVectorCipher = {
    0x68, 0x1e, 0xdf, 0x34, 0xd2, 0x06, 0x96, 0x5e, 0x86, 0xb3, 0xe9, 0x4f, 0x53, 0x6e, 0x42, 0x46};
// Around the engines' steps (16 and 32 blocks) and CBC decryption's pieces (64).
constexpr std::array<std::size_t, 10> kCheckedBlockCounts = {1, 2, 15, 16, 17, 31, 32, 33, 64, 65};
// Buffer is sized from this value, so it must be at least the largest entry of
// kCheckedBlockCounts; a larger count would run past every buffer below.
constexpr std::size_t kMaxCheckedBlocks = 65;

std::optional<std::string> vectorFailure(const Sm4EngineCode& engine)
{
    Sm4Chain out{};
    FastSm4(engine, kVectorKey.data(), true).Ecb(kVectorKey.data(), out.data(), 1);
    if (!std::ranges::equal(out, kVectorCipher)) return "wrong result on the published vector";
    // This decrypts in place, with input and output in the same buffer, so the engine's handling
    // of that case is exercised as well.
    FastSm4(engine, kVectorKey.data(), false).Ecb(out.data(), out.data(), 1);
    if (!std::ranges::equal(out, kVectorKey)) return "wrong decryption of the published vector";
    return std::nullopt;
}

using Buffer = std::array<std::uint8_t, kMaxCheckedBlocks * kSm4EngineBlockSize>;

/// Fixed, varied bytes: the check must give the same verdict every time.
Buffer checkBytes(std::uint32_t seed)
{
    Buffer bytes{};
    for (std::uint8_t& byte : bytes) {
        // The state wraps modulo 2^32 through unsigned overflow. The top byte is taken because the
        // low bits of a power-of-two-modulus linear congruential generator repeat with short
        // periods.
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    return bytes;
}

/// OpenSSL's result for the same input, or why OpenSSL gave none.
Result<Buffer> evpResult(bool cbc, bool encrypt, const Buffer& key, const Sm4Chain& iv,
                         const Buffer& in, std::size_t size)
{
    ErrorQueueScope queue;
    const char* attempted = "OpenSSL's SM4, to check the engine against";
    auto ctx = Own<CipherCtx>(EVP_CIPHER_CTX_new(), attempted);
    if (!ctx) return std::unexpected(ctx.error());
    Buffer theirs{};
    int written = 0;
    if (auto ok = Check(EVP_CipherInit_ex(ctx->get(), cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr,
                                          key.data(), iv.data(), encrypt ? 1 : 0),
                        attempted);
        !ok)
        return std::unexpected(ok.error());
    // With padding off, EVP_CipherUpdate writes every whole block at once and no Final call is
    // needed. With padding on, a decryption would hold back its last block.
    if (auto ok = Check(EVP_CIPHER_CTX_set_padding(ctx->get(), 0), attempted); !ok)
        return std::unexpected(ok.error());
    // size is at most 65·16 = 1040 bytes, so the cast to int cannot overflow.
    if (auto ok = Check(EVP_CipherUpdate(ctx->get(), theirs.data(), &written, in.data(),
                                         static_cast<int>(size)),
                        attempted);
        !ok)
        return std::unexpected(ok.error());
    return theirs;
}

std::optional<std::string> differentialFailure(const Sm4EngineCode& engine)
{
    // Only the first 16 bytes of this buffer serve as the key. The seeds 1, 2 and 3 give a key, a
    // plaintext and an IV that differ from one another.
    const Buffer key = checkBytes(1);
    const Buffer in = checkBytes(2);
    Sm4Chain iv{};
    std::copy_n(checkBytes(3).begin(), iv.size(), iv.begin());
    for (const bool encrypt : {true, false}) {
        // FastSm4 fixes the direction when it is built, so one cipher per direction serves ECB and
        // CBC alike.
        const FastSm4 cipher(engine, key.data(), encrypt);
        for (const bool cbc : {false, true}) {
            for (const std::size_t blocks : kCheckedBlockCounts) {
                Buffer ours{};
                // Each run starts from the same IV that OpenSSL is given, whatever an earlier run
                // did to its own chain.
                Sm4Chain chain = iv;
                if (!cbc)
                    cipher.Ecb(in.data(), ours.data(), blocks);
                else if (encrypt)
                    cipher.CbcEncrypt(chain, in.data(), ours.data(), blocks);
                else
                    cipher.CbcDecrypt(chain, in.data(), ours.data(), blocks);
                const std::size_t size = blocks * kSm4EngineBlockSize;
                // Unchecked is refused too: nothing here vouches for the engine then.
                auto theirs = evpResult(cbc, encrypt, key, iv, in, size);
                // If OpenSSL cannot run, the engine is refused as well, never waved through.
                if (!theirs) return "cannot be checked: " + theirs.error().message;
                if (!std::equal(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(size),
                                theirs->begin()))
                    return std::string("differs from OpenSSL in SM4-") + (cbc ? "CBC " : "ECB ") +
                           (encrypt ? "encryption" : "decryption") + " of " +
                           std::to_string(blocks) + " blocks";
            }
        }
    }
    return std::nullopt;
}

// ---- the choice ------------------------------------------------------------------------------

std::size_t indexOf(Sm4Engine engine)
{
    // This value indexes m_verdicts and picks a bit in gBrokenForTesting, so engine values must
    // stay below both kEngineCount and 32.
    return static_cast<std::size_t>(engine);
}

std::optional<Sm4Engine> engineNamed(std::string_view name)
{
    // OpenSSL has no entry in kEngines, so its name is matched here by hand.
    if (name == "openssl") return Sm4Engine::OpenSsl;
    for (const Sm4EngineCode* code : kEngines)
        if (name == code->name) return code->id;
    return std::nullopt;
}

// Chooses the serial and bulk engines lazily, once. A lock-free check of m_chosen comes first,
// then choose() checks again under the mutex. Use overrides the choice. Forget drops the choice
// and the cached verdicts, so the next For reads the environment again and reruns the self-tests.
class Selection {
public:
    Sm4Engine For(Sm4Role role)
    {
        // This acquire pairs with the release store in choose(), which makes the relaxed stores to
        // m_serial and m_bulk made before it visible here.
        if (!m_chosen.load(std::memory_order_acquire)) choose();
        return (role == Sm4Role::Serial ? m_serial : m_bulk).load(std::memory_order_relaxed);
    }

    std::vector<Sm4EngineRefusal> Refusals()
    {
        // This call forces the choice first, so the refusals it records exist before they are
        // copied.
        For(Sm4Role::Serial);
        const std::lock_guard lock(m_mutex);
        return m_refusals;
    }

    Sm4Selection Use(Sm4Selection engines)
    {
        // Reading through For first runs any pending choice now. Without it, a later first call to
        // For would find m_chosen false and overwrite the engines stored here.
        const Sm4Selection previous = {For(Sm4Role::Serial), For(Sm4Role::Bulk)};
        m_serial.store(engines.serial, std::memory_order_relaxed);
        m_bulk.store(engines.bulk, std::memory_order_relaxed);
        return previous;
    }

    void Forget()
    {
        const std::lock_guard lock(m_mutex);
        m_verdicts = {};
        m_refusals.clear();
        // m_serial and m_bulk keep their old values until the next For makes a new choice.
        m_chosen.store(false, std::memory_order_release);
    }

private:
    struct Verdict {
        bool checked = false;
        bool passed = false;
    };

    void choose()
    {
        const std::lock_guard lock(m_mutex);
        // Another thread may have finished the choice while this one waited for the lock.
        if (m_chosen.load(std::memory_order_relaxed)) return;
        // The variable is read once for both roles, so each bad name is refused only once.
        const std::optional<std::vector<Sm4Engine>> forced = forcedEngines();
        m_serial.store(first(kSerialOrder, forced), std::memory_order_relaxed);
        m_bulk.store(first(kBulkOrder, forced), std::memory_order_relaxed);
        m_chosen.store(true, std::memory_order_release);
    }

    /// The engines VIMO_SM4_ENGINE names, or nothing when it is not set.
    std::optional<std::vector<Sm4Engine>> forcedEngines()
    {
        const char* given = std::getenv("VIMO_SM4_ENGINE");
        // An empty or unset variable means no restriction. If every name is refused, the result is
        // an engaged empty list, and both roles then fall back to OpenSSL.
        if (given == nullptr || *given == '\0') return std::nullopt;
        std::vector<Sm4Engine> engines;
        std::string_view rest = given;
        while (!rest.empty()) {
            // Splits the list on commas. For "gfni,aesni", the first name "gfni" removes 5
            // characters. Then find returns npos, so the name is the whole of "aesni" and min(5,
            // 6) removes exactly what is left. An empty name, as in ",,", is refused as unknown.
            const std::string_view name = rest.substr(0, rest.find(','));
            rest.remove_prefix(std::min(rest.size(), name.size() + 1));
            const auto engine = engineNamed(name);
            // OpenSSL needs no CPU instructions, so it is never refused for lack of them.
            if (!engine)
                m_refusals.push_back({std::string(name), "VIMO_SM4_ENGINE names no such engine"});
            else if (*engine != Sm4Engine::OpenSsl && !Sm4EngineAvailable(*engine))
                m_refusals.push_back({std::string(name), "this CPU lacks its instructions"});
            else
                engines.push_back(*engine);
        }
        return engines;
    }

    /// The first engine of `order` (limited to `forced` when given; then any forced engine
    /// after them) that runs here and passes its self-test; OpenSSL when none does.
    template <std::size_t N>
    Sm4Engine first(const std::array<Sm4Engine, N>& order,
                    const std::optional<std::vector<Sm4Engine>>& forced)
    {
        // The role's own order wins over the order of the variable. Forcing "aesni,gfni" still
        // tries gfni first for the serial role.
        std::vector<Sm4Engine> candidates;
        for (const Sm4Engine engine : order)
            if (!forced || std::ranges::find(*forced, engine) != forced->end())
                candidates.push_back(engine);
        // Forced engines outside this role's order still get a chance, after those inside it.
        if (forced)
            for (const Sm4Engine engine : *forced)
                if (engine != Sm4Engine::OpenSsl &&
                    std::ranges::find(candidates, engine) == candidates.end())
                    candidates.push_back(engine);
        for (const Sm4Engine engine : candidates)
            if (Sm4EngineAvailable(engine) && passes(engine)) return engine;
        return Sm4Engine::OpenSsl;
    }

    bool passes(Sm4Engine engine)
    {
        // Verdicts are shared across both roles, so an engine listed in both orders is tested once
        // and refused at most once.
        Verdict& verdict = m_verdicts[indexOf(engine)];
        if (!verdict.checked) {
            const auto failure = Sm4SelfTestFailure(*Sm4CodeOf(engine));
            verdict = {true, !failure};
            if (failure) m_refusals.push_back({Sm4EngineName(engine), *failure});
        }
        return verdict.passed;
    }

    // This mutex guards m_verdicts, m_refusals and the choice itself. The engines are atomics so
    // that For can read them without the lock.
    std::mutex m_mutex;
    std::array<Verdict, kEngineCount> m_verdicts{};
    std::vector<Sm4EngineRefusal> m_refusals;
    std::atomic<bool> m_chosen{false};
    std::atomic<Sm4Engine> m_serial{Sm4Engine::OpenSsl};
    std::atomic<Sm4Engine> m_bulk{Sm4Engine::OpenSsl};
};

Selection& selection()
{
    // A function-local static is built once, safely, even when several threads make the first call
    // together.
    static Selection instance;
    return instance;
}

std::atomic<unsigned> gBrokenForTesting{0};

}  // namespace

std::optional<std::string> Sm4SelfTestFailure(const Sm4EngineCode& engine)
{
    // The single published vector is checked first, before the many calls to OpenSSL.
    if (auto failure = vectorFailure(engine)) return failure;
    return differentialFailure(engine);
}

const Sm4EngineCode* Sm4EngineFor(Sm4Role role)
{
    return Sm4CodeOf(selection().For(role));
}

const Sm4EngineCode* Sm4CodeOf(Sm4Engine engine)
{
    for (const Sm4EngineCode* code : kEngines)
        if (code->id == engine) return code;
    return nullptr;
}

const char* Sm4EngineName(Sm4Engine engine)
{
    const Sm4EngineCode* code = Sm4CodeOf(engine);
    return code != nullptr ? code->name : "openssl";
}

bool Sm4EngineAvailable(Sm4Engine engine)
{
    const Sm4EngineCode* code = Sm4CodeOf(engine);
    // A null code means an engine with no entry in kEngines, OpenSSL among them, which is always
    // treated as available.
    return code == nullptr || code->available();
}

Sm4Selection ActiveSm4Engines()
{
    return {selection().For(Sm4Role::Serial), selection().For(Sm4Role::Bulk)};
}

Sm4Selection UseSm4Engines(Sm4Selection engines)
{
    return selection().Use(engines);
}

void ReselectSm4Engines()
{
    selection().Forget();
}

void BreakSm4EngineForTesting(Sm4Engine engine, bool broken)
{
    // Relaxed order is enough here: only the bit itself matters, not any data ordered around it.
    const unsigned bit = 1u << indexOf(engine);
    if (broken)
        gBrokenForTesting.fetch_or(bit, std::memory_order_relaxed);
    else
        gBrokenForTesting.fetch_and(~bit, std::memory_order_relaxed);
}

bool Sm4EngineBrokenForTesting(Sm4Engine engine)
{
    return (gBrokenForTesting.load(std::memory_order_relaxed) & (1u << indexOf(engine))) != 0;
}

}  // namespace vimo::crypto::detail

namespace vimo::crypto {

std::vector<Sm4EngineRefusal> Sm4EngineRefusals()
{
    return detail::selection().Refusals();
}

std::string Sm4EnginesInUse()
{
    // Both reads go through For, so the first call here also runs the choice and the self-tests.
    const detail::Sm4Selection engines = detail::ActiveSm4Engines();
    return std::string("serial ") + detail::Sm4EngineName(engines.serial) + ", bulk " +
           detail::Sm4EngineName(engines.bulk);
}

}  // namespace vimo::crypto
