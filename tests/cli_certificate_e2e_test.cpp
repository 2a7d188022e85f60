// SPDX-License-Identifier: Apache-2.0
// vimo-cli import and export end to end: typed at a pseudo-terminal, against the software
// module, with exact output; the files are checked byte for byte and with openssl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/module_values.h"
#include "support/openssl_cli.h"
#include "support/private_bus.h"
#include "support/prompts.h"
#include "support/pty_session.h"
#include "vimo/core/crypto.h"
#include "vimo/core/wire.h"
#include "vimo/tester/session.h"

namespace vimo::testing {
namespace {

namespace fs = std::filesystem;

// Checks vimo-cli's certificate import and export end to end: each test types answers at a
// pseudo-terminal once their prompts appear and compares the whole terminal output, the exit
// status and the written files exactly. SetUp makes an SM2 key and a self-signed certificate with
// openssl in a per-test directory. Cli, Import and Export drive the program, while UserSession,
// ProvideKeyPairs, ExportedPublicKey and UserRetries talk to the module over the bus to prepare
// state or read back what the program did. Several tests type a wrong PIN on purpose and then read
// the retry counter to prove no login was attempted.
const std::string kUserPin = "请输入普通用户PIN:";
const std::string kImportType = "请输入证书类型(1 根证书，2 签名证书，3 加密证书)：";
const std::string kExportType =
    "请输入证书类型(1 根证书，2 签名证书，3 加密证书，4 签名公钥，5 加密公钥)：";
const std::string kImportPath = "请输入证书路径：";
const std::string kExportPath = "请输入证书保存路径：";
// The typed answers never appear in the expected output; only the PIN prompt is followed by a
// newline. So the type and path prompts run straight into the next text.
const std::string kLogin = "请输入当前PIN\n" + kUserPin + "\n";
// Concatenated in the order vimo-cli asks: the login first, then the certificate type, then the
// path.
const std::string kImportPrompts = kLogin + kImportType + kImportPath;
const std::string kExportPrompts = kLogin + kExportType + kExportPath;
// Compared byte for byte with what vimo-cli prints, so the text must stay exactly as the program
// writes it.
const std::string kInvalidType = "[ERR] invalid ceritificate type\n";
// The success lines vimo-cli adds on standard error, which the terminal shows too.
const std::string kImported = "Imported the certificate.\n";
const std::string kExported = "Exported the item to its file.\n";

// Status and all the text the terminal showed, standard error included; -1 is only the default
// before Wait fills it in.
struct CliRun {
    int status = -1;
    std::string output;
};

class CliCertificateTest : public ModuleTest {
protected:
    // The module must be up before openssl runs, and a failed ASSERT here stops the test before
    // its body runs. The distid value is the same SM2 signer ID that the key tests use for signing
    // and verifying.
    void SetUp() override
    {
        ModuleTest::SetUp();
        ASSERT_TRUE(RunOpenssl(Dir(), "genpkey -algorithm SM2 -out ca.pem"));
        ASSERT_TRUE(RunOpenssl(Dir(),
                               "req -x509 -new -key ca.pem -subj /CN=vimo-root -days 30 -sm3 "
                               "-sigopt distid:1234567812345678 -out cert.pem"));
    }

    /// Runs vimo-cli with one word in the work directory, typing each answer once its
    /// prompt is shown.
    CliRun Cli(const std::string& word, const std::vector<Step>& steps)
    {
        // The work directory is the child's cwd, so openssl's relative file names and the CLI's
        // paths refer to the same files.
        PtySession cli(VIMO_CLI_BIN, {.args = {word}, .env = {}, .cwd = Dir().string()});
        // Each step waits for its prompt text before typing, so the answers must be listed in the
        // order the program asks.
        AnswerPrompts(cli, steps);
        // Wait comes before Output so the returned text holds everything written up to the exit.
        const int status = cli.Wait();
        return {status, cli.Output()};
    }

    CliRun Import(const std::string& type, const fs::path& file,
                  const std::string& pin = kFactoryPin)
    {
        // The steps follow the prompt order: PIN, type, path. A wrong `pin` is still typed, which
        // lets tests see whether the login is ever attempted.
        return Cli("import", {{kUserPin, pin}, {kImportType, type}, {kImportPath, file.string()}});
    }
    CliRun Export(const std::string& type, const fs::path& file,
                  const std::string& pin = kFactoryPin)
    {
        return Cli("export", {{kUserPin, pin}, {kExportType, type}, {kExportPath, file.string()}});
    }

