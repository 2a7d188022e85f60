// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "store/device.h"
#include "store/seal.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/files.h"
#include "support/private_bus.h"
#include "vimo/core/crypto.h"

namespace vimo::store {
namespace {

using softmodule::Sealer;
using testing::ReadText;
using testing::WriteText;

// A master key made of one repeated byte gives each test a fixed key, and a different fill gives a
// different key for the cross-key refusals.
Sealer makeSealer(std::uint8_t fill)
{
    const Bytes master(Sealer::kMasterKeySize, fill);
    auto sealer = Sealer::FromMasterKey(master);
    EXPECT_TRUE(sealer);
    return *sealer;
}

FactorySetup factory()
{
    // The values arrive as admin PIN, user PIN, admin retries 10, user retries 7 and session
    // timeout 300, as the fresh store's checks below confirm.
    return FactorySetup{SecretString("admin-pin-1"), SecretString("user-pin-2"), 10, 7, 300};
}

// ---- sealing ---------------------------------------------------------------------------

TEST(SoftmoduleSeal, RoundTripsAndRefusesAnyChangedByte)
{
    const Sealer sealer = makeSealer(0x11);
    const std::string secret = "a PIN of 23 bytes here!";
    // The context string ("pin.admin") is bound into the sealed value, as the refusal under
    // "pin.user" below shows.
    auto sealed = sealer.Seal("pin.admin", crypto::AsBytes(secret));
    ASSERT_TRUE(sealed) << sealed.error().message;
    // The sealed bytes must not contain the plaintext anywhere.
    EXPECT_EQ(std::search(sealed->begin(), sealed->end(), secret.begin(), secret.end()),
              sealed->end())
        << "the plaintext shows in the sealed value";

    auto opened = sealer.Unseal("pin.admin", *sealed);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(std::string(opened->begin(), opened->end()), secret);

    // Version, IV, ciphertext and tag: a flip anywhere is caught.
    for (std::size_t i = 0; i < sealed->size(); ++i) {
        // Each byte of the sealed value is flipped in turn, so every position is shown to be
        // covered by the integrity check.
        Bytes tampered = *sealed;
        tampered[i] ^= 0x01;
        auto refused = sealer.Unseal("pin.admin", tampered);
        ASSERT_FALSE(refused) << "byte " << i;
        EXPECT_EQ(refused.error().kind, ErrorKind::DeviceError);
    }
    // Dropping one byte, or passing nothing, is refused as well, so a short input cannot get past
    // the tag check.
    Bytes shortened(sealed->begin(), sealed->end() - 1);
    EXPECT_FALSE(sealer.Unseal("pin.admin", shortened));
    EXPECT_FALSE(sealer.Unseal("pin.admin", Bytes{}));

    // The same bytes unsealed under another context fail with an integrity error, so a sealed
    // value cannot be moved to another field.
    auto moved = sealer.Unseal("pin.user", *sealed);
    ASSERT_FALSE(moved);
    EXPECT_NE(moved.error().message.find("integrity"), std::string::npos) << moved.error().message;
    // A sealer with another master key cannot open the value either.
    EXPECT_FALSE(makeSealer(0x22).Unseal("pin.admin", *sealed));
}

TEST(SoftmoduleSeal, SealingTwiceGivesDifferentValues)
{
    // Two seals of the same secret under the same context differ, so equal secrets cannot be
    // spotted by comparing sealed values.
    const Sealer sealer = makeSealer(0x33);
    const Bytes secret(16, 0xAB);
    auto a = sealer.Seal("k", secret);
    auto b = sealer.Seal("k", secret);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

TEST(SoftmoduleSeal, MasterKeyIsCreatedOnceWithMode0600)
{
    testing::TempDir dir;
    const Bytes secret{1, 2, 3};
    // The first call in an empty directory creates master.key.
    auto first = Sealer::LoadOrCreate(dir.Path());
    ASSERT_TRUE(first) << first.error().message;
    const auto keyFile = dir.Path() / "master.key";
    struct stat st {};
    ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits as well, so the file must have
    // exactly mode 0600 and nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(Sealer::kMasterKeySize));
    const std::string keyBytes = ReadText(keyFile);

    auto sealed = first->Seal("x", secret);
    ASSERT_TRUE(sealed);
    // A second call loads the same key: the file's bytes stay the same, and what the first sealer
    // sealed, the second opens.
    auto second = Sealer::LoadOrCreate(dir.Path());
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(ReadText(keyFile), keyBytes);
    auto opened = second->Unseal("x", *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), secret);

    // A damaged key file is reported, never replaced.
    WriteText(keyFile, "short");
    auto refused = Sealer::LoadOrCreate(dir.Path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::DeviceError);
    EXPECT_EQ(ReadText(keyFile), "short");
}

TEST(SoftmoduleSeal, NoNewMasterKeyBesideExistingStores)
{
    testing::TempDir dir;
    // A .db file without a master key means the key that sealed it is gone; making a new key would
    // make that store unreadable.
    WriteText(dir.Path() / "old.db", "sealed under a key that is gone");
    auto refused = Sealer::LoadOrCreate(dir.Path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::DeviceError);
    EXPECT_NE(refused.error().message.find("master.key is missing but old.db exists"),
              std::string::npos)
        << refused.error().message;
    // The refusal creates no key file.
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "master.key"));
}

