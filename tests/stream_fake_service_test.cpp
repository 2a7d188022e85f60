// SPDX-License-Identifier: Apache-2.0
// The client's stream procedures and stream operations against a scripted stand-in for the
// module: a small service in a thread of this process that owns the module's bus name on a
// private bus, records what each call carried and answers what the test sets, including
// replies no real module gives (a length that disagrees with its bytes).
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus/server.h"
#include "support/capture.h"
#include "support/comma_form.h"
#include "support/private_bus.h"
#include "vimo/core/crypto.h"
#include "vimo/programs/console.h"
#include "vimo/programs/cryptographic_noninteractive.h"
#include "vimo/programs/startup.h"
#include "vimo/programs/stream_noninteractive.h"
#include "vimo/tester/stream.h"

namespace vimo::testing {
namespace {

using Output = std::tuple<Bytes, std::uint32_t>;
using Nothing = std::tuple<>;
using Id = std::tuple<std::uint64_t>;

/// One call as the stand-in received it.
struct Received {
    std::string member;
    std::uint32_t sessionId = 0;
    std::uint64_t id = 0;        ///< Session-key, hash or MAC id; 0 for DigestInit.
    std::uint32_t constant = 0;  ///< DigestInit's second argument.
    ECCBlockCipherParam param = {};
    ECCPublicKeyBlob publicKey = {};
    Bytes data = {};  ///< Data or signer ID.
    std::uint32_t count = 0;
};

/// The Cryptographic members of the streams, scripted. Every member answers its output
/// (or id) unless an error is set for it.
class ScriptedCryptographic {
public:
    // Stores the reply for `member`, replacing any earlier one. The bytes and the length are kept
    // apart, so a test can make them disagree, for example three bytes reported as 16. A member
    // with no stored reply answers through outputOf.
    void SetOutput(const std::string& member, Bytes bytes, std::uint32_t length)
    {
        std::lock_guard lock(m_mutex);
        m_outputs[member] = Output{std::move(bytes), length};
    }
    // From now until Clear, every call of `member` is still recorded and is then answered with an
    // InvalidArgument error carrying `text`. The error wins over any output set for the same
    // member.
    void SetError(const std::string& member, std::string text)
    {
        std::lock_guard lock(m_mutex);
        m_errors[member] = std::move(text);
    }
    /// Forgets the calls and the script.
    void Clear()
    {
        std::lock_guard lock(m_mutex);
        m_outputs.clear();
        m_errors.clear();
        m_calls.clear();
    }
    // Returns a copy taken under the lock. The test thread reads the calls while the service
    // thread may still append to them.
    std::vector<Received> Calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // Lists the member names in arrival order. Tests compare this list to see exactly which steps
    // a client procedure or operation reached before it stopped.
    std::vector<std::string> Members()
    {
        std::vector<std::string> members;
        for (const auto& call : Calls()) members.push_back(call.member);
        return members;
    }

    // Every handler takes the caller as its first parameter and ignores it. Only the arguments the
    // client sent are recorded.
    Result<Nothing> EncryptInit(const bus::Caller&, std::uint32_t sid, std::uint64_t key,
                                ECCBlockCipherParam param)
    {
        return init("EncryptInit", sid, key, std::move(param));
    }
    Result<Output> EncryptUpdate(const bus::Caller&, std::uint32_t sid, std::uint64_t key,
                                 Bytes data, std::uint32_t count)
    {
        return update("EncryptUpdate", sid, key, std::move(data), count);
    }
    Result<Output> EncryptFinal(const bus::Caller&, std::uint32_t sid, std::uint64_t key)
    {
        return finish("EncryptFinal", sid, key);
    }
    Result<Nothing> DecryptInit(const bus::Caller&, std::uint32_t sid, std::uint64_t key,
                                ECCBlockCipherParam param)
    {
        return init("DecryptInit", sid, key, std::move(param));
    }
    Result<Output> DecryptUpdate(const bus::Caller&, std::uint32_t sid, std::uint64_t key,
                                 Bytes data, std::uint32_t count)
    {
        return update("DecryptUpdate", sid, key, std::move(data), count);
    }
    Result<Output> DecryptFinal(const bus::Caller&, std::uint32_t sid, std::uint64_t key)
    {
        return finish("DecryptFinal", sid, key);
    }
    // DigestInit records the public key and puts the signer ID in `data`, leaving `id` at 0. It
    // always answers the fixed kHashId, so tests can check that later Update and Final calls carry
    // the id the client got back.
    Result<Id> DigestInit(const bus::Caller&, std::uint32_t sid, std::uint32_t constant,
                          ECCPublicKeyBlob key, Bytes signerId, std::uint32_t count)
    {
        auto failed = record({.member = "DigestInit",
                              .sessionId = sid,
                              .constant = constant,
                              .publicKey = std::move(key),
                              .data = std::move(signerId),
                              .count = count});
        // A scripted error returns here, before any id is produced, so the client never sees
        // kHashId.
        if (failed) return std::unexpected(*failed);
        return Id{kHashId};
    }
    // Unlike the cipher updates, DigestUpdate and MacUpdate answer nothing, which is why they go
    // through plainUpdate instead of update.
    Result<Nothing> DigestUpdate(const bus::Caller&, std::uint32_t sid, std::uint64_t hashId,
                                 Bytes data, std::uint32_t count)
    {
        return plainUpdate("DigestUpdate", sid, hashId, std::move(data), count);
    }
    Result<Output> DigestFinal(const bus::Caller&, std::uint32_t sid, std::uint64_t hashId)
    {
        return finish("DigestFinal", sid, hashId);
    }
    // The key goes into `id`. The answer is always kMacId, which the later MacUpdate and MacFinal
    // calls must carry.
    Result<Id> MacInit(const bus::Caller&, std::uint32_t sid, std::uint64_t key,
                       ECCBlockCipherParam param)
    {
        auto failed =
            record({.member = "MacInit", .sessionId = sid, .id = key, .param = std::move(param)});
        if (failed) return std::unexpected(*failed);
        return Id{kMacId};
    }
    Result<Nothing> MacUpdate(const bus::Caller&, std::uint32_t sid, std::uint64_t macId,
                              Bytes data, std::uint32_t count)
    {
        return plainUpdate("MacUpdate", sid, macId, std::move(data), count);
    }
    Result<Output> MacFinal(const bus::Caller&, std::uint32_t sid, std::uint64_t macId)
    {
        return finish("MacFinal", sid, macId);
    }

