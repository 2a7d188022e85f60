// SPDX-License-Identifier: Apache-2.0
// The vimo provider in the openssl command line, against the software module on a private
// bus: every signature, request and certificate it makes is checked by OpenSSL's default
// provider alone, with the same signer ID. Also what must fail, and how it says so.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/store.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/module_values.h"
#include "support/private_bus.h"
#include "support/pty_session.h"
#include "vimo/core/bus.h"

namespace vimo::testing {
namespace {

namespace fs = std::filesystem;

const std::string kWithProvider = " -provider vimo -provider default ";
const std::string kDistId = "distid:1234567812345678";

struct CommandRun {
    int status = -1;
    std::string output;  // standard output and standard error together
};

/// Runs `command` through the shell in `dir`.
CommandRun RunShell(const fs::path& dir, const std::string& command)
{
    const std::string line = "cd '" + dir.string() + "' && " + command + " 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return {};
    CommandRun run;
    std::array<char, 4096> chunk{};
    while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe))
        run.output.append(chunk.data(), n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class ProviderTest : public ModuleTest {
protected:
    std::string Config() const override
    {
        return "devices = dev-a, dev-b\nuser_max_retries = 5\npin_throttle_after = 100\n";
    }

    void SetUp() override
    {
        ModuleTest::SetUp();
#if defined(__SANITIZE_ADDRESS__)
        // openssl, not instrumented, cannot load an instrumented vimo.so and libvimo.so.
        GTEST_SKIP() << "the provider is not tested in a build with AddressSanitizer";
#endif
        ASSERT_EQ(::setenv("OPENSSL_MODULES", VIMO_PROVIDER_DIR, 1), 0);
        WriteText(Dir() / "pin", kFactoryPin + "\n");
        WriteText(Dir() / "msg", std::string(70000, 'm') + "end\n");
        ASSERT_EQ(Cli("keygen --quiet > sign.pem").status, 0);
        ASSERT_EQ(Cli("export", {"4", "exported.pem"}).status, 0);
        ASSERT_EQ(ReadText(Dir() / "sign.pem"), ReadText(Dir() / "exported.pem"));
    }

    void TearDown() override
    {
        // Every session the provider opened was closed by it, not ended by the module when
        // openssl left the bus. A call of our own first lets the module see any departure.
        (void)Call<std::uint32_t>(bus::kRoot, "GetState");
        EXPECT_EQ(Module().Log().find("its caller left the bus"), std::string::npos)
            << Module().Log();
        ModuleTest::TearDown();
    }

    /// vimo-cli with the user PIN from the file "pin" and `answers` on standard input.
    CommandRun Cli(const std::string& arguments, const std::vector<std::string>& answers = {})
    {
        std::string input;
        for (const std::string& answer : answers) input += answer + "\n";
        WriteText(Dir() / "answers", input);
        return RunShell(Dir(),
                        std::string(VIMO_CLI_BIN) + " --pin-file pin " + arguments + " < answers");
    }

    CommandRun Openssl(const std::string& arguments)
    {
        return RunShell(Dir(), "openssl " + arguments);
    }

    /// openssl with the provider loaded and the PIN from the file "pin".
    CommandRun WithModule(const std::string& command, const std::string& arguments)
    {
        return Openssl(command + kWithProvider + "-passin file:pin " + arguments);
    }

    std::uint32_t UserRetriesLeft()
    {
        // Salt length, most retries, retries left, whether the PIN is the factory one.
        auto info = Call<std::uint32_t, std::uint32_t, std::uint32_t, bool>(bus::kRoot,
                                                                            "GetPINInfo", kUser);
        EXPECT_TRUE(info) << info.error().message;
        return info ? std::get<2>(*info) : 0;
    }

    const fs::path& Dir() const
    {
        return m_work.Path();
    }

    TempDir m_work;
};

TEST_F(ProviderTest, SignaturesVerifyWithOpenssl)
{
    WriteBytes(Dir() / "e", Bytes(32, 0x5a));
    struct Case {
        std::string sign;
        std::string verify;
        std::string verifyOtherId;  // empty: not tried
    };
    const std::vector<Case> cases = {
        // A given digest is signed as it is.
        {"pkeyutl -sign -inkey vimo:object=sign -in e -out sig",
         "pkeyutl -verify -pubin -inkey sign.pem -in e -sigfile sig", ""},
        {"pkeyutl -sign -rawin -digest sm3 -pkeyopt " + kDistId +
             " -inkey vimo:object=sign -in msg -out sig",
         "pkeyutl -verify -rawin -digest sm3 -pkeyopt " + kDistId +
             " -pubin -inkey sign.pem -in msg -sigfile sig",
         "pkeyutl -verify -rawin -digest sm3 -pkeyopt distid:other -pubin -inkey sign.pem "
         "-in msg -sigfile sig"},
        {"dgst -sm3 -sigopt " + kDistId + " -sign vimo:object=sign -out sig msg",
         "dgst -sm3 -sigopt " + kDistId + " -verify sign.pem -signature sig msg",
         "dgst -sm3 -verify sign.pem -signature sig msg"},
        // Without a distid the ID is OpenSSL's own default, whatever that is.
        {"dgst -sm3 -sign vimo:object=sign -out sig msg",
         "dgst -sm3 -verify sign.pem -signature sig msg",
         "dgst -sm3 -sigopt " + kDistId + " -verify sign.pem -signature sig msg"},
        {"dgst -sm3 -sign 'vimo:device=dev-a;object=sign;pin-source=file:pin' -out sig msg",
         "dgst -sm3 -verify sign.pem -signature sig msg", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sign);
        fs::remove(Dir() / "sig");
        const auto space = c.sign.find(' ');
        const CommandRun signing = WithModule(c.sign.substr(0, space), c.sign.substr(space + 1));
        ASSERT_EQ(signing.status, 0) << signing.output;
        const CommandRun verifying = Openssl(c.verify);
        EXPECT_EQ(verifying.status, 0) << verifying.output;
        if (!c.verifyOtherId.empty()) {
            EXPECT_NE(Openssl(c.verifyOtherId).status, 0);
        }
    }
}

TEST_F(ProviderTest, ModuleKeyRequestsAndIssuesCertificates)
{
    const std::string sigopt = " -sigopt " + kDistId + " ";
    const std::string vfyopt = " -vfyopt " + kDistId + " ";
    // A request for the module's key, as a CA would receive it.
    CommandRun run = WithModule(
        "req", "-new -key vimo:object=sign" + sigopt + "-subj /CN=module -out module.csr");
    ASSERT_EQ(run.status, 0) << run.output;
    run = Openssl("req -verify -noout" + vfyopt + "-in module.csr");
    EXPECT_EQ(run.status, 0) << run.output;
    run = Openssl("req -in module.csr -pubkey -noout -out csr-key.pem");
    EXPECT_EQ(ReadText(Dir() / "csr-key.pem"), ReadText(Dir() / "sign.pem"));

    // Self-signed, then a small CA that issues a certificate from a request.
    run = WithModule("req", "-x509 -new -key vimo:object=sign" + sigopt +
                                "-subj /CN=module-ca -days 30 -out ca.pem");
    ASSERT_EQ(run.status, 0) << run.output;
    run = Openssl("verify" + vfyopt + "-CAfile ca.pem ca.pem");
    EXPECT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(Openssl("genpkey -algorithm SM2 -out leaf.key").status, 0);
    ASSERT_EQ(Openssl("req -new -key leaf.key -subj /CN=leaf" + sigopt + "-out leaf.csr").status,
              0);
    run = WithModule("x509", "-req -in leaf.csr" + vfyopt + "-CA ca.pem -CAkey vimo:object=sign" +
                                 sigopt + "-set_serial 7 -days 10 -out leaf.pem");
    ASSERT_EQ(run.status, 0) << run.output;
    run = Openssl("verify" + vfyopt + "-CAfile ca.pem leaf.pem");
    EXPECT_EQ(run.status, 0) << run.output;
    // Without the signer ID the certificate does not verify: the ID went into Z.
    EXPECT_NE(Openssl("verify -CAfile ca.pem leaf.pem").status, 0);

    // Another CA's certificate for the module's key goes back into the module, and the
    // store gives it out again.
    ASSERT_EQ(
        Openssl("req -x509 -new -key leaf.key -subj /CN=other-ca -days 30 -out other.pem").status,
        0);
    run = Openssl("x509 -req -in module.csr" + vfyopt + "-CA other.pem -CAkey leaf.key" + sigopt +
                  "-set_serial 9 -days 10 -out issued.pem");
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(Cli("import", {"2", (Dir() / "issued.pem").string()}).status, 0);
    run = WithModule("storeutl", "-certs -out stored.pem vimo:object=sign-cert");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Openssl("x509 -in stored.pem -outform DER -out stored.der").status, 0);
    EXPECT_EQ(Openssl("x509 -in issued.pem -outform DER -out issued.der").status, 0);
    EXPECT_EQ(ReadBytes(Dir() / "stored.der"), ReadBytes(Dir() / "issued.der"));
}

TEST_F(ProviderTest, StoreListsWhatEachDeviceHolds)
{
    ASSERT_EQ(Openssl("genpkey -algorithm SM2 -out enc.key").status, 0);
    ASSERT_EQ(Cli("import-key enc.key --quiet").status, 0);
    ASSERT_EQ(Cli("import", {"1", (Dir() / "sign.pem").string()}).status, 255)
        << "a public key is no certificate";
    // Listing needs no other provider: the provider's own cryptography does not depend on
    // what the application loaded.
    CommandRun run = Openssl("storeutl -provider vimo -passin file:pin vimo:");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output,
              "0: Name: vimo:device=dev-a;object=sign\n"
              "the signing key pair of device dev-a\n"
              "1: Name: vimo:device=dev-a;object=encrypt\n"
              "the encryption key pair of device dev-a\n"
              "Total found: 2\n");
    run = WithModule("storeutl", "'vimo:device=dev%2Db'");
    EXPECT_EQ(run.output, "Total found: 0\n");