TEST(SoftmoduleSeal, TagsBindValueAndContext)
{
    const Sealer sealer = makeSealer(0x44);
    const std::string value = "retries 8";
    // The tag covers both the context ("S/device") and the value. Changing either, cutting one
    // byte off the tag or using another master key makes HasTag report false rather than an error.
    const Bytes tag = sealer.Tag("S/device", crypto::AsBytes(value)).value();
    EXPECT_TRUE(sealer.HasTag("S/device", crypto::AsBytes(value), tag).value());
    EXPECT_FALSE(sealer.HasTag("S/device", crypto::AsBytes(std::string("retries 9")), tag).value());
    EXPECT_FALSE(sealer.HasTag("T/device", crypto::AsBytes(value), tag).value());
    EXPECT_FALSE(
        sealer.HasTag("S/device", crypto::AsBytes(value), Bytes(tag.begin(), tag.end() - 1))
            .value());
    EXPECT_FALSE(makeSealer(0x45).HasTag("S/device", crypto::AsBytes(value), tag).value());
}

// ---- the store -------------------------------------------------------------------------

class SoftmoduleStore : public ::testing::Test {
protected:
    // m_dir is declared before m_file, so the directory exists when m_file's initialiser calls
    // m_dir.Path().
    testing::TempDir m_dir;
    Sealer m_sealer = makeSealer(0x5A);
    std::filesystem::path m_file = m_dir.Path() / "dev.db";
};

TEST_F(SoftmoduleStore, NewStoreHasFactoryStateAndReopensTheSame)
{
    // The serial is kept outside the scope so it can be compared after the store is closed and
    // reopened.
    std::string serial;
    {
        // The inner scope closes the created store before the file is read and opened again.
        auto created = Store::Create(m_file, m_sealer, factory());
        ASSERT_TRUE(created) << created.error().message;
        auto device = created->Device();
        ASSERT_TRUE(device) << device.error().message;
        serial = device->serial;
        // The serial is 16 upper-case hexadecimal characters.
        EXPECT_EQ(serial.size(), 16u);
        EXPECT_EQ(serial.find_first_not_of("0123456789ABCDEF"), std::string::npos) << serial;
        EXPECT_EQ(device->adminRetries, 10u);
        EXPECT_EQ(device->userRetries, 7u);
        // Both PINs are still the factory ones and the device is not yet initialised.
        EXPECT_TRUE(device->adminFactory);
        EXPECT_TRUE(device->userFactory);
        EXPECT_FALSE(device->initialised);
        EXPECT_EQ(device->sessionTimeout, 300u);
    }
    // No ".new" file is left beside the store after Create returns.
    EXPECT_FALSE(std::filesystem::exists(m_file.string() + ".new"));
    EXPECT_NE(ReadText(m_file).find("admin-pin-1"), 0u);
    // The PIN is stored sealed, so its plaintext does not appear in the file.
    EXPECT_EQ(ReadText(m_file).find("admin-pin-1"), std::string::npos) << "PIN stored in clear";

    auto reopened = Store::Open(m_file, m_sealer);
    ASSERT_TRUE(reopened) << reopened.error().message;
    auto device = reopened->Device();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->serial, serial);
    auto admin = reopened->Pin(PinRole::Admin);
    auto user = reopened->Pin(PinRole::User);
    ASSERT_TRUE(admin && user);
    EXPECT_EQ(admin->str(), "admin-pin-1");
    EXPECT_EQ(user->str(), "user-pin-2");
    // A second raw connection confirms the store file is in WAL journal mode.
    EXPECT_EQ(QueryText(Database::Open(m_file, false).value(), "PRAGMA journal_mode").value_or(""),
              "wal");

    // A new store already uses some of its capacity, so free lies strictly between 0 and
    // kCapacity.
    auto space = reopened->StorageSpace();
    ASSERT_TRUE(space);
    EXPECT_EQ(space->total, Store::kCapacity);
    EXPECT_GT(space->free, 0u);
    EXPECT_LT(space->free, space->total);
}