    // `signing` is stored in `constant` as 0 or 1, because Received has no bool field. The export
    // tests read 1 for the signing key and 0 for the other.
    Result<Output> ExportPublicKey(const bus::Caller&, std::uint32_t sid, bool signing)
    {
        auto failed = record({.member = "ExportPublicKey", .sessionId = sid, .constant = signing});
        if (failed) return std::unexpected(*failed);
        return outputOf("ExportPublicKey");
    }

    // DigestInit prints this id in decimal as 18364758544493064720, and DigestUpdate is fed that
    // decimal text back.
    static constexpr std::uint64_t kHashId = 0xfedcba9876543210;
    // This is the largest uint64_t value. MacInit printing it in full shows the client keeps and
    // prints all 64 bits unsigned.
    static constexpr std::uint64_t kMacId = 18446744073709551615u;

private:
    /// Keeps the call; the error to answer when one is set for the member.
    std::optional<Error> record(Received call)
    {
        std::lock_guard lock(m_mutex);
        // The name is copied before `call` is moved into the vector, because the moved-from
        // `call.member` can no longer be relied on for the lookup.
        const std::string member = call.member;
        m_calls.push_back(std::move(call));
        // The call is kept even when an error is scripted. That is why Members() in the error
        // tests lists the failing member itself.
        if (auto error = m_errors.find(member); error != m_errors.end())
            return Error{ErrorKind::InvalidArgument, error->second};
        return std::nullopt;
    }
    // A member with no scripted reply yields an empty Output, meaning no bytes and a length of 0.
    // This lets the empty-output and long-data tests run the cipher operations without scripting
    // anything.
    Output outputOf(const std::string& member)
    {
        std::lock_guard lock(m_mutex);
        auto output = m_outputs.find(member);
        return output == m_outputs.end() ? Output{} : output->second;
    }
    // This is shared by EncryptInit and DecryptInit. It records the key in `id` together with the
    // block-cipher parameter and answers nothing.
    Result<Nothing> init(const char* member, std::uint32_t sid, std::uint64_t key,
                         ECCBlockCipherParam param)
    {
        if (auto failed =
                record({.member = member, .sessionId = sid, .id = key, .param = std::move(param)}))
            return std::unexpected(*failed);
        return Nothing{};
    }
    Result<Nothing> plainUpdate(const char* member, std::uint32_t sid, std::uint64_t id, Bytes data,
                                std::uint32_t count)
    {
        if (auto failed = record({.member = member,
                                  .sessionId = sid,
                                  .id = id,
                                  .data = std::move(data),
                                  .count = count}))
            return std::unexpected(*failed);
        return Nothing{};
    }
    // Encrypt and decrypt updates record the data with the length sent beside it, then answer the
    // scripted bytes and length for that member.
    Result<Output> update(const char* member, std::uint32_t sid, std::uint64_t key, Bytes data,
                          std::uint32_t count)
    {
        if (auto failed = record({.member = member,
                                  .sessionId = sid,
                                  .id = key,
                                  .data = std::move(data),
                                  .count = count}))
            return std::unexpected(*failed);
        return outputOf(member);
    }
    // All Final members and their ids take this path. They record only the session and the id,
    // then answer the scripted reply.
    Result<Output> finish(const char* member, std::uint32_t sid, std::uint64_t id)
    {
        if (auto failed = record({.member = member, .sessionId = sid, .id = id}))
            return std::unexpected(*failed);
        return outputOf(member);
    }

