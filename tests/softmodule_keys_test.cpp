// SPDX-License-Identifier: Apache-2.0
// The software module's key pairs, signatures, external encryption, random bytes and
// certificates over a private bus, checked against the openssl command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <optional>

#include "support/files.h"
#include "support/module_login.h"
#include "support/module_values.h"
#include "support/private_bus.h"
#include "vimo/core/crypto.h"
#include "vimo/core/wire.h"
#include "vimo/records.h"

namespace vimo::testing {
namespace {

using Pem = std::tuple<Bytes, std::uint32_t>;
using CertificateText = std::tuple<std::string, std::uint32_t>;

// Certificate slot types accepted by the Import and Export members; the refusal test shows that
// types 0 and 4 are refused.
constexpr std::uint32_t kRootCertificate = 1;
constexpr std::uint32_t kSignatureCertificate = 2;
constexpr std::uint32_t kEncryptionCertificate = 3;
// Must match max_buffer_size in Config: GenRandom accepts up to this many bytes and answers one
// more with LimitExceeded.
constexpr std::uint64_t kMaxBuffer = 64;
// Must match max_ecc_buffer_size in Config: ExtEncrypt accepts plaintexts of 1 to 32 bytes and
// answers 33 with LimitExceeded.
constexpr std::uint64_t kMaxEccBuffer = 32;
// Certificate size limit: content of exactly 64 KiB is accepted and one byte more is refused with
// LimitExceeded.
constexpr std::size_t kMaxCertificate = 64 * 1024;
// Order n of the SM2 group: no private scalar may reach it.
const std::string kSm2Order = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";

// Narrows a container size to the 32-bit length argument the bus members take next to their data.
std::uint32_t sizeOf(const auto& bytes)
{
    return static_cast<std::uint32_t>(bytes.size());
}

Bytes hex(const std::string& text)
{
    // Malformed hex yields empty bytes rather than an error, so callers must pass valid text.
    return crypto::FromHex(text).value_or(Bytes{});
}

/// The kind of a failed call; nothing for a success.
template <class T>
std::optional<ErrorKind> kindOf(const Result<T>& result)
{
    if (result) return std::nullopt;
    return result.error().kind;
}

/// The sm2Cipher record of a blob with 64-byte coordinate fields.
crypto::Sm2CipherRecord recordOf(const ECCCipherBlob& blob)
{
    // The interface keeps each 32-byte coordinate in the low half of a 64-byte field, so the last
    // 32 bytes are the number; both fields must be at least 32 bytes long. Hash and ciphertext are
    // copied unchanged.
    crypto::Sm2CipherRecord record;
    std::copy(blob.XCoordinate.end() - 32, blob.XCoordinate.end(), record.x.begin());
    std::copy(blob.YCoordinate.end() - 32, blob.YCoordinate.end(), record.y.begin());
    record.hash = blob.Hash;
    record.cipher = blob.Cipher;
    return record;
}

/// The hex digits of the point that `openssl pkey -text` prints after "pub:".
std::string printedPoint(const std::string& text)
{
    // Keeps only the hex digits between "pub:" and "ASN1 OID", dropping openssl's colons, spaces
    // and newlines; "pub:\n 04:ab\nASN1 OID" gives "04ab". Missing or misordered markers give an
    // empty string, which matches no point.
    const std::size_t from = text.find("pub:");
    const std::size_t to = text.find("ASN1 OID");
    if (from == std::string::npos || to == std::string::npos || to < from) return {};
    std::string digits;
    for (char c : text.substr(from + 4, to - from - 4))
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    return digits;
}

/// The key-pair envelope a client builds, under a fresh envelope key wrapped for `wrapFor`.
EnvelopedKeyBlob envelopeOf(crypto::ByteView scalar, const crypto::PublicKey& pub,
                            const crypto::PublicKey& wrapFor)
{
    // A fresh SM4 envelope key for each call, so two envelopes of the same pair never share a
    // wrapped key.
    const Bytes envelopeKey = crypto::RandomBytes(crypto::kSm4KeySize).value();
    return SealEnvelope(scalar, pub, wrapFor, envelopeKey).value();
}

EnvelopedKeyBlob envelopeOf(const crypto::PrivateKey& pair, const crypto::PublicKey& wrapFor)
{
    // Seals the pair's own scalar and public point together, as the module accepts them.
    return envelopeOf(pair.d, pair.pub, wrapFor);
}

class SoftmoduleKeys : public ModuleTest {
protected:
    std::string Config() const override
    {
        // Small limits so the limit tests need only short buffers; they must agree with kMaxBuffer
        // and kMaxEccBuffer.
        return "max_buffer_size = " + std::to_string(kMaxBuffer) +
               "\nmax_ecc_buffer_size = " + std::to_string(kMaxEccBuffer) + "\n";
    }