    // The public halves are the module's.
    run = WithModule("pkey", "-in vimo:object=encrypt -pubout -out enc-pub.pem");
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(Openssl("pkey -in enc.key -pubout -out enc-file-pub.pem").status, 0);
    EXPECT_EQ(ReadText(Dir() / "enc-pub.pem"), ReadText(Dir() / "enc-file-pub.pem"));

    // A program that asks for a public key gets the public half alone: encryption to the
    // module's encryption key, which the key pair's file decrypts.
    WriteText(Dir() / "secret", "for the module only\n");
    run = Openssl("pkeyutl -encrypt" + kWithProvider +
                  "-pubin -inkey 'vimo:object=encrypt;pin-source=pin' -in secret -out secret.enc");
    ASSERT_EQ(run.status, 0) << run.output;
    run = Openssl("pkeyutl -decrypt -inkey enc.key -in secret.enc -out secret.dec");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(ReadText(Dir() / "secret.dec"), "for the module only\n");
}

TEST_F(ProviderTest, FailuresSayWhatIsWrong)
{
    ASSERT_EQ(Openssl("genpkey -algorithm SM2 -out enc.key").status, 0);
    ASSERT_EQ(Cli("import-key enc.key --quiet").status, 0);
    WriteBytes(Dir() / "e", Bytes(32, 0x5a));
    struct Case {
        std::string command;
        std::string arguments;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"pkey", "-in 'vimo:object=sign;colour=blue'",
         "unknown attribute \"colour\" (expected device, object or pin-source)"},
        {"pkey", "-in vimo:object=key", "unknown object \"key\""},
        {"pkey", "-in 'vimo:object=sign;object=sign'", "attribute \"object\" given twice"},
        {"pkey", "-in 'vimo:device=dev%zz;object=sign'",
         "bad percent escape in the value of \"device\""},
        {"pkey", "-in 'vimo:device=dev-c;object=sign'",
         "no device named \"dev-c\"; the module has \"dev-a\", \"dev-b\""},
        {"pkey", "-in 'vimo:device=dev-b;object=sign'", "device dev-b: no signing key pair"},
        {"pkey", "-in vimo:object=sign -out private.pem",
         "the private key of the key module never leaves the module"},
        {"pkeyutl", "-decrypt -inkey vimo:object=encrypt -in e",
         "the key module does not decrypt for other programs"},
        {"pkeyutl", "-sign -inkey vimo:object=encrypt -in e",
         "only the signing key pair of the key module signs (vimo:object=sign)"},
        {"storeutl", "vimo:object=root-cert", "no root certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.arguments);
        const CommandRun run = WithModule(c.command, c.arguments);
        if (c.command != "storeutl") {
            EXPECT_NE(run.status, 0);
        }
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    }
    EXPECT_FALSE(fs::exists(Dir() / "private.pem") && fs::file_size(Dir() / "private.pem") > 0);
    EXPECT_EQ(UserRetriesLeft(), 5u);
}