    // The mutex guards all three containers below. The handlers run on the service thread while
    // the test thread sets the script and reads calls.
    std::mutex m_mutex;
    std::map<std::string, Output> m_outputs;
    std::map<std::string, std::string> m_errors;
    std::vector<Received> m_calls;
};

/// Serves a ScriptedCryptographic under the module's name until destroyed.
class ScriptedService {
public:
    // Each bus method is bound to its handler with its argument names and its output names, where
    // the output pairs bytes with a reported length. The builder is a member because its table is
    // handed to sd-bus and must stay alive for as long as the object stays registered.
    explicit ScriptedService(const std::string& address)
    {
        using S = ScriptedCryptographic;
        m_vtable.Method<&S::EncryptInit>("EncryptInit", {"sid", "key", "param"}, {})
            .Method<&S::EncryptUpdate>("EncryptUpdate", {"sid", "key", "data", "len"},
                                       {"out", "outLen"})
            .Method<&S::EncryptFinal>("EncryptFinal", {"sid", "key"}, {"out", "outLen"})
            .Method<&S::DecryptInit>("DecryptInit", {"sid", "key", "param"}, {})
            .Method<&S::DecryptUpdate>("DecryptUpdate", {"sid", "key", "data", "len"},
                                       {"out", "outLen"})
            .Method<&S::DecryptFinal>("DecryptFinal", {"sid", "key"}, {"out", "outLen"})
            .Method<&S::DigestInit>("DigestInit", {"sid", "alg", "pub", "id", "idLen"}, {"hashId"})
            .Method<&S::DigestUpdate>("DigestUpdate", {"sid", "hashId", "data", "len"}, {})
            .Method<&S::DigestFinal>("DigestFinal", {"sid", "hashId"}, {"digest", "digestLen"})
            .Method<&S::MacInit>("MacInit", {"sid", "key", "param"}, {"macId"})
            .Method<&S::MacUpdate>("MacUpdate", {"sid", "macId", "data", "len"}, {})
            .Method<&S::MacFinal>("MacFinal", {"sid", "macId"}, {"mac", "macLen"})
            .Method<&S::ExportPublicKey>("ExportPublicKey", {"sid", "signing"}, {"key", "keyLen"});
        // Failures are reported with ADD_FAILURE and return before the thread starts. The
        // destructor's joinable check then has nothing to join, and the client's calls fail in the
        // test instead.
        auto connection = bus::OpenBusAt(address);
        if (!connection) {
            ADD_FAILURE() << connection.error().message;
            return;
        }
        m_bus = std::move(*connection);
        sd_bus_slot* slot = nullptr;
        int r =
            sd_bus_add_object_vtable(m_bus.get(), &slot, bus::kCryptographic.path,
                                     bus::kCryptographic.interface, m_vtable.Table(), &m_object);
        // The slot is kept even when registration failed, in which case it stays null. m_slot is
        // declared after m_bus, so it is released before the bus it belongs to.
        m_slot.reset(slot);
        // The name is requested only after the object is registered. A client that finds the
        // module's name owned can therefore already reach the handlers.
        if (r >= 0) r = sd_bus_request_name(m_bus.get(), bus::kServiceName, 0);
        if (r < 0) {
            ADD_FAILURE() << "cannot serve the module's name: " << r;
            return;
        }
        // The serving thread starts last, once the bus, object and name are all in place.
        m_thread = std::thread([this] { serve(); });
    }
    // Setting m_stop lets serve() leave its loop within one wait interval. The join happens before
    // any member is destroyed, so the object the vtable points to outlives all processing.
    ~ScriptedService()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    ScriptedCryptographic& Object() { return m_object; }

private:
    // A positive return from sd_bus_process means work was done, so the loop processes again at
    // once. Zero means idle, so the loop waits up to 50 ms, which bounds how late m_stop is
    // noticed. A negative return ends the thread.
    void serve()
    {
        constexpr std::uint64_t kWakeUpUsec = 50'000;
        while (!m_stop) {
            const int r = sd_bus_process(m_bus.get(), nullptr);
            if (r < 0) return;
            if (r == 0) sd_bus_wait(m_bus.get(), kWakeUpUsec);
        }
    }

