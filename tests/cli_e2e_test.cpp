// SPDX-License-Identifier: Apache-2.0
// vimo-cli entry: usage, statuses and the words it knows.
#include <gtest/gtest.h>

#include <regex>

#include "support/private_bus.h"
#include "support/pty_session.h"

namespace vimo::testing {
namespace {

// Covers vimo-cli's command-line entry: exact usage text and exit statuses for bad, help and
// version command lines, and the checks on the PIN feed that run before any prompt. Most runs use
// separate pipes, so standard output and standard error are compared apart; the terminal case uses
// a pseudo-terminal so that descriptor 0 is a terminal.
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
    "\tInit\t: vimo-cli init\n\n"
    "Administration:\n"
    "\tinfo [--json]: Show the devices, the state and the PIN retry counters.\n"
    "\t--pin-fd N    : Read the PINs from file descriptor N instead of the terminal,\n"
    "\t                one per line, in the order the subcommand asks for them.\n"
    "\t--pin-file F  : The same from file F. VIMO_PIN_FD=N works as --pin-fd N.\n"
    "\t--version     : Print the version.\n"
    "\tAn unknown subcmd prints this text and fails.\n\n"
    "Keys and signatures (the user PIN; FILE, SIG are file names):\n"
    "\tkeygen [--replace]   : Make the signing key pair and print its public key (PEM).\n"
    "\t                       --replace: replace the one the device has.\n"
    "\timport-key FILE      : Import the encryption key pair of a PKCS#8 file (PEM or\n"
    "\t                       DER); an encrypted file's password follows the PIN.\n"
    "\tsign FILE [-o SIG]   : Sign FILE (SM3, signer ID 1234567812345678); the DER\n"
    "\t                       signature goes to SIG, by default FILE.sig.\n"
    "\tverify FILE SIG      : Check a DER signature with the signing key. Exit status\n"
    "\t                       0: valid, 1: not valid, 255: could not check.\n"
    "\tlist [--json]        : Show each device's key pairs and certificates.\n"
    "\t--device NAME        : Work on device NAME; your default device stays as it is.\n"
    "\t--quiet              : No prompts and no success lines, for scripts.\n"
    "\t-h, --help           : Print this text.\n\n";

using CliTest = ModuleTest;

// Each bad command line exits with 255, prints the usage alone on standard output and prints one
// line on standard error that names the problem.
TEST_F(CliTest, UsageForAnythingButOneKnownWord)
{
    // Standard output is the usage text alone; standard error says what is wrong.
    const std::vector<std::pair<std::vector<std::string>, std::string>> commandLines = {
        {{}, "no subcmd given"},
        {{"init", "extra"}, "unexpected word \"extra\" after init"},
        {{"Init"}, "unknown subcmd \"Init\""},
        {{"status"}, "unknown subcmd \"status\""},
        {{"exprot"}, "unknown subcmd \"exprot\""},
        {{"--bogus"}, "unknown option --bogus"},
        {{"init", "--pin-fd"}, "--pin-fd needs a value"},
        {{"init", "--json"}, "--json does not go with init"},
        {{"--version", "init"}, "--version does not go with init"},
        {{"keygen", "--json"}, "--json does not go with keygen"},
        {{"info", "-o", "x"}, "-o does not go with info"},
        {{"sign"}, "sign needs FILE"},
        {{"verify", "a"}, "verify needs FILE SIG"},
        {{"verify", "a", "b", "c"}, "unexpected word \"c\" after verify"},
        {{"import-key"}, "import-key needs FILE"},
    };
    for (const auto& [args, problem] : commandLines) {
        SCOPED_TRACE(problem);
        // Pipes, not a terminal, keep standard output and standard error apart so each can be
        // compared exactly.
        const RunResult run = RunWithPipes(VIMO_CLI_BIN, {.args = args, .env = {}, .cwd = {}});
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.out, kUsage);
        EXPECT_EQ(run.err, "vimo-cli: " + problem + "\n");
    }
}

TEST_F(CliTest, HelpSucceeds)
{
    for (const char* help : {"-h", "--help"}) {
        SCOPED_TRACE(help);
        // The help flag after a known word still succeeds with status 0, the usage and nothing on
        // standard error.
        const RunResult run = RunWithPipes(VIMO_CLI_BIN, {.args = {"init", help}});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, kUsage);
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(CliTest, VersionNeedsNoBus)
{
    // The system bus address points to a path that does not exist, so success shows that --version
    // is answered without connecting.
    const RunResult run = RunWithPipes(
        VIMO_CLI_BIN,
        {.args = {"--version"}, .env = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}}});
    EXPECT_EQ(run.status, 0);
    // Any three dot-separated numbers are accepted, so the test does not depend on a particular
    // version.
    EXPECT_TRUE(std::regex_match(run.out, std::regex("vimo-cli [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << run.out;
}

TEST_F(CliTest, UnusablePinFeedFailsBeforeAnyPrompt)
{
    // Each case fails with status 255 before any prompt: descriptor 9 is not open in the child,
    // "x" and a negative value are not accepted as a descriptor number, and the PIN file does not
    // exist.
    const std::vector<std::pair<ChildOptions, std::string>> cases = {
        {{.args = {"init", "--pin-fd", "9"}},
         "[ERR] input pin: PIN descriptor 9 is not open for reading\n"},
        {{.args = {"init", "--pin-fd=x"}},
         "[ERR] input pin: PIN descriptor must be a number, got \"x\"\n"},
        {{.args = {"init"}, .env = {{"VIMO_PIN_FD", "-1"}}},
         "[ERR] input pin: PIN descriptor must be a number, got \"-1\"\n"},
        {{.args = {"pin", "--pin-file", "/nonexistent/pins"}},
         "[ERR] input pin: cannot open PIN file /nonexistent/pins: No such file or directory\n"},
    };
    for (const auto& [options, expected] : cases) {
        SCOPED_TRACE(expected);
        // These errors come on standard output, not standard error, so run.out holds the whole
        // expected text.
        const RunResult run = RunWithPipes(VIMO_CLI_BIN, options);
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.out, expected);
    }
}

TEST_F(CliTest, PinFeedFromATerminalIsRefused)
{
    // Inside a pseudo-terminal, descriptor 0 is the terminal itself, which the program refuses as
    // a PIN feed.
    PtySession cli(VIMO_CLI_BIN, {.args = {"init", "--pin-fd", "0"}});
    EXPECT_EQ(cli.Wait(), 255);
    EXPECT_EQ(
        cli.Output(),
        "[ERR] input pin: PIN descriptor 0 is a terminal; leave out the PIN feed to type PINs "
        "hidden\n");
}

}  // namespace
}  // namespace vimo::testing
