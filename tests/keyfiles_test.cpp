// SPDX-License-Identifier: Apache-2.0
// The tester's key-file readers, fed typed answers and files made by the openssl command
// line, and the exact text of the blob printers.
#include "vimo/programs/keyfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/capture.h"
#include "support/files.h"
#include "support/openssl_cli.h"
#include "vimo/core/wire.h"
#include "vimo/programs/console.h"

namespace {

using namespace vimo;

using vimo::testing::CaptureStdout;

/// Key files made by openssl in a scratch directory; the readers get their answers from
/// the console's test input.
class KeyFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir.emplace();
        ASSERT_TRUE(Openssl("genpkey -algorithm SM2 -out key.pem"));
        ASSERT_TRUE(Openssl("pkey -in key.pem -pubout -out pub.pem"));
        ASSERT_TRUE(Openssl(
            "pkcs8 -topk8 -v2 aes-256-cbc -passout pass:s3cret -in key.pem -out sealed.pem"));
        ASSERT_TRUE(vimo::testing::WriteSm3Pbes2Key(s_dir->Path(), "key.pem", "s3cret", 2048,
                                                    "sm3-sealed.pem"));
        ASSERT_TRUE(Openssl(
            "pkcs8 -topk8 -v2 sm4-cbc -passout pass:s3cret -in key.pem -out sm4-sealed.pem"));
        ASSERT_TRUE(Openssl("req -new -x509 -key key.pem -subj /CN=vimo -days 1 -out cert.pem"));
        ASSERT_TRUE(Openssl("dgst -sm3 -binary -out digest.bin pub.pem"));
        ASSERT_TRUE(Openssl("pkeyutl -sign -inkey key.pem -in digest.bin -out sig.der"));
    }
    static void TearDownTestSuite() { s_dir.reset(); }
    void TearDown() override { console::UseStandardInput(); }

    static bool Openssl(const std::string& arguments)
    {
        return vimo::testing::RunOpenssl(s_dir->Path(), arguments);
    }
    static std::string Path(const std::string& name) { return (s_dir->Path() / name).string(); }
    static Bytes Read(const std::string& name) { return vimo::testing::ReadBytes(Path(name)); }
    static void Write(const std::string& name, ByteView data)
    {
        vimo::testing::WriteBytes(Path(name), data);
    }

    static crypto::PublicKey OpensslPublicKey()
    {
        const Bytes pem = Read("pub.pem");
        auto block = crypto::FirstPemBlock(std::string(pem.begin(), pem.end()));
        EXPECT_TRUE(block);
        return crypto::PublicKeyFromSpki(block->der).value();
    }

    /// Runs a reader with `answers` as the operator's typing; returns what it printed.
    template <class Reader>
    static std::string Answer(const std::string& answers, Reader&& reader)
    {
        console::SetInputForTesting(answers);
        return CaptureStdout(reader);
    }

    static inline std::optional<vimo::testing::TempDir> s_dir;
};