TEST_F(SoftmoduleStore, CreateNeverReplacesAFile)
{
    // Create refuses a path that already exists and leaves its content unchanged.
    WriteText(m_file, "not mine");
    EXPECT_FALSE(Store::Create(m_file, m_sealer, factory()));
    EXPECT_EQ(ReadText(m_file), "not mine");
}

// Each write is made in one session and read back after reopening, so every change must reach the
// file.
TEST_F(SoftmoduleStore, EveryChangeSurvivesReopening)
{
    {
        auto store = Store::Create(m_file, m_sealer, factory());
        ASSERT_TRUE(store) << store.error().message;
        ASSERT_TRUE(store->SetRetries(PinRole::User, 3));
        // Changing the admin PIN also sets its retry count to 9 and clears adminFactory, while the
        // user PIN keeps its factory flag.
        ASSERT_TRUE(store->ChangePin(PinRole::Admin, SecretString("new-admin"), 9));
        ASSERT_TRUE(store->SetSessionTimeout(0));
        ASSERT_TRUE(store->PutCertificate(kCertificateRoot, "-----BEGIN CERTIFICATE-----\nroot\n"));
        auto key = crypto::GenerateSm2Key();
        ASSERT_TRUE(key) << key.error().message;
        ASSERT_TRUE(store->PutKeyPair(KeyUsage::Signing, *key));
    }
    auto store = Store::Open(m_file, m_sealer);
    ASSERT_TRUE(store) << store.error().message;
    auto device = store->Device();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->userRetries, 3u);
    EXPECT_EQ(device->adminRetries, 9u);
    EXPECT_FALSE(device->adminFactory);
    EXPECT_TRUE(device->userFactory);
    EXPECT_EQ(device->sessionTimeout, 0u);
    EXPECT_EQ(store->Pin(PinRole::Admin).value().str(), "new-admin");
    EXPECT_EQ(store->Certificate(kCertificateRoot).value(), "-----BEGIN CERTIFICATE-----\nroot\n");
    // An empty slot reads as nullopt, not as an error.
    EXPECT_EQ(store->Certificate(kCertificateSignature).value(), std::nullopt);
    auto signing = store->KeyPair(KeyUsage::Signing);
    ASSERT_TRUE(signing) << signing.error().message;
    ASSERT_TRUE(signing->has_value());
    EXPECT_EQ(store->KeyPair(KeyUsage::Encryption).value().has_value(), false);

    // Initialize replaces both PINs, sets the retry counts to 10 and 7, clears both factory flags,
    // marks the device initialised and removes the stored certificates and key pairs.
    ASSERT_TRUE(store->Initialize(SecretString("admin-3"), SecretString("user-4"), 10, 7, true));
    device = store->Device();
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->initialised);
    EXPECT_FALSE(device->adminFactory);
    EXPECT_FALSE(device->userFactory);
    EXPECT_EQ(device->userRetries, 7u);
    EXPECT_EQ(store->Pin(PinRole::User).value().str(), "user-4");
    EXPECT_EQ(store->Certificate(kCertificateRoot).value(), std::nullopt);
    EXPECT_EQ(store->KeyPair(KeyUsage::Signing).value().has_value(), false);
}

TEST_F(SoftmoduleStore, FailedTransactionChangesNothing)
{
    auto store = Store::Create(m_file, m_sealer, factory());
    ASSERT_TRUE(store);
    // Slot 4 violates the table's check: the write fails and the earlier state stays.
    ASSERT_TRUE(store->PutCertificate(kCertificateRoot, "root"));
    // Slot 4 violates the table's check, so the write fails with DeviceError and the root
    // certificate stays as it was.
    auto refused = store->PutCertificate(4, "bad");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::DeviceError);
    EXPECT_EQ(store->Certificate(kCertificateRoot).value(), "root");
    // The store is still usable after a failed write.
    ASSERT_TRUE(store->SetRetries(PinRole::Admin, 4));
    EXPECT_EQ(store->Device().value().adminRetries, 4u);
}