    std::string Path(const std::string& name) const { return (m_files.Path() / name).string(); }
    void Write(const std::string& name, crypto::ByteView data) const
    {
        WriteBytes(Path(name), data);
    }
    std::string Read(const std::string& name) const { return ReadText(Path(name)); }
    /// Runs openssl in the scratch directory with its output in `out`; true on exit status 0.
    bool Openssl(const std::string& arguments, const std::string& out = "openssl.out") const
    {
        // stdout goes to `out` and stderr is appended to openssl.log, both inside the scratch
        // directory; the arguments are pasted into the shell line unquoted, so the file names used
        // must be plain words. std::system returns 0 only when the shell exited with status 0.
        const std::string command = "cd '" + m_files.Path().string() + "' && openssl " + arguments +
                                    " >" + out + " 2>>openssl.log";
        return std::system(command.c_str()) == 0;
    }
    /// An SM2 key made by openssl: `name`.pem (PKCS#8) and `name`-pub.pem; the pair as read back.
    crypto::PrivateKey OpensslKey(const std::string& name) const
    {
        // Generates the private key in PKCS#8 PEM, derives its public key PEM, then reads the
        // first PEM block back with an empty passphrase. On failure a default key is returned
        // after a recorded failure, so the test keeps running and fails later instead of crashing.
        EXPECT_TRUE(Openssl("genpkey -algorithm SM2 -out " + name + ".pem"));
        EXPECT_TRUE(Openssl("pkey -in " + name + ".pem -pubout -out " + name + "-pub.pem"));
        auto block = crypto::FirstPemBlock(Read(name + ".pem"));
        EXPECT_TRUE(block) << block.error().message;
        auto key = crypto::PrivateKeyFromPkcs8(
            block ? crypto::ByteView(block->der) : crypto::ByteView{}, "");
        EXPECT_TRUE(key) << key.error().message;
        return key.value_or(crypto::PrivateKey{});
    }

    /// A new session logged in for the role with the factory PIN.
    std::uint32_t LogIn(std::uint32_t type = kUser)
    {
        return LogInOn(Client(), type, kFactoryPin).sid;
    }

    Result<std::tuple<ECCPublicKeyBlob>> GenerateSigningPair(std::uint32_t sid,
                                                             std::uint32_t keyType = 0)
    {
        // keyType 0 is the accepted value; the first key test shows that 1 is refused.
        return Call<ECCPublicKeyBlob>(bus::kCryptographic, "GenSM2KeyPair", sid, keyType);
    }
    Result<std::tuple<>> ImportPair(std::uint32_t sid, const EnvelopedKeyBlob& envelope)
    {
        return Call<>(bus::kCryptographic, "ImportSM2KeyPair", sid, envelope);
    }
    Result<Pem> ExportKey(std::uint32_t sid, bool signing)
    {
        // `signing` selects the pair: true the signing pair, false the encryption pair. The reply
        // is the PEM bytes and their length.
        return Call<Bytes, std::uint32_t>(bus::kCryptographic, "ExportPublicKey", sid, signing);
    }
    /// The exported key as a point, parsed from its PEM.
    crypto::PublicKey ExportedKey(std::uint32_t sid, bool signing)
    {
        // Any failure, in export or in PEM parsing, is recorded and gives a default PublicKey so
        // the caller can carry on.
        auto pem = ExportKey(sid, signing);
        EXPECT_TRUE(pem) << pem.error().message;
        if (!pem) return {};
        auto blob = PemBytesToECCPublicKey(std::get<0>(*pem));
        EXPECT_TRUE(blob) << blob.error().message;
        return blob ? blob2PublicKey(*blob).value_or(crypto::PublicKey{}) : crypto::PublicKey{};
    }
    Result<std::tuple<ECCSignatureBlob>> Sign(std::uint32_t sid, const Bytes& digest)
    {
        // The digest's length travels as its own argument; the limits test shows the module
        // refuses a length that disagrees with the data.
        return Call<ECCSignatureBlob>(bus::kCryptographic, "SM2SignData", sid, digest,
                                      sizeOf(digest));
    }
    Result<std::tuple<>> Verify(std::uint32_t sid, const ECCPublicKeyBlob& key, const Bytes& digest,
                                const ECCSignatureBlob& signature)
    {
        return Call<>(bus::kCryptographic, "SM2Verify", sid, key, digest, sizeOf(digest),
                      signature);
    }
    Result<std::tuple<ECCCipherBlob>> Encrypt(std::uint32_t sid, const crypto::PublicKey& key,
                                              const Bytes& plaintext)
    {
        return Call<ECCCipherBlob>(bus::kCryptographic, "ExtEncrypt", sid, publicKey2Blob(key),
                                   plaintext, sizeOf(plaintext));
    }
    Result<std::tuple<>> ImportCertificate(std::uint32_t sid, std::uint32_t type,
                                           const std::string& content)
    {
        return Call<>(bus::kCertificate, "Import", sid, type, content, sizeOf(content));
    }
    Result<CertificateText> ExportCertificate(std::uint32_t sid, std::uint32_t type)
    {
        return Call<std::string, std::uint32_t>(bus::kCertificate, "Export", sid, type);
    }

    /// A self-signed SM2 certificate made by openssl, as PEM text.
    std::string OpensslCertificate(const std::string& name)
    {
        // Leaves name.pem, name-pub.pem and name-cert.pem in the scratch directory; later tests
        // read these files by name.
        OpensslKey(name);
        EXPECT_TRUE(Openssl("req -x509 -new -key " + name + ".pem -subj /CN=" + name +
                            " -days 1 -out " + name + "-cert.pem"));
        return Read(name + "-cert.pem");
    }

