// SPDX-License-Identifier: Apache-2.0
// The TLCP primitives against values computed elsewhere: the PRF against HMAC-SM3 of the
// openssl command line, SM4-GCM against RFC 8998, SM2 key agreement against the example
// of GB/T 32918.3 annex A, and records against records built by hand with the command line.
#include <gtest/gtest.h>

#include <string>

#include "support/files.h"
#include "support/openssl_cli.h"
#include "transport/tlcp/primitives.h"
#include "transport/tlcp/record.h"

namespace vimo::testing {
namespace {

using namespace vimo::crypto;
using namespace vimo::softmodule::tlcp;

Bytes Hex(const std::string& text)
{
    auto bytes = FromHex(text);
    EXPECT_TRUE(bytes) << text;
    return bytes.value_or(Bytes{});
}

PublicKey PointOf(const std::string& x, const std::string& y)
{
    PublicKey key;
    const Bytes xs = Hex(x), ys = Hex(y);
    std::copy_n(xs.begin(), key.x.size(), key.x.begin());
    std::copy_n(ys.begin(), key.y.size(), key.y.begin());
    return key;
}

Bytes Concat(ByteView a, ByteView b)
{
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

/// HMAC-SM3 computed by `openssl mac`, the independent implementation.
Bytes CliHmacSm3(const TempDir& dir, ByteView key, ByteView data)
{
    WriteBytes(dir.Path() / "data.bin", data);
    EXPECT_TRUE(RunOpenssl(dir.Path(), "mac -digest SM3 -macopt hexkey:" + ToHex(key) +
                                           " -binary -in data.bin -out mac.bin HMAC"));
    return ReadBytes(dir.Path() / "mac.bin");
}

/// P_SM3 of RFC 5246 section 5, built from the command line's HMAC-SM3 alone.
Bytes CliPrf(const TempDir& dir, ByteView secret, const std::string& label, ByteView seed,
             std::size_t length)
{
    const Bytes fullSeed = Concat(AsBytes(label), seed);
    Bytes a = fullSeed;
    Bytes out;
    while (out.size() < length) {
        a = CliHmacSm3(dir, secret, a);
        const Bytes block = CliHmacSm3(dir, secret, Concat(a, fullSeed));
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(length);
    return out;
}

TEST(TlcpPrf, MatchesHmacSm3OfTheCommandLine)
{
    TempDir dir;
    const Bytes preMaster = Hex("0101" + std::string(92, 'a'));
    const Bytes clientRandom = Hex(std::string(64, '1')), serverRandom = Hex(std::string(64, '2'));
    const struct {
        std::string label;
        Bytes seed;
        std::size_t length;
    } cases[] = {
        {"master secret", Concat(clientRandom, serverRandom), 48},
        // A CBC suite's key block: two MAC keys, two SM4 keys, two IVs.
        {"key expansion", Concat(serverRandom, clientRandom), 128},
        {"client finished", Hex(std::string(64, 'c')), 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto ours = TlcpPrf(preMaster, c.label, c.seed, c.length);
        ASSERT_TRUE(ours) << ours.error().message;
        EXPECT_EQ(ToHex(*ours), ToHex(CliPrf(dir, preMaster, c.label, c.seed, c.length)));
    }
}

TEST(Sm4Gcm, MatchesRfc8998AndRefusesTampering)
{
    // RFC 8998, appendix A.1.
    const Bytes key = Hex("0123456789ABCDEFFEDCBA9876543210");
    const Bytes nonce = Hex("00001234567800000000ABCD");
    const Bytes aad = Hex("FEEDFACEDEADBEEFFEEDFACEDEADBEEFABADDAD2");
    const Bytes plaintext =
        Hex("AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBBCCCCCCCCCCCCCCCCDDDDDDDDDDDDDDDD"
            "EEEEEEEEEEEEEEEEFFFFFFFFFFFFFFFFEEEEEEEEEEEEEEEEAAAAAAAAAAAAAAAA");
    const Bytes expected =
        Hex("17F399F08C67D5EE19D0DC9969C4BB7D5FD46FD3756489069157B282BB200735"
            "D82710CA5C22F0CCFA7CBF93D496AC15A56834CBCF98C397B4024A2691233B8D"
            "83DE3541E4C2B58177E065A9BF7B62EC");
    auto sealed = Sm4GcmSeal(key, nonce, aad, plaintext);
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_EQ(ToHex(*sealed), ToHex(expected));

    auto opened = Sm4GcmOpen(key, nonce, aad, expected);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(ToHex(*opened), ToHex(plaintext));

    // A partial last block and no associated data take the other paths of GHASH.
    auto shortText = Sm4GcmSeal(key, nonce, {}, ByteView(plaintext).first(21));
    ASSERT_TRUE(shortText);
    auto shortOpened = Sm4GcmOpen(key, nonce, {}, *shortText);
    ASSERT_TRUE(shortOpened);
    EXPECT_EQ(ToHex(*shortOpened), ToHex(ByteView(plaintext).first(21)));

    for (std::size_t flip : {std::size_t{0}, expected.size() - 1}) {
        Bytes tampered = expected;
        tampered[flip] ^= 1;
        auto refused = Sm4GcmOpen(key, nonce, aad, tampered);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::VerifyFailed);
    }
    EXPECT_FALSE(Sm4GcmOpen(key, nonce, Hex("00"), expected));
    EXPECT_FALSE(Sm4GcmOpen(key, Hex("00"), aad, expected));
}

struct Party {
    PrivateKey staticKey;
    PrivateKey ephemeralKey;
    std::string id;
};

TEST(Sm2Agreement, MatchesThePublishedExample)
{
    // GB/T 32918.3 annex A.2: the 256-bit example curve, klen = 128 bits.
    const CurveParameters curve{
        Hex("8542D69E4C044F18E8B92435BF6FF7DE457283915C45517D722EDB8B08F1DFC3"),
        Hex("787968B4FA32C3FD2417842E73BBFEFF2F3C848B6831D7E0EC65228B3937E498"),
        Hex("63E4C6D3B23B0C849CF84241484BFE48F61D59A5B16BA06E6E12D1DA27C5249A"),
        Hex("421DEBD61B62EAB6746434EBC3CC315E32220B3BADD50BDC4C4E6C147FEDD43D"),
        Hex("0680512BCBB42C07D47349D2153B70C4E5D7FDFCBFA36EA1A85841B9E46E09A2"),
        Hex("8542D69E4C044F18E8B92435BF6FF7DD297720630485628D5AE74EE7C32E79B7")};
    const auto secret = [](const std::string& hex) {
        const Bytes bytes = Hex(hex);
        return SecureBytes(bytes.begin(), bytes.end());
    };
    const Party alice{{secret("6FCBA2EF9AE0AB902BC3BDE3FF915D44BA4CC78F88E2F8E7F8996D3B8CCEEDEE"),
                       PointOf("3099093BF3C137D8FCBBCDF4A2AE50F3B0F216C3122D79425FE03A45DBFE1655",
                               "3DF79E8DAC1CF0ECBAA2F2B49D51A4B387F2EFAF482339086A27A8E05BAED98B")},
                      {secret("83A2C9C8B96E5AF70BD480B472409A9A327257F1EBB73F5B073354B248668563"),
                       PointOf("6CB5633816F4DD560B1DEC458310CBCC6856C09505324A6D23150C408F162BF0",
                               "0D6FCF62F1036C0A1B6DACCF57399223A65F7D7BF2D9637E5BBBEB857961BF1A")},
                      "ALICE123@YAHOO.COM"};
    const Party bill{{secret("5E35D7D3F3C54DBAC72E61819E730B019A84208CA3A35E4C2E353DFCCB2A3B53"),
                      PointOf("245493D446C38D8CC0F118374690E7DF633A8A4BFB3329B5ECE604B2B4F37F43",
                              "53C0869F4B9E17773DE68FEC45E14904E0DEA45BF6CECF9918C85EA047C60A4C")},
                     {secret("33FE21940342161C55619C4A0C060293D543C80AF19748CE176D83477DE71C80"),
                      PointOf("1799B2A2C778295300D9A2325C686129B8F2B5337B3DCF4514E8BBC19D900EE5",
                              "54C9288C82733EFDF7808AE7F27D0E732F7C73A7D9AC98B7D8740A91D0DB3CF4")},
                     "BILL456@YAHOO.COM"};
    for (const bool aliceSide : {true, false}) {
        const Party& own = aliceSide ? alice : bill;
        const Party& peer = aliceSide ? bill : alice;
        const Sm2Agreement agreement{aliceSide,          own.staticKey,         own.ephemeralKey,
                                     peer.staticKey.pub, peer.ephemeralKey.pub, AsBytes(own.id),
                                     AsBytes(peer.id)};
        auto key = Sm2AgreeKeyOnCurve(curve, agreement, 16);
        ASSERT_TRUE(key) << key.error().message;
        EXPECT_EQ(ToHexUpper(*key), "55B0AC62A6B927BA23703832C853DED4");
    }
}

TEST(Sm2Agreement, BothSidesAgreeOnTheSm2CurveAndRefuseBadPoints)
{
    auto a = GenerateSm2Key(), ra = GenerateSm2Key(), b = GenerateSm2Key(), rb = GenerateSm2Key();
    ASSERT_TRUE(a && ra && b && rb);
    const ByteView id = AsBytes(kDefaultSignerId);
    auto initiator = Sm2AgreeKey({true, *a, *ra, b->pub, rb->pub, id, id}, 48);
    auto responder = Sm2AgreeKey({false, *b, *rb, a->pub, ra->pub, id, id}, 48);
    ASSERT_TRUE(initiator && responder);
    EXPECT_EQ(ToHex(*initiator), ToHex(*responder));
    // The roles are part of the key: two initiators do not agree.
    auto twoInitiators = Sm2AgreeKey({true, *b, *rb, a->pub, ra->pub, id, id}, 48);
    ASSERT_TRUE(twoInitiators);
    EXPECT_NE(ToHex(*initiator), ToHex(*twoInitiators));

    PublicKey offCurve = rb->pub;
    offCurve.y[31] ^= 1;
    auto refused = Sm2AgreeKey({true, *a, *ra, b->pub, offCurve, id, id}, 48);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::VerifyFailed);
}

// ---- records -------------------------------------------------------------------------

using softmodule::tlcp::BulkCipher;
using softmodule::tlcp::ContentType;
using softmodule::tlcp::RecordProtection;

SecureBytes Secret(ByteView bytes)
{
    return SecureBytes(bytes.begin(), bytes.end());
}

/// SM4-CBC without padding by `openssl enc`, encrypting or decrypting.
Bytes CliSm4Cbc(const TempDir& dir, ByteView key, ByteView iv, ByteView data, bool decrypt)
{
    WriteBytes(dir.Path() / "in.bin", data);
    EXPECT_TRUE(RunOpenssl(dir.Path(), std::string("enc -sm4-cbc -nopad ") +
                                           (decrypt ? "-d " : "") + "-K " + ToHex(key) + " -iv " +
                                           ToHex(iv) + " -in in.bin -out out.bin"));
    return ReadBytes(dir.Path() / "out.bin");
}

/// fragment ‖ HMAC-SM3(seq ‖ type ‖ version ‖ length ‖ fragment) ‖ padding, by hand.
Bytes CbcPlaintext(const TempDir& dir, ByteView macKey, std::uint8_t sequence, ByteView fragment)
{
    Bytes header = Hex("00000000000000" + ToHex(std::vector<std::uint8_t>{sequence}) + "170101");
    header.push_back(static_cast<std::uint8_t>(fragment.size() >> 8));
    header.push_back(static_cast<std::uint8_t>(fragment.size()));
    Bytes plain = Concat(fragment, CliHmacSm3(dir, macKey, Concat(header, fragment)));
    const std::uint8_t pad = static_cast<std::uint8_t>(15 - plain.size() % 16);
    plain.insert(plain.end(), pad + 1u, pad);
    return plain;
}

TEST(TlcpRecord, CbcRecordsMatchRecordsBuiltByHand)
{
    TempDir dir;
    const Bytes macKey = Hex(std::string(64, '5')), key = Hex("0123456789ABCDEFFEDCBA9876543210");
    const Bytes iv = Hex("000102030405060708090A0B0C0D0E0F");
    const ByteView fragment = AsBytes("GET / HTTP/1.1\r\n\r\n");
    RecordProtection reader = RecordProtection::Cbc(Secret(macKey), Secret(key));

    // Record 0, made by hand: the module opens it.
    const Bytes body =
        Concat(iv, CliSm4Cbc(dir, key, iv, CbcPlaintext(dir, macKey, 0, fragment), false));
    auto opened = reader.Open(ContentType::ApplicationData, body);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(ToHex(*opened), ToHex(fragment));
    // The same bytes as record 1 carry the wrong sequence number in their MAC.
    auto replayed = reader.Open(ContentType::ApplicationData, body);
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error().message, "bad record MAC");

    // Record 0 made by the module: the command line decrypts it to the hand-made plaintext.
    RecordProtection writer = RecordProtection::Cbc(Secret(macKey), Secret(key));
    auto sealed = writer.Seal(ContentType::ApplicationData, fragment);
    ASSERT_TRUE(sealed) << sealed.error().message;
    ASSERT_EQ(sealed->size(), 5u + 16 + 64);
    EXPECT_EQ(ToHex(ByteView(*sealed).first(5)), "1701010050");
    const ByteView sealedIv = ByteView(*sealed).subspan(5, 16);
    EXPECT_EQ(ToHex(CliSm4Cbc(dir, key, sealedIv, ByteView(*sealed).subspan(21), true)),
              ToHex(CbcPlaintext(dir, macKey, 0, fragment)));

    // Any changed byte, in the IV, the text, the MAC or the padding, is the same failure.
    for (const std::size_t at : {std::size_t{0}, std::size_t{20}, body.size() - 1}) {
        Bytes tampered = body;
        tampered[at] ^= 0x40;
        RecordProtection fresh = RecordProtection::Cbc(Secret(macKey), Secret(key));
        auto refused = fresh.Open(ContentType::ApplicationData, tampered);
        ASSERT_FALSE(refused) << at;
        EXPECT_EQ(refused.error().message, "bad record MAC");
    }
}

TEST(TlcpRecord, GcmRecordsUseTheSequenceAsNonceAndTheHeaderAsData)
{
    const Bytes key = Hex("0123456789ABCDEFFEDCBA9876543210"), fixedIv = Hex("A1B2C3D4");
    const ByteView fragment = AsBytes("hello, server");
    RecordProtection writer = RecordProtection::Gcm(Secret(key), Secret(fixedIv));
    for (const std::string sequence : {"0000000000000000", "0000000000000001"}) {
        SCOPED_TRACE(sequence);
        auto sealed = writer.Seal(ContentType::ApplicationData, fragment);
        ASSERT_TRUE(sealed) << sealed.error().message;
        const Bytes aad = Hex(sequence + "170101000D");
        auto expected = Sm4GcmSeal(key, Concat(fixedIv, Hex(sequence)), aad, fragment);
        ASSERT_TRUE(expected);
        EXPECT_EQ(ToHex(*sealed), "1701010025" + sequence + ToHex(*expected));
    }
}

TEST(TlcpRecord, KeyBlockIsSplitInTheStandardOrder)
{
    TempDir dir;
    const Bytes master = Hex(std::string(96, '7'));
    const Bytes clientRandom = Hex(std::string(64, '1')), serverRandom = Hex(std::string(64, '2'));
    const ByteView fragment = AsBytes("finished");
    for (const BulkCipher cipher : {BulkCipher::Sm4Cbc, BulkCipher::Sm4Gcm}) {
        const bool gcm = cipher == BulkCipher::Sm4Gcm;
        const Bytes block = CliPrf(dir, master, "key expansion", Concat(serverRandom, clientRandom),
                                   gcm ? 40 : 128);
        const ByteView b = block;
        // client MAC, server MAC, client key, server key, client IV, server IV
        RecordProtection clientByHand =
            gcm ? RecordProtection::Gcm(Secret(b.subspan(0, 16)), Secret(b.subspan(32, 4)))
                : RecordProtection::Cbc(Secret(b.subspan(0, 32)), Secret(b.subspan(64, 16)));
        RecordProtection serverByHand =
            gcm ? RecordProtection::Gcm(Secret(b.subspan(16, 16)), Secret(b.subspan(36, 4)))
                : RecordProtection::Cbc(Secret(b.subspan(32, 32)), Secret(b.subspan(80, 16)));
        auto keys = softmodule::tlcp::DeriveRecordKeys(cipher, master, clientRandom, serverRandom);
        ASSERT_TRUE(keys) << keys.error().message;
        for (auto [sealer, opener] :
             {std::pair{&keys->client, &clientByHand}, std::pair{&serverByHand, &keys->server}}) {
            auto record = sealer->Seal(ContentType::Handshake, fragment);
            ASSERT_TRUE(record);
            auto opened = opener->Open(ContentType::Handshake, ByteView(*record).subspan(5));
            ASSERT_TRUE(opened) << (gcm ? "GCM: " : "CBC: ") << opened.error().message;
            EXPECT_EQ(ToHex(*opened), ToHex(fragment));
        }
    }
}

}  // namespace
}  // namespace vimo::testing
