// SPDX-License-Identifier: Apache-2.0
// vimo-cli keygen, import-key, sign, verify, list and --device end to end: through a
// pseudo-terminal with exact output, PINs from a PIN file, against the software module with
// two devices. Keys and signatures are checked with the openssl command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/module_login.h"
#include "support/module_values.h"
#include "support/openssl_cli.h"
#include "support/private_bus.h"
#include "support/pty_session.h"
#include "vimo/core/wire.h"

namespace vimo::testing {
namespace {

namespace fs = std::filesystem;

// Drives vimo-cli's keygen, import-key, sign, verify, list, info and --device through a
// pseudo-terminal, with each PIN or password written to a feed file passed with --pin-file. The
// module is configured with two devices and two user retries. The helpers read the module's own
// answers over the bus for the default device, and openssl generates keys and checks signatures
// and keys, so every expected output is built from independent values. Exit statuses follow the
// usage text: 0 success, 1 invalid signature, 255 failure.
const std::string kLogin = "请输入当前PIN\n请输入普通用户PIN:\n";
const std::string kPasswordPrompt = "请输入sm2私钥文件密码: \n";
const std::string kMadeSigningPair = "Made the signing key pair.\n";
const std::string kImported = "Imported the encryption key pair.\n";
// Completed with -inkey, -in and -sigfile; the SM3 digest and signer ID match what sign uses, so
// openssl can verify the CLI's signatures.
const std::string kVerifyCommand =
    "pkeyutl -verify -rawin -digest sm3 -pkeyopt distid:1234567812345678 -pubin ";

struct CliRun {
    int status = -1;
    std::string output;
};

class CliKeysTest : public ModuleTest {
protected:
    // Two devices let --device be told apart from the default. Two user retries make the lock
    // reachable in three runs.
    std::string Config() const override
    {
        return "devices = dev-a, dev-b\nuser_max_retries = 2\npin_throttle_after = 100\n";
    }

    void SetUp() override
    {
        ModuleTest::SetUp();
        WriteText(Dir() / "pin", kFactoryPin + "\n");
    }

    /// Runs vimo-cli in the work directory, PINs (and passwords) from the lines of `feed`.
    CliRun Cli(std::vector<std::string> args, const std::string& feed = kFactoryPin + "\n")
    {
        WriteText(Dir() / "feed", feed);
        args.insert(args.end(), {"--pin-file", (Dir() / "feed").string()});
        PtySession cli(VIMO_CLI_BIN, {.args = std::move(args), .env = {}, .cwd = Dir().string()});
        const int status = cli.Wait();
        return {status, cli.Output()};
    }

    /// A session of the test's own connection on the default device, the user logged in.
    std::uint32_t UserSession() { return LogInOn(Client(), kUser, kFactoryPin).sid; }

    /// The module's PEM of a public key of the default device; empty when it has none.
    std::string ModulePublicKey(bool signing)
    {
        // Works on the default device only. A failed export is not flagged, so "" stands for "no
        // such key".
        const std::uint32_t sid = UserSession();
        auto pem = Call<Bytes, std::uint32_t>(bus::kCryptographic, "ExportPublicKey", sid, signing);
        EXPECT_TRUE(Call<>(bus::kSession, "Close", sid));
        return pem ? std::string(std::get<0>(*pem).begin(), std::get<0>(*pem).end()) : "";
    }

    /// openssl's "PUBLIC KEY" PEM of the key in `file`.
    std::string OpensslPublicKey(const std::string& file, const std::string& options = "")
    {
        // `options` is "-pubin" when the file already holds a public key. pub.tmp is overwritten
        // on each call.
        EXPECT_TRUE(
            RunOpenssl(Dir(), "pkey " + options + " -in " + file + " -pubout -out pub.tmp"));
        return ReadText(Dir() / "pub.tmp");
    }

    std::string DefaultDevice()
    {
        auto info = Call<ModuleInfo>(bus::kRoot, "GetInfo");
        EXPECT_TRUE(info) << info.error().message;
        // The label of the device GetInfo reports, which is the default for this Unix user.
        return info ? std::get<0>(*info).DevInfo.Label : "";
    }