TEST_F(KeyFiles, PublicKeyFile)
{
    Result<crypto::PublicKey> key;
    std::string out = Answer(Path("pub.pem") + "\n", [&] { key = ReadPublicKeyFromPemFile(); });
    EXPECT_EQ(out, "请输入sm2公钥(pem)文件: ");
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(*key, OpensslPublicKey());

    // A certificate is another label, even though it holds the same key.
    out = Answer(Path("cert.pem") + "\n", [&] { key = ReadPublicKeyFromPemFile(); });
    EXPECT_FALSE(key);
    EXPECT_TRUE(out.starts_with("请输入sm2公钥(pem)文件: prase pub key error, ")) << out;

    out = Answer(Path("missing.pem") + "\n", [&] { key = ReadPublicKeyFromPemFile(); });
    EXPECT_FALSE(key);
    EXPECT_TRUE(out.starts_with("请输入sm2公钥(pem)文件: read pub key error, ")) << out;
    EXPECT_NE(out.find("missing.pem"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\n"));
}

TEST_F(KeyFiles, PrivateKeyFiles)
{
    const std::string askFile = "请输入sm2私钥(pem)文件: ";
    const std::string askPassword = "请输入sm2私钥文件密码: ";
    struct Case {
        const char* name;
        std::string answers;
        bool reads;
        std::string printedPrefix;
    };
    const Case cases[] = {
        {"plain, empty password", Path("key.pem") + "\n\n", true, askFile + askPassword},
        {"plain, password given", Path("key.pem") + "\nany\n", false,
         askFile + askPassword + "prase priv key error, "},
        {"sealed, right password", Path("sealed.pem") + "\ns3cret trailing words\n", true,
         askFile + askPassword},
        {"sealed, wrong password", Path("sealed.pem") + "\nwrong\n", false,
         askFile + askPassword + "prase priv key error, "},
        {"sealed, no password", Path("sealed.pem") + "\n", false,
         askFile + askPassword + "prase priv key error, "},
        // PBKDF2 with HMAC-SM3 and SM4-CBC, as the SM standards' tools seal keys.
        {"SM3/SM4 sealed, right password", Path("sm3-sealed.pem") + "\ns3cret\n", true,
         askFile + askPassword},
        {"SM3/SM4 sealed, wrong password", Path("sm3-sealed.pem") + "\nwrong\n", false,
         askFile + askPassword + "prase priv key error, "},
        {"SM4 sealed by openssl", Path("sm4-sealed.pem") + "\ns3cret\n", true,
         askFile + askPassword},
        {"not PEM", Path("sig.der") + "\n\n", false,
         askFile + askPassword + "prase priv key error, "},
        {"missing file: no password asked", Path("missing.pem") + "\n", false,
         askFile + "read priv key error, "},
    };
    const crypto::PublicKey expected = OpensslPublicKey();
    for (const auto& c : cases) {
        Result<crypto::PrivateKey> key;
        const std::string out = Answer(c.answers, [&] { key = readPrivateKeyForPemFile(); });
        EXPECT_EQ(key.has_value(), c.reads) << c.name;
        if (key) {
            EXPECT_EQ(key->pub, expected) << c.name;
        }
        EXPECT_TRUE(out.starts_with(c.printedPrefix)) << c.name << ": " << out;
        if (c.reads) {
            EXPECT_EQ(out, c.printedPrefix) << c.name;
        }
    }
}

TEST_F(KeyFiles, KeyDerivationBeyondTheBoundIsRefusedBeforeItRuns)
{
    // 2^31 - 1 iterations once held items 19 and 22 for half an hour. The ciphertext is
    // never reached, so any bytes serve.
    const std::string sm3 = vimo::testing::Sm3Pbes2Config(
        2147483647, "0011", "00112233445566778899aabbccddeeff", "00112233445566778899aabbccddeeff");
    std::string sha256 = vimo::testing::Sm3Pbes2Config(
        10000001, "0011", "00112233445566778899aabbccddeeff", "00112233445566778899aabbccddeeff");
    sha256.replace(sha256.find("1.2.156.10197.1.401.2"), 21, "1.2.840.113549.2.9");
    std::string scrypt = sm3;
    scrypt.replace(scrypt.find("[kdf]"), std::string::npos,
                   "[kdf]\noid=OID:1.3.6.1.4.1.11591.4.11\nparams=SEQUENCE:scrypt\n"
                   "[scrypt]\nsalt=FORMAT:HEX,OCTETSTRING:0011\nn=INTEGER:16384\nr=INTEGER:8\n"
                   "p=INTEGER:1048576\n"
                   "[cipher]\noid=OID:1.2.156.10197.1.104.2\niv=FORMAT:HEX,OCTETSTRING:00\n");
    const std::string pbes1 =
        "asn1=SEQUENCE:info\n[info]\nscheme=SEQUENCE:pbe\ndata=FORMAT:HEX,OCTETSTRING:0011\n"
        "[pbe]\noid=OID:1.2.840.113549.1.12.1.3\nparams=SEQUENCE:params\n"
        "[params]\nsalt=FORMAT:HEX,OCTETSTRING:0011223344556677\niter=INTEGER:2147483647\n";
    std::string negative = sm3;
    negative.replace(negative.find("2147483647"), 10, "-1");
    struct Case {
        const char* name;
        std::string config;
        std::string error;
    };
    const Case cases[] = {
        {"PBKDF2 with HMAC-SM3", sm3,
         "the encrypted key asks for 2147483647 key-derivation iterations, more than 10000000"},
        {"PBKDF2 with HMAC-SHA256", sha256,
         "the encrypted key asks for 10000001 key-derivation iterations, more than 10000000"},
        {"scrypt", scrypt,
         "the encrypted key asks for 137438953472 units of scrypt work (N*r*p), more than "
         "16777216"},
        {"PKCS#12 scheme", pbes1,
         "the encrypted key asks for 2147483647 key-derivation iterations, more than 10000000"},
        {"negative count", negative,
         "the encrypted key asks for more than 10000000 key-derivation iterations"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vimo::testing::WriteText(Path("costly.cnf"), c.config);
        ASSERT_TRUE(Openssl("asn1parse -genconf costly.cnf -noout -out costly.der"));
        auto key = crypto::PrivateKeyFromPkcs8(Read("costly.der"), "s3cret");
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().kind, ErrorKind::LimitExceeded);
        EXPECT_EQ(key.error().message, c.error);
    }
}

TEST_F(KeyFiles, SignatureFile)
{
    Result<ECCSignatureBlob> blob;
    std::string out = Answer(Path("sig.der") + "\n", [&] { blob = readSignDataForFile(); });
    EXPECT_EQ(out, "请输入sm2签名文件: ");
    ASSERT_TRUE(blob) << blob.error().message;
    ASSERT_EQ(blob->R.size(), 64u);
    ASSERT_EQ(blob->S.size(), 64u);
    EXPECT_EQ(signatureBlob2Asn1(*blob), Read("sig.der"));

    // Bytes after the record are ignored.
    Bytes trailing = Read("sig.der");
    trailing.insert(trailing.end(), {0xde, 0xad});
    Write("trailing.der", trailing);
    Answer(Path("trailing.der") + "\n", [&] { blob = readSignDataForFile(); });
    EXPECT_TRUE(blob);

    out = Answer(Path("pub.pem") + "\n", [&] { blob = readSignDataForFile(); });
    EXPECT_FALSE(blob);
    EXPECT_TRUE(out.starts_with("请输入sm2签名文件: prase sign data error,  ")) << out;

    out = Answer(Path("missing.der") + "\n", [&] { blob = readSignDataForFile(); });
    EXPECT_FALSE(blob);
    EXPECT_TRUE(out.starts_with("请输入sm2签名文件: read sign data error,  ")) << out;
}

TEST_F(KeyFiles, ReadersTakeOnlyRegularFilesOfBoundedSize)
{
    // /dev/zero once aborted the tester with bad_alloc; a FIFO without a writer would
    // hold it forever.
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    Write("large.pem", Bytes(kInputFileLimit + 1, 'A'));
    Write("empty.pem", {});
    Bytes atLimit = Read("pub.pem");
    atLimit.resize(kInputFileLimit, '\n');
    Write("at-limit.pem", atLimit);
    struct Case {
        const char* name;
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"device", "/dev/zero", "open /dev/zero: not a regular file"},
        {"FIFO", Path("fifo"), "open " + Path("fifo") + ": not a regular file"},
        {"directory", s_dir->Path().string(),
         "open " + s_dir->Path().string() + ": Is a directory"},
        {"above the limit", Path("large.pem"),
         "read " + Path("large.pem") + ": larger than 65536 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result<crypto::PublicKey> publicKey;
        EXPECT_EQ(Answer(c.path + "\n", [&] { publicKey = ReadPublicKeyFromPemFile(); }),
                  "请输入sm2公钥(pem)文件: read pub key error, " + c.error + "\n");
        EXPECT_FALSE(publicKey);
        Result<crypto::PrivateKey> privateKey;
        EXPECT_EQ(Answer(c.path + "\n\n", [&] { privateKey = readPrivateKeyForPemFile(); }),
                  "请输入sm2私钥(pem)文件: read priv key error, " + c.error + "\n");
        EXPECT_FALSE(privateKey);
        Result<ECCSignatureBlob> signature;
        EXPECT_EQ(Answer(c.path + "\n", [&] { signature = readSignDataForFile(); }),
                  "请输入sm2签名文件: read sign data error,  " + c.error + "\n");
        EXPECT_FALSE(signature);
    }

    // An empty file is read like any other and fails at decoding, a private key's after its
    // password is asked.
    const std::string empty = Path("empty.pem") + ": the file is empty\n";
    Result<crypto::PublicKey> publicKey;
    EXPECT_EQ(Answer(Path("empty.pem") + "\n", [&] { publicKey = ReadPublicKeyFromPemFile(); }),
              "请输入sm2公钥(pem)文件: prase pub key error, " + empty);
    EXPECT_FALSE(publicKey);
    Result<crypto::PrivateKey> privateKey;
    EXPECT_EQ(Answer(Path("empty.pem") + "\n\n", [&] { privateKey = readPrivateKeyForPemFile(); }),
              "请输入sm2私钥(pem)文件: 请输入sm2私钥文件密码: prase priv key error, " + empty);
    EXPECT_FALSE(privateKey);
    Result<ECCSignatureBlob> signature;
    EXPECT_EQ(Answer(Path("empty.pem") + "\n", [&] { signature = readSignDataForFile(); }),
              "请输入sm2签名文件: prase sign data error,  " + empty);
    EXPECT_FALSE(signature);

    // A file of exactly the limit is read whole; a link to a key file is followed.
    auto whole = ReadWholeFile(Path("at-limit.pem"));
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(*whole, atLimit);
    std::filesystem::create_symlink(Path("pub.pem"), Path("pub-link.pem"));
    Result<crypto::PublicKey> linked;
    Answer(Path("pub-link.pem") + "\n", [&] { linked = ReadPublicKeyFromPemFile(); });
    ASSERT_TRUE(linked) << linked.error().message;
    EXPECT_EQ(*linked, OpensslPublicKey());
}

/// What WriteWholeFile and WritePrivateFile do with what is already at a name.
class OutputFiles : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return (m_dir.Path() / name).string(); }

    /// A file that something in the way could redirect a write to.
    void MakeTarget()
    {
        vimo::testing::WriteText(Path("target"), "left alone");
        ASSERT_EQ(::chmod(Path("target").c_str(), 0644), 0);
    }
    void ExpectTargetUnchanged()
    {
        EXPECT_EQ(vimo::testing::ReadText(Path("target")), "left alone");
        EXPECT_EQ(vimo::testing::PermissionsOf(Path("target")), 0644u);
    }

    vimo::testing::TempDir m_dir;
};