    ScriptedCryptographic m_object;
    bus::VtableBuilder m_vtable;
    bus::Bus m_bus;
    bus::Slot m_slot;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Makes `count` bytes counting up from `first` and wrapping past 0xff. For example, sequence(16,
// 0xf0) gives f0 through ff, and sequence(3, 0xfe) gives fe ff 00.
Bytes sequence(std::size_t count, std::uint8_t first = 1)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

// The prompts are exactly as the client prints them, without newlines. Input comes from the
// scripted lines and is not echoed, so each prompt runs straight into the next printed text.
const std::string kSessionPrompt = "请输入会话ID: ";
const std::string kKeyPrompt = "请输入会话密钥ID: ";
const std::string kIvPrompt = "请输入IV(英文逗号分割)(默认空): ";
const std::string kMacIvPrompt =
    "请输入IV(英文逗号分割,默认[0x5A,0x3C,0x7E,0x92,0xB4,0x6D,0xC8,0x2F,0xE6,0x4B,0x9A,0x37,0xD2,"
    "0x58,0xAE,0x6C]: ";
const std::string kPaddingPrompt = "请输入Padding类型(不填充[0], PKCS5填充[1](默认)): ";
const std::string kFeedbackPrompt = "请输入反馈值的位长度(默认[0]): ";
// The cipher procedures ask for the IV, padding and feedback in this order. The answers in the
// tests follow the same order.
const std::string kParamPrompts = kIvPrompt + kPaddingPrompt + kFeedbackPrompt;
// This is the IV MacInit sends when its IV answer is empty, and its bytes are the ones
// kMacIvPrompt lists. value() throws at start-up if the hex does not parse.
const Bytes kDefaultMacIv = crypto::FromHex("5a3c7e92b46dc82fe64b9a37d258ae6c").value();

class StreamClientTest : public ::testing::Test {
protected:
    // Pointing DBUS_SYSTEM_BUS_ADDRESS at the private bus sends the client's system-bus connection
    // there. The scripted service owns the module's name before Startup() runs.
    void SetUp() override
    {
        ASSERT_FALSE(m_bus.Address().empty());
        ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus.Address().c_str(), 1), 0);
        m_service = std::make_unique<ScriptedService>(m_bus.Address());
        Startup();
    }
    // Standard input is restored so that later tests do not read leftover scripted lines.
    // Resetting the service stops and joins its thread.
    void TearDown() override
    {
        console::UseStandardInput();
        m_service.reset();
    }

    /// Runs a procedure with `answers` as its input lines; what it printed.
    std::string Run(void (*procedure)(), const std::vector<std::string>& answers)
    {
        std::string input;
        for (const auto& answer : answers) input += answer + "\n";
        console::SetInputForTesting(input);
        return CaptureStdout(procedure);
    }

    ScriptedCryptographic& Module() { return m_service->Object(); }
    // If there are no calls, this returns an empty Received, so the checks that follow fail on
    // their values instead of reading past an empty vector.
    Received OnlyCall()
    {
        const auto calls = Module().Calls();
        EXPECT_EQ(calls.size(), 1u);
        return calls.empty() ? Received{} : calls.front();
    }

