// SPDX-License-Identifier: Apache-2.0
// vimo-cli init, reset, pin and unlock end to end: typed at a pseudo-terminal, against the
// software module, with exact output; the module's own state is checked on the side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/module_values.h"
#include "support/private_bus.h"
#include "support/prompts.h"
#include "support/pty_session.h"
#include "vimo/core/wire.h"
#include "vimo/tester/session.h"

namespace vimo::testing {
namespace {

const std::string kAdminPin = "请输入密码主管PIN:";
const std::string kUserPin = "请输入普通用户PIN:";
const std::string kCurrent = "请输入当前PIN\n";
const std::string kNew = "请输入新的PIN\n";
const std::string kTypePrompt = "请输入需要修改的PIN类型(0 密码主管，1 普通用户)：";
// What vimo-cli adds on standard error, which the terminal shows after standard output.
const std::string kWrongPin = "wrong PIN\n";
const std::string kChanged = "Changed the PIN.\n";
constexpr std::uint32_t kUserMaxRetries = 3;

struct CliRun {
    int status = -1;
    std::string output;
};

struct Outcome {
    std::uint32_t result = 0;
    std::uint32_t retries = 0;
};

std::string entered(const std::string& prompt)
{
    return prompt + "\n";
}

class CliAdminTest : public ModuleTest {
protected:
    std::string Config() const override
    {
        return "user_max_retries = " + std::to_string(kUserMaxRetries) + "\n";
    }

    /// Runs vimo-cli with one word, typing each answer once its prompt is shown.
    CliRun Cli(const std::string& word, const std::vector<Step>& steps)
    {
        PtySession cli(VIMO_CLI_BIN, {.args = {word}, .env = {}, .cwd = {}});
        AnswerPrompts(cli, steps);
        const int status = cli.Wait();
        return {status, cli.Output()};
    }

    static std::vector<Step> InitSteps(const std::string& current, const std::string& newAdmin,
                                       const std::string& newUser)
    {
        return {{kAdminPin, current},
                {kAdminPin, newAdmin},
                {kAdminPin, newAdmin},
                {kUserPin, newUser},
                {kUserPin, newUser}};
    }

    void Initialize(const std::string& newAdmin, const std::string& newUser)
    {
        const CliRun run = Cli("init", InitSteps(kFactoryPin, newAdmin, newUser));
        ASSERT_EQ(run.status, 0) << run.output;
    }

    /// Verifies a PIN in a fresh session of the test's own connection, as any client would.
    Outcome VerifyDirect(std::uint32_t pinType, const std::string& pin)
    {
        auto opened = Call<std::uint32_t, Bytes>(bus::kSession, "Open");
        EXPECT_TRUE(opened) << opened.error().message;
        if (!opened) return {};
        const auto& [sessionId, salt] = *opened;
        auto reply = Call<std::uint32_t, std::uint32_t>(
            bus::kSession, "VerifyPIN", sessionId, pinType,
            SaltedPinProof(salt, SecretString(pin)).value().str());
        EXPECT_TRUE(Call<>(bus::kSession, "Close", sessionId));
        EXPECT_TRUE(reply) << reply.error().message;
        if (!reply) return {};
        return {std::get<1>(*reply), std::get<0>(*reply)};
    }

    std::uint32_t RemainingRetries(std::uint32_t pinType)
    {
        auto info = Call<std::uint32_t, std::uint32_t, std::uint32_t, bool>(bus::kRoot,
                                                                            "GetPINInfo", pinType);
        EXPECT_TRUE(info) << info.error().message;
        return info ? std::get<2>(*info) : 0;
    }