    const fs::path& Dir() const { return m_work.Path(); }

    TempDir m_work;
};

// ---- keygen, sign, verify ---------------------------------------------------------------

TEST_F(CliKeysTest, KeygenSignAndVerifyAgreeWithOpenssl)
{
    // 100 KiB of 'm', a NUL byte, then "end": 102404 bytes. openssl reads the whole file, so its
    // acceptance shows the signature covers the bytes after the NUL too.
    WriteText(Dir() / "msg", std::string(100 * 1024, 'm') + std::string(1, '\0') + "end");
    const std::string noSigningPair =
        ": the module has no signing key pair; make it first with \"vimo-cli keygen\"\n";
    // Before keygen the module has no signing pair; the login still happens, and the refusal
    // follows it.
    CliRun run = Cli({"sign", "msg"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.output, kLogin + "[ERR] sign" + noSigningPair);

    run = Cli({"keygen"});
    EXPECT_EQ(run.status, 0);
    const std::string first = ModulePublicKey(true);
    ASSERT_FALSE(first.empty());
    // keygen prints the new public key, which must equal the module's own PEM, followed by the
    // success line.
    EXPECT_EQ(run.output, kLogin + first + kMadeSigningPair);
    WriteText(Dir() / "first.pem", first);
    EXPECT_EQ(OpensslPublicKey("first.pem", "-pubin"), first);

    // A second keygen without --replace is refused, and the first key must still be there.
    run = Cli({"keygen"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.output, kLogin +
                              "[ERR] keygen: the module has a signing key pair already; "
                              "--replace makes a new one, and the old one is lost\n");
    EXPECT_EQ(ModulePublicKey(true), first);

    run = Cli({"keygen", "--replace"});
    EXPECT_EQ(run.status, 0);
    const std::string second = ModulePublicKey(true);
    EXPECT_NE(second, first);
    // --replace prints the new key, then the old one after the "Replaced" line, then the success
    // line.
    EXPECT_EQ(run.output, kLogin + second + "Replaced the signing key pair. Its public key was:\n" +
                              first + kMadeSigningPair);
    WriteText(Dir() / "second.pem", second);

    run = Cli({"sign", "msg"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, kLogin + "Wrote the signature of msg to msg.sig.\n");
    // The signature verifies with the new key and not with the replaced one, so signing uses the
    // current pair.
    EXPECT_TRUE(RunOpenssl(Dir(), kVerifyCommand + "-inkey second.pem -in msg -sigfile msg.sig"));
    EXPECT_FALSE(RunOpenssl(Dir(), kVerifyCommand + "-inkey first.pem -in msg -sigfile msg.sig"));
    // -o may come before FILE; the signature then goes to out.der instead of msg.sig.
    run = Cli({"sign", "-o", "out.der", "msg"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, kLogin + "Wrote the signature of msg to out.der.\n");
    EXPECT_TRUE(RunOpenssl(Dir(), kVerifyCommand + "-inkey second.pem -in msg -sigfile out.der"));
}

TEST_F(CliKeysTest, VerifyTellsValidFromInvalidFromUncheckable)
{
    ASSERT_EQ(Cli({"keygen"}).status, 0);
    WriteText(Dir() / "msg", "message\n");
    WriteText(Dir() / "other", "another message\n");
    WriteText(Dir() / "garbage.sig", "not DER");
    ASSERT_EQ(Cli({"sign", "msg"}).status, 0);
    // A signature by another key, made and checked by openssl itself.
    ASSERT_TRUE(RunOpenssl(Dir(), "genpkey -algorithm SM2 -out stranger.pem"));
    ASSERT_TRUE(RunOpenssl(Dir(),
                           "pkeyutl -sign -rawin -digest sm3 -pkeyopt "
                           "distid:1234567812345678 -inkey stranger.pem -in msg "
                           "-out stranger.sig"));

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;
    };
    const std::vector<Case> cases = {
        {{"verify", "msg", "msg.sig"}, 0, kLogin + "The signature is valid.\n"},
        {{"verify", "other", "msg.sig"},
         1,
         kLogin + "[ERR] verify: the signature does not match other and the signing key\n"},
        {{"verify", "msg", "stranger.sig"},
         1,
         kLogin + "[ERR] verify: the signature does not match msg and the signing key\n"},
        {{"verify", "msg", "missing.sig"},
         255,
         "[ERR] read signature file: open missing.sig: No such file or directory\n"},
        {{"verify", "msg", "--quiet", "msg.sig"}, 0, ""},
    };
    for (const auto& [args, status, output] : cases) {
        SCOPED_TRACE(args[1] + " " + args.back());
        const CliRun run = Cli(args);
        EXPECT_EQ(run.status, status);
        EXPECT_EQ(run.output, output);
    }
    // Only the prefix is fixed, because the parse error's wording comes after it.
    const CliRun garbage = Cli({"verify", "msg", "garbage.sig"});
    EXPECT_EQ(garbage.status, 255);
    EXPECT_TRUE(garbage.output.starts_with("[ERR] read signature file: ")) << garbage.output;
}

TEST_F(CliKeysTest, WrongAndLockedPinsAreExplained)
{
    // With two retries, the first wrong PIN leaves 1 and the second leaves 0. The third run uses
    // the right PIN and still gets the locked code, so the lock holds.
    const std::string refused = "[ERR] verify pin: " + std::to_string(kPinIncorrect) +
                                " . Remain retry count: 1\nwrong PIN\n";
    CliRun run = Cli({"keygen"}, "00000000\n");
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.output, kLogin + refused);
    // --quiet drops the login prompts, but the error lines remain.
    run = Cli({"keygen", "--quiet"}, "00000000\n");
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.output, "[ERR] verify pin: " + std::to_string(kPinIncorrect) +
                              " . Remain retry count: 0\nwrong PIN\n");
    run = Cli({"keygen"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.output, kLogin + "[ERR] verify pin: " + std::to_string(kPinLocked) +
                              " . Remain retry count: 0\nPIN locked\n");
}

// ---- import-key ------------------------------------------------------------------------

TEST_F(CliKeysTest, ImportKeyTakesOpensslKeyFiles)
{
    // One key per form, so that each import is seen to replace the one before.
    ASSERT_TRUE(RunOpenssl(Dir(), "genpkey -algorithm SM2 -out plain.pem"));
    // Each source key is different, so each import's public key differs from the one before and
    // the "Replaced" line can be checked.
    ASSERT_TRUE(RunOpenssl(Dir(), "genpkey -algorithm SM2 -out k2.pem"));
    ASSERT_TRUE(RunOpenssl(Dir(), "pkcs8 -topk8 -nocrypt -in k2.pem -outform DER -out plain.der"));
    ASSERT_TRUE(RunOpenssl(Dir(), "genpkey -algorithm SM2 -out k3.pem"));
    ASSERT_TRUE(RunOpenssl(Dir(),
                           "pkcs8 -topk8 -in k3.pem -v2 aes-256-cbc -passout "
                           "pass:secret-pw -out aes.pem"));
    ASSERT_TRUE(RunOpenssl(Dir(), "genpkey -algorithm SM2 -out k4.pem"));
    ASSERT_TRUE(WriteSm3Pbes2Key(Dir(), "k4.pem", "secret-pw", 2048, "sm4.pem"));
    ASSERT_TRUE(RunOpenssl(Dir(), "genpkey -algorithm SM2 -out k5.pem"));
    ASSERT_TRUE(RunOpenssl(Dir(),
                           "pkcs8 -topk8 -in k5.pem -v2 aes-128-cbc -passout "
                           "pass:secret-pw -outform DER -out aes.der"));

    // Import-key needs the signing pair, because the encryption pair is sealed to it.
    CliRun run = Cli({"import-key", "plain.pem"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.output, kLogin +
                              "[ERR] import-key: the module has no signing key pair; make it "
                              "first with \"vimo-cli keygen\"\n");
    ASSERT_EQ(Cli({"keygen", "--quiet"}).status, 0);

    struct Case {
        std::string file;
        std::string source;  ///< the key openssl made
        bool encrypted;
    };
    const std::vector<Case> cases = {{"plain.pem", "plain.pem", false},
                                     {"plain.der", "k2.pem", false},
                                     {"aes.pem", "k3.pem", true},
                                     {"sm4.pem", "k4.pem", true},
                                     {"aes.der", "k5.pem", true}};
    std::string previous;
    for (const auto& [file, source, encrypted] : cases) {
        SCOPED_TRACE(file);
        // The feed carries the PIN and then the password. Only encrypted files ask for the
        // password, and the second line is not read for the others.
        run = Cli({"import-key", file}, kFactoryPin + "\nsecret-pw\n");
        EXPECT_EQ(run.status, 0);
        const std::string expected = OpensslPublicKey(source);
        EXPECT_EQ(ModulePublicKey(false), expected);
        // The first import replaces nothing; each later one names the public key it replaced.
        const std::string replaced =
            previous.empty() ? ""
                             : "Replaced the encryption key pair. Its public key was:\n" + previous;
        EXPECT_EQ(run.output, kLogin + (encrypted ? kPasswordPrompt : "") + replaced + kImported);
        previous = expected;
    }

    // A wrong password fails after the password prompt; only the prefix of the error is fixed.
    run = Cli({"import-key", "aes.pem"}, kFactoryPin + "\nwrong-pw\n");
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(run.output.starts_with(kLogin + kPasswordPrompt + "[ERR] import-key: "))
        << run.output;
    // first.pem was never written in this test. The key file is read before the login, so no login
    // prompt appears.
    run = Cli({"import-key", "first.pem"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.output, "[ERR] read key file: open first.pem: No such file or directory\n");
    WriteText(Dir() / "pub.pem", previous);
    // A public-key PEM is refused by its block type before the login.
    run = Cli({"import-key", "pub.pem"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.output,
              "[ERR] read key file: PEM block is \"PUBLIC KEY\", not \"PRIVATE KEY\" or "
              "\"ENCRYPTED PRIVATE KEY\"\n");
    // None of the refused imports changed the pair: the module still has the last imported key,
    // k5's.
    EXPECT_EQ(ModulePublicKey(false), previous);
}

// ---- list and --device -----------------------------------------------------------------

TEST_F(CliKeysTest, ListShowsKeyPairsAndCertificates)
{
    const std::string emptyDevice =
        "  Signing key pair:       absent\n"
        "  Encryption key pair:    absent\n"
        "  Root certificate:       absent\n"
        "  Signature certificate:  absent\n"
        "  Encryption certificate: absent\n";
    // Two PINs, one per device: list logs in on both, asks on each in turn, then prints the
    // report.
    CliRun run = Cli({"list"}, kFactoryPin + "\n" + kFactoryPin + "\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output,
              "Device dev-a\n请输入普通用户PIN:\nDevice dev-b\n请输入普通用户PIN:\n"
              "Device dev-a\n" +
                  emptyDevice + "Device dev-b\n" + emptyDevice);

    ASSERT_EQ(Cli({"keygen", "--quiet"}).status, 0);
    ASSERT_TRUE(RunOpenssl(Dir(), "genpkey -algorithm SM2 -out ca.pem"));
    ASSERT_TRUE(RunOpenssl(Dir(),
                           "req -x509 -new -key ca.pem -subj /CN=vimo-root/O=Example "
                           "-days 30 -sm3 -sigopt distid:1234567812345678 -out cert.pem"));
    const std::string certificate = ReadText(Dir() / "cert.pem");
    const std::uint32_t sid = UserSession();
    // Slot 1 is filled directly over the bus, so list's output is compared with a certificate
    // imported without the CLI.
    ASSERT_TRUE(Call<>(bus::kCertificate, "Import", sid, 1u, certificate,
                       static_cast<std::uint32_t>(certificate.size())));
    ASSERT_TRUE(Call<>(bus::kSession, "Close", sid));
    ASSERT_TRUE(RunOpenssl(Dir(),
                           "x509 -in cert.pem -noout -startdate -enddate -dateopt "
                           "iso_8601 -out dates.txt"));
    // "notBefore=2026-12-16 23:43:07Z" → "2026-12-16T23:43:07Z"
    const std::string dates = ReadText(Dir() / "dates.txt");
    // Takes the text after "key=" up to the line end and turns its first space into 'T'.
    const auto isoDate = [&dates](const std::string& key) {
        const auto begin = dates.find(key + "=") + key.size() + 1;
        std::string value = dates.substr(begin, dates.find('\n', begin) - begin);
        value[value.find(' ')] = 'T';
        return value;
    };
    const std::string notBefore = isoDate("notBefore");
    const std::string notAfter = isoDate("notAfter");

    // --device dev-a limits the report to one device, so one PIN in the default feed is enough.
    // --quiet drops the prompt, so the JSON is the whole output.
    run = Cli({"list", "--json", "--quiet", "--device", "dev-a"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output,
              "{\n\t\"devices\": [\n\t\t{\n\t\t\t\"name\": \"dev-a\",\n"
              "\t\t\t\"signingKeyPair\": true,\n\t\t\t\"encryptionKeyPair\": false,\n"
              "\t\t\t\"certificates\": {\n"
              "\t\t\t\t\"root\": {\"subject\": \"O=Example,CN=vimo-root\", "
              "\"notBefore\": \"" +
                  notBefore + "\", \"notAfter\": \"" + notAfter +
                  "\"},\n"
                  "\t\t\t\t\"signature\": null,\n\t\t\t\t\"encryption\": null\n"
                  "\t\t\t}\n\t\t}\n\t]\n}\n");
    run = Cli({"list", "--device", "dev-a", "--quiet"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output,
              "Device dev-a\n  Signing key pair:       present\n"
              "  Encryption key pair:    absent\n"
              "  Root certificate:       O=Example,CN=vimo-root, valid " +
                  notBefore + " to " + notAfter +
                  "\n  Signature certificate:  absent\n"
                  "  Encryption certificate: absent\n");
}

TEST_F(CliKeysTest, DeviceOptionLeavesTheUsersDefaultAlone)
{
    // The test runs as the same Unix user as vimo-cli, so it shares that user's default.
    ASSERT_TRUE(Call<>(bus::kRoot, "SetDefaultDevice", std::string("dev-b")));

    // keygen works on dev-a but must not change the default; the default device dev-b still has no
    // signing key.
    CliRun run = Cli({"keygen", "--quiet", "--device", "dev-a"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(DefaultDevice(), "dev-b");
    EXPECT_EQ(ModulePublicKey(true), "");  // dev-b has none
    // The "--device=dev-a" form is accepted as well as the two-word form.
    run = Cli({"list", "--quiet", "--device=dev-a"});
    EXPECT_TRUE(run.output.starts_with("Device dev-a\n  Signing key pair:       present\n"))
        << run.output;
    EXPECT_EQ(DefaultDevice(), "dev-b");

    // info runs with pipes and no PIN feed, and its report names dev-a as the device.
    const RunResult info = RunWithPipes(VIMO_CLI_BIN, {.args = {"info", "--device", "dev-a"}});
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("\nDevice:            dev-a\n"), std::string::npos) << info.out;
    EXPECT_EQ(DefaultDevice(), "dev-b");

    // An unknown device name is refused with the list of known names, whatever the subcommand.
    for (const char* word : {"init", "keygen", "info", "list"}) {
        SCOPED_TRACE(word);
        run = Cli({word, "--device", "dev-c"});
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.output,
                  "[ERR] device: no device named \"dev-c\"; the module has \"dev-a\", \"dev-b\"\n");
    }
}

}  // namespace
}  // namespace vimo::testing