    PrivateBus m_bus;
    std::unique_ptr<ScriptedService> m_service;
};

// ---- block-cipher parameters ---------------------------------------------------------------

TEST_F(StreamClientTest, CipherParameterAnswersAreSentAsTyped)
{
    // Each case holds the three parameter answers and the parameter EncryptInit is expected to
    // send for them.
    struct Case {
        std::string name;
        std::vector<std::string> answers;  // IV, padding, feedback
        Bytes iv;
        std::uint32_t padding;
        std::uint32_t feedback;
    };
    const Bytes forty = sequence(40);
    // The IV is cut to its first 32 items, and only the first whitespace-separated word is read,
    // so "0x01,0x02 0x03" gives {1, 2}. A padding of 7 is sent as typed, while -1 leaves the
    // default of 1.
    const std::vector<Case> cases = {
        {"defaults", {"", "", ""}, {}, 1, 0},
        {"sixteen bytes, no padding",
         {CommaForm(sequence(16, 0xf0)), "0", "128"},
         sequence(16, 0xf0),
         0,
         128},
        {"40 items keep 32",
         {CommaForm(forty), "7", ""},
         Bytes(forty.begin(), forty.begin() + 32),
         7,
         0},
        {"text after the IV word is dropped", {"0x01,0x02 0x03", "1", "8"}, {1, 2}, 1, 8},
        {"a negative padding keeps the default", {"", "-1", ""}, {}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Module().Clear();
        // These are the session 7 and key 42 answers that come before the parameter answers in
        // every case.
        std::vector<std::string> answers = {"7", "42"};
        answers.insert(answers.end(), c.answers.begin(), c.answers.end());
        // The whole output is compared, so any extra prompt or message from the procedure would
        // fail the case.
        EXPECT_EQ(Run(EncryptInit, answers),
                  kSessionPrompt + kKeyPrompt + kParamPrompts + "[EncryptInit]: success\n");
        const Received call = OnlyCall();
        EXPECT_EQ(call.sessionId, 7u);
        EXPECT_EQ(call.id, 42u);
        EXPECT_EQ(call.param.IV, c.iv);
        // IVLen follows the kept IV. It is 32 in the 40-item case and 0 when the IV is empty.
        EXPECT_EQ(call.param.IVLen, c.iv.size());
        EXPECT_EQ(call.param.PaddingType, c.padding);
        EXPECT_EQ(call.param.FeedBitLen, c.feedback);
    }
}

TEST_F(StreamClientTest, MacParameterHasADefaultIv)
{
    struct Case {
        std::string ivAnswer;
        Bytes iv;
    };
    const Bytes thirtyThree = sequence(33, 0x80);
    // An empty answer gives the default MAC IV, 33 items keep the first 32, and "0x1" gives the
    // single byte 1.
    for (const auto& [ivAnswer, iv] :
         {Case{"", kDefaultMacIv},
          Case{CommaForm(thirtyThree), Bytes(thirtyThree.begin(), thirtyThree.begin() + 32)},
          Case{"0x1", Bytes{1}}}) {
        SCOPED_TRACE(ivAnswer);
        Module().Clear();
        // The answers are session 3, key 9, the IV, padding 0 and an empty feedback length.
        EXPECT_EQ(Run(MacInit, {"3", "9", ivAnswer, "0", ""}),
                  kSessionPrompt + kKeyPrompt + kMacIvPrompt + kPaddingPrompt + kFeedbackPrompt +
                      "[MacInit]: 保存 MacId: 18446744073709551615\n");
        const Received call = OnlyCall();
        EXPECT_EQ(call.member, "MacInit");
        EXPECT_EQ(call.param.IV, iv);
        EXPECT_EQ(call.param.IVLen, iv.size());
        EXPECT_EQ(call.param.PaddingType, 0u);
    }
}

TEST_F(StreamClientTest, DecryptInitUsesTheCipherParameter)
{
    // Blank padding and feedback answers give DecryptInit the same defaults as EncryptInit, here
    // padding 1.
    EXPECT_EQ(Run(DecryptInit, {"1", "2", "0x0a,0x0b", "", ""}),
              kSessionPrompt + kKeyPrompt + kParamPrompts + "[DecryptInit]: success\n");
    const Received call = OnlyCall();
    EXPECT_EQ(call.member, "DecryptInit");
    EXPECT_EQ(call.param.IV, (Bytes{0x0a, 0x0b}));
    EXPECT_EQ(call.param.PaddingType, 1u);
}

// ---- renderings of the interactive steps -------------------------------------------------------

TEST_F(StreamClientTest, EncryptStepsPrintTheReportedLengthAndTheBytes)
{
    // Three bytes come back reported as length 16. The printed 16 beside a three-item list shows
    // the client prints the module's length, not a count of the bytes.
    Module().SetOutput("EncryptUpdate", {0x00, 0x7f, 0xff}, 16);
    // Only the first word "abc" is sent, with count 3.
    EXPECT_EQ(Run(EncryptUpdate, {"5", "6", "abc def"}),
              kSessionPrompt + kKeyPrompt + "请输入待加密数据: " +
                  "[EncryptUpdate]: 密文长度(16)\n\t\t密文:  [0 127 "
                  "255]\n\t加密后十六进制字符串密文:  007fff\n");
    const Received update = OnlyCall();
    EXPECT_EQ(update.data, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(update.count, 3u);

    Module().Clear();
    // An empty final output still prints its length, an empty list and an empty hex string,
    // followed by the closing note line.
    Module().SetOutput("EncryptFinal", {}, 0);
    EXPECT_EQ(Run(EncryptFinal, {"5", "6"}),
              kSessionPrompt + kKeyPrompt +
                  "[EncryptFinal]: 密文长度(0)\n\t密文:  []\n\t加密后十六进制字符串密文:  \n"
                  "注意： 完整密文数据 = EncryptUpdate密文数据 + EncryptFinal密文数据.\n");
}

TEST_F(StreamClientTest, DecryptStepsPrintTheCommaForm)
{
    Module().SetOutput("DecryptUpdate", {0x61, 0x62}, 2);
    // "00FFab" decodes to 00 ff ab whatever the letter case. It is echoed in decimal before the
    // call, and the answer is printed as comma-terminated hex bytes.
    EXPECT_EQ(Run(DecryptUpdate, {"5", "6", "00FFab"}),
              kSessionPrompt + kKeyPrompt + "请输入待解密数据(十六进制字符串): " +
                  "待解密密文:  [0 255 171]\nDecryptUpdate: 数据长度(2)\n\t数据:0x61,0x62,\n");
    EXPECT_EQ(OnlyCall().data, (Bytes{0x00, 0xff, 0xab}));

    Module().Clear();
    // Empty hex input is not refused. The call is still made, with no data and count 0.
    EXPECT_EQ(Run(DecryptUpdate, {"5", "6", ""}),
              kSessionPrompt + kKeyPrompt + "请输入待解密数据(十六进制字符串): " +
                  "待解密密文:  []\nDecryptUpdate: 数据长度(0)\n\t数据:\n");
    EXPECT_EQ(OnlyCall().count, 0u);

    Module().Clear();
    // Seven is printed although only one byte came back, because the reported length is what gets
    // printed.
    Module().SetOutput("DecryptFinal", {0x0a}, 7);
    EXPECT_EQ(Run(DecryptFinal, {"5", "6"}),
              kSessionPrompt + kKeyPrompt + "[DecryptFinal]: 数据长度(7)\n\t数据:0x0a,\n");
}

TEST_F(StreamClientTest, MalformedHexIsRefusedWithoutACall)
{
    // Each of these three texts is refused before any bus call, and the error text is printed on a
    // single line.
    for (const std::string text : {"abc", "zz", "0x12"}) {
        SCOPED_TRACE(text);
        Module().Clear();
        const std::string output = Run(DecryptUpdate, {"5", "6", text});
        const std::string head =
            kSessionPrompt + kKeyPrompt + "请输入待解密数据(十六进制字符串): " + "密文格式错误,  ";
        EXPECT_TRUE(output.starts_with(head)) << output;
        EXPECT_TRUE(output.ends_with("\n")) << output;
        // The only newline is the final one, so the format error takes exactly one line.
        EXPECT_EQ(output.find('\n'), output.size() - 1) << output;
        EXPECT_TRUE(Module().Calls().empty());
    }
}

TEST_F(StreamClientTest, DigestAndMacStepsPrintIdsAndResults)
{
    // Session 4 is followed by an empty answer for the key choice, meaning no key, so no file
    // prompt appears. The signer "alice" is sent with count 5.
    EXPECT_EQ(Run(DigestInit, {"4", "", "alice"}),
              kSessionPrompt +
                  "是否使用sm2公钥(0 不使用(默认), 1 使用): 请输入签名者ID(默认回车为空): " +
                  "[DigestInit] HashID： 18364758544493064720\n");
    const Received init = OnlyCall();
    EXPECT_EQ(init.constant, 0u);
    EXPECT_EQ(init.publicKey.BitLen, 0u);
    EXPECT_TRUE(init.publicKey.XCoordinate.empty());
    EXPECT_TRUE(init.publicKey.YCoordinate.empty());
    EXPECT_EQ(init.data, (Bytes{'a', 'l', 'i', 'c', 'e'}));
    EXPECT_EQ(init.count, 5u);

    Module().Clear();
    // The decimal form of kHashId is typed back, and the call carries kHashId, so all 64 bits
    // survive parsing.
    EXPECT_EQ(Run(DigestUpdate, {"4", "18364758544493064720", "xyz"}),
              kSessionPrompt + "请输入HashID: 请输入数据: [DigestUpdate]: success\n");
    EXPECT_EQ(OnlyCall().id, ScriptedCryptographic::kHashId);

    Module().Clear();
    Module().SetOutput("DigestFinal", {0xab, 0xcd}, 32);
    EXPECT_EQ(Run(DigestFinal, {"4", "1"}),
              kSessionPrompt +
                  "请输入HashID: [DigestFinal]: 摘要长度(32)\n\t摘要:0xab,0xcd,\n"
                  "[DigestFinal]: 十六进制摘要字符串:  abcd\n");

    Module().Clear();
    // Empty data still makes the MacUpdate call, with count 0.
    EXPECT_EQ(Run(MacUpdate, {"4", "77", ""}),
              kSessionPrompt + "请输入MacID: 请输入数据: [MacUpdate]: success\n");
    EXPECT_EQ(OnlyCall().count, 0u);

    Module().Clear();
    Module().SetOutput("MacFinal", {0x10}, 16);
    EXPECT_EQ(Run(MacFinal, {"4", "77"}),
              kSessionPrompt +
                  "请输入MacID: [MacFinal]: 消息鉴别码长度(16)\n\t消息鉴别码:0x10,\n"
                  "[MacFinal]: 十六进制消息鉴别码字符串:  10\n");
}

TEST_F(StreamClientTest, DigestInitStopsWhenThePublicKeyCannotBeRead)
{
    // Every answer but 0 asks for the key file, also one beyond 32 bits.
    for (const std::string answer : {"-1", "1", "4294967296"}) {
        SCOPED_TRACE(answer);
        Module().Clear();
        // The missing file makes reading the key fail. The final "id" answer would have been the
        // signer ID, which is never asked for.
        const std::string output = Run(DigestInit, {"4", answer, "/nonexistent/key.pem", "id"});
        EXPECT_TRUE(output.starts_with(
            kSessionPrompt + "是否使用sm2公钥(0 不使用(默认), 1 使用): 请输入sm2公钥(pem)文件: " +
            "read pub key error,"))
            << output;
        // The signer prompt is absent, which shows the procedure stops right after the failed key
        // read.
        EXPECT_EQ(output.find("签名者ID"), std::string::npos) << output;
        EXPECT_TRUE(Module().Calls().empty());
    }
}

TEST_F(StreamClientTest, EveryProcedurePrintsItsErrorLine)
{
    struct Case {
        const char* member;
        void (*procedure)();
        std::vector<std::string> answers;
    };
    // Each procedure is given just enough answers to reach its one bus call. DigestInit answers
    // "0" so that no key file is needed.
    const std::vector<Case> cases = {
        {"EncryptInit", EncryptInit, {"1", "2", "", "", ""}},
        {"EncryptUpdate", EncryptUpdate, {"1", "2", "x"}},
        {"EncryptFinal", EncryptFinal, {"1", "2"}},
        {"DecryptInit", DecryptInit, {"1", "2", "", "", ""}},
        {"DecryptUpdate", DecryptUpdate, {"1", "2", "00"}},
        {"DecryptFinal", DecryptFinal, {"1", "2"}},
        {"DigestInit", DigestInit, {"1", "0", ""}},
        {"DigestUpdate", DigestUpdate, {"1", "2", "x"}},
        {"DigestFinal", DigestFinal, {"1", "2"}},
        {"MacInit", MacInit, {"1", "2", "", "", ""}},
        {"MacUpdate", MacUpdate, {"1", "2", "x"}},
        {"MacFinal", MacFinal, {"1", "2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        Module().Clear();
        Module().SetError(c.member, "stream refused");
        // The error line must end the output and carry the member and the scripted text. Members()
        // must show that exactly one call was made.
        const std::string output = Run(c.procedure, c.answers);
        EXPECT_TRUE(output.ends_with(std::string("[ERR] ") + c.member + ": stream refused\n"))
            << output;
        EXPECT_EQ(Module().Members(), std::vector<std::string>{c.member});
    }
}

// ---- the operations of the benchmark ---------------------------------------------------------

TEST_F(StreamClientTest, CipherOperationJoinsUpdateAndFinal)
{
    // The expected result is the 32 update bytes followed by the 16 final bytes, 48 in all. Each
    // reported length matches its byte count here.
    Module().SetOutput("EncryptUpdate", sequence(32), 32);
    Module().SetOutput("EncryptFinal", sequence(16, 0x40), 16);
    ECCBlockCipherParam param;
    param.IV = sequence(16);
    param.IVLen = 16;
    param.PaddingType = 1;
    const Bytes data = sequence(40);
    // Session 11 and key 22 must reach all three calls, and all 40 input bytes go into one update
    // with count 40.
    auto encrypted = CallSM4Encrypt(11, 22, data, param);
    ASSERT_TRUE(encrypted) << encrypted.error().message;
    Bytes expected = sequence(32);
    const Bytes tail = sequence(16, 0x40);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(*encrypted, expected);

    const auto calls = Module().Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].member, "EncryptInit");
    EXPECT_EQ(calls[0].param.IV, param.IV);
    EXPECT_EQ(calls[1].data, data);
    EXPECT_EQ(calls[1].count, 40u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.sessionId, 11u);
        EXPECT_EQ(call.id, 22u);
    }
}

TEST_F(StreamClientTest, CipherOperationRefusesALengthThatDisagrees)
{
    struct Case {
        const char* name;
        std::uint32_t updateLength;
        std::uint32_t finalLength;
        std::vector<std::string> members;
    };
    // In the "update" case, 32 bytes are reported as 16, so the operation stops before
    // DecryptFinal. In the "final" case the update agrees, but 16 bytes reported as 0 fail after
    // DecryptFinal.
    for (const auto& c : {Case{"update", 16, 16, {"DecryptInit", "DecryptUpdate"}},
                          Case{"final", 32, 0, {"DecryptInit", "DecryptUpdate", "DecryptFinal"}}}) {
        SCOPED_TRACE(c.name);
        Module().Clear();
        Module().SetOutput("DecryptUpdate", sequence(32), c.updateLength);
        Module().SetOutput("DecryptFinal", sequence(16), c.finalLength);
        auto decrypted = CallSM4Decrypt(1, 2, sequence(48), ECCBlockCipherParam{});
        ASSERT_FALSE(decrypted);
        // Both cases end with the same message, whichever step disagreed.
        EXPECT_EQ(decrypted.error().message, "len not equal");
        EXPECT_EQ(Module().Members(), c.members);
    }
}

TEST_F(StreamClientTest, CipherOperationAcceptsEmptyOutputsAndStopsAtAFailure)
{
    // With nothing scripted, every step answers empty bytes of length 0. The lengths agree, so
    // empty data encrypts to an empty result.
    auto empty = CallSM4Encrypt(1, 2, {}, ECCBlockCipherParam{});
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->empty());

    Module().Clear();
    // A failing init ends the operation at once. Its error message is passed through unchanged,
    // and no Update or Final call follows.
    Module().SetError("EncryptInit", "no such key");
    auto refused = CallSM4Encrypt(1, 2, sequence(16), ECCBlockCipherParam{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "no such key");
    EXPECT_EQ(Module().Members(), std::vector<std::string>{"EncryptInit"});
}

TEST_F(StreamClientTest, DigestAndMacReturnTheFinalBytesWhateverTheirLength)
{
    // Twenty bytes are reported as 32 and are still returned as they are. Unlike the cipher
    // operations, the digest does not compare lengths.
    Module().SetOutput("DigestFinal", sequence(20), 32);
    ECCPublicKeyBlob key;
    key.BitLen = 256;
    key.XCoordinate = sequence(64);
    key.YCoordinate = sequence(64, 0x80);
    const std::string signerId = "1234567812345678";
    // DigestInit must receive the key, the 16-byte signer ID with count 16, and the 100 data bytes
    // in one update. Update and Final then carry kHashId.
    auto digest = CallSM3Digest(3, key, crypto::AsBytes(signerId), sequence(100));
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, sequence(20));
    auto calls = Module().Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].publicKey.XCoordinate, key.XCoordinate);
    EXPECT_EQ(calls[0].data, Bytes(signerId.begin(), signerId.end()));
    EXPECT_EQ(calls[0].count, 16u);
    EXPECT_EQ(calls[1].id, ScriptedCryptographic::kHashId);
    EXPECT_EQ(calls[1].count, 100u);
    EXPECT_EQ(calls[2].id, ScriptedCryptographic::kHashId);