    std::uint32_t State()
    {
        auto state = Call<std::uint32_t>(bus::kRoot, "GetState");
        EXPECT_TRUE(state) << state.error().message;
        return state ? std::get<0>(*state) : 0;
    }
};

const std::string kInitPrompts = kCurrent + entered(kAdminPin) + kNew + entered(kAdminPin) +
                                 entered(kAdminPin) + entered(kUserPin) + entered(kUserPin);

std::string verifyRefused(std::uint32_t retries)
{
    return "[ERR] verify pin: " + std::to_string(kPinIncorrect) +
           " . Remain retry count: " + std::to_string(retries) + "\n" + kWrongPin;
}

// ---- init and reset --------------------------------------------------------------------

TEST_F(CliAdminTest, InitSetsBothPinsAndPrintsOnlyPrompts)
{
    ASSERT_EQ(State(), 2u);
    const CliRun run = Cli("init", InitSteps(kFactoryPin, "111111", "222222"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, kInitPrompts + "Initialised the key module.\n");
    EXPECT_EQ(State(), 3u);
    EXPECT_EQ(VerifyDirect(0, "111111").result, 0u);
    EXPECT_EQ(VerifyDirect(1, "222222").result, 0u);
    EXPECT_EQ(VerifyDirect(0, kFactoryPin).result, kPinIncorrect);
}

TEST_F(CliAdminTest, ResetAsksTheSameAndSetsTheTypedPins)
{
    Initialize("111111", "222222");
    const CliRun run = Cli("reset", InitSteps("111111", "333333", "444444"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, kInitPrompts + "Reset the key module.\n");
    EXPECT_EQ(VerifyDirect(0, "333333").result, 0u);
    EXPECT_EQ(VerifyDirect(1, "444444").result, 0u);
}

TEST_F(CliAdminTest, WrongAdministratorPinStopsAtTheLogin)
{
    const CliRun init = Cli("init", InitSteps("87654321", "111111", "222222"));
    EXPECT_EQ(init.status, 255);
    EXPECT_EQ(init.output, kInitPrompts + verifyRefused(9));
    EXPECT_EQ(State(), 2u);

    const CliRun pin = Cli("pin", {{kAdminPin, "87654321"},
                                   {kTypePrompt, "0"},
                                   {kAdminPin, "111111"},
                                   {kAdminPin, "111111"}});
    EXPECT_EQ(pin.status, 255);
    EXPECT_EQ(pin.output, kCurrent + entered(kAdminPin) + kTypePrompt + kNew + entered(kAdminPin) +
                              entered(kAdminPin) + verifyRefused(8));

    const CliRun unlock =
        Cli("unlock", {{kAdminPin, "87654321"}, {kUserPin, "111111"}, {kUserPin, "111111"}});
    EXPECT_EQ(unlock.status, 255);
    EXPECT_EQ(unlock.output, kCurrent + entered(kAdminPin) + kNew + entered(kUserPin) +
                                 entered(kUserPin) + verifyRefused(7));

    // An empty current PIN is not the client's to refuse: it is proved and the module answers.
    const CliRun empty = Cli("init", InitSteps("", "111111", "222222"));
    EXPECT_EQ(empty.status, 255);
    EXPECT_EQ(empty.output, kInitPrompts + verifyRefused(6));
    EXPECT_EQ(VerifyDirect(0, kFactoryPin).result, 0u);
}

TEST_F(CliAdminTest, RefusedNewPinsReachNoSession)
{
    // The current administrator PIN is wrong on purpose: any login attempt would cost a retry.
    const std::string wrong = "00000000";
    const std::string adminPrompts =
        kCurrent + entered(kAdminPin) + kNew + entered(kAdminPin) + entered(kAdminPin);
    const std::string allPrompts = adminPrompts + entered(kUserPin) + entered(kUserPin);
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"both new administrator entries empty",
         {{kAdminPin, wrong}, {kAdminPin, ""}, {kAdminPin, ""}},
         adminPrompts},
        {"administrator confirmation differs",
         {{kAdminPin, wrong}, {kAdminPin, "111111"}, {kAdminPin, "111112"}},
         adminPrompts},
        {"administrator confirmation empty",
         {{kAdminPin, wrong}, {kAdminPin, "111111"}, {kAdminPin, ""}},
         adminPrompts},
        {"user confirmation differs",
         {{kAdminPin, wrong},
          {kAdminPin, "111111"},
          {kAdminPin, "111111"},
          {kUserPin, "222222"},
          {kUserPin, "222223"}},
         allPrompts},
        {"both new user entries empty", InitSteps(wrong, "111111", ""), allPrompts},
    };
    for (const auto& [name, steps, prompts] : cases) {
        SCOPED_TRACE(name);
        const CliRun run = Cli("init", steps);
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.output, prompts + "[ERR] PIN 不一致\n");
    }
    EXPECT_EQ(RemainingRetries(0), 10u);
    EXPECT_EQ(State(), 2u);

    const CliRun unlock = Cli("unlock", {{kAdminPin, wrong}, {kUserPin, ""}, {kUserPin, ""}});
    EXPECT_EQ(unlock.status, 255);
    EXPECT_EQ(unlock.output, kCurrent + entered(kAdminPin) + kNew + entered(kUserPin) +
                                 entered(kUserPin) + "[ERR] PIN 不一致\n");
    const CliRun pin = Cli("pin", {{kAdminPin, wrong},
                                   {kTypePrompt, "1"},
                                   {kUserPin, "x"},
                                   {kUserPin, "1"},
                                   {kUserPin, "2"}});
    EXPECT_EQ(pin.status, 255);
    EXPECT_EQ(pin.output, kCurrent + entered(kAdminPin) + kTypePrompt + kCurrent +
                              entered(kUserPin) + kNew + entered(kUserPin) + entered(kUserPin) +
                              "[ERR] PIN 不一致\n");
    EXPECT_EQ(RemainingRetries(0), 10u);
}

TEST_F(CliAdminTest, WithoutATerminalNoPinCanBeRead)
{
    for (const char* word : {"init", "reset", "pin", "unlock"}) {
        SCOPED_TRACE(word);
        const RunResult run =
            RunWithPipes(VIMO_CLI_BIN, {.args = {word}, .env = {}, .cwd = {}}, "12345678\n");
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.out, kCurrent + "[ERR] input pin: Inappropriate ioctl for device\n");
    }
}