TEST_F(OutputFiles, AnythingButARegularFileIsRefusedAndLeftAsItIs)
{
    MakeTarget();
    std::filesystem::create_symlink(Path("target"), Path("link"));
    std::filesystem::create_symlink(Path("nowhere"), Path("dangling"));
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
    std::filesystem::create_directory(Path("directory"));
    const crypto::ByteView content = crypto::AsBytes("new content");
    struct Case {
        const char* name;
        std::string reason;
    };
    const Case cases[] = {
        {"link", "not a regular file"},
        {"dangling", "not a regular file"},
        {"fifo", "not a regular file"},
        {"directory", "Is a directory"},
    };
    for (const auto& [name, reason] : cases) {
        SCOPED_TRACE(name);
        const std::string expected = "open " + Path(name) + ": " + reason;
        auto written = WriteWholeFile(Path(name), content, kPublicFileMode);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message, expected);
        written = WritePrivateFile(Path(name), content);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message, expected);
    }
    ExpectTargetUnchanged();
    EXPECT_FALSE(std::filesystem::exists(Path("nowhere")));
    EXPECT_TRUE(std::filesystem::is_symlink(Path("link")));
    EXPECT_TRUE(std::filesystem::is_fifo(Path("fifo")));
}

TEST_F(OutputFiles, PublicFileIsTruncatedInPlaceAndKeepsItsBits)
{
    vimo::testing::WriteText(Path("public"), std::string(100, 'x'));
    ASSERT_EQ(::chmod(Path("public").c_str(), 0604), 0);
    ASSERT_TRUE(WriteWholeFile(Path("public"), crypto::AsBytes("short"), kPublicFileMode));
    EXPECT_EQ(vimo::testing::ReadText(Path("public")), "short");
    EXPECT_EQ(vimo::testing::PermissionsOf(Path("public")), 0604u);

    ASSERT_TRUE(WriteWholeFile(Path("fresh"), crypto::AsBytes("new"), 0640));
    EXPECT_EQ(vimo::testing::PermissionsOf(Path("fresh")), 0640 & ~vimo::testing::CurrentUmask());
}