    Module().Clear();
    // A MAC of 16 bytes reported with length 0 is accepted as well.
    Module().SetOutput("MacFinal", sequence(16), 0);
    ECCBlockCipherParam param;
    param.IV = kDefaultMacIv;
    param.IVLen = 16;
    auto mac = CallMac(3, 9, param, sequence(64));
    ASSERT_TRUE(mac) << mac.error().message;
    EXPECT_EQ(*mac, sequence(16));
    calls = Module().Calls();
    ASSERT_EQ(calls.size(), 3u);
    // MacInit receives key 9 and the given IV, and the update and final steps carry the returned
    // kMacId.
    EXPECT_EQ(calls[0].id, 9u);
    EXPECT_EQ(calls[0].param.IV, kDefaultMacIv);
    EXPECT_EQ(calls[1].id, ScriptedCryptographic::kMacId);
    EXPECT_EQ(calls[2].id, ScriptedCryptographic::kMacId);

    Module().Clear();
    // When DigestUpdate fails, DigestFinal is never called and the error text is returned.
    Module().SetError("DigestUpdate", "stream gone");
    auto failed = CallSM3Digest(3, ECCPublicKeyBlob{}, {}, sequence(1));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "stream gone");
    EXPECT_EQ(Module().Members(), (std::vector<std::string>{"DigestInit", "DigestUpdate"}));
}