TEST_F(ProviderTest, WrongPinCostsOneRetryAndSaysHowManyAreLeft)
{
    WriteText(Dir() / "wrong", "87654321\n");
    const std::string sign = "-sign vimo:object=sign -out sig msg";
    CommandRun run = Openssl("dgst -sm3" + kWithProvider + "-passin file:wrong " + sign);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.output.find("vimo:object=sign: device dev-a: wrong user PIN, 4 retries left"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(UserRetriesLeft(), 4u);
    run = Openssl("dgst -sm3" + kWithProvider +
                  "-sign 'vimo:object=sign;pin-source=wrong' "
                  "-out sig msg");
    EXPECT_NE(run.output.find("wrong user PIN, 3 retries left"), std::string::npos) << run.output;
    // The right PIN still signs, and the module refills the retries.
    run = WithModule("dgst -sm3", sign);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(UserRetriesLeft(), 5u);
}

TEST_F(ProviderTest, AsksForThePinOnTheTerminal)
{
    PtySession openssl("/usr/bin/openssl",
                       {.args = {"dgst", "-sm3", "-provider", "vimo", "-provider", "default",
                                 "-sign", "vimo:object=sign", "-out", "sig", "msg"},
                        .env = {},
                        .cwd = Dir().string()});
    ASSERT_TRUE(openssl.WaitFor("Enter pass phrase for vimo:device=dev-a:")) << openssl.Output();
    openssl.Send(kFactoryPin + "\n");
    EXPECT_EQ(openssl.Wait(), 0) << openssl.Output();
    const CommandRun run = Openssl("dgst -sm3 -verify sign.pem -signature sig msg");
    EXPECT_EQ(run.status, 0) << run.output;
}

// ---- the provider in this process, as a program loads it --------------------------------

struct LibraryContext {
    OSSL_LIB_CTX* libctx = OSSL_LIB_CTX_new();
    ~LibraryContext() { OSSL_LIB_CTX_free(libctx); }
};

EVP_PKEY* LoadModuleKey(OSSL_LIB_CTX* libctx, const std::string& uri)
{
    OSSL_STORE_CTX* store = OSSL_STORE_open_ex(uri.c_str(), libctx, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr);
    if (store == nullptr) return nullptr;
    EVP_PKEY* key = nullptr;
    while (key == nullptr && !OSSL_STORE_eof(store)) {
        OSSL_STORE_INFO* info = OSSL_STORE_load(store);
        if (info != nullptr && OSSL_STORE_INFO_get_type(info) == OSSL_STORE_INFO_PKEY)
            key = OSSL_STORE_INFO_get1_PKEY(info);
        OSSL_STORE_INFO_free(info);
    }
    OSSL_STORE_close(store);
    return key;
}

/// Starts a DigestSign or DigestVerify with SM3 and the signer ID 1234567812345678, set
/// after the init as OpenSSL 3.0's own SM2 signature wants it.
bool StartWithId(EVP_MD_CTX* context, OSSL_LIB_CTX* libctx, EVP_PKEY* key, bool signing)
{
    static constexpr unsigned char kId[] = "1234567812345678";
    const int started =
        signing ? EVP_DigestSignInit_ex(context, nullptr, "SM3", libctx, nullptr, key, nullptr)
                : EVP_DigestVerifyInit_ex(context, nullptr, "SM3", libctx, nullptr, key, nullptr);
    return started == 1 && EVP_PKEY_CTX_set1_id(EVP_MD_CTX_get_pkey_ctx(context), kId, 16) == 1;
}

/// Whether `key` signs a random message so that `publicKey` verifies it.
bool SignAndVerify(OSSL_LIB_CTX* libctx, EVP_PKEY* key, EVP_PKEY* publicKey)
{
    std::array<unsigned char, 100> message{};
    if (RAND_bytes(message.data(), static_cast<int>(message.size())) != 1) return false;
    std::array<unsigned char, 80> signature{};
    std::size_t length = signature.size();
    EVP_MD_CTX* sign = EVP_MD_CTX_new();
    EVP_MD_CTX* verify = EVP_MD_CTX_new();
    const bool ok =
        StartWithId(sign, libctx, key, true) &&
        EVP_DigestSign(sign, signature.data(), &length, message.data(), message.size()) == 1 &&
        StartWithId(verify, nullptr, publicKey, false) &&
        EVP_DigestVerify(verify, signature.data(), length, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(sign);
    EVP_MD_CTX_free(verify);
    return ok;
}

TEST_F(ProviderTest, OneKeySignsFromSeveralThreads)
{
    LibraryContext context;
    ASSERT_NE(context.libctx, nullptr);
    ASSERT_EQ(OSSL_PROVIDER_set_default_search_path(context.libctx, VIMO_PROVIDER_DIR), 1);
    OSSL_PROVIDER* vimo = OSSL_PROVIDER_load(context.libctx, "vimo");
    OSSL_PROVIDER* base = OSSL_PROVIDER_load(context.libctx, "default");
    ASSERT_NE(vimo, nullptr);
    ASSERT_NE(base, nullptr);
    EVP_PKEY* key =
        LoadModuleKey(context.libctx, "vimo:object=sign;pin-source=" + (Dir() / "pin").string());
    ASSERT_NE(key, nullptr);
    const std::string pem = ReadText(Dir() / "sign.pem");
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* publicKey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(publicKey, nullptr);

    constexpr std::size_t kThreads = 4;
    constexpr int kRounds = 10;
    std::array<int, kThreads> verified{};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i)
                if (SignAndVerify(context.libctx, key, publicKey)) ++verified[t];
        });
    for (std::thread& thread : threads) thread.join();
    for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(verified[t], kRounds) << "thread " << t;

    EVP_PKEY_free(publicKey);
    EVP_PKEY_free(key);
    OSSL_PROVIDER_unload(vimo);
    OSSL_PROVIDER_unload(base);
}

}  // namespace
}  // namespace vimo::testing
