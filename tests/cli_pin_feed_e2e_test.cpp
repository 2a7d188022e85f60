// SPDX-License-Identifier: Apache-2.0
// vimo-cli unattended: PINs fed from a descriptor or a file instead of the terminal, and
// `info` for checking the outcome. The module's own state is checked on the side.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/files.h"
#include "support/module_values.h"
#include "support/private_bus.h"
#include "support/pty_session.h"
#include "vimo/core/wire.h"
#include "vimo/tester/session.h"

namespace vimo::testing {
namespace {

const std::string kAdminPin = "请输入密码主管PIN:\n";
const std::string kUserPin = "请输入普通用户PIN:\n";
const std::string kCurrent = "请输入当前PIN\n";
const std::string kNew = "请输入新的PIN\n";
const std::string kTypePrompt = "请输入需要修改的PIN类型(0 密码主管，1 普通用户)：";
const std::string kInitPrompts =
    kCurrent + kAdminPin + kNew + kAdminPin + kAdminPin + kUserPin + kUserPin;

class CliPinFeedTest : public ModuleTest {
protected:
    RunResult Cli(std::vector<std::string> args, const std::string& input, Environment env = {})
    {
        return RunWithPipes(VIMO_CLI_BIN, {.args = std::move(args), .env = std::move(env)}, input);
    }

    /// The result code of a PIN proved in a fresh session of the test's own connection.
    std::uint32_t Verify(std::uint32_t pinType, const std::string& pin)
    {
        auto opened = Call<std::uint32_t, Bytes>(bus::kSession, "Open");
        EXPECT_TRUE(opened) << opened.error().message;
        if (!opened) return ~0u;
        const auto& [sessionId, salt] = *opened;
        auto reply = Call<std::uint32_t, std::uint32_t>(
            bus::kSession, "VerifyPIN", sessionId, pinType,
            SaltedPinProof(salt, SecretString(pin)).value().str());
        EXPECT_TRUE(Call<>(bus::kSession, "Close", sessionId));
        return reply ? std::get<1>(*reply) : ~0u;
    }
};

TEST_F(CliPinFeedTest, InitPinAndUnlockRunUnattended)
{
    // Standard input carries the PINs and, for `pin`, the PIN type between them.
    const RunResult init = Cli({"init", "--pin-fd", "0"},
                               std::string(kFactoryPin) + "\nadmin-1\nadmin-1\nuser-11\nuser-11\n");
    EXPECT_EQ(init.status, 0);
    EXPECT_EQ(init.out, kInitPrompts);

    const RunResult pin = Cli({"--pin-fd=0", "pin"}, "admin-1\n1\nuser-11\nuser-22\nuser-22\n");
    EXPECT_EQ(pin.status, 0);
    EXPECT_EQ(pin.out, kCurrent + kAdminPin + kTypePrompt + kCurrent + kUserPin + kNew + kUserPin +
                           kUserPin);

    TempDir dir;
    WriteText(dir.Path() / "pins", "  admin-1  trailing words are dropped\nuser-33\nuser-33\n");
    const RunResult unlock = Cli({"unlock", "--pin-file", (dir.Path() / "pins").string()}, "");
    EXPECT_EQ(unlock.status, 0);
    EXPECT_EQ(unlock.out, kCurrent + kAdminPin + kNew + kUserPin + kUserPin);

    EXPECT_EQ(Verify(0, "admin-1"), 0u);
    EXPECT_EQ(Verify(1, "user-33"), 0u);
}

TEST_F(CliPinFeedTest, MissingPinFailsBeforeTheModuleCountsIt)
{
    const RunResult init =
        Cli({"init"}, std::string(kFactoryPin) + "\nadmin-1\n", {{"VIMO_PIN_FD", "0"}});
    EXPECT_EQ(init.status, 255);
    EXPECT_EQ(init.out, kCurrent + kAdminPin + kNew + kAdminPin + kAdminPin +
                            "[ERR] input pin: no PIN left in PIN descriptor 0\n");

    const RunResult info = Cli({"info"}, "");
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("Administrator PIN: 10 of 10 retries left, factory PIN\n"),
              std::string::npos)
        << info.out;
}

// A line longer than any PIN, or input that never ends a line, fails at once: it neither
// fills memory nor reaches the module.
TEST_F(CliPinFeedTest, OverlongLinesFailBeforeTheModuleSeesThem)
{
    const struct {
        std::vector<std::string> args;
        std::string input;
        std::string source;
    } cases[] = {
        {{"init", "--pin-fd", "0"}, std::string(5000, '1') + "\n", "PIN descriptor 0"},
        {{"init", "--pin-file", "/dev/zero"}, "", "PIN file /dev/zero"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const RunResult init = Cli(c.args, c.input);
        EXPECT_EQ(init.status, 255);
        EXPECT_EQ(init.out, kCurrent + kAdminPin + "[ERR] input pin: a line of " + c.source +
                                " is longer than 1024 bytes, the longest PIN\n");
    }
    const RunResult info = Cli({"info"}, "");
    EXPECT_NE(info.out.find("Administrator PIN: 10 of 10 retries left, factory PIN\n"),
              std::string::npos)
        << "no attempt may be counted: " << info.out;
}

TEST_F(CliPinFeedTest, BenchmarkTakesTheUserPinFromTheFeed)
{
    // A wrong fed PIN must reach the login; without the feed the run would stop at once
    // with "No user pin input".
    const RunResult run = Cli({"benchmark", "--pin-fd", "0"}, "wrong-pin\n");
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out,
              "[ERR] verify pin: " + std::to_string(kPinIncorrect) + " . Remain retry count: 9\n");

    // A feed without a PIN is not made up for by VIMO_USER.
    const RunResult empty = Cli({"benchmark", "--pin-fd", "0"}, "", {{"VIMO_USER", kFactoryPin}});
    EXPECT_EQ(empty.status, 255);
    EXPECT_EQ(empty.out, "No user pin input\n");
}

TEST_F(CliPinFeedTest, InfoReportsStateAndPins)
{
    const RunResult text = Cli({"info"}, "");
    EXPECT_EQ(text.status, 0);
    const std::regex kText(
        "Devices:           vimo-soft-0\n"
        "Default device:    vimo-soft-0\n"
        "State:             VimoInit \\(2\\)\n"
        "Serial number:     [0-9A-Fa-f]{16}\n"
        "Manufacturer:      vimo\n"
        "Version:           1\\.0\n"
        "Administrator PIN: 10 of 10 retries left, factory PIN\n"
        "User PIN:          10 of 10 retries left, factory PIN\n");
    EXPECT_TRUE(std::regex_match(text.out, kText)) << text.out;

    ASSERT_EQ(Verify(1, "wrong-pin"), kPinIncorrect);
    const RunResult json = Cli({"info", "--json"}, "");
    EXPECT_EQ(json.status, 0);
    for (const char* expected :
         {"\t\"devices\": [\"vimo-soft-0\"],\n", "\t\"state\": 2,\n",
          "\t\"stateName\": \"VimoInit\",\n", "\"Label\": \"vimo-soft-0\"",
          "\t\t\"user\": {\"maxRetries\": 10, \"remainingRetries\": 9, \"factoryPIN\": true}\n"})
        EXPECT_NE(json.out.find(expected), std::string::npos) << expected << "\n" << json.out;
    EXPECT_TRUE(json.out.starts_with("{\n") && json.out.ends_with("\n}\n")) << json.out;
}

}  // namespace
}  // namespace vimo::testing