// ---- pin -------------------------------------------------------------------------------

TEST_F(CliAdminTest, PinChangesEitherRole)
{
    Initialize("111111", "222222");
    const std::string adminChange = kCurrent + entered(kAdminPin) + kTypePrompt + kNew +
                                    entered(kAdminPin) + entered(kAdminPin);
    const std::string userChange = kCurrent + entered(kAdminPin) + kTypePrompt + kCurrent +
                                   entered(kUserPin) + kNew + entered(kUserPin) + entered(kUserPin);

    // Type 0: the one administrator PIN serves for the login and as the old PIN.
    CliRun run = Cli(
        "pin",
        {{kAdminPin, "111111"}, {kTypePrompt, "0"}, {kAdminPin, "333333"}, {kAdminPin, "333333"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, adminChange + kChanged);
    EXPECT_EQ(VerifyDirect(0, "333333").result, 0u);

    // Type 1: the administrator logs in, the user's current PIN is the old PIN.
    run = Cli("pin", {{kAdminPin, "333333"},
                      {kTypePrompt, "1"},
                      {kUserPin, "222222"},
                      {kUserPin, "444444"},
                      {kUserPin, "444444"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, userChange + kChanged);
    EXPECT_EQ(VerifyDirect(1, "444444").result, 0u);

    // An answer that is no number means type 0.
    run = Cli("pin", {{kAdminPin, "333333"},
                      {kTypePrompt, "abc"},
                      {kAdminPin, "555555"},
                      {kAdminPin, "555555"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, adminChange + kChanged);
    EXPECT_EQ(VerifyDirect(0, "555555").result, 0u);

    run = Cli("pin", {{kAdminPin, "555555"}, {kTypePrompt, "2"}});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.output, kCurrent + entered(kAdminPin) + kTypePrompt + "[ERR] 无效的 pin 类型\n");

    // A wrong current user PIN is the module's refusal, counted against the user.
    run = Cli("pin", {{kAdminPin, "555555"},
                      {kTypePrompt, "1"},
                      {kUserPin, "000000"},
                      {kUserPin, "777777"},
                      {kUserPin, "777777"}});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.output, userChange + "[ERR] change pin: " + std::to_string(kPinIncorrect) +
                              " . Remain retry count: " + std::to_string(kUserMaxRetries - 1) +
                              "\n" + kWrongPin);
    EXPECT_EQ(VerifyDirect(1, "444444").result, 0u);
}

// ---- unlock ----------------------------------------------------------------------------

TEST_F(CliAdminTest, UnlockGivesTheLockedUserANewPin)
{
    Initialize("111111", "222222");
    for (std::uint32_t left = kUserMaxRetries; left > 0; --left) {
        const Outcome wrong = VerifyDirect(1, "000000");
        EXPECT_EQ(wrong.result, kPinIncorrect);
        EXPECT_EQ(wrong.retries, left - 1);
    }
    EXPECT_EQ(VerifyDirect(1, "222222").result, kPinLocked);

    const CliRun run =
        Cli("unlock", {{kAdminPin, "111111"}, {kUserPin, "666666"}, {kUserPin, "666666"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, kCurrent + entered(kAdminPin) + kNew + entered(kUserPin) +
                              entered(kUserPin) + "Unlocked the user and set the new user PIN.\n");
    const Outcome unlocked = VerifyDirect(1, "666666");
    EXPECT_EQ(unlocked.result, 0u);
    EXPECT_EQ(unlocked.retries, kUserMaxRetries);

    // The new PINs work for the next subcommand.
    const CliRun pin = Cli("pin", {{kAdminPin, "111111"},
                                   {kTypePrompt, "1"},
                                   {kUserPin, "666666"},
                                   {kUserPin, "777777"},
                                   {kUserPin, "777777"}});
    EXPECT_EQ(pin.status, 0) << pin.output;
    EXPECT_EQ(VerifyDirect(1, "777777").result, 0u);
}

}  // namespace
}  // namespace vimo::testing