// However long the data, each operation sends it whole in exactly one Update.
TEST_F(StreamClientTest, OperationsSendLongDataInOneUpdate)
{
    // The length is three times 32 KiB plus 5, which is 98309 bytes. Splitting it into 32 KiB
    // pieces would show up as four updates instead of one.
    const Bytes data = sequence(3 * 32 * 1024 + 5);
    struct Case {
        const char* update;
        std::function<bool()> run;
    };
    // Nothing is scripted, so every reply is empty with length 0, and each operation succeeds.
    const Case cases[] = {
        {"EncryptUpdate", [&] { return bool(CallSM4Encrypt(1, 2, data, {})); }},
        {"DecryptUpdate", [&] { return bool(CallSM4Decrypt(1, 2, data, {})); }},
        {"DigestUpdate", [&] { return bool(CallSM3Digest(1, ECCPublicKeyBlob{}, {}, data)); }},
        {"MacUpdate", [&] { return bool(CallMac(1, 2, ECCBlockCipherParam{}, data)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.update);
        Module().Clear();
        ASSERT_TRUE(c.run());
        std::vector<Received> updates;
        // Only the update member is counted, because the Init and Final calls also appear in the
        // list.
        for (const auto& call : Module().Calls())
            if (call.member == c.update) updates.push_back(call);
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0].data, data);
        EXPECT_EQ(updates[0].count, data.size());
    }
}