// A damaged store is reported by Open, and neither Open nor the device touches the file.
TEST_F(SoftmoduleStore, DamagedStoresAreReportedAndLeftAlone)
{
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        const char* expected;
    };
    // sql returns a damage step that runs raw SQL on a second connection, so the store's tags and
    // inventory are left as they were.
    const auto sql = [](const char* text) {
        return [text](const std::filesystem::path& file) {
            auto db = Database::Open(file, false);
            ASSERT_TRUE(db);
            ASSERT_TRUE(db->Exec(text)) << text;
        };
    };
    // withCertificate first stores a signature certificate through a Store, which closes at the
    // end of the inner scope, so that the inventory lists it; then it damages the file with raw
    // SQL.
    const auto withCertificate = [&](const char* text) {
        return [this, sql, text](const std::filesystem::path& file) {
            {
                auto store = Store::Open(file, m_sealer);
                ASSERT_TRUE(store);
                ASSERT_TRUE(
                    store->PutCertificate(kCertificateSignature, "-----BEGIN CERTIFICATE-----\n"));
            }
            sql(text)(file);
        };
    };
    // withKeyPair does the same with a signing key pair.
    const auto withKeyPair = [&](const char* text) {
        return [this, sql, text](const std::filesystem::path& file) {
            {
                auto store = Store::Open(file, m_sealer);
                ASSERT_TRUE(store);
                ASSERT_TRUE(store->PutKeyPair(KeyUsage::Signing, crypto::GenerateSm2Key().value()));
            }
            sql(text)(file);
        };
    };
    // The messages show that retry counts, factory flags, timeout and inventory sit under the
    // device tag. A certificate's tag covers its slot, so a move is reported under its new slot,
    // 3. A key pair given another usage counts as a missing signing pair. Flipping the first 16
    // bytes breaks the SQLite file header. The page case flips 12 bytes at each later 4096-byte
    // offset. An empty expected fragment lets the truncated case pass with any message, because
    // find("") always matches.
    const Case cases[] = {
        {"raised retry counter", sql("UPDATE device SET user_retries = user_retries + 2"),
         "device record fails its integrity check"},
        {"factory flag set again", sql("UPDATE device SET admin_factory = 0"),
         "device record fails its integrity check"},
        {"changed timeout", sql("UPDATE device SET session_timeout = 0"),
         "device record fails its integrity check"},
        {"altered certificate", withCertificate("UPDATE certificate SET content = 'forged'"),
         "certificate 2 fails its integrity check"},
        {"certificate moved to another slot", withCertificate("UPDATE certificate SET type = 3"),
         "certificate 3 fails its integrity check"},
        {"deleted certificate", withCertificate("DELETE FROM certificate"),
         "certificate 2 is missing, though the store's inventory lists it"},
        {"deleted key pair", withKeyPair("DELETE FROM key_pair"),
         "the signing key pair is missing, though the store's inventory lists it"},
        {"renumbered key pair", withKeyPair("UPDATE key_pair SET usage = 2"),
         "the signing key pair is missing, though the store's inventory lists it"},
        {"inventory struck out", withKeyPair("UPDATE device SET slots = 0"),
         "device record fails its integrity check"},
        {"schema downgraded without the inventory",
         sql("ALTER TABLE device DROP COLUMN name; ALTER TABLE device DROP COLUMN slots; "
             "PRAGMA user_version = 2"),
         "device record fails its integrity check"},
        {"empty file", [](const auto& f) { WriteText(f, ""); }, "is not a device store"},
        {"garbage", [](const auto& f) { WriteText(f, std::string(8192, 'x')); },
         "file is not a database"},
        {"flipped header bytes",
         [](const auto& f) {
             std::string bytes = ReadText(f);
             for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
             WriteText(f, bytes);
         },
         "file is not a database"},
        {"flipped page bytes",
         [](const auto& f) {
             std::string bytes = ReadText(f);
             for (std::size_t page = 4096; page < bytes.size(); page += 4096)
                 for (std::size_t i = 0; i < 12; ++i)
                     bytes[page + i] = static_cast<char>(bytes[page + i] ^ 0xFF);
             WriteText(f, bytes);
         },
         "fails its integrity check"},
        {"truncated",
         [](const auto& f) {
             const std::string bytes = ReadText(f);
             WriteText(f, bytes.substr(0, bytes.size() / 2));
         },
         ""},
        {"tampered sealed PIN",
         sql("UPDATE device SET user_pin = "
             "CAST(substr(user_pin, 1, 20) || "
             "CASE WHEN substr(user_pin, 21, 1) = x'FF' THEN x'00' ELSE x'FF' END || "
             "substr(user_pin, 22) AS BLOB)"),
         "integrity"},
        {"swapped sealed PINs", sql("UPDATE device SET admin_pin = user_pin"), "integrity"},
        {"missing table", sql("DROP TABLE certificate"), "lacks its tables"},
        {"missing device row", sql("DELETE FROM device"), "has no device row"},
        {"other schema version", sql("PRAGMA user_version = 7"), "schema version 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, so no damage carries over to the next.
        testing::TempDir dir;
        const auto file = dir.Path() / "dev.db";
        ASSERT_TRUE(Store::Create(file, m_sealer, factory()));
        c.damage(file);
        // The damaged bytes are kept so that the final check can show no open has written to the
        // file.
        const std::string damaged = ReadText(file);

        auto opened = Store::Open(file, m_sealer);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, ErrorKind::DeviceError);
        EXPECT_NE(opened.error().message.find(c.expected), std::string::npos)
            << opened.error().message;

        // The same store is then opened the way the module opens it, through the directory's known
        // devices.
        softmodule::Settings settings;
        auto known = softmodule::KnownDevices::Load(dir.Path(), m_sealer);
        ASSERT_TRUE(known);
        // The device named "dev" uses dev.db in that directory; a damaged store must leave it
        // marked broken rather than make Open fail.
        auto device = softmodule::Device::Open("dev", dir.Path(), m_sealer, settings, *known);
        EXPECT_TRUE(device->IsBroken());
        auto store = device->Store();
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().kind, ErrorKind::DeviceError);
        // Store() reports the device as unusable each time it is asked, and the file stays
        // untouched.
        EXPECT_NE(store.error().message.find("device dev is unusable"), std::string::npos);
        EXPECT_EQ(ReadText(file), damaged) << "the damaged store was changed";
    }
}