    // Reads the third value of GetPINInfo for argument 1. On a failed call it returns 0 after a
    // failed expectation, so a following check against 10 or 9 also fails instead of reading an
    // empty value.
    std::uint32_t UserRetries()
    {
        auto info =
            Call<std::uint32_t, std::uint32_t, std::uint32_t, bool>(bus::kRoot, "GetPINInfo", 1u);
        EXPECT_TRUE(info) << info.error().message;
        return info ? std::get<2>(*info) : 0;
    }

    /// A session of the test's own connection with the user logged in.
    std::uint32_t UserSession()
    {
        // Open gives a session id and a salt; VerifyPIN then gets a salted proof of kFactoryPin,
        // not the PIN itself. A zero second result counts as success. Returns 0 if Open fails.
        auto opened = Call<std::uint32_t, Bytes>(bus::kSession, "Open");
        EXPECT_TRUE(opened) << opened.error().message;
        if (!opened) return 0;
        const auto& [sessionId, salt] = *opened;
        auto verified = Call<std::uint32_t, std::uint32_t>(
            bus::kSession, "VerifyPIN", sessionId, 1u,
            SaltedPinProof(salt, SecretString(kFactoryPin)).value().str());
        EXPECT_TRUE(verified && std::get<1>(*verified) == 0);
        return sessionId;
    }

    /// Gives the module a signing pair and, as its encryption pair, the one in `privateKeyFile`.
    void ProvideKeyPairs(const fs::path& privateKeyFile)
    {
        // The signing pair must exist first, because the encryption pair is sealed to the signing
        // public key. That key is read back as PEM, and its first block is parsed as SPKI.
        const std::uint32_t sid = UserSession();
        ASSERT_TRUE(Call<ECCPublicKeyBlob>(bus::kCryptographic, "GenSM2KeyPair", sid, 0u));
        auto signingPem =
            Call<Bytes, std::uint32_t>(bus::kCryptographic, "ExportPublicKey", sid, true);
        ASSERT_TRUE(signingPem) << signingPem.error().message;
        const Bytes& pem = std::get<0>(*signingPem);
        auto signingBlock = crypto::FirstPemBlock(std::string(pem.begin(), pem.end()));
        ASSERT_TRUE(signingBlock) << signingBlock.error().message;
        auto signingKey = crypto::PublicKeyFromSpki(signingBlock->der);
        ASSERT_TRUE(signingKey) << signingKey.error().message;

        auto pairBlock = crypto::FirstPemBlock(ReadText(privateKeyFile));
        ASSERT_TRUE(pairBlock) << pairBlock.error().message;
        // The PKCS#8 file from openssl is read with an empty password, which the genpkey output in
        // the tests uses.
        auto pair = crypto::PrivateKeyFromPkcs8(pairBlock->der, "");
        ASSERT_TRUE(pair) << pair.error().message;
        auto envelopeKey = crypto::RandomBytes(crypto::kSm4KeySize);
        ASSERT_TRUE(envelopeKey);
        // A fresh random SM4-sized key seals the pair's private scalar and public key for the
        // signing public key; ImportSM2KeyPair takes that envelope.
        auto envelope = SealEnvelope(pair->d, pair->pub, *signingKey, *envelopeKey);
        ASSERT_TRUE(envelope) << envelope.error().message;
        auto imported = Call<>(bus::kCryptographic, "ImportSM2KeyPair", sid, *envelope);
        ASSERT_TRUE(imported) << imported.error().message;
        ASSERT_TRUE(Call<>(bus::kSession, "Close", sid));
    }

    // The module's own PEM for the signing (true) or encryption (false) public key; empty bytes
    // when the export fails.
    Bytes ExportedPublicKey(bool signing)
    {
        const std::uint32_t sid = UserSession();
        auto pem = Call<Bytes, std::uint32_t>(bus::kCryptographic, "ExportPublicKey", sid, signing);
        EXPECT_TRUE(pem) << pem.error().message;
        EXPECT_TRUE(Call<>(bus::kSession, "Close", sid));
        return pem ? std::get<0>(*pem) : Bytes{};
    }

    const fs::path& Dir() const { return m_work.Path(); }

