// SPDX-License-Identifier: Apache-2.0
// The comma form of byte strings and the conversions between SM2 values, blobs and DER
// records, checked against their byte layouts and the openssl command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "support/capture.h"
#include "support/files.h"
#include "support/openssl_cli.h"
#include "vimo/core/wire.h"
#include "vimo/programs/comma_form.h"

namespace {

using namespace vimo;

using vimo::testing::CaptureStdout;

Bytes Hex(std::string_view text)
{
    return crypto::FromHex(text).value();
}

/// 32 bytes counting up from `first`.
std::array<std::uint8_t, 32> Counting(std::uint8_t first)
{
    // Byte i is first + i cut to 8 bits, so Counting(0xf0) runs 0xf0 to 0xff and then 0x00 to
    // 0x0f. Distinct starts make a misplaced field easy to spot in a failure.
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// Joins the parts in order, so an expected layout can be written field by field.
Bytes Concat(std::initializer_list<ByteView> parts)
{
    Bytes out;
    for (ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// ---- the comma form --------------------------------------------------------------------

TEST(CommaForm, PrintBytes)
{
    struct Case {
        Bytes bytes;
        std::string printed;
    };
    // Each byte prints as 0x and two lowercase hex digits followed by a comma, the last byte too,
    // then a line feed. No bytes print the line feed alone.
    const Case cases[] = {
        {{0x01, 0xab}, "0x01,0xab,\n"},
        {{}, "\n"},
        {{0x00, 0x0f, 0xff}, "0x00,0x0f,0xff,\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(CaptureStdout([&] { printBytes(c.bytes); }), c.printed);
}

TEST(CommaForm, StringToBytes)
{
    struct Case {
        std::string text;
        Bytes bytes;
    };
    // No input fails. Each comma-separated element loses its first two characters and the rest is
    // read as hex. Values up to 32 bits keep their low byte (0x100 gives 0x00), and anything
    // unreadable gives 0x00.
    const Case cases[] = {
        {"0x01,0x1f", {0x01, 0x1f}},
        {"0x100", {0x00}},             // low 8 bits
        {"0xzz", {0x00}},              // not hex
        {"0x01, 0x02", {0x01, 0x00}},  // the blank shifts "x02" into the number
        {"0xFf,0x0a", {0xff, 0x0a}},
        {"0xffffffff", {0xff}},
        {"0x100000000", {0xff}},  // above 32 bits
        {"0x00000000000000ab", {0xab}},
        {"ab12", {0x12}},  // any two leading characters are dropped
        {"0x", {0x00}},
        {"0x+1", {0x00}},
        {"0x-1", {0x00}},
        {"0x01,", {0x01, 0x00}},  // an element shorter than two characters is 0
        {",,0x05", {0x00, 0x00, 0x05}},
        {"5", {0x00}},
    };
    for (const auto& c : cases) EXPECT_EQ(stringToBytes(c.text), c.bytes) << c.text;
}

// ---- number fields ---------------------------------------------------------------------

TEST(NumberFields, WriteAndRead)
{
    // Holds 0x1234 as a 32-byte big-endian number: only the last two bytes are set.
    std::array<std::uint8_t, 32> small{};
    small[30] = 0x12;
    small[31] = 0x34;
    // The field puts the number at the end of kNumberFieldSize bytes, here 62 zeros then 0x12
    // 0x34, and both readers take it back.
    const Bytes field = NumberField(small);
    ASSERT_EQ(field.size(), kNumberFieldSize);
    EXPECT_EQ(field, Concat({Bytes(62, 0), Bytes{0x12, 0x34}}));
    EXPECT_EQ(ReadNumberField(field), small);
    EXPECT_EQ(ReadStrictNumberField(field), small);
}

// The lenient reader (replies and files) and the strict one (what the module takes from
// callers) side by side: hex of the 32-byte number read, empty when the reader refuses.
TEST(NumberFields, LenientAndStrictReaders)
{
    // Together the cases give the rules. The lenient reader refuses anything under 32 bytes, skips
    // the first 32 and reads the rest as a big-endian number, refusing one only above 256 bits.
    // Here the strict reader accepts only 64-byte fields whose first 32 bytes are zero.
    struct Case {
        const char* name;
        Bytes field;
        std::string lenient;
        std::string strict;
    };
    const std::string zeros(64, '0');
    const std::string ones(64, 'f');
    const std::string counting = crypto::ToHex(Counting(0x80));
    const Case cases[] = {
        {"a canonical field", Concat({Bytes(32, 0), Counting(0x80)}), counting, counting},
        {"zero", Bytes(64, 0), zeros, zeros},
        {"the largest number", Concat({Bytes(32, 0), Bytes(32, 0xff)}), ones, ones},
        {"40 bytes hold the number of their last 8",
         Concat({Bytes(32, 0), Hex("0102030405060708")}), std::string(48, '0') + "0102030405060708",
         ""},
        {"exactly 32 bytes read as 0", Bytes(32, 0xee), zeros, ""},
        {"the first 32 bytes are not looked at", Concat({Bytes(32, 0xee), Bytes(31, 0), Bytes{7}}),
         zeros.substr(2) + "07", ""},
        {"one non-zero padding byte", Concat({Bytes(31, 0), Bytes{1}, Counting(0x80)}), counting,
         ""},
        {"leading zeros beyond 32 bytes are fine", Concat({Bytes(32, 0), Bytes(33, 0), Bytes{1}}),
         zeros.substr(2) + "01", ""},
        {"shorter than 32 bytes", Bytes(31, 0), "", ""},
        {"empty", Bytes{}, "", ""},
        {"more than 256 bits", Concat({Bytes(32, 0), Bytes{1}, Bytes(32, 0)}), "", ""},
    };
    // A refusal maps to the empty string, so both readers' results fit the same string columns of
    // the table.
    const auto hexOf = [](const Result<std::array<std::uint8_t, 32>>& number) {
        return number ? crypto::ToHex(*number) : std::string{};
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hexOf(ReadNumberField(c.field)), c.lenient) << c.name << " (lenient)";
        EXPECT_EQ(hexOf(ReadStrictNumberField(c.field)), c.strict) << c.name << " (strict)";
    }
}

TEST(NumberFields, PublicKeyBlobs)
{
    crypto::PublicKey key;
    key.x[31] = 0x01;  // far below 2^248
    key.y = Counting(0x80);
    // Each 32-byte coordinate becomes a 64-byte field with 32 leading zeros, and BitLen is 256. A
    // small x keeps its place at the end: 63 zeros then 0x01.
    const ECCPublicKeyBlob blob = publicKey2Blob(key);
    EXPECT_EQ(blob.BitLen, 256u);
    EXPECT_EQ(blob.XCoordinate, Concat({Bytes(63, 0), Bytes{1}}));
    EXPECT_EQ(blob.YCoordinate, Concat({Bytes(32, 0), key.y}));
    EXPECT_EQ(blob2PublicKey(blob), key);

    // SM2PublibKeyToECCPublicKey must give the same blob as publicKey2Blob, field for field.
    const ECCPublicKeyBlob same = SM2PublibKeyToECCPublicKey(key);
    EXPECT_EQ(same.BitLen, blob.BitLen);
    EXPECT_EQ(same.XCoordinate, blob.XCoordinate);
    EXPECT_EQ(same.YCoordinate, blob.YCoordinate);

    // A coordinate cut to 20 bytes, or the empty blob, cannot be read back into a key.
    ECCPublicKeyBlob truncated = blob;
    truncated.YCoordinate.resize(20);
    EXPECT_FALSE(blob2PublicKey(truncated));
    EXPECT_FALSE(blob2PublicKey(ECCPublicKeyBlob{}));
}

// ---- cipher blobs ----------------------------------------------------------------------

/// 0x04 ‖ x ‖ y ‖ C3 ‖ C2 with recognisable parts and a 16-byte C2.
Bytes SampleCiphertext()
{
    // 1 + 32 + 32 + 32 + 16 = 113 bytes, the size the round trip asserts.
    return Concat({Bytes{0x04}, Counting(0x10), Counting(0x40), Counting(0x70), Bytes(16, 0xc2)});
}

TEST(CipherBlobs, CiphertextRoundTrip)
{
    const Bytes ciphertext = SampleCiphertext();
    ASSERT_EQ(ciphertext.size(), 113u);
    // After the leading byte, the ciphertext splits into x and y (each widened to a 64-byte
    // field), a 32-byte C3 hash, and C2 as Cipher with CipherLen set to its length.
    auto blob = ciphertext2CipherBlob(ciphertext);
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->XCoordinate, Concat({Bytes(32, 0), Counting(0x10)}));
    EXPECT_EQ(blob->YCoordinate, Concat({Bytes(32, 0), Counting(0x40)}));
    EXPECT_EQ(blob->Hash, Concat({Counting(0x70)}));
    EXPECT_EQ(blob->CipherLen, 16u);
    EXPECT_EQ(blob->Cipher, Bytes(16, 0xc2));

    // CipherLen is not consulted on the way back.
    blob->CipherLen = 999;
    EXPECT_EQ(cipherBlob2Ciphertext(*blob), ciphertext);

    Bytes noMarker = ciphertext;
    noMarker[0] = 0x00;  // the leading byte is dropped unchecked
    EXPECT_TRUE(ciphertext2CipherBlob(noMarker));
    // 96 bytes cannot hold the leading byte, x, y and C3, which take 97, so the split is refused.
    EXPECT_FALSE(ciphertext2CipherBlob(ByteView(ciphertext).first(96)));

    // A 16-byte X field is too short to read as a coordinate, so neither the raw ciphertext nor
    // the DER form can be built.
    ECCCipherBlob unreadable = *blob;
    unreadable.XCoordinate.resize(16);
    EXPECT_FALSE(cipherBlob2Ciphertext(unreadable));
    EXPECT_FALSE(cipherBlob2Asn1(unreadable));
}

TEST(CipherBlobs, FlatBlobLayout)
{
    crypto::Sm2CipherRecord record;
    record.x = Counting(0x10);
    record.y = Counting(0x40);
    record.hash = Concat({Counting(0x70)});
    record.cipher = Bytes(16, 0xc2);
    // The flat layout is x and y in 64-byte fields, the 32-byte hash, C2's length as 4
    // little-endian bytes, then C2: 64 + 64 + 32 + 4 + 16 = 180.
    const Bytes flat = asn1Cipher2FlatBlob(record);
    ASSERT_EQ(flat.size(), 180u);
    EXPECT_EQ(flat, Concat({Bytes(32, 0), record.x, Bytes(32, 0), record.y, record.hash,
                            Bytes{0x10, 0x00, 0x00, 0x00}, record.cipher}));

    // The module reads back the ciphertext the flat blob carries.
    EXPECT_EQ(ReadFlatCipherBlob(flat),
              Concat({Bytes{0x04}, record.x, record.y, record.hash, record.cipher}));

    // With 513 bytes of C2, the length at offsets 160 to 163 reads 01 02 00 00, low byte first.
    record.cipher = Bytes(0x0201, 1);
    const Bytes longer = asn1Cipher2FlatBlob(record);
    EXPECT_EQ(Bytes(longer.begin() + 160, longer.begin() + 164), (Bytes{0x01, 0x02, 0x00, 0x00}));
}

TEST(CipherBlobs, Asn1KeepsNumbersMinimal)
{
    // The DER form writes numbers at minimal length and ignores CipherLen. An x of 5 becomes
    // 020105, and the all-0xff y needs a leading 00 to stay positive. Hash and Cipher go in as
    // given, 2 cipher bytes despite CipherLen 7, so 3 + 35 + 3 + 4 = 45 = 0x2d.
    ECCCipherBlob blob;
    blob.XCoordinate = Concat({Bytes(63, 0), Bytes{0x05}});
    blob.YCoordinate = Concat({Bytes(32, 0), Bytes(32, 0xff)});
    blob.Hash = {0xaa};
    blob.CipherLen = 7;
    blob.Cipher = {0xbb, 0xcc};
    auto der = cipherBlob2Asn1(blob);
    ASSERT_TRUE(der);
    EXPECT_EQ(crypto::ToHex(*der),
              "302d"
              "020105"
              "022100" +
                  std::string(64, 'f') +
                  "0401aa"
                  "0402bbcc");
}

TEST(SignatureBlobs, Asn1AndBack)
{
    // R of 1 encodes as 020101. S of 0x80 needs a leading zero, giving 02020080. The sequence
    // holds 3 + 4 = 7 bytes.
    ECCSignatureBlob blob;
    blob.R = Concat({Bytes(63, 0), Bytes{0x01}});
    blob.S = Concat({Bytes(63, 0), Bytes{0x80}});
    EXPECT_EQ(signatureBlob2Asn1(blob), Hex("3007020101020200"
                                            "80"));

    crypto::Signature signature{Counting(0x90), Counting(0x01)};
    // SignatureToBlob widens r and s to 64-byte fields with leading zeros, and BlobToSignature
    // takes the 32-byte numbers back.
    const ECCSignatureBlob full = SignatureToBlob(signature);
    EXPECT_EQ(full.R, Concat({Bytes(32, 0), signature.r}));
    auto back = BlobToSignature(full);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->r, signature.r);
    EXPECT_EQ(back->s, signature.s);

    // With S empty, the signature cannot be encoded at all.
    blob.S.clear();
    EXPECT_FALSE(signatureBlob2Asn1(blob));
}

// ---- the key-pair envelope ----------------------------------------------------------------

// The module opens what a client seals; every part it depends on is refused when spoilt,
// a scalar field with non-zero padding included (the module reads it strictly).
TEST(Envelopes, SealedEnvelopesOpenOnlyWhole)
{
    // signing is the key the envelope is sealed for, pair is the key pair carried inside, and
    // other is an unrelated key used to spoil cases.
    const crypto::PrivateKey signing = crypto::GenerateSm2Key().value();
    const crypto::PrivateKey pair = crypto::GenerateSm2Key().value();
    const crypto::PrivateKey other = crypto::GenerateSm2Key().value();
    const Bytes envelopeKey = Hex("00112233445566778899aabbccddeeff");
    const EnvelopedKeyBlob sealed =
        SealEnvelope(pair.d, pair.pub, signing.pub, envelopeKey).value();
    // Opening needs the signing key pair, which recovers the envelope key carried in the
    // envelope's CipherBlob.
    const auto signingPair = crypto::Sm2KeyPair::Make(signing).value();
    auto opened = OpenEnvelope(sealed, signingPair);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->d, pair.d);
    EXPECT_EQ(opened->pub, pair.pub);

    // A 64-byte scalar field with a non-zero byte in its padding. A lenient read would still give
    // pair.d, but the strict one refuses it.
    const Bytes paddedField = Concat({Bytes(31, 0), Bytes{1}, pair.d});
    struct Case {
        const char* name;
        std::function<void(EnvelopedKeyBlob&)> spoil;
    };
    const Case cases[] = {
        {"Version 2", [](auto& e) { e.Version = 2; }},
        {"CipherPrivKey of 48 bytes", [](auto& e) { e.CipherPrivKey.resize(48); }},
        {"scalar field with padding",
         [&](auto& e) {
             // Encrypted under the right envelope key, so decryption succeeds and only the padding
             // byte in the field is wrong.
             e.CipherPrivKey =
                 crypto::Sm4Encrypt(crypto::Sm4Mode::Ecb, envelopeKey, {}, paddedField, false)
                     .value();
         }},
        {"Pubkey of another pair", [&](auto& e) { e.Pubkey = publicKey2Blob(other.pub); }},
        {"envelope key for another key",
         [&](auto& e) {
             // The same envelope key, sealed for other's public key, so the signing key cannot
             // recover it.
             e.CipherBlob = SealEnvelope(pair.d, pair.pub, other.pub, envelopeKey)->CipherBlob;
         }},
    };
    for (const auto& c : cases) {
        EnvelopedKeyBlob spoilt = sealed;
        c.spoil(spoilt);
        auto refused = OpenEnvelope(spoilt, signingPair);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().kind, ErrorKind::InvalidArgument) << c.name;
    }
    // A 33-byte scalar does not fit a 32-byte number, so sealing itself fails.
    EXPECT_FALSE(SealEnvelope(Bytes(33, 1), pair.pub, signing.pub, envelopeKey));
}

// ---- encrypted PINs -----------------------------------------------------------------------

// What the client encrypts the module decrypts, whatever the PIN's length; sizes that are
// no whole blocks and a wrong key are refused.
TEST(EncryptedPins, DecryptPINUndoesEncryptPIN)
{
    const Bytes key = Hex("0123456789abcdeffedcba9876543210");
    // Lengths 0, 6, 16 (one whole block) and 40 all come back unchanged, the empty PIN included.
    for (const std::string& pin :
         {std::string(), std::string("123456"), std::string(16, '7'), std::string(40, 'x')}) {
        const Bytes encrypted = EncryptPIN(key, SecretString(pin)).value();
        auto decrypted = DecryptPIN(key, encrypted, "PIN");
        ASSERT_TRUE(decrypted) << pin.size() << ": " << decrypted.error().message;
        EXPECT_EQ(decrypted->str(), pin);
    }
    const Bytes encrypted = EncryptPIN(key, SecretString("123456")).value();
    const Bytes otherKey(16, 0x55);
    // An empty input and 15 bytes are not whole 16-byte blocks. The right size under another key
    // is refused too, all three as InvalidArgument.
    const struct {
        const char* name;
        Bytes key;
        Bytes encrypted;
    } refusals[] = {
        {"empty", key, Bytes{}},
        {"15 bytes", key, Bytes(encrypted.begin(), encrypted.end() - 1)},
        {"another key", otherKey, encrypted},
    };
    for (const auto& r : refusals) {
        auto refused = DecryptPIN(r.key, r.encrypted, "PIN");
        ASSERT_FALSE(refused) << r.name;
        EXPECT_EQ(refused.error().kind, ErrorKind::InvalidArgument) << r.name;
    }
}

// ---- against the openssl command line --------------------------------------------------

class OpensslFlows : public ::testing::Test {
protected:
    // Each test gets a fresh SM2 key made by openssl in its own temporary directory. The public
    // half goes in pub.pem, and the private key is loaded from key.pem's PKCS#8 block with an
    // empty password, so the library and openssl work on the same key.
    void SetUp() override
    {
        ASSERT_TRUE(Openssl("genpkey -algorithm SM2 -out key.pem"));
        ASSERT_TRUE(Openssl("pkey -in key.pem -pubout -out pub.pem"));
        auto block = crypto::FirstPemBlock(ReadText("key.pem"));
        ASSERT_TRUE(block);
        auto key = crypto::PrivateKeyFromPkcs8(block->der, "");
        ASSERT_TRUE(key) << key.error().message;
        m_key = *key;
    }

