// SPDX-License-Identifier: Apache-2.0
// vimo-cli entry: usage, statuses and the words it knows.
#include <gtest/gtest.h>

#include "support/private_bus.h"
#include "support/pty_session.h"

namespace vimo::testing {
namespace {

const std::string kUsage =
    "Usage: vimo-cli [subcmd]\n\n"
    "\tProvide DBus interfaces, management ukey and some subcmds\n"
    "\tIf no args are entered, will run as a daemon.\n\n"
    "Subcmd:\n"
    "\tinit  : Initialize the key module.\n"
    "\treset : Reset the key module.\n"
    "\timport: Import certificate into key module.\n"
    "\texport: Export pubkey or certificate from key module.\n"
    "\tpin: Set the role pin.\n"
    "\tunlock: Unlock user and reset PIN.\n"
    "\tbenchmark: Benchmark performance tests.\n\n"
    "Example:\n"
    "\tInit\t: vimo-cli init\n\n";

using CliTest = ModuleTest;

TEST_F(CliTest, UsageForAnythingButOneWord)
{
    const std::vector<std::vector<std::string>> commandLines = {
        {}, {"init", "extra"}, {"-h"}, {"--help"}};
    for (const auto& args : commandLines) {
        SCOPED_TRACE(args.empty() ? std::string("(none)") : args[0]);
        const RunResult run = RunWithPipes(VIMO_CLI_BIN, {.args = args, .env = {}, .cwd = {}});
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.out, kUsage);
    }
}

TEST_F(CliTest, UnknownWordDoesNothing)
{
    for (const char* word : {"Init", "status"}) {
        SCOPED_TRACE(word);
        const RunResult run = RunWithPipes(VIMO_CLI_BIN, {.args = {word}, .env = {}, .cwd = {}});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
}  // namespace vimo::testing