    // A new directory per fixture, so files from one test never reach another.
    TempDir m_work;
};

TEST_F(CliCertificateTest, CertificateRoundTripsByteForByte)
{
    // The same certificate goes into slots 1, 2 and 3, and each is read back into its own file and
    // compared with the source whole.
    for (const std::string type : {"1", "2", "3"}) {
        SCOPED_TRACE(type);
        const CliRun imported = Import(type, Dir() / "cert.pem");
        EXPECT_EQ(imported.status, 0);
        EXPECT_EQ(imported.output, kImportPrompts + kImported);

        const fs::path exported = Dir() / ("exported-" + type + ".pem");
        const CliRun run = Export(type, exported);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, kExportPrompts + kExported);
        EXPECT_EQ(ReadText(exported), ReadText(Dir() / "cert.pem"));
        // The mode is 0644 reduced by the umask: with umask 022 it stays 0644, with umask 077 it
        // becomes 0600.
        EXPECT_EQ(fs::status(exported).permissions(), fs::perms(0644 & ~CurrentUmask()));
    }
    // Byte equality is checked above; here openssl must also accept one exported file as a
    // certificate.
    ASSERT_TRUE(RunOpenssl(Dir(), "x509 -in exported-2.pem -noout"));

    // An existing file is replaced whole.
    WriteText(Dir() / "old.pem", std::string(4000, 'x'));
    // The old file holds 4000 bytes of 'x'. Comparing the whole file afterwards shows that no
    // leftover bytes of the old content remain.
    EXPECT_EQ(Export("1", Dir() / "old.pem").status, 0);
    EXPECT_EQ(ReadText(Dir() / "old.pem"), ReadText(Dir() / "cert.pem"));
}

// Type 4 maps to the signing key and type 5 to the encryption key. Each exported file must equal
// the bytes ExportPublicKey gives for that key.
TEST_F(CliCertificateTest, PublicKeysExportAsTheModuleGivesThem)
{
    ASSERT_TRUE(RunOpenssl(Dir(), "genpkey -algorithm SM2 -out enc.pem"));
    // The encryption pair is enc.pem's, so its public key can be compared afterwards with
    // openssl's reading of the original.
    ASSERT_NO_FATAL_FAILURE(ProvideKeyPairs(Dir() / "enc.pem"));

    struct Case {
        std::string type;
        bool signing;
    };
    for (const auto& [type, signing] : {Case{"4", true}, Case{"5", false}}) {
        SCOPED_TRACE(type);
        const fs::path file = Dir() / ("key-" + type + ".pem");
        const CliRun run = Export(type, file);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, kExportPrompts + kExported);
        const Bytes expected = ExportedPublicKey(signing);
        EXPECT_EQ(ReadText(file), std::string(expected.begin(), expected.end()));
        EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644 & ~CurrentUmask()));
    }
    // The encryption key is openssl's own key, by openssl's reading of both files.
    ASSERT_TRUE(RunOpenssl(Dir(), "pkey -pubin -in key-5.pem -outform DER -out exported.der"));
    // Both keys are turned into DER by openssl, so equal files mean the same public key, whatever
    // the PEM line layout.
    ASSERT_TRUE(RunOpenssl(Dir(), "pkey -in enc.pem -pubout -outform DER -out original.der"));
    EXPECT_EQ(ReadText(Dir() / "exported.der"), ReadText(Dir() / "original.der"));
    ASSERT_TRUE(RunOpenssl(Dir(), "pkey -pubin -in key-4.pem -noout"));
}

// Each refusal happens before the PIN is checked, even though the login prompt already shows. The
// retry count left at 10 at the end proves no wrong PIN reached the module.
TEST_F(CliCertificateTest, InvalidTypesAndMissingFilesReachNoSession)
{
    // The PIN is wrong on purpose: any login attempt would cost the user a retry.
    const std::string wrong = "00000000";
    // "4" and "5" are valid types for export only, so import must refuse them; the empty answer is
    // refused too.
    for (const std::string type : {"0", "4", "5", "abc", ""}) {
        SCOPED_TRACE(type);
        const CliRun run = Cli("import", {{kUserPin, wrong}, {kImportType, type}});
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.output, kLogin + kImportType + kInvalidType);
    }
    for (const std::string type : {"0", "6", "abc"}) {
        SCOPED_TRACE(type);
        const CliRun run = Cli("export", {{kUserPin, wrong}, {kExportType, type}});
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.output, kLogin + kExportType + kInvalidType);
    }
    // The file is read before the login, so a missing file fails after all three prompts without
    // costing a retry.
    const CliRun missing = Import("1", Dir() / "missing.pem", wrong);
    EXPECT_EQ(missing.status, 255);
    EXPECT_EQ(missing.output, kImportPrompts + "[ERR] read certificate file: open " +
                                  (Dir() / "missing.pem").string() +
                                  ": No such file or directory\n");
    EXPECT_EQ(UserRetries(), 10u);
}