TEST_F(OutputFiles, SecretGoesIntoANewFileOnly)
{
    // Another name of the old file, as a hard link would give it, keeps its content and
    // bits: the secret never enters a file that was there before.
    MakeTarget();
    ASSERT_EQ(::link(Path("target").c_str(), Path("secret").c_str()), 0);
    ASSERT_TRUE(WritePrivateFile(Path("secret"), crypto::AsBytes("key")));
    EXPECT_EQ(vimo::testing::ReadText(Path("secret")), "key");
    EXPECT_EQ(vimo::testing::PermissionsOf(Path("secret")), 0600u);
    ExpectTargetUnchanged();
}

TEST(WorkingDirectory, RemovedDirectoryCannotBeNamed)
{
    const auto home = std::filesystem::current_path();
    vimo::testing::TempDir dir;
    const auto gone = dir.Path() / "gone";
    std::filesystem::create_directory(gone);
    std::filesystem::current_path(gone);
    auto named = WorkingDirectoryPath("22-sessKey.pem");
    ASSERT_TRUE(named) << named.error().message;
    EXPECT_EQ(*named, (gone / "22-sessKey.pem").string());

    std::filesystem::remove(gone);
    named = WorkingDirectoryPath("22-sessKey.pem");
    std::filesystem::current_path(home);
    ASSERT_FALSE(named) << *named;
    EXPECT_EQ(named.error().message,
              "cannot name the working directory: No such file or directory");
}