TEST_F(SoftmoduleStore, StoreOfAnotherMasterKeyIsRefused)
{
    ASSERT_TRUE(Store::Create(m_file, m_sealer, factory()));
    // A store created under one master key fails its integrity check under another.
    auto opened = Store::Open(m_file, makeSealer(0x01));
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message.find("integrity"), std::string::npos)
        << opened.error().message;
}

// A change made behind the open store's back is caught by the next read.
TEST_F(SoftmoduleStore, TamperingWhileOpenIsCaughtOnRead)
{
    auto store = Store::Create(m_file, m_sealer, factory());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->PutCertificate(kCertificateRoot, "root text"));
    // A second connection changes the rows while the store is still open.
    auto other = Database::Open(m_file, false);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Exec(
        "UPDATE device SET user_retries = 10; UPDATE certificate SET content = 'forged';"));

    // errorOf turns a success into a Failed error, so a call that wrongly succeeds fails the kind
    // check below.
    const auto errorOf = [](const auto& result) {
        return result ? Error{ErrorKind::Failed, "succeeded"} : result.error();
    };
    // Reads and writes alike recheck the tags, so each of the four calls is refused.
    for (const Error& failure : {errorOf(store->Device()), errorOf(store->Pin(PinRole::User)),
                                 errorOf(store->SetRetries(PinRole::Admin, 3)),
                                 errorOf(store->Certificate(kCertificateRoot))}) {
        EXPECT_EQ(failure.kind, ErrorKind::DeviceError);
        EXPECT_NE(failure.message.find("fails its integrity check"), std::string::npos)
            << failure.message;
    }
    // The refused change did not bless the tampered row.
    EXPECT_FALSE(Store::Open(m_file, m_sealer));
}

// The ready key pairs follow every change: through the store, and behind its back.
TEST_F(SoftmoduleStore, ReadyKeyPairsFollowChangesAndCatchTampering)
{
    auto store = Store::Create(m_file, m_sealer, factory());
    ASSERT_TRUE(store);
    // Without a stored key pair, ReadyKeyPair returns a null pointer, not an error.
    EXPECT_EQ(store->ReadyKeyPair(KeyUsage::Signing).value(), nullptr);
    auto first = crypto::GenerateSm2Key();
    auto second = crypto::GenerateSm2Key();
    ASSERT_TRUE(first && second);

    ASSERT_TRUE(store->PutKeyPair(KeyUsage::Signing, *first));
    auto ready = store->ReadyKeyPair(KeyUsage::Signing);
    ASSERT_TRUE(ready && *ready) << (ready ? "none" : ready.error().message);
    EXPECT_EQ((*ready)->Public(), first->pub);
    // Replacing the signing pair changes what ReadyKeyPair returns at once, so no stale key pair
    // is kept.
    ASSERT_TRUE(store->PutKeyPair(KeyUsage::Signing, *second));
    EXPECT_EQ(store->ReadyKeyPair(KeyUsage::Signing).value()->Public(), second->pub);
    ASSERT_TRUE(store->PutKeyPair(KeyUsage::Encryption, *first));
    EXPECT_EQ(store->ReadyKeyPair(KeyUsage::Encryption).value()->Public(), first->pub);

    // Another writer swaps the sealed scalars: the next use reads them again and refuses.
    auto other = Database::Open(m_file, false);
    ASSERT_TRUE(other);
    // Each row takes the sealed private key of the row with the other usage, so each key is sealed
    // and valid, but in the wrong row.
    ASSERT_TRUE(
        other->Exec("UPDATE key_pair SET private_key = (SELECT private_key FROM key_pair AS k "
                    "WHERE k.usage != key_pair.usage)"));
    // The key pair is read again on use, and the swapped key is refused with DeviceError.
    auto tampered = store->ReadyKeyPair(KeyUsage::Signing);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().kind, ErrorKind::DeviceError);

    // Initialize removes both key pairs, so neither usage has a ready key pair afterwards.
    ASSERT_TRUE(store->Initialize(SecretString("admin-3"), SecretString("user-4"), 10, 7, true));
    EXPECT_EQ(store->ReadyKeyPair(KeyUsage::Signing).value(), nullptr);
    EXPECT_EQ(store->ReadyKeyPair(KeyUsage::Encryption).value(), nullptr);
}

