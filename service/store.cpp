// SPDX-License-Identifier: Apache-2.0
#include "store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files.h"

namespace vimo::store {
namespace {

// Marks the file as ours ("VIMO") and gives the schema's version.
constexpr std::int64_t kApplicationId = 0x56494D4F;
constexpr std::int64_t kSchemaVersion = 1;
constexpr const char* kIdentifySql = "PRAGMA application_id = 1447644495; PRAGMA user_version = 1;";
static_assert(kApplicationId == 1447644495 && kSchemaVersion == 1,
              "kIdentifySql must name the same application id and schema version");

constexpr const char* kSchemaSql = R"sql(
CREATE TABLE device (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    serial TEXT NOT NULL,
    admin_pin BLOB NOT NULL,
    user_pin BLOB NOT NULL,
    admin_retries INTEGER NOT NULL CHECK (admin_retries >= 0),
    user_retries INTEGER NOT NULL CHECK (user_retries >= 0),
    admin_factory INTEGER NOT NULL,
    user_factory INTEGER NOT NULL,
    initialised INTEGER NOT NULL,
    session_timeout INTEGER NOT NULL CHECK (session_timeout >= 0)
) STRICT;
CREATE TABLE key_pair (
    usage INTEGER PRIMARY KEY CHECK (usage IN (1, 2)),
    private_key BLOB NOT NULL,
    public_key BLOB NOT NULL
) STRICT;
CREATE TABLE certificate (
    type INTEGER PRIMARY KEY CHECK (type IN (1, 2, 3)),
    content TEXT NOT NULL
) STRICT;
)sql";

constexpr std::size_t kSerialBytes = 8;

const char* roleName(PinRole role) { return role == PinRole::Admin ? "admin" : "user"; }

std::string pinContext(PinRole role) { return std::string("pin.") + roleName(role); }

std::string keyContext(KeyUsage usage)
{
    return usage == KeyUsage::Signing ? "key.signing" : "key.encryption";
}

void removeWithSideFiles(const std::filesystem::path& file)
{
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        ::unlink((file.string() + suffix).c_str());
}

// The public point as stored beside its sealed scalar: x ‖ y.
Bytes publicKeyColumn(const crypto::PublicKey& key)
{
    Bytes column(key.x.begin(), key.x.end());
    column.insert(column.end(), key.y.begin(), key.y.end());
    return column;
}

bool isSerial(std::string_view text)
{
    return text.size() == 2 * kSerialBytes &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

// Settings that hold for one connection: they are applied on every open.
Result<void> configureConnection(Database& db)
{
    if (auto mode = QueryText(db, "PRAGMA journal_mode = WAL"); !mode || *mode != "wal")
        return Fail(ErrorKind::DeviceError, db.File().filename().string() + ": cannot use WAL mode");
    return db.Exec("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;");
}

Result<void> writeNewStore(const std::filesystem::path& file, const softmodule::Sealer& sealer,
                           const FactorySetup& setup, const std::string& serial)
{
    auto db = Database::Open(file, true);
    if (!db) return std::unexpected(db.error());
    if (auto r = db->Exec(kIdentifySql); !r) return r;
    if (auto r = configureConnection(*db); !r) return r;
    auto adminPin = sealer.Seal(serial + "/" + pinContext(PinRole::Admin), crypto::AsBytes(setup.adminPin.view()));
    auto userPin = sealer.Seal(serial + "/" + pinContext(PinRole::User), crypto::AsBytes(setup.userPin.view()));
    if (!adminPin) return std::unexpected(adminPin.error());
    if (!userPin) return std::unexpected(userPin.error());

    auto transaction = Transaction::Begin(*db);
    if (!transaction) return std::unexpected(transaction.error());
    if (auto r = db->Exec(kSchemaSql); !r) return r;
    auto insert = Statement::Prepare(
        *db,
        "INSERT INTO device (id, serial, admin_pin, user_pin, admin_retries, user_retries, "
        "admin_factory, user_factory, initialised, session_timeout) "
        "VALUES (1, ?1, ?2, ?3, ?4, ?5, 1, 1, 0, ?6)");
    if (!insert) return std::unexpected(insert.error());
    insert->Bind(1, serial)
        .Bind(2, *adminPin)
        .Bind(3, *userPin)
        .Bind(4, std::int64_t{setup.adminRetries})
        .Bind(5, std::int64_t{setup.userRetries})
        .Bind(6, std::int64_t{setup.sessionTimeout});
    if (auto r = insert->Run(); !r) return r;
    return transaction->Commit();
}

// Everything is read and checked before anything is written, so a damaged file stays
// exactly as it was found.
Result<void> checkIntegrity(Database& db)
{
    const std::string name = db.File().filename().string();
    if (auto r = db.Exec("PRAGMA cell_size_check = ON"); !r) return r;
    auto check = QueryText(db, "PRAGMA quick_check");
    if (!check) return std::unexpected(check.error());
    if (*check != "ok")
        return Fail(ErrorKind::DeviceError, name + " fails its integrity check: " + *check);
    auto applicationId = QueryInt(db, "PRAGMA application_id");
    if (!applicationId) return std::unexpected(applicationId.error());
    if (*applicationId != kApplicationId)
        return Fail(ErrorKind::DeviceError, name + " is not a device store");
    auto version = QueryInt(db, "PRAGMA user_version");
    if (!version) return std::unexpected(version.error());
    if (*version != kSchemaVersion)
        return Fail(ErrorKind::DeviceError,
                    name + " has schema version " + std::to_string(*version) + ", expected " +
                        std::to_string(kSchemaVersion));
    auto tables = QueryInt(db,
                           "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND "
                           "name IN ('device', 'key_pair', 'certificate')");
    if (!tables) return std::unexpected(tables.error());
    if (*tables != 3) return Fail(ErrorKind::DeviceError, name + " lacks its tables");
    return {};
}

Result<DeviceRecord> readDevice(const Database& db)
{
    auto query = Statement::Prepare(
        db,
        "SELECT serial, admin_retries, user_retries, admin_factory, user_factory, initialised, "
        "session_timeout FROM device WHERE id = 1");
    if (!query) return std::unexpected(query.error());
    auto row = query->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return Fail(ErrorKind::DeviceError, db.File().filename().string() + " has no device row");
    DeviceRecord device;
    device.serial = query->Text(0);
    device.adminRetries = static_cast<std::uint32_t>(std::clamp<std::int64_t>(query->Int(1), 0, UINT32_MAX));
    device.userRetries = static_cast<std::uint32_t>(std::clamp<std::int64_t>(query->Int(2), 0, UINT32_MAX));
    device.adminFactory = query->Int(3) != 0;
    device.userFactory = query->Int(4) != 0;
    device.initialised = query->Int(5) != 0;
    device.sessionTimeout = static_cast<std::uint32_t>(std::clamp<std::int64_t>(query->Int(6), 0, UINT32_MAX));
    return device;
}

Result<Bytes> readSealedPin(const Database& db, PinRole role)
{
    static constexpr const char* kSql[] = {"SELECT admin_pin FROM device WHERE id = 1",
                                           "SELECT user_pin FROM device WHERE id = 1"};
    auto query = Statement::Prepare(db, kSql[role == PinRole::Admin ? 0 : 1]);
    if (!query) return std::unexpected(query.error());
    auto row = query->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return Fail(ErrorKind::DeviceError, db.File().filename().string() + " has no device row");
    return query->Blob(0);
}

}  // namespace

Result<Store> Store::Create(const std::filesystem::path& file, const softmodule::Sealer& sealer,
                            const FactorySetup& setup)
{
    auto serialBytes = crypto::RandomBytes(kSerialBytes);
    if (!serialBytes) return std::unexpected(serialBytes.error());
    const std::string serial = crypto::ToHexUpper(*serialBytes);

    // Built under a temporary name and linked into place: a crash during creation leaves
    // no half-made store that a later start would have to call broken.
    const std::filesystem::path temporary = file.string() + ".new";
    removeWithSideFiles(temporary);
    if (auto written = writeNewStore(temporary, sealer, setup, serial); !written) {
        removeWithSideFiles(temporary);
        return std::unexpected(written.error());
    }
    if (::link(temporary.c_str(), file.c_str()) != 0) {
        const int error = errno;
        removeWithSideFiles(temporary);
        return Fail(ErrorKind::DeviceError, "cannot create " + file.string() + ": " + std::strerror(error));
    }
    removeWithSideFiles(temporary);
    if (auto synced = softmodule::SyncDirectory(file.parent_path().empty() ? "." : file.parent_path()); !synced)
        return std::unexpected(synced.error());
    return Open(file, sealer);
}

Result<Store> Store::Open(const std::filesystem::path& file, const softmodule::Sealer& sealer)
{
    auto db = Database::Open(file, false);
    if (!db) return std::unexpected(db.error());
    if (auto checked = checkIntegrity(*db); !checked) return std::unexpected(checked.error());
    auto device = readDevice(*db);
    if (!device) return std::unexpected(device.error());
    if (!isSerial(device->serial))
        return Fail(ErrorKind::DeviceError, file.filename().string() + " has a malformed serial number");

    Store store(std::move(*db), sealer, device->serial);
    for (PinRole role : {PinRole::Admin, PinRole::User})
        if (auto pin = store.Pin(role); !pin)
            return Fail(ErrorKind::DeviceError, file.filename().string() + ": " + pin.error().message);
    if (auto configured = configureConnection(store.m_db); !configured)
        return std::unexpected(configured.error());
    return store;
}

Result<Bytes> Store::seal(std::string_view what, crypto::ByteView secret) const
{
    return m_sealer->Seal(m_serial + "/" + std::string(what), secret);
}

Result<SecureBytes> Store::unseal(std::string_view what, crypto::ByteView sealed) const
{
    return m_sealer->Unseal(m_serial + "/" + std::string(what), sealed);
}

Result<DeviceRecord> Store::Device() const { return readDevice(m_db); }

Result<SecretString> Store::Pin(PinRole role) const
{
    auto sealed = readSealedPin(m_db, role);
    if (!sealed) return std::unexpected(sealed.error());
    auto pin = unseal(pinContext(role), *sealed);
    if (!pin) return std::unexpected(pin.error());
    return SecretString(std::string(pin->begin(), pin->end()));
}

Result<void> Store::SetRetries(PinRole role, std::uint32_t retries)
{
    static constexpr const char* kSql[] = {"UPDATE device SET admin_retries = ?1 WHERE id = 1",
                                           "UPDATE device SET user_retries = ?1 WHERE id = 1"};
    auto transaction = Transaction::Begin(m_db);
    if (!transaction) return std::unexpected(transaction.error());
    auto update = Statement::Prepare(m_db, kSql[role == PinRole::Admin ? 0 : 1]);
    if (!update) return std::unexpected(update.error());
    update->Bind(1, std::int64_t{retries});
    if (auto r = update->Run(); !r) return r;
    return transaction->Commit();
}

Result<void> Store::setPin(PinRole role, const SecretString& pin, bool factory, std::uint32_t retries)
{
    static constexpr const char* kSql[] = {
        "UPDATE device SET admin_pin = ?1, admin_factory = ?2, admin_retries = ?3 WHERE id = 1",
        "UPDATE device SET user_pin = ?1, user_factory = ?2, user_retries = ?3 WHERE id = 1"};
    auto sealed = seal(pinContext(role), crypto::AsBytes(pin.view()));
    if (!sealed) return std::unexpected(sealed.error());
    auto update = Statement::Prepare(m_db, kSql[role == PinRole::Admin ? 0 : 1]);
    if (!update) return std::unexpected(update.error());
    update->Bind(1, *sealed).Bind(2, std::int64_t{factory}).Bind(3, std::int64_t{retries});
    return update->Run();
}

Result<void> Store::ChangePin(PinRole role, const SecretString& pin, std::uint32_t retries)
{
    auto transaction = Transaction::Begin(m_db);
    if (!transaction) return std::unexpected(transaction.error());
    if (auto r = setPin(role, pin, false, retries); !r) return r;
    return transaction->Commit();
}

Result<void> Store::Initialize(const SecretString& adminPin, const SecretString& userPin,
                               std::uint32_t adminRetries, std::uint32_t userRetries,
                               bool eraseObjects)
{
    auto transaction = Transaction::Begin(m_db);
    if (!transaction) return std::unexpected(transaction.error());
    if (auto r = setPin(PinRole::Admin, adminPin, false, adminRetries); !r) return r;
    if (auto r = setPin(PinRole::User, userPin, false, userRetries); !r) return r;
    if (auto r = m_db.Exec("UPDATE device SET initialised = 1 WHERE id = 1"); !r) return r;
    if (eraseObjects) {
        if (auto r = m_db.Exec("DELETE FROM key_pair; DELETE FROM certificate;"); !r) return r;
    }
    return transaction->Commit();
}

Result<void> Store::SetSessionTimeout(std::uint32_t seconds)
{
    auto transaction = Transaction::Begin(m_db);
    if (!transaction) return std::unexpected(transaction.error());
    auto update = Statement::Prepare(m_db, "UPDATE device SET session_timeout = ?1 WHERE id = 1");
    if (!update) return std::unexpected(update.error());
    update->Bind(1, std::int64_t{seconds});
    if (auto r = update->Run(); !r) return r;
    return transaction->Commit();
}

Result<void> Store::PutKeyPair(KeyUsage usage, const crypto::PrivateKey& key)
{
    auto sealed = seal(keyContext(usage), key.d);
    if (!sealed) return std::unexpected(sealed.error());
    const Bytes publicKey = publicKeyColumn(key.pub);

    auto transaction = Transaction::Begin(m_db);
    if (!transaction) return std::unexpected(transaction.error());
    auto upsert = Statement::Prepare(
        m_db, "INSERT OR REPLACE INTO key_pair (usage, private_key, public_key) VALUES (?1, ?2, ?3)");
    if (!upsert) return std::unexpected(upsert.error());
    upsert->Bind(1, static_cast<std::int64_t>(usage)).Bind(2, *sealed).Bind(3, publicKey);
    if (auto r = upsert->Run(); !r) return r;
    return transaction->Commit();
}

Result<std::optional<crypto::PrivateKey>> Store::KeyPair(KeyUsage usage) const
{
    auto query = Statement::Prepare(m_db, "SELECT private_key, public_key FROM key_pair WHERE usage = ?1");
    if (!query) return std::unexpected(query.error());
    query->Bind(1, static_cast<std::int64_t>(usage));
    auto row = query->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<crypto::PrivateKey>{};
    auto scalar = unseal(keyContext(usage), query->Blob(0));
    if (!scalar) return std::unexpected(scalar.error());
    auto key = crypto::PrivateKeyFromScalar(*scalar);
    if (!key)
        return Fail(ErrorKind::DeviceError, "stored " + keyContext(usage) + " is unusable: " + key.error().message);
    if (query->Blob(1) != publicKeyColumn(key->pub))
        return Fail(ErrorKind::DeviceError, "stored " + keyContext(usage) + " does not match its public key");
    return std::optional<crypto::PrivateKey>(std::move(*key));
}

Result<void> Store::PutCertificate(std::uint32_t type, std::string_view content)
{
    auto transaction = Transaction::Begin(m_db);
    if (!transaction) return std::unexpected(transaction.error());
    auto upsert = Statement::Prepare(m_db, "INSERT OR REPLACE INTO certificate (type, content) VALUES (?1, ?2)");
    if (!upsert) return std::unexpected(upsert.error());
    upsert->Bind(1, std::int64_t{type}).Bind(2, content);
    if (auto r = upsert->Run(); !r) return r;
    return transaction->Commit();
}

Result<std::optional<std::string>> Store::Certificate(std::uint32_t type) const
{
    auto query = Statement::Prepare(m_db, "SELECT content FROM certificate WHERE type = ?1");
    if (!query) return std::unexpected(query.error());
    query->Bind(1, std::int64_t{type});
    auto row = query->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>(query->Text(0));
}

Result<Space> Store::StorageSpace() const
{
    auto pageSize = QueryInt(m_db, "PRAGMA page_size");
    auto pages = QueryInt(m_db, "PRAGMA page_count");
    auto freePages = QueryInt(m_db, "PRAGMA freelist_count");
    if (!pageSize) return std::unexpected(pageSize.error());
    if (!pages) return std::unexpected(pages.error());
    if (!freePages) return std::unexpected(freePages.error());
    const auto used = static_cast<std::uint64_t>(*pages - *freePages) * static_cast<std::uint64_t>(*pageSize);
    return Space{kCapacity, used < kCapacity ? kCapacity - used : 0};
}

}  // namespace vimo::store