TEST(BlobPrinters, ExactText)
{
    ECCPublicKeyBlob key{256, {0x01, 0x02}, {0xff}};
    EXPECT_EQ(CaptureStdout([&] { printEccPublicKeyBlob(key); }),
              "Public Key:\n\tModulu: 256\n\tXCoordinate:\n0x01,0x02,\n\tYCoordinate:\n0xff,\n");

    ECCCipherBlob cipher{{0x0a}, {0x0b}, {0x0c}, 16, {0x0d, 0x0e}};
    EXPECT_EQ(CaptureStdout([&] { printEccCipherBlob(cipher); }),
              "Cipher Blob:\n\tXCoordinate:\n0x0a,\n\tYCoordinate:\n0x0b,\n\tHash:\n0x0c,\n"
              "\t密文长度:  16\n\t密文: \n0x0d,0x0e,\n");

    ECCSignatureBlob signature{{0x01}, {0x02}};
    EXPECT_EQ(CaptureStdout([&] { printEccSignatureBlob(signature); }),
              "签名数据(R,S):\n\t签名数据R:\n0x01,\n\t签名数据S:\n0x02,\n");
}

TEST(BlobPrinters, EmptyFieldsPrintEmptyLines)
{
    EXPECT_EQ(CaptureStdout([] { printEccPublicKeyBlob(ECCPublicKeyBlob{}); }),
              "Public Key:\n\tModulu: 0\n\tXCoordinate:\n\n\tYCoordinate:\n\n");
    EXPECT_EQ(CaptureStdout([] { printEccCipherBlob(ECCCipherBlob{}); }),
              "Cipher Blob:\n\tXCoordinate:\n\n\tYCoordinate:\n\n\tHash:\n\n\t密文长度:  "
              "0\n\t密文: \n\n");
    EXPECT_EQ(CaptureStdout([] { printEccSignatureBlob(ECCSignatureBlob{}); }),
              "签名数据(R,S):\n\t签名数据R:\n\n\t签名数据S:\n\n");
}

}  // namespace