// Stores written before tags existed are tagged once, on their first open, when sound.
TEST_F(SoftmoduleStore, StoreWithoutTagsIsUpgradedOnceWhenSound)
{
    // Dropping the mac columns and the inventory columns and setting user_version 1 turns a
    // current store into one with no tags.
    const auto untag = [](const std::filesystem::path& file) {
        auto db = Database::Open(file, false);
        ASSERT_TRUE(db);
        ASSERT_TRUE(
            db->Exec("ALTER TABLE device DROP COLUMN mac; ALTER TABLE certificate DROP COLUMN mac; "
                     "ALTER TABLE device DROP COLUMN name; ALTER TABLE device DROP COLUMN slots; "
                     "PRAGMA user_version = 1;"));
    };
    {
        auto store = Store::Create(m_file, m_sealer, factory());
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->SetRetries(PinRole::User, 4));
        ASSERT_TRUE(store->PutCertificate(kCertificateRoot, "root text"));
    }
    untag(m_file);
    const std::string untagged = ReadText(m_file);

    // Beside tagged stores an untagged one is a downgraded copy, not an old store.
    auto downgraded = Store::Open(m_file, m_sealer);
    ASSERT_FALSE(downgraded);
    EXPECT_NE(downgraded.error().message.find("an untagged one is not trusted"), std::string::npos)
        << downgraded.error().message;
    EXPECT_EQ(ReadText(m_file), untagged);
    // An installation from before tags has no marker.
    ASSERT_TRUE(std::filesystem::remove(m_dir.Path() / "stores-tagged"));

    // Another installation's key proves nothing: refused, and the file stays as it was.
    EXPECT_FALSE(Store::Open(m_file, makeSealer(0x01)));
    EXPECT_EQ(ReadText(m_file), untagged);

    {
        // Without the marker the untagged store opens with its data unchanged: retries 4, the root
        // certificate and the factory admin PIN.
        auto store = Store::Open(m_file, m_sealer);
        ASSERT_TRUE(store) << store.error().message;
        EXPECT_EQ(store->Device().value().userRetries, 4u);
        EXPECT_EQ(store->Certificate(kCertificateRoot).value(), "root text");
        EXPECT_EQ(store->Pin(PinRole::Admin).value().str(), "admin-pin-1");
    }
    // Opening upgraded the store to user_version 3 and wrote the marker again.
    EXPECT_EQ(QueryInt(Database::Open(m_file, false).value(), "PRAGMA user_version").value_or(0),
              3);
    EXPECT_TRUE(std::filesystem::exists(m_dir.Path() / "stores-tagged"));
    auto db = Database::Open(m_file, false);
    ASSERT_TRUE(db);
    // After the upgrade the device row is under its tag, so a raw change is caught on the next
    // open.
    ASSERT_TRUE(db->Exec("UPDATE device SET user_retries = 10"));
    auto refused = Store::Open(m_file, m_sealer);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("device record fails its integrity check"),
              std::string::npos)
        << refused.error().message;
}