    // These helpers resolve every file name inside the test's directory, so openssl arguments can
    // use bare names.
    bool Openssl(const std::string& arguments) const
    {
        return vimo::testing::RunOpenssl(m_dir.Path(), arguments);
    }
    void Write(const std::string& name, ByteView data) const
    {
        vimo::testing::WriteBytes(m_dir.Path() / name, data);
    }
    Bytes Read(const std::string& name) const
    {
        return vimo::testing::ReadBytes(m_dir.Path() / name);
    }
    std::string ReadText(const std::string& name) const
    {
        return vimo::testing::ReadText(m_dir.Path() / name);
    }

    vimo::testing::TempDir m_dir;
    crypto::PrivateKey m_key;
};

TEST_F(OpensslFlows, EncryptedFileDecryptsWithOpenssl)
{
    const std::string message = "sixteen byte key";
    // Library ciphertext goes through the blob into DER. asn1parse must accept the record, and
    // openssl must decrypt it back to the message.
    auto ciphertext = crypto::Sm2Encrypt(m_key.pub, crypto::AsBytes(message));
    ASSERT_TRUE(ciphertext) << ciphertext.error().message;
    auto blob = ciphertext2CipherBlob(*ciphertext);
    ASSERT_TRUE(blob);
    auto der = cipherBlob2Asn1(*blob);
    ASSERT_TRUE(der);
    Write("23-encryptData", *der);
    ASSERT_TRUE(Openssl("asn1parse -inform DER -in 23-encryptData"));
    ASSERT_TRUE(Openssl("pkeyutl -decrypt -inkey key.pem -in 23-encryptData -out plain.txt"));
    EXPECT_EQ(ReadText("plain.txt"), message);
}

TEST_F(OpensslFlows, OpensslCiphertextDecryptsThroughTheBlobs)
{
    const std::string message = "wrapped by openssl";
    Write("message.txt", crypto::AsBytes(message));
    ASSERT_TRUE(Openssl("pkeyutl -encrypt -pubin -inkey pub.pem -in message.txt -out c.der"));
    // openssl writes the ciphertext as a DER record, which DecodeSm2Cipher takes apart.
    auto record = crypto::DecodeSm2Cipher(Read("c.der"));
    ASSERT_TRUE(record);

    const Bytes flat = asn1Cipher2FlatBlob(*record);
    // 164 = 64 + 64 + 32 + 4 bytes of fixed fields come before C2. The slices rebuild the blob by
    // hand, leaving CipherLen unset because the conversion back does not consult it.
    ASSERT_EQ(flat.size(), 164 + message.size());
    ECCCipherBlob blob;
    blob.XCoordinate.assign(flat.begin(), flat.begin() + 64);
    blob.YCoordinate.assign(flat.begin() + 64, flat.begin() + 128);
    blob.Hash.assign(flat.begin() + 128, flat.begin() + 160);
    blob.Cipher.assign(flat.begin() + 164, flat.end());
    auto ciphertext = cipherBlob2Ciphertext(blob);
    ASSERT_TRUE(ciphertext);
    auto plain = crypto::Sm2Decrypt(m_key, *ciphertext);
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(std::string(plain->begin(), plain->end()), message);
}

TEST_F(OpensslFlows, SignatureFileVerifiesWithOpenssl)
{
    // The signature is made over the SM3 digest itself, and openssl verifies it against the same
    // digest bytes.
    const Bytes digest = crypto::Sm3(crypto::AsBytes("signed through the blob")).value();
    auto signature = crypto::Sm2SignDigest(m_key, digest);
    ASSERT_TRUE(signature);
    auto der = signatureBlob2Asn1(SignatureToBlob(*signature));
    ASSERT_TRUE(der);
    Write("20-sm2SignData", *der);
    Write("digest.bin", digest);
    EXPECT_TRUE(
        Openssl("pkeyutl -verify -pubin -inkey pub.pem -in digest.bin -sigfile 20-sm2SignData"));
}

TEST_F(OpensslFlows, PemBytesToPublicKeyBlob)
{
    const std::string pem = ReadText("pub.pem");
    auto blob = PemBytesToECCPublicKey(crypto::AsBytes(pem));
    ASSERT_TRUE(blob) << blob.error().message;
    EXPECT_EQ(blob->BitLen, 256u);
    EXPECT_EQ(blob2PublicKey(*blob), m_key.pub);

    // The label is not looked at; the content is.
    auto block = crypto::FirstPemBlock(pem);
    ASSERT_TRUE(block);
    // The key's DER under a CERTIFICATE label is still read, while a private key PEM and plain
    // text are refused.
    EXPECT_TRUE(PemBytesToECCPublicKey(crypto::AsBytes(crypto::ToPem("CERTIFICATE", block->der))));
    EXPECT_FALSE(PemBytesToECCPublicKey(crypto::AsBytes(ReadText("key.pem"))));
    EXPECT_FALSE(PemBytesToECCPublicKey(crypto::AsBytes("not a PEM file")));

    // Nor is the curve named in the parameters: the point must lie on the SM2 curve.
    const Bytes sm2Curve = Hex("06082a811ccf5501822d");
    // Both curve identifiers are 10-byte strings, so the SM2 one is overwritten in place and no
    // length in the record changes. The point is still read.
    const Bytes otherCurve = Hex("06082a8648ce3d030107");  // prime256v1
    Bytes otherParameters = block->der;
    const auto oid = std::search(otherParameters.begin(), otherParameters.end(), sm2Curve.begin(),
                                 sm2Curve.end());
    ASSERT_NE(oid, otherParameters.end());
    std::copy(otherCurve.begin(), otherCurve.end(), oid);
    auto relabelled =
        PemBytesToECCPublicKey(crypto::AsBytes(crypto::ToPem("PUBLIC KEY", otherParameters)));
    ASSERT_TRUE(relabelled) << relabelled.error().message;
    EXPECT_EQ(relabelled->XCoordinate, blob->XCoordinate);
    EXPECT_EQ(relabelled->YCoordinate, blob->YCoordinate);

    Bytes offCurve = block->der;
    // Flipping the lowest bit of the last byte changes the point's y coordinate and moves the
    // point off the curve, so the key is refused.
    offCurve.back() ^= 0x01;
    EXPECT_FALSE(PemBytesToECCPublicKey(crypto::AsBytes(crypto::ToPem("PUBLIC KEY", offCurve))));
}

}  // namespace