TEST_F(CliCertificateTest, ImportReadsOnlyRegularFilesOfAtMost64KiB)
{
    // Any certificate plus 65536 newline bytes is over 65536 bytes, so the size limit is the only
    // reason for this refusal.
    WriteText(Dir() / "large.pem", ReadText(Dir() / "cert.pem") + std::string(64 * 1024, '\n'));
    // The PIN is wrong on purpose: a file refused before the login costs no retry.
    const std::string wrong = "00000000";
    // /dev/zero is a character device: it is refused by its kind at open, before any read.
    const CliRun device = Import("1", "/dev/zero", wrong);
    EXPECT_EQ(device.status, 255);
    EXPECT_EQ(device.output,
              kImportPrompts + "[ERR] read certificate file: open /dev/zero: not a regular file\n");
    const CliRun large = Import("1", Dir() / "large.pem", wrong);
    EXPECT_EQ(large.status, 255);
    EXPECT_EQ(large.output, kImportPrompts + "[ERR] read certificate file: read " +
                                (Dir() / "large.pem").string() + ": larger than 65536 bytes\n");
    EXPECT_EQ(UserRetries(), 10u);
}

TEST_F(CliCertificateTest, ExportRefusesALinkOrFifoAndLeavesItsTargetAlone)
{
    // A certificate is imported first, so the export refusals below come from the file kind and
    // not from an empty slot.
    ASSERT_EQ(Import("1", Dir() / "cert.pem").status, 0);
    WriteText(Dir() / "target", "left alone");
    fs::permissions(Dir() / "target", fs::perms(0600));
    fs::create_symlink(Dir() / "target", Dir() / "link.pem");
    // The FIFO has no reader; refusing it at open is what keeps the run from blocking on it.
    ASSERT_EQ(::mkfifo((Dir() / "fifo.pem").c_str(), 0600), 0);
    for (const char* name : {"link.pem", "fifo.pem"}) {
        SCOPED_TRACE(name);
        const CliRun run = Export("1", Dir() / name);
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.output, kExportPrompts + "[ERR] write certificate file: open " +
                                  (Dir() / name).string() + ": not a regular file\n");
    }
    // Neither the link's target nor its 0600 mode may change: the refusal comes before any write
    // through the link.
    EXPECT_EQ(ReadText(Dir() / "target"), "left alone");
    EXPECT_EQ(PermissionsOf(Dir() / "target"), 0600u);
}

TEST_F(CliCertificateTest, RefusalsAfterTheLogin)
{
    ASSERT_TRUE(RunOpenssl(Dir(), "x509 -in cert.pem -outform DER -out cert.der"));
    // These refusals come after a successful login with the right PIN, and none of them lowers the
    // retry count; only the wrong PIN at the end does.
    const CliRun der = Import("1", Dir() / "cert.der");
    EXPECT_EQ(der.status, 255);
    EXPECT_EQ(der.output,
              kImportPrompts +
                  "[ERR] certificate import: certificate content is not valid UTF-8 at offset 1\n");

    // No signature certificate has been imported in this test, so the export fails and no file may
    // be created.
    const CliRun empty = Export("2", Dir() / "never.pem");
    EXPECT_EQ(empty.status, 255);
    EXPECT_TRUE(empty.output.starts_with(kExportPrompts + "[ERR] export certificate: "))
        << empty.output;
    EXPECT_FALSE(fs::exists(Dir() / "never.pem"));
    // No signing key pair exists in this test, so exporting its public key fails the same way.
    const CliRun noKey = Export("4", Dir() / "never.pem");
    EXPECT_EQ(noKey.status, 255);
    EXPECT_TRUE(noKey.output.starts_with(kExportPrompts + "[ERR] export certificate: "))
        << noKey.output;

    ASSERT_EQ(Import("1", Dir() / "cert.pem").status, 0);
    // The parent directory does not exist, so opening the file for writing fails with the system's
    // error text.
    const fs::path unwritable = Dir() / "no-such-dir" / "root.pem";
    const CliRun write = Export("1", unwritable);
    EXPECT_EQ(write.status, 255);
    EXPECT_EQ(write.output, kExportPrompts + "[ERR] write certificate file: open " +
                                unwritable.string() + ": No such file or directory\n");

    const CliRun wrongPin = Import("1", Dir() / "cert.pem", "00000000");
    EXPECT_EQ(wrongPin.status, 255);
    EXPECT_TRUE(wrongPin.output.starts_with(kImportPrompts + "[ERR] verify pin: "))
        << wrongPin.output;
    // The single wrong PIN above is the only failed login in this test: 10 becomes 9.
    EXPECT_EQ(UserRetries(), 9u);
}

}  // namespace
}  // namespace vimo::testing