/// Turns a current store back into one of schema version 2, as the module before the
/// inventory wrote it: no name and slots, and the device row's tag over the fields it had
/// then (each length-prefixed: serial, sealed PINs, then six 8-byte numbers).
void makeSchemaVersion2(const std::filesystem::path& file, const Sealer& sealer)
{
    auto db = Database::Open(file, false);
    ASSERT_TRUE(db);
    // The nine fields are read in the order the old tag covered them.
    auto row =
        Statement::Prepare(*db,
                           "SELECT serial, admin_pin, user_pin, admin_retries, user_retries, "
                           "admin_factory, user_factory, initialised, session_timeout "
                           "FROM device");
    ASSERT_TRUE(row && row->Step().value_or(false));
    Bytes content;
    // Each field is written as a 4-byte big-endian length and then its bytes; a 16-byte serial
    // starts with 00 00 00 10.
    const auto field = [&](const Bytes& value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            content.push_back(static_cast<std::uint8_t>(value.size() >> shift));
        content.insert(content.end(), value.begin(), value.end());
    };
    const std::string serial = row->Text(0);
    field(Bytes(serial.begin(), serial.end()));
    field(row->Blob(1));
    field(row->Blob(2));
    // Columns 3 to 8 are each written as an 8-byte big-endian number and then length-prefixed like
    // the others, 12 bytes each.
    for (int column = 3; column <= 8; ++column) {
        Bytes number(8);
        for (std::size_t i = 0; i < 8; ++i)
            number[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(row->Int(column)) >>
                                                  (56 - 8 * i));
        field(number);
    }
    // The tag's context is the serial followed by "/device".
    const Bytes tag = sealer.Tag(serial + "/device", content).value();
    auto update = Statement::Prepare(*db, "UPDATE device SET mac = ?1");
    ASSERT_TRUE(update);
    update->Bind(1, tag);
    ASSERT_TRUE(update->Run());
    // The name and slots columns are dropped, and the mac column now holds the old-form tag.
    ASSERT_TRUE(
        db->Exec("ALTER TABLE device DROP COLUMN name; ALTER TABLE device DROP COLUMN slots; "
                 "PRAGMA user_version = 2;"));
}

// Stores of the previous schema are checked with their tags, then bound to their device and
// given their inventory.
TEST_F(SoftmoduleStore, StoreOfTheTaggedSchemaGetsItsInventory)
{
    {
        auto store = Store::Create(m_file, m_sealer, factory());
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->PutKeyPair(KeyUsage::Encryption, crypto::GenerateSm2Key().value()));
        ASSERT_TRUE(store->PutCertificate(kCertificateRoot, "root text"));
    }
    makeSchemaVersion2(m_file, m_sealer);
    {
        // The store of schema version 2 opens, with its tag checked, and its key pair and
        // certificate are kept.
        auto store = Store::Open(m_file, m_sealer, true);
        ASSERT_TRUE(store) << store.error().message;
        EXPECT_TRUE(store->KeyPair(KeyUsage::Encryption).value().has_value());
        EXPECT_EQ(store->Certificate(kCertificateRoot).value(), "root text");
    }
    auto db = Database::Open(m_file, false);
    ASSERT_TRUE(db);
    // Opening upgraded the file to version 3.
    EXPECT_EQ(QueryInt(*db, "PRAGMA user_version").value_or(0), 3);
    // After the upgrade the inventory lists the root certificate (slot 1), so deleting it is
    // caught on the next open.
    ASSERT_TRUE(db->Exec("DELETE FROM certificate"));
    auto refused = Store::Open(m_file, m_sealer);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("certificate 1 is missing"), std::string::npos)
        << refused.error().message;

    // A version 2 store whose counters were raised fails its old tag before any upgrade.
    ASSERT_TRUE(Store::Create(m_dir.Path() / "other.db", m_sealer, factory()));
    makeSchemaVersion2(m_dir.Path() / "other.db", m_sealer);
    // The retry count is raised after the old tag was written, so the old tag fails and the open
    // stops before any upgrade.
    ASSERT_TRUE(Database::Open(m_dir.Path() / "other.db", false)
                    .value()
                    .Exec("UPDATE device SET user_retries = 99"));
    auto raised = Store::Open(m_dir.Path() / "other.db", m_sealer);
    ASSERT_FALSE(raised);
    EXPECT_NE(raised.error().message.find("device record fails its integrity check"),
              std::string::npos)
        << raised.error().message;
}

/// Opens `name` in the directory as the module does, with the directory's known devices.
std::unique_ptr<softmodule::Device> openDevice(const std::string& name,
                                               const std::filesystem::path& dir,
                                               const Sealer& sealer)
{
    softmodule::Settings settings;
    auto known = softmodule::KnownDevices::Load(dir, sealer);
    // If the known devices cannot be loaded, the device is built from its name and the load error,
    // so brokenReason reports that error.
    if (!known) return std::make_unique<softmodule::Device>(name, known.error().message);
    return softmodule::Device::Open(name, dir, sealer, settings, *known);
}

std::string brokenReason(const softmodule::Device& device)
{
    // brokenReason gives the Store() error, or "not broken" when the store opened.
    auto store = device.Store();
    return store ? std::string("not broken") : store.error().message;
}