// ---- the export of vimo-cli and the benchmark -----------------------------------------------

// The key bytes are taken as they came, whatever length the module reported beside them.
TEST_F(StreamClientTest, ExportPublicKeyDropsTheReportedLength)
{
    const std::string pem = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    // The same PEM bytes must come back whether the reported length is exact, 0 or 4096.
    for (const std::uint32_t length : {std::uint32_t(pem.size()), 0u, 4096u}) {
        SCOPED_TRACE(length);
        Module().Clear();
        Module().SetOutput("ExportPublicKey", Bytes(pem.begin(), pem.end()), length);
        // Passing false asks for the non-signing key, recorded as constant 0.
        auto exported = CallExportPublicKey(7, false);
        ASSERT_TRUE(exported) << exported.error().message;
        EXPECT_EQ(*exported, Bytes(pem.begin(), pem.end()));
        const Received call = OnlyCall();
        EXPECT_EQ(call.sessionId, 7u);
        EXPECT_EQ(call.constant, 0u) << "the encryption key was asked for";
    }

    Module().Clear();
    Module().SetError("ExportPublicKey", "no key pair");
    // Passing true is recorded as 1, and the scripted error reaches the caller unchanged.
    auto refused = CallExportPublicKey(7, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "no key pair");
    EXPECT_EQ(OnlyCall().constant, 1u);
}

}  // namespace
}  // namespace vimo::testing