    /// Signing pair generated and an openssl-made encryption pair imported in an envelope.
    crypto::PrivateKey SetUpBothPairs(std::uint32_t sid)
    {
        // The order is required: import is refused with NotFound until a signing pair exists, and
        // the envelope must be wrapped for the signing public key. The openssl pair is returned,
        // and enc.pem stays on disk for decryption.
        auto generated = GenerateSigningPair(sid);
        EXPECT_TRUE(generated) << generated.error().message;
        const crypto::PrivateKey encryption = OpensslKey("enc");
        auto imported = ImportPair(sid, envelopeOf(encryption, ExportedKey(sid, true)));
        EXPECT_TRUE(imported) << imported.error().message;
        return encryption;
    }

private:
    TempDir m_files;
};

// ---- key pairs --------------------------------------------------------------------------

TEST_F(SoftmoduleKeys, GeneratedSigningKeyExportsAsAnSm2PublicKeyPem)
{
    const std::uint32_t sid = LogIn();
    // A fresh session has no signing pair, so export answers NotFound.
    EXPECT_EQ(kindOf(ExportKey(sid, true)), ErrorKind::NotFound);
    EXPECT_EQ(kindOf(GenerateSigningPair(sid, 1)), ErrorKind::InvalidArgument);
    EXPECT_EQ(kindOf(ExportKey(sid, true)), ErrorKind::NotFound)
        << "a refused generation stores nothing";

    auto generated = GenerateSigningPair(sid);
    ASSERT_TRUE(generated) << generated.error().message;
    const ECCPublicKeyBlob& blob = std::get<0>(*generated);
    // The key is 256 bits and each coordinate sits in a 64-byte field.
    EXPECT_EQ(blob.BitLen, 256u);
    ASSERT_EQ(blob.XCoordinate.size(), 64u);
    ASSERT_EQ(blob.YCoordinate.size(), 64u);

    auto exported = ExportKey(sid, true);
    ASSERT_TRUE(exported) << exported.error().message;
    const auto& [pem, length] = *exported;
    // The returned length equals the PEM's size in bytes.
    EXPECT_EQ(length, pem.size());
    EXPECT_EQ(kindOf(ExportKey(sid, false)), ErrorKind::NotFound) << "no encryption pair yet";

    Write("sign-pub.pem", pem);
    ASSERT_TRUE(Openssl("pkey -pubin -in sign-pub.pem -text -noout", "sign-pub.txt"));
    const std::string text = Read("sign-pub.txt");
    EXPECT_NE(text.find("ASN1 OID: SM2"), std::string::npos) << text;
    // Builds the uncompressed point 0x04 || x || y from the low 32 bytes of each field, 65 bytes
    // or 130 hex digits, to compare with the digits openssl prints.
    Bytes point{0x04};
    point.insert(point.end(), blob.XCoordinate.begin() + 32, blob.XCoordinate.end());
    point.insert(point.end(), blob.YCoordinate.begin() + 32, blob.YCoordinate.end());
    EXPECT_EQ(printedPoint(text), crypto::ToHex(point)) << text;
}

TEST_F(SoftmoduleKeys, EnvelopeImportMakesTheEncryptionPair)
{
    const std::uint32_t sid = LogIn();
    const crypto::PrivateKey encryption = OpensslKey("enc");
    // Refused with NotFound rather than InvalidArgument, because the signing pair the envelope
    // must be wrapped for does not exist yet.
    EXPECT_EQ(kindOf(ImportPair(sid, envelopeOf(encryption, encryption.pub))), ErrorKind::NotFound)
        << "import needs the signing pair";

    ASSERT_TRUE(GenerateSigningPair(sid));
    // The envelope is wrapped for the module's signing public key, as SetUpBothPairs does.
    ASSERT_TRUE(ImportPair(sid, envelopeOf(encryption, ExportedKey(sid, true))));
    auto exported = ExportKey(sid, false);
    ASSERT_TRUE(exported) << exported.error().message;
    const Bytes& pem = std::get<0>(*exported);
    // The exported PEM must equal openssl's own public key file byte for byte.
    EXPECT_EQ(std::string(pem.begin(), pem.end()), Read("enc-pub.pem"))
        << "the same key as openssl's";
}

TEST_F(SoftmoduleKeys, RefusedEnvelopesStoreNothing)
{
    const std::uint32_t sid = LogIn();
    ASSERT_TRUE(GenerateSigningPair(sid));
    const crypto::PublicKey signing = ExportedKey(sid, true);
    const crypto::PrivateKey pair = OpensslKey("enc");
    const crypto::PrivateKey other = crypto::GenerateSm2Key().value();
    const Bytes zero(32, 0);

    // Each case spoils one part of an otherwise valid envelope.
    struct Case {
        const char* name;
        std::function<void(EnvelopedKeyBlob&)> spoil;
    };
    // Spoils cover a mismatched public key, header fields, the wrapped private key, the wrapped
    // envelope key, field lengths, and scalars outside 1..n-1.
    const Case cases[] = {
        {"Pubkey of another key", [&](auto& e) { e.Pubkey = publicKey2Blob(other.pub); }},
        {"Version 2", [](auto& e) { e.Version = 2; }},
        {"SymmAlgId 1026", [](auto& e) { e.SymmAlgId = 1026; }},
        {"Len 128", [](auto& e) { e.Len = 128; }},
        {"Pubkey BitLen 0", [](auto& e) { e.Pubkey.BitLen = 0; }},
        {"CipherPrivKey of 48 bytes", [](auto& e) { e.CipherPrivKey.resize(48); }},
        {"CipherPrivKey changed", [](auto& e) { e.CipherPrivKey[40] ^= 1; }},
        {"envelope key for another key",
         [&](auto& e) { e.CipherBlob = envelopeOf(pair, other.pub).CipherBlob; }},
        {"CipherBlob cut short", [](auto& e) { e.CipherBlob.Cipher.pop_back(); }},
        // The same numbers in fields of another length than 64 bytes.
        {"Pubkey x field of 65 bytes",
         [](auto& e) { e.Pubkey.XCoordinate.insert(e.Pubkey.XCoordinate.begin(), 0); }},
        {"CipherBlob y field of 65 bytes",
         [](auto& e) { e.CipherBlob.YCoordinate.insert(e.CipherBlob.YCoordinate.begin(), 0); }},
        {"scalar zero", [&](auto& e) { e = envelopeOf(zero, pair.pub, signing); }},
        {"scalar n", [&](auto& e) { e = envelopeOf(hex(kSm2Order), pair.pub, signing); }},
    };
    for (const Case& c : cases) {
        // A fresh envelope for each case, so the spoils never build on one another.
        EnvelopedKeyBlob envelope = envelopeOf(pair, signing);
        c.spoil(envelope);
        EXPECT_EQ(kindOf(ImportPair(sid, envelope)), ErrorKind::InvalidArgument) << c.name;
        // Each refused envelope must leave no encryption pair behind.
        EXPECT_EQ(kindOf(ExportKey(sid, false)), ErrorKind::NotFound) << c.name;
    }
    // Accepting the unspoilt envelope last shows every refusal came from its spoil and not from
    // the base envelope.
    EXPECT_TRUE(ImportPair(sid, envelopeOf(pair, signing))) << "the unspoilt envelope is accepted";
}

// ---- signatures -------------------------------------------------------------------------

TEST_F(SoftmoduleKeys, SignaturesInteroperateWithOpenssl)
{
    const std::uint32_t sid = LogIn();
    ASSERT_TRUE(GenerateSigningPair(sid));
    auto pem = ExportKey(sid, true);
    ASSERT_TRUE(pem);
    Write("sign-pub.pem", std::get<0>(*pem));
    const crypto::PublicKey signing = ExportedKey(sid, true);
    // SM3 gives a 32-byte digest, the only length SM2SignData accepts.
    const Bytes digest = crypto::Sm3(crypto::AsBytes("message digest")).value();

    auto made = Sign(sid, digest);
    ASSERT_TRUE(made) << made.error().message;
    const ECCSignatureBlob& signature = std::get<0>(*made);
    // r and s come in 64-byte fields, the same layout as key coordinates.
    EXPECT_EQ(signature.R.size(), 64u);
    EXPECT_EQ(signature.S.size(), 64u);
    Write("e.bin", digest);
    // The blob is turned into an SM2 signature value and DER-encoded so openssl can verify it
    // against the exported key.
    Write("sig.der", crypto::EncodeSm2Signature(BlobToSignature(signature).value()).value());
    EXPECT_TRUE(Openssl("pkeyutl -verify -pubin -inkey sign-pub.pem -in e.bin -sigfile sig.der"));

    EXPECT_TRUE(Verify(sid, ECCPublicKeyBlob{}, digest, signature))
        << "the empty key means the signing key";
    EXPECT_TRUE(Verify(sid, publicKey2Blob(signing), digest, signature));
    Bytes changed = digest;
    // Flipping one bit of the digest must make an otherwise valid signature fail.
    changed[0] ^= 0x01;
    EXPECT_EQ(kindOf(Verify(sid, ECCPublicKeyBlob{}, changed, signature)), ErrorKind::VerifyFailed);
    const crypto::PrivateKey other = OpensslKey("other");
    EXPECT_EQ(kindOf(Verify(sid, publicKey2Blob(other.pub), digest, signature)),
              ErrorKind::VerifyFailed);
    // An all-zero r and s are well formed but invalid, so they are answered with VerifyFailed, not
    // InvalidArgument.
    EXPECT_EQ(kindOf(Verify(sid, ECCPublicKeyBlob{}, digest,
                            ECCSignatureBlob{Bytes(64, 0), Bytes(64, 0)})),
              ErrorKind::VerifyFailed);

    // A signature openssl made with its own key verifies under that key.
    ASSERT_TRUE(Openssl("pkeyutl -sign -inkey other.pem -in e.bin -out other-sig.der"));
    const std::string der = Read("other-sig.der");
    // openssl's DER signature is decoded and turned into the module's blob layout before it is
    // sent.
    auto foreign = crypto::DecodeSm2Signature(crypto::AsBytes(der));
    ASSERT_TRUE(foreign) << foreign.error().message;
    EXPECT_TRUE(Verify(sid, publicKey2Blob(other.pub), digest, SignatureToBlob(*foreign)));
}

// ---- external encryption and the encryption pair ---------------------------------------

TEST_F(SoftmoduleKeys, ExtEncryptUnderTheEncryptionKeyDecryptsWithOpenssl)
{
    const std::uint32_t sid = LogIn();
    // The encryption pair comes from openssl, so enc.pem can decrypt what the module encrypts.
    SetUpBothPairs(sid);
    const crypto::PublicKey encryption = ExportedKey(sid, false);
    const std::string message = "encryption standard";

    auto encrypted = Encrypt(sid, encryption, Bytes(message.begin(), message.end()));
    ASSERT_TRUE(encrypted) << encrypted.error().message;
    const ECCCipherBlob& blob = std::get<0>(*encrypted);
    EXPECT_EQ(blob.XCoordinate.size(), 64u);
    EXPECT_EQ(blob.YCoordinate.size(), 64u);
    // The hash is 32 bytes and the ciphertext is as long as the message, so CipherLen equals the
    // message length.
    EXPECT_EQ(blob.Hash.size(), 32u);
    EXPECT_EQ(blob.CipherLen, message.size());
    EXPECT_EQ(blob.Cipher.size(), message.size());

    // The blob is converted to the DER cipher record openssl reads; openssl decrypts it with the
    // private key of the imported pair.
    Write("c.der", crypto::EncodeSm2Cipher(recordOf(blob)).value());
    ASSERT_TRUE(Openssl("pkeyutl -decrypt -inkey enc.pem -in c.der", "plain.txt"));
    EXPECT_EQ(Read("plain.txt"), message);
}

TEST_F(SoftmoduleKeys, ImportSessionKeyUnwrapsUnderTheImportedEncryptionKey)
{
    const std::uint32_t sid = LogIn();
    // A 16-byte key, the SM4 key size.
    const Bytes key = hex("0123456789abcdeffedcba9876543210");
    Write("key.bin", key);
    const crypto::PrivateKey pair = OpensslKey("enc");
    // openssl encrypts the key for the encryption public key; its DER is decoded and flattened
    // into the module's cipher blob layout.
    ASSERT_TRUE(Openssl("pkeyutl -encrypt -pubin -inkey enc-pub.pem -in key.bin -out key.der"));
    const std::string der = Read("key.der");
    const Bytes flat = asn1Cipher2FlatBlob(crypto::DecodeSm2Cipher(crypto::AsBytes(der)).value());
    const auto importKey = [&](const Bytes& blob) {
        return Call<std::uint64_t>(bus::kCryptographic, "ImportSessionKey", sid, kSm4Ecb, blob,
                                   sizeOf(blob));
    };
    // Without an encryption pair there is no key to unwrap with, so the answer is NotFound.
    EXPECT_EQ(kindOf(importKey(flat)), ErrorKind::NotFound) << "no encryption pair yet";

    ASSERT_TRUE(GenerateSigningPair(sid));
    ASSERT_TRUE(ImportPair(sid, envelopeOf(pair, ExportedKey(sid, true))));
    auto imported = importKey(flat);
    ASSERT_TRUE(imported) << imported.error().message;
    // A successful import returns a non-zero handle for the session key.
    EXPECT_NE(std::get<0>(*imported), 0u);

    // Wrapped by the module itself, for the exported key, it works the same.
    auto wrapped = Encrypt(sid, ExportedKey(sid, false), key);
    ASSERT_TRUE(wrapped) << wrapped.error().message;
    auto second = importKey(asn1Cipher2FlatBlob(recordOf(std::get<0>(*wrapped))));
    ASSERT_TRUE(second) << second.error().message;
    // The module's own ciphertext also unwraps, and the second import gets a handle distinct from
    // the first.
    EXPECT_NE(std::get<0>(*second), std::get<0>(*imported));
}

// ---- arguments, limits and access -------------------------------------------------------

TEST_F(SoftmoduleKeys, LengthsAndLimitsAreChecked)
{
    const std::uint32_t sid = LogIn();
    ASSERT_TRUE(GenerateSigningPair(sid));
    const crypto::PublicKey signing = ExportedKey(sid, true);
    const Bytes digest(32, 0xab);
    const ECCSignatureBlob signature = std::get<0>(Sign(sid, digest).value());
    ECCPublicKeyBlob offCurve = publicKey2Blob(signing);
    // Changing the lowest bit of y moves the point off the curve while keeping valid field
    // lengths.
    offCurve.YCoordinate.back() ^= 1;
    ECCPublicKeyBlob noBitLen = publicKey2Blob(signing);
    noBitLen.BitLen = 0;

    const auto random = [&](std::uint32_t n) -> std::optional<ErrorKind> {
        auto r = Call<Bytes>(bus::kCryptographic, "GenRandom", sid, n);
        if (r) {
            // A success must return exactly the number of bytes requested, including zero.
            EXPECT_EQ(std::get<0>(*r).size(), n);
        }
        return kindOf(r);
    };
    const auto sign = [&](const Bytes& e, std::uint32_t n) {
        return kindOf(Call<ECCSignatureBlob>(bus::kCryptographic, "SM2SignData", sid, e, n));
    };
    const auto verify = [&](const Bytes& e, std::uint32_t n) {
        return kindOf(
            Call<>(bus::kCryptographic, "SM2Verify", sid, ECCPublicKeyBlob{}, e, n, signature));
    };
    const auto encrypt = [&](const ECCPublicKeyBlob& key, const Bytes& m, std::uint32_t n) {
        return kindOf(Call<ECCCipherBlob>(bus::kCryptographic, "ExtEncrypt", sid, key, m, n));
    };
    const ECCPublicKeyBlob key = publicKey2Blob(signing);
    // An empty optional stands for success in the case table.
    const std::optional<ErrorKind> ok;
    const auto invalid = ErrorKind::InvalidArgument;
    const auto tooLarge = ErrorKind::LimitExceeded;

    struct Case {
        const char* name;
        std::optional<ErrorKind> got;
        std::optional<ErrorKind> expected;
    };
    // All calls run while the array is built, in order; the loop below only compares the results.
    const Case cases[] = {
        {"random 0", random(0), ok},
        {"random max", random(kMaxBuffer), ok},
        {"random max + 1", random(kMaxBuffer + 1), tooLarge},
        {"sign 31 bytes", sign(Bytes(31, 1), 31), invalid},
        {"sign 33 bytes", sign(Bytes(33, 1), 33), invalid},
        {"sign length short", sign(digest, 31), invalid},
        {"sign length long", sign(digest, 33), invalid},
        {"verify 31 bytes", verify(Bytes(31, 1), 31), invalid},
        {"verify length short", verify(digest, 31), invalid},
        {"encrypt empty", encrypt(key, {}, 0), invalid},
        {"encrypt 1 byte", encrypt(key, Bytes(1, 7), 1), ok},
        {"encrypt max", encrypt(key, Bytes(kMaxEccBuffer, 7), kMaxEccBuffer), ok},
        {"encrypt max + 1", encrypt(key, Bytes(kMaxEccBuffer + 1, 7), kMaxEccBuffer + 1), tooLarge},
        {"encrypt length short", encrypt(key, Bytes(8, 7), 7), invalid},
        {"encrypt length long", encrypt(key, Bytes(8, 7), 9), invalid},
        {"encrypt empty key", encrypt(ECCPublicKeyBlob{}, Bytes(8, 7), 8), invalid},
        {"encrypt BitLen 0", encrypt(noBitLen, Bytes(8, 7), 8), invalid},
        {"encrypt off-curve key", encrypt(offCurve, Bytes(8, 7), 8), invalid},
        {"verify off-curve key",
         kindOf(Call<>(bus::kCryptographic, "SM2Verify", sid, offCurve, digest, 32u, signature)),
         invalid},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;

    auto shortDigest = Sign(sid, Bytes(31, 1));
    ASSERT_FALSE(shortDigest);
    // The message names both the required and the received length.
    EXPECT_EQ(shortDigest.error().message, "digest must be 32 bytes, got 31");
}

// The module reads the number fields of keys and signatures from callers in the one layout
// the interface fixes (64 bytes, the first 32 zero), so that one key has one form: the same
// number in a field of another length, or behind non-zero padding, is refused.
TEST_F(SoftmoduleKeys, CallerKeyAndSignatureFieldsAreReadStrictly)
{
    const std::uint32_t sid = LogIn();
    ASSERT_TRUE(GenerateSigningPair(sid));
    const ECCPublicKeyBlob key = publicKey2Blob(ExportedKey(sid, true));
    const Bytes digest(32, 0xab);
    const ECCSignatureBlob signature = std::get<0>(Sign(sid, digest).value());

    using Change = std::function<void(Bytes&)>;
    using KeyField = Bytes ECCPublicKeyBlob::*;
    using SignatureField = Bytes ECCSignatureBlob::*;
    // Keeps the whole error, not only its kind, so the message text can be compared.
    const auto errorOf = [](const auto& result) -> std::optional<Error> {
        if (result) return std::nullopt;
        return result.error();
    };
    // The blob is taken by value, so each change applies to a copy and the shared key or signature
    // stays intact for the next case.
    const auto changed = [](auto blob, auto field, const Change& change) {
        change(blob.*field);
        return blob;
    };
    // Each member with one field changed, named as its error names it.
    struct Field {
        std::string name;
        std::function<std::optional<Error>(const Change&)> call;
    };
    // Each builder returns a closure that captures the field by value and everything else by
    // reference; all referenced locals outlive the loop below.
    const auto verifyKey = [&](KeyField field) {
        return [&, field](const Change& change) {
            return errorOf(Verify(sid, changed(key, field, change), digest, signature));
        };
    };
    const auto verifySignature = [&](SignatureField field) {
        return [&, field](const Change& change) {
            return errorOf(Verify(sid, key, digest, changed(signature, field, change)));
        };
    };
    const auto encrypt = [&](KeyField field) {
        return [&, field](const Change& change) {
            return errorOf(Call<ECCCipherBlob>(bus::kCryptographic, "ExtEncrypt", sid,
                                               changed(key, field, change), digest,
                                               sizeOf(digest)));
        };
    };
    const auto wrapSessionKey = [&](KeyField field) {
        return [&, field](const Change& change) {
            return errorOf(Call<ECCCipherBlob, std::uint64_t>(
                bus::kCryptographic, "GenerateAndExportSessionKey", sid, kSm4Ecb,
                changed(key, field, change)));
        };
    };
    // DigestInit also takes a caller key, so its y field is held to the same layout.
    const auto digestInit = [&](KeyField field) {
        return [&, field](const Change& change) {
            return errorOf(Call<std::uint64_t>(bus::kCryptographic, "DigestInit", sid, 0u,
                                               changed(key, field, change), Bytes{}, 0u));
        };
    };
    const Field fields[] = {
        {"SM2Verify public key x field", verifyKey(&ECCPublicKeyBlob::XCoordinate)},
        {"SM2Verify public key y field", verifyKey(&ECCPublicKeyBlob::YCoordinate)},
        {"SM2Verify signature r field", verifySignature(&ECCSignatureBlob::R)},
        {"SM2Verify signature s field", verifySignature(&ECCSignatureBlob::S)},
        {"ExtEncrypt public key x field", encrypt(&ECCPublicKeyBlob::XCoordinate)},
        {"ExtEncrypt public key y field", encrypt(&ECCPublicKeyBlob::YCoordinate)},
        {"GenerateAndExportSessionKey wrapping key x field",
         wrapSessionKey(&ECCPublicKeyBlob::XCoordinate)},
        {"DigestInit public key y field", digestInit(&ECCPublicKeyBlob::YCoordinate)},
    };
    struct Spoil {
        const char* name;
        Change change;
        std::string message;  // after the field's name
    };
    // Each spoil keeps the number otherwise unchanged: stripping the padding leaves 32 bytes, a
    // leading zero makes 65, and setting the first byte makes the padding non-zero.
    const Spoil spoils[] = {
        {"the number alone, 32 bytes", [](Bytes& f) { f.erase(f.begin(), f.begin() + 32); },
         " must be 64 bytes, got 32"},
        {"one more leading zero, 65 bytes", [](Bytes& f) { f.insert(f.begin(), 0); },
         " must be 64 bytes, got 65"},
        {"a non-zero padding byte", [](Bytes& f) { f[0] = 1; },
         " has non-zero padding: its first 32 bytes must be zero"},
    };
    for (const Field& field : fields) {
        // The error names the field without the member: "public key x field ...".
        const std::string named = field.name.substr(field.name.find(' ') + 1);
        for (const Spoil& spoil : spoils) {
            const auto error = field.call(spoil.change);
            ASSERT_TRUE(error) << field.name << ", " << spoil.name << ": accepted";
            EXPECT_EQ(error->kind, ErrorKind::InvalidArgument) << field.name << ", " << spoil.name;
            EXPECT_EQ(error->message, named + spoil.message) << field.name << ", " << spoil.name;
        }
        // The unchanged blob must be accepted, so the refusals above come from the spoils alone.
        const auto error = field.call([](Bytes&) {});
        EXPECT_FALSE(error) << field.name << ", as sent: " << error->message;
    }
}

TEST_F(SoftmoduleKeys, EverythingNeedsALoggedInSession)
{
    // A session opened without logging in.
    auto opened = Call<std::uint32_t, Bytes>(bus::kSession, "Open");
    ASSERT_TRUE(opened);
    const std::uint32_t sid = std::get<0>(*opened);
    // An id one past the new session, expected to name no session.
    const std::uint32_t unknown = sid + 1;
    const Bytes digest(32, 1);
    const ECCPublicKeyBlob key = publicKey2Blob(crypto::GenerateSm2Key().value().pub);
    const std::string certificate = OpensslCertificate("root");

    // Every member must check the session before its arguments: an empty envelope or signature
    // still gets NotLoggedIn or NotFound, never InvalidArgument.
    const std::function<std::optional<ErrorKind>(std::uint32_t)> members[] = {
        [&](std::uint32_t s) { return kindOf(GenerateSigningPair(s)); },
        [&](std::uint32_t s) { return kindOf(ImportPair(s, EnvelopedKeyBlob{})); },
        [&](std::uint32_t s) { return kindOf(ExportKey(s, true)); },
        [&](std::uint32_t s) {
            return kindOf(Call<Bytes>(bus::kCryptographic, "GenRandom", s, 1u));
        },
        [&](std::uint32_t s) { return kindOf(Sign(s, digest)); },
        [&](std::uint32_t s) {
            return kindOf(Verify(s, ECCPublicKeyBlob{}, digest, ECCSignatureBlob{}));
        },
        [&](std::uint32_t s) { return kindOf(Encrypt(s, blob2PublicKey(key).value(), digest)); },
        [&](std::uint32_t s) {
            return kindOf(ImportCertificate(s, kRootCertificate, certificate));
        },
        [&](std::uint32_t s) { return kindOf(ExportCertificate(s, kRootCertificate)); },
    };
    for (std::size_t i = 0; i < std::size(members); ++i) {
        EXPECT_EQ(members[i](sid), ErrorKind::NotLoggedIn) << "member " << i;
        EXPECT_EQ(members[i](unknown), ErrorKind::NotFound) << "member " << i;
    }
}

// ---- certificates -----------------------------------------------------------------------

TEST_F(SoftmoduleKeys, CertificatesRoundTripByteForByteAndDurably)
{
    const std::uint32_t sid = LogIn();
    // Two certificates, so replacing one slot's content can be seen after the reload.
    const std::string root = OpensslCertificate("root");
    const std::string signature = OpensslCertificate("sign");
    for (std::uint32_t type : {kRootCertificate, kSignatureCertificate, kEncryptionCertificate})
        EXPECT_EQ(kindOf(ExportCertificate(sid, type)), ErrorKind::NotFound) << "type " << type;

    // Text around the PEM block, as `openssl x509 -text` writes it, travels unchanged.
    const std::string annotated = "Subject: CN = sign\n" + signature + "trailing words\n";
    ASSERT_TRUE(ImportCertificate(sid, kRootCertificate, signature));
    // A second import into the same slot replaces the first certificate.
    ASSERT_TRUE(ImportCertificate(sid, kRootCertificate, root)) << "a slot is replaced";
    ASSERT_TRUE(ImportCertificate(sid, kSignatureCertificate, annotated));
    EXPECT_EQ(kindOf(ExportCertificate(sid, kEncryptionCertificate)), ErrorKind::NotFound);

    // After a restart and a new login, each slot must return exactly the text last imported, with
    // its length, so certificates persist across restarts.
    ASSERT_TRUE(Module().Restart());
    const std::uint32_t later = LogIn();
    EXPECT_EQ(ExportCertificate(later, kRootCertificate).value_or(CertificateText{}),
              CertificateText(root, sizeOf(root)));
    EXPECT_EQ(ExportCertificate(later, kSignatureCertificate).value_or(CertificateText{}),
              CertificateText(annotated, sizeOf(annotated)));
    auto exported = ExportCertificate(later, kRootCertificate);
    ASSERT_TRUE(exported);
    Write("exported.pem", crypto::AsBytes(std::get<0>(*exported)));
    // The exported root must still parse as a certificate with its subject intact.
    EXPECT_TRUE(Openssl("x509 -in exported.pem -noout -subject", "subject.txt"));
    EXPECT_NE(Read("subject.txt").find("CN = root"), std::string::npos);
}

TEST_F(SoftmoduleKeys, CertificateImportRefusesWhatIsNoPemCertificate)
{
    const std::uint32_t sid = LogIn();
    const std::string certificate = OpensslCertificate("root");
    ASSERT_TRUE(Openssl("x509 -in root-cert.pem -outform DER -out root-cert.der"));
    const std::string der = Read("root-cert.der");
    const std::string publicKey = Read("root-pub.pem");
    // A public key's DER relabelled as CERTIFICATE passes a PEM label check but is no certificate.
    const std::string keyAsCertificate =
        crypto::ToPem("CERTIFICATE", crypto::FirstPemBlock(publicKey).value().der);
    // Pads with a newline and '#' characters so the total is exactly kMaxCertificate bytes: size
    // plus 1 plus (kMaxCertificate minus size minus 1).
    const std::string padding = "\n" + std::string(kMaxCertificate - certificate.size() - 1, '#');
    const std::string fullSize = certificate + padding;
    ASSERT_EQ(fullSize.size(), kMaxCertificate);

    // The length is passed separately, so it can disagree with the content.
    const auto import = [&](std::uint32_t type, const std::string& content, std::uint32_t length) {
        return kindOf(Call<>(bus::kCertificate, "Import", sid, type, content, length));
    };
    struct Case {
        const char* name;
        std::optional<ErrorKind> got;
        ErrorKind expected;
    };
    const Case cases[] = {
        {"type 0", import(0, certificate, sizeOf(certificate)), ErrorKind::InvalidArgument},
        {"type 4", import(4, certificate, sizeOf(certificate)), ErrorKind::InvalidArgument},
        {"length short", import(1, certificate, sizeOf(certificate) - 1),
         ErrorKind::InvalidArgument},
        {"length long", import(1, certificate, sizeOf(certificate) + 1),
         ErrorKind::InvalidArgument},
        {"base64 DER without PEM lines", import(1, crypto::Base64Encode(crypto::AsBytes(der)), 0),
         ErrorKind::InvalidArgument},
        {"public key PEM", import(1, publicKey, sizeOf(publicKey)), ErrorKind::InvalidArgument},
        {"key labelled CERTIFICATE", import(1, keyAsCertificate, sizeOf(keyAsCertificate)),
         ErrorKind::InvalidArgument},
        {"over 64 KiB", import(1, fullSize + "#", sizeOf(fullSize) + 1), ErrorKind::LimitExceeded},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
    // DER is no D-Bus string: it is refused before anything reaches a slot.
    EXPECT_FALSE(ImportCertificate(sid, kRootCertificate, der));
    EXPECT_EQ(kindOf(ExportCertificate(sid, kRootCertificate)), ErrorKind::NotFound)
        << "nothing was stored";

    // The boundary itself is accepted, so the limit is inclusive at 64 KiB.
    EXPECT_TRUE(ImportCertificate(sid, kRootCertificate, fullSize)) << "exactly 64 KiB is accepted";
}

// ---- reset ------------------------------------------------------------------------------

TEST_F(SoftmoduleKeys, ResetErasesKeyPairsAndCertificates)
{
    // Initialize is called on this session, so it is logged in as administrator.
    const std::uint32_t sid = LogIn(kAdmin);
    SetUpBothPairs(sid);
    const std::string certificate = OpensslCertificate("root");
    for (std::uint32_t type : {kRootCertificate, kSignatureCertificate, kEncryptionCertificate})
        ASSERT_TRUE(ImportCertificate(sid, type, certificate));

    // Initialize takes its PINs encrypted under the session's newest exported SM4-ECB key.
    const crypto::PrivateKey wrapper = crypto::GenerateSm2Key().value();
    auto generated =
        Call<ECCCipherBlob, std::uint64_t>(bus::kCryptographic, "GenerateAndExportSessionKey", sid,
                                           kSm4Ecb, publicKey2Blob(wrapper.pub));
    ASSERT_TRUE(generated) << generated.error().message;
    const SecureBytes pinKey =
        crypto::Sm2Decrypt(wrapper, cipherBlob2Ciphertext(std::get<0>(*generated)).value()).value();
    const auto pin = [&](const std::string& text) {
        // ECB with no IV; the final argument turns on padding, so the PIN text need not be a
        // multiple of the block size.
        return crypto::Sm4Encrypt(crypto::Sm4Mode::Ecb, pinKey, {}, crypto::AsBytes(text), true)
            .value();
    };
    // The factory PIN, encrypted, fills all three PIN arguments; `reset` decides whether keys and
    // certificates are erased.
    const auto initialize = [&](bool reset) {
        const Bytes current = pin(kFactoryPin);
        return Call<>(bus::kManager, "Initialize", sid, reset, current, sizeOf(current), current,
                      sizeOf(current), current, sizeOf(current));
    };

    // Initialize without reset must leave both pairs and the certificates in place.
    ASSERT_TRUE(initialize(false));
    EXPECT_TRUE(ExportKey(sid, true));
    EXPECT_TRUE(ExportKey(sid, false));
    EXPECT_TRUE(ExportCertificate(sid, kRootCertificate));

    // A reset must erase both pairs and all three certificate slots.
    auto reset = initialize(true);
    ASSERT_TRUE(reset) << reset.error().message;
    EXPECT_EQ(kindOf(ExportKey(sid, true)), ErrorKind::NotFound);
    EXPECT_EQ(kindOf(ExportKey(sid, false)), ErrorKind::NotFound);
    for (std::uint32_t type : {kRootCertificate, kSignatureCertificate, kEncryptionCertificate})
        EXPECT_EQ(kindOf(ExportCertificate(sid, type)), ErrorKind::NotFound) << "type " << type;
    // Signing needs the erased signing pair, so it answers NotFound.
    EXPECT_EQ(kindOf(Sign(sid, Bytes(32, 1))), ErrorKind::NotFound);
}

}  // namespace
}  // namespace vimo::testing