TEST_F(SoftmoduleStore, DeviceCreatesItsStoreOnce)
{
    // The first open creates vimo-soft-0's store; the second open finds the same serial, so no new
    // store was made.
    auto first = openDevice("vimo-soft-0", m_dir.Path(), m_sealer);
    ASSERT_FALSE(first->IsBroken());
    const std::string serial = first->Store().value()->Device().value().serial;
    first.reset();
    auto second = openDevice("vimo-soft-0", m_dir.Path(), m_sealer);
    ASSERT_FALSE(second->IsBroken());
    EXPECT_EQ(second->Store().value()->Device().value().serial, serial);
    // The default settings' factory PIN, 12345678, was used for the new store.
    EXPECT_EQ(second->Store().value()->Pin(PinRole::Admin).value().str(), "12345678");
}

// A store that has gone is reported, not replaced by a factory-new one whose PINs anybody
// knows; a store in another device's place is refused; the list of known devices cannot
// be edited unnoticed.
TEST_F(SoftmoduleStore, MissingOrSwappedStoresOfKnownDevicesAreRefused)
{
    namespace fs = std::filesystem;
    const fs::path a = m_dir.Path() / "a.db";
    const fs::path b = m_dir.Path() / "b.db";
    // Opening both devices creates their stores and adds them to the list of known devices.
    for (const char* name : {"a", "b"})
        ASSERT_FALSE(openDevice(name, m_dir.Path(), m_sealer)->IsBroken());

    // With a known device's store moved away, the device reports the missing path and creates no
    // factory-new store.
    fs::rename(a, m_dir.Path() / "a.db.moved");
    auto missing = openDevice("a", m_dir.Path(), m_sealer);
    EXPECT_EQ(brokenReason(*missing),
              "device a is unusable: its store " + a.string() +
                  " is missing; restore it from a backup (a new store would start with the "
                  "factory PINs and without its keys)");
    EXPECT_FALSE(fs::exists(a)) << "a known device's store was made anew";
    fs::rename(m_dir.Path() / "a.db.moved", a);

    const std::string bSerial =
        openDevice("b", m_dir.Path(), m_sealer)->Store().value()->Device().value().serial;
    // a.db now holds b's store; the device row's serial shows it belongs to b, so device a refuses
    // it.
    fs::copy_file(b, a, fs::copy_options::overwrite_existing);
    EXPECT_EQ(brokenReason(*openDevice("a", m_dir.Path(), m_sealer)),
              "device a is unusable: a.db is the store of device b (serial number " + bSerial +
                  "), not of a");

    const fs::path list = m_dir.Path() / "known-devices";
    const std::string text = ReadText(list);
    // The list starts with one name per line, "a" then "b".
    ASSERT_EQ(text.substr(0, 4), "a\nb\n") << text;
    // Dropping "a\n" from the list breaks its integrity check, so even device b, whose store is
    // sound, is unusable.
    WriteText(list, text.substr(2));
    EXPECT_EQ(brokenReason(*openDevice("b", m_dir.Path(), m_sealer)),
              "device b is unusable: the list of known devices " + list.string() +
                  " fails its integrity check");
}

// An installation from before the list: its stores open and become known, and from then on
// an untagged copy of a known device's store is refused even without the marker file.
TEST_F(SoftmoduleStore, DevicesBecomeKnownAsTheyOpen)
{
    namespace fs = std::filesystem;
    // The store is created without a Device, so there is no list of known devices yet.
    ASSERT_TRUE(Store::Create(m_dir.Path() / "old.db", m_sealer, factory()));
    ASSERT_FALSE(fs::exists(m_dir.Path() / "known-devices"));
    // Opening it through a Device adds "old" to a newly written list.
    ASSERT_FALSE(openDevice("old", m_dir.Path(), m_sealer)->IsBroken());
    auto known = softmodule::KnownDevices::Load(m_dir.Path(), m_sealer);
    ASSERT_TRUE(known) << known.error().message;
    EXPECT_TRUE(known->Contains("old"));

    {
        auto db = Database::Open(m_dir.Path() / "old.db", false);
        ASSERT_TRUE(db);
        // The store loses its tags and inventory and has its admin retries raised, like an
        // untagged copy.
        ASSERT_TRUE(
            db->Exec("ALTER TABLE device DROP COLUMN mac; ALTER TABLE certificate DROP COLUMN mac; "
                     "ALTER TABLE device DROP COLUMN name; ALTER TABLE device DROP COLUMN slots; "
                     "UPDATE device SET admin_retries = 99; PRAGMA user_version = 1;"));
    }
    // Even with the marker gone, being on the known list makes the untagged store refused.
    ASSERT_TRUE(fs::remove(m_dir.Path() / "stores-tagged"));
    EXPECT_NE(brokenReason(*openDevice("old", m_dir.Path(), m_sealer))
                  .find("an untagged one is not trusted"),
              std::string::npos);
}

}  // namespace
}  // namespace vimo::store
