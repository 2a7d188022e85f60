// SPDX-License-Identifier: Apache-2.0
#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/log.h"

namespace vimo::store {

/// The device row as stored: the record, the sealed PINs, the device's name, the slots
/// that hold something and the row's tag.
struct DeviceRow {
    // Keeps one device in one SQLite file: a device row (serial, sealed PINs, counters, flags,
    // name, bitmap of filled slots) plus key_pair and certificate tables, all sealed or tagged
    // under the serial. Create builds a store under a temporary name, links it into place and
    // reopens it through Open. Open checks integrity, identity, schema and PIN unsealing, upgrades
    // older schemas, then verifies every tag and the inventory. Each change runs in a BEGIN
    // IMMEDIATE transaction through changeDevice, which verifies the row before retagging it.
    // Reads verify the device row, the item's tag and its inventory bit, and ReadyKeyPair caches
    // key pairs.
    DeviceRecord record;
    Bytes adminPin;
    Bytes userPin;
    std::string name;
    // A key of usage u sets bit u−1 and a certificate of type t sets bit t+1. The schema's usages
    // 1–2 and types 1–3 therefore occupy bits 0–4, the bits of kAllSlots (0x1F).
    std::uint32_t slots = 0;
    // Empty when read from a version 1 store, which has no mac column.
    Bytes tag;

    // Every role other than Admin selects the user PIN.
    Bytes& SealedPin(PinRole role) { return role == PinRole::Admin ? adminPin : userPin; }
};

namespace {

// Marks the file as ours ("VIMO") and gives the schema's version. A store starts at the
// first version and is brought to the current one by upgrade, in the same transaction.
constexpr std::int64_t kApplicationId = 0x56494D4F;
constexpr std::int64_t kFirstSchemaVersion = 1;
// Version 2 added tags and version 3 added name and slots. readDeviceRow and taggedContent choose
// their layouts by these values.
constexpr std::int64_t kTaggedSchemaVersion = 2;
constexpr std::int64_t kSchemaVersion = 3;
// The numbers sit in fixed SQL text because Exec takes no parameters. The static_assert keeps them
// equal to the constants.
constexpr const char* kIdentifySql = "PRAGMA application_id = 1447644495; PRAGMA user_version = 1;";
static_assert(kApplicationId == 1447644495 && kFirstSchemaVersion == 1,
              "kIdentifySql must name the same application id and first schema version");

// Version 2: the device row and each certificate carry a tag under the master key.
constexpr const char* kAddTagColumnsSql =
    "ALTER TABLE device ADD COLUMN mac BLOB NOT NULL DEFAULT x''; "
    "ALTER TABLE certificate ADD COLUMN mac BLOB NOT NULL DEFAULT x''; ";
// Version 3: the device row, under its tag, names its device and lists the filled slots,
// so that a store swapped for another device's or a deleted row is noticed.
constexpr const char* kAddInventoryColumnsSql =
    "ALTER TABLE device ADD COLUMN name TEXT NOT NULL DEFAULT ''; "
    "ALTER TABLE device ADD COLUMN slots INTEGER NOT NULL DEFAULT 0; "
    "PRAGMA user_version = 3;";
// Only kAddInventoryColumnsSql sets user_version. An upgrade from version 1 therefore runs both
// column additions and lands on version 3 without ever recording 2.
static_assert(kSchemaVersion == 3, "kAddInventoryColumnsSql must name the same schema version");

// Beside the stores once any of them carries tags: from then on an untagged store in the
// directory can only be a downgraded copy, so only stores from before it are ever upgraded.
constexpr const char* kTagsRequiredMarker = "stores-tagged";

// The tables of the first version.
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

// The serial is eight random bytes written as 16 uppercase hex digits; isSerial accepts nothing
// else.
constexpr std::size_t kSerialBytes = 8;

const char* roleName(PinRole role)
{
    return role == PinRole::Admin ? "admin" : "user";
}

std::string pinContext(PinRole role)
{
    // Contexts such as "pin.admin" name the place of a sealed value, and inContext then prefixes
    // the serial.
    return std::string("pin.") + roleName(role);
}

std::string keyContext(KeyUsage usage)
{
    // Any usage other than Signing maps to the encryption context, as it does in keyName.
    return usage == KeyUsage::Signing ? "key.signing" : "key.encryption";
}

std::string certificateContext(std::uint32_t type)
{
    // For example, type 2 gives "certificate.2".
    return "certificate." + std::to_string(type);
}

// The context of the device row's tag.
constexpr const char* kDeviceContext = "device";

// The slots of the inventory, one bit each.
std::uint32_t keyBit(KeyUsage usage)
{
    // Usage 1 maps to bit 0 (0x01) and usage 2 to bit 1 (0x02).
    return 1U << (static_cast<std::uint32_t>(usage) - 1);
}

std::uint32_t certificateBit(std::uint32_t type)
{
    // Type 1 maps to bit 2 (0x04) and type 3 to bit 4 (0x10). filledSlots reaches the same bits as
    // (type + 2) − 1.
    return 1U << (type + 1);
}

// All five slot bits, bits 0–4.
constexpr std::uint32_t kAllSlots = 0x1F;

std::string keyName(KeyUsage usage)
{
    return usage == KeyUsage::Signing ? "signing key pair" : "encryption key pair";
}

// A tag's input: fields length-prefixed in a fixed order, so that no two rows encode alike.
void appendField(Bytes& out, crypto::ByteView field)
{
    // Each field is a four-byte big-endian length followed by its bytes; "AB" becomes 00 00 00 02
    // 41 42.
    const auto n = static_cast<std::uint32_t>(field.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), field.begin(), field.end());
}

void appendNumber(Bytes& out, std::uint64_t value)
{
    Bytes field(8);
    // The number is written as eight bytes, most significant first, and wrapped as a field. The
    // value 3 becomes 00 00 00 08, then seven zero bytes, then 03.
    for (std::size_t i = 0; i < 8; ++i) field[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    appendField(out, field);
}

/// What the device row's tag covers; a store of `version` 2 tagged neither name nor slots.
Bytes taggedContent(const DeviceRow& row, std::int64_t version = kSchemaVersion)
{
    // The content is the serial, both sealed PINs and six counters and flags (booleans as 0 or 1),
    // then name and slots only for version 3. The tag itself is never part of its own input.
    const DeviceRecord& d = row.record;
    Bytes out;
    appendField(out, crypto::AsBytes(d.serial));
    appendField(out, row.adminPin);
    appendField(out, row.userPin);
    for (std::uint64_t n : {std::uint64_t{d.adminRetries}, std::uint64_t{d.userRetries},
                            std::uint64_t{d.adminFactory}, std::uint64_t{d.userFactory},
                            std::uint64_t{d.initialised}, std::uint64_t{d.sessionTimeout}})
        appendNumber(out, n);
    if (version >= kSchemaVersion) {
        appendField(out, crypto::AsBytes(row.name));
        appendNumber(out, row.slots);
    }
    return out;
}

std::string inContext(const std::string& serial, std::string_view what)
{
    // Prefixes the serial, giving for example "<serial>/pin.admin". A sealed value or tag copied
    // into another device's store then fails its check.
    return serial + "/" + std::string(what);
}

std::filesystem::path directoryOf(const std::filesystem::path& file)
{
    // A bare file name has an empty parent path. Using "." keeps the marker and the directory sync
    // in the current directory.
    return file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
}

bool tagsRequired(const std::filesystem::path& file)
{
    struct stat st {};
    // True when the marker exists, or when lstat fails for any reason other than absence; only a
    // definite ENOENT leaves version 1 stores acceptable. A symlink at the marker's name also
    // counts as present.
    return ::lstat((directoryOf(file) / kTagsRequiredMarker).c_str(), &st) == 0 || errno != ENOENT;
}

Result<void> requireTags(const std::filesystem::path& file)
{
    const auto marker = directoryOf(file) / kTagsRequiredMarker;
    // The marker is created if missing and left as it is if present. Its content is never read;
    // only its existence matters.
    const Fd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        return Fail(ErrorKind::DeviceError,
                    "cannot create " + marker.string() + ": " + std::strerror(errno));
    // Syncing the directory makes the marker's name survive a crash.
    return softmodule::SyncDirectory(directoryOf(file));
}

void removeWithSideFiles(const std::filesystem::path& file)
{
    // The empty suffix removes the database itself, and the other suffixes name the files SQLite
    // keeps beside it. Unlink errors, such as a missing file, are ignored.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        ::unlink((file.string() + suffix).c_str());
}

// The public point as stored beside its sealed scalar: x ‖ y.
Bytes publicKeyColumn(const crypto::PublicKey& key)
{
    // The two coordinates are joined with no separator. KeyPair compares the stored column with
    // this encoding of the public point derived from the unsealed scalar.
    Bytes column(key.x.begin(), key.x.end());
    column.insert(column.end(), key.y.begin(), key.y.end());
    return column;
}

bool isSerial(std::string_view text)
{
    // Lowercase hex, and any length other than 16, is rejected.
    return text.size() == 2 * kSerialBytes && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

// Settings that hold for one connection: they are applied on every open.
Result<void> configureConnection(Database& db)
{
    // journal_mode returns the mode now in effect; anything other than "wal" means the switch did
    // not take.
    if (auto mode = QueryText(db, "PRAGMA journal_mode = WAL"); !mode || *mode != "wal")
        return Fail(ErrorKind::DeviceError,
                    db.File().filename().string() + ": cannot use WAL mode");
    return db.Exec("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;");
}

/// What an upgrade binds the store to.
struct Binding {
    // The Sealer is held by reference, so it must outlive the Binding.
    const softmodule::Sealer& sealer;
    std::string serial;
    // The name goes into the version 3 tag. deviceRow rejects a row whose name differs from the
    // stem of the store's file name.
    std::string name;
};

Result<void> upgrade(Database& db, const Binding& binding, std::int64_t from);

/// The device whose store `file` is: its name without the extension.
std::string deviceNameOf(const std::filesystem::path& file)
{
    // For example, "/state/token1.db" gives "token1". Renaming the file therefore changes which
    // device the store claims to belong to.
    return file.stem().string();
}

Result<void> writeNewStore(const std::filesystem::path& file, const softmodule::Sealer& sealer,
                           const FactorySetup& setup, const Binding& binding)
{
    const std::string& serial = binding.serial;
    auto db = Database::Open(file, true);
    if (!db) return std::unexpected(db.error());
    if (auto r = db->Exec(kIdentifySql); !r) return r;
    if (auto r = configureConnection(*db); !r) return r;
    // Both PINs are sealed under this serial's contexts before the transaction begins. Either
    // failure returns before any table exists.
    auto adminPin = sealer.Seal(inContext(serial, pinContext(PinRole::Admin)),
                                crypto::AsBytes(setup.adminPin.view()));
    auto userPin = sealer.Seal(inContext(serial, pinContext(PinRole::User)),
                               crypto::AsBytes(setup.userPin.view()));
    if (!adminPin) return std::unexpected(adminPin.error());
    if (!userPin) return std::unexpected(userPin.error());

    auto transaction = Transaction::Begin(*db);
    if (!transaction) return std::unexpected(transaction.error());
    // The schema is created inside the transaction, so a failure rolls back to a file with no
    // tables, which the caller deletes.
    if (auto r = db->Exec(kSchemaSql); !r) return r;
    // Both factory flags start at 1 and initialised at 0. The row always has id 1, the only value
    // its CHECK allows.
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
    // The upgrade from version 1 runs in the same transaction: it adds the tag and inventory
    // columns and tags the row, so the store is never committed untagged.
    if (auto r = upgrade(*db, binding, kFirstSchemaVersion); !r) return r;
    return transaction->Commit();
}

// Everything is read and checked before anything is written, so a damaged file stays
// exactly as it was found.
Result<std::int64_t> checkIntegrity(Database& db)
{
    const std::string name = db.File().filename().string();
    // Turns on extra sanity checks of each page as it is read from disk, on top of quick_check.
    if (auto r = db.Exec("PRAGMA cell_size_check = ON"); !r) return std::unexpected(r.error());
    auto check = QueryText(db, "PRAGMA quick_check");
    if (!check) return std::unexpected(check.error());
    // The first row of quick_check is "ok" only for a sound file; otherwise that first reported
    // problem is quoted in the error.
    if (*check != "ok")
        return Fail(ErrorKind::DeviceError, name + " fails its integrity check: " + *check);
    auto applicationId = QueryInt(db, "PRAGMA application_id");
    if (!applicationId) return std::unexpected(applicationId.error());
    if (*applicationId != kApplicationId)
        return Fail(ErrorKind::DeviceError, name + " is not a device store");
    auto version = QueryInt(db, "PRAGMA user_version");
    if (!version) return std::unexpected(version.error());
    // A version below 1, or newer than this code knows, is refused rather than read with the wrong
    // column layout.
    if (*version < kFirstSchemaVersion || *version > kSchemaVersion)
        return Fail(ErrorKind::DeviceError, name + " has schema version " +
                                                std::to_string(*version) + ", expected " +
                                                std::to_string(kSchemaVersion));
    // The three tables are counted by name. A file with the right identity that lacks any of them
    // is still refused.
    auto tables = QueryInt(db,
                           "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND "
                           "name IN ('device', 'key_pair', 'certificate')");
    if (!tables) return std::unexpected(tables.error());
    if (*tables != 3) return Fail(ErrorKind::DeviceError, name + " lacks its tables");
    // The version is returned so the caller reads the device row with the matching column layout.
    return *version;
}

std::uint32_t column32(const Statement& query, int column)
{
    // The value is clamped into 0 … UINT32_MAX: a stored -5 reads as 0, and 2^33 reads as
    // 4294967295.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(query.Int(column), 0, UINT32_MAX));
}

/// The device row as found in a store of `version`, tag unchecked.
Result<DeviceRow> readDeviceRow(const Database& db, std::int64_t version = kSchemaVersion)
{
    // The columns of the version, in the order read below.
    const char* const select =
        version >= kSchemaVersion
            ? "SELECT serial, admin_retries, user_retries, admin_factory, user_factory, "
              "initialised, session_timeout, admin_pin, user_pin, mac, name, slots "
              "FROM device WHERE id = 1"
        : version >= kTaggedSchemaVersion
            ? "SELECT serial, admin_retries, user_retries, admin_factory, user_factory, "
              "initialised, session_timeout, admin_pin, user_pin, mac FROM device WHERE id = 1"
            : "SELECT serial, admin_retries, user_retries, admin_factory, user_factory, "
              "initialised, session_timeout, admin_pin, user_pin FROM device WHERE id = 1";
    // Version 3 reads columns 0–11, version 2 stops at mac (column 9) and version 1 at user_pin
    // (column 8). The indexes below follow that order.
    auto query = Statement::Prepare(db, select);
    if (!query) return std::unexpected(query.error());
    auto row = query->Step();
    if (!row) return std::unexpected(row.error());
    // A store whose device row was deleted fails here.
    if (!*row)
        return Fail(ErrorKind::DeviceError, db.File().filename().string() + " has no device row");
    DeviceRow device;
    device.record.serial = query->Text(0);
    device.record.adminRetries = column32(*query, 1);
    device.record.userRetries = column32(*query, 2);
    // A flag reads as true for any nonzero value.
    device.record.adminFactory = query->Int(3) != 0;
    device.record.userFactory = query->Int(4) != 0;
    device.record.initialised = query->Int(5) != 0;
    device.record.sessionTimeout = column32(*query, 6);
    device.adminPin = query->Blob(7);
    device.userPin = query->Blob(8);
    if (version >= kTaggedSchemaVersion) device.tag = query->Blob(9);
    if (version >= kSchemaVersion) {
        device.name = query->Text(10);
        device.slots = column32(*query, 11);
    }
    return device;
}

Result<void> writeDeviceRow(const Database& db, const DeviceRow& row)
{
    // The serial is never rewritten. The statement names the name and slots columns, so it works
    // only once a store is at version 3, which is why upgrade adds those columns before calling
    // it.
    auto update = Statement::Prepare(
        db,
        "UPDATE device SET admin_pin = ?1, user_pin = ?2, admin_retries = ?3, user_retries = ?4, "
        "admin_factory = ?5, user_factory = ?6, initialised = ?7, session_timeout = ?8, mac = ?9, "
        "name = ?10, slots = ?11 WHERE id = 1");
    if (!update) return std::unexpected(update.error());
    const DeviceRecord& d = row.record;
    update->Bind(1, row.adminPin)
        .Bind(2, row.userPin)
        .Bind(3, std::int64_t{d.adminRetries})
        .Bind(4, std::int64_t{d.userRetries})
        .Bind(5, std::int64_t{d.adminFactory})
        .Bind(6, std::int64_t{d.userFactory})
        .Bind(7, std::int64_t{d.initialised})
        .Bind(8, std::int64_t{d.sessionTimeout})
        .Bind(9, row.tag)
        .Bind(10, row.name)
        .Bind(11, std::int64_t{row.slots});
    return update->Run();
}

Result<void> writeCertificate(const Database& db, std::int64_t type, std::string_view content,
                              const Bytes& tag)
{
    // INSERT OR REPLACE overwrites any row with the same type, which is the primary key.
    auto upsert = Statement::Prepare(
        db, "INSERT OR REPLACE INTO certificate (type, content, mac) VALUES (?1, ?2, ?3)");
    if (!upsert) return std::unexpected(upsert.error());
    upsert->Bind(1, type).Bind(2, content).Bind(3, tag);
    return upsert->Run();
}

/// Tags every certificate as found.
Result<void> tagCertificates(Database& db, const Binding& binding)
{
    auto certificates = Statement::Prepare(db, "SELECT type, content FROM certificate");
    if (!certificates) return std::unexpected(certificates.error());
    // All rows are collected first and rewritten afterwards, so the certificate table is not
    // changed while the SELECT over it is still being stepped.
    std::vector<std::pair<std::int64_t, std::string>> found;
    while (true) {
        auto next = certificates->Step();
        if (!next) return std::unexpected(next.error());
        if (!*next) break;
        found.emplace_back(certificates->Int(0), certificates->Text(1));
    }
    for (const auto& [type, content] : found) {
        // Each tag covers the content under "<serial>/certificate.<type>", the same context
        // certificateRow checks against.
        auto tag = binding.sealer.Tag(
            inContext(binding.serial, certificateContext(static_cast<std::uint32_t>(type))),
            crypto::AsBytes(content));
        if (!tag) return std::unexpected(tag.error());
        if (auto r = writeCertificate(db, type, content, *tag); !r) return r;
    }
    return {};
}

/// The slots whose rows the store holds, as the inventory lists them.
Result<std::uint32_t> filledSlots(const Database& db)
{
    // usage + 0 yields 1–2 and type + 2 yields 3–5. Shifting by value − 1 lands each row on its
    // keyBit or certificateBit; for example, certificate type 3 gives 5 and then 0x10.
    auto query = Statement::Prepare(
        db, "SELECT usage + 0 FROM key_pair UNION ALL SELECT type + 2 FROM certificate");
    if (!query) return std::unexpected(query.error());
    std::uint32_t slots = 0;
    while (true) {
        auto next = query->Step();
        if (!next) return std::unexpected(next.error());
        // With no rows the result is 0.
        if (!*next) return slots;
        slots |= 1U << (query->Int(0) - 1);
    }
}

// Brings a store of an earlier version to the current one inside the caller's transaction:
// certificates get their tags (from the first version), the device row its name and its
// inventory of slots, and a new tag. What the store holds is trusted as found, which is
// sound only right after creation or after the store has passed every other check.
Result<void> upgrade(Database& db, const Binding& binding, std::int64_t from)
{
    // The row is read with the layout of `from`, before any ALTER, so its values carry over into
    // the new layout.
    auto row = readDeviceRow(db, from);
    if (!row) return std::unexpected(row.error());
    // Only version 1 lacks the mac columns, and its certificates get their first tags here.
    if (from < kTaggedSchemaVersion) {
        if (auto r = db.Exec(kAddTagColumnsSql); !r) return r;
        if (auto r = tagCertificates(db, binding); !r) return r;
    }
    if (auto r = db.Exec(kAddInventoryColumnsSql); !r) return r;
    auto slots = filledSlots(db);
    if (!slots) return std::unexpected(slots.error());
    // The name comes from the caller's binding and the slots from the rows actually present, not
    // from anything stored in the row.
    row->name = binding.name;
    row->slots = *slots;
    // The new tag covers the version 3 content (the default of taggedContent) and replaces any
    // version 2 tag.
    auto rowTag =
        binding.sealer.Tag(inContext(binding.serial, kDeviceContext), taggedContent(*row));
    if (!rowTag) return std::unexpected(rowTag.error());
    row->tag = std::move(*rowTag);
    return writeDeviceRow(db, *row);
}

}  // namespace

Result<Store> Store::Create(const std::filesystem::path& file, const softmodule::Sealer& sealer,
                            const FactorySetup& setup)
{
    // The serial is 8 random bytes, which become 16 uppercase hex characters.
    auto serialBytes = crypto::RandomBytes(kSerialBytes);
    if (!serialBytes) return std::unexpected(serialBytes.error());
    const std::string serial = crypto::ToHexUpper(*serialBytes);

    // Built under a temporary name and linked into place: a crash during creation leaves
    // no half-made store that a later start would have to call broken.
    const std::filesystem::path temporary = file.string() + ".new";
    // Leftovers of an earlier interrupted Create are removed first.
    removeWithSideFiles(temporary);
    const Binding binding{sealer, serial, deviceNameOf(file)};
    // On failure, the partial temporary store and its side files are deleted.
    if (auto written = writeNewStore(temporary, sealer, setup, binding); !written) {
        removeWithSideFiles(temporary);
        return std::unexpected(written.error());
    }
    // link fails when `file` already exists, so an existing store is never overwritten.
    if (::link(temporary.c_str(), file.c_str()) != 0) {
        // errno is saved before the cleanup, whose unlink calls may change it.
        const int error = errno;
        removeWithSideFiles(temporary);
        return Fail(ErrorKind::DeviceError,
                    "cannot create " + file.string() + ": " + std::strerror(error));
    }
    // The store now lives under `file`; only the temporary name and its side files are removed.
    removeWithSideFiles(temporary);
    if (auto synced = softmodule::SyncDirectory(directoryOf(file)); !synced)
        return std::unexpected(synced.error());
    // From here on, version 1 stores in this directory are refused.
    if (auto required = requireTags(file); !required) return std::unexpected(required.error());
    // known is true, so the new store goes through every check that Open makes.
    return Open(file, sealer, true);
}

Result<Store> Store::Open(const std::filesystem::path& file, const softmodule::Sealer& sealer,
                          bool known)
{
    const std::string name = file.filename().string();
    // With create false, a missing file is an error rather than a new empty store.
    auto db = Database::Open(file, false);
    if (!db) return std::unexpected(db.error());
    // These checks run before any write, so a damaged file stays as it was found.
    auto version = checkIntegrity(*db);
    if (!version) return std::unexpected(version.error());
    auto row = readDeviceRow(*db, *version);
    if (!row) return std::unexpected(row.error());
    // The serial feeds every context, so one that is not 16 uppercase hex digits is refused before
    // it is used.
    if (!isSerial(row->record.serial))
        return Fail(ErrorKind::DeviceError, name + " has a malformed serial number");

    // The serial comes from the row and the name from the file. deviceRow later compares the row's
    // name with this one.
    Store store(std::move(*db), sealer, row->record.serial, deviceNameOf(file));
    // The sealed PINs prove that the store belongs to this master key, before anything is
    // trusted or written.
    for (PinRole role : {PinRole::Admin, PinRole::User})
        if (auto pin = store.unseal(pinContext(role), row->SealedPin(role)); !pin)
            return Fail(ErrorKind::DeviceError, name + ": " + pin.error().message);
    // A version 1 store has no tags to check. It goes on to the upgrade only when the caller does
    // not pass known and no marker shows that the directory already holds tagged stores.
    if (*version == kFirstSchemaVersion && (known || tagsRequired(file)))
        return Fail(ErrorKind::DeviceError,
                    name + " has schema version " + std::to_string(*version) + ", expected " +
                        std::to_string(kSchemaVersion) +
                        ": the stores here are tagged, an untagged one is not trusted");
    // Versions 1 and 2 are upgraded in place; a failure message names the store.
    if (*version < kSchemaVersion) {
        if (auto upgraded = store.upgradeFrom(*version); !upgraded)
            return Fail(ErrorKind::DeviceError,
                        name + ": cannot upgrade: " + upgraded.error().message);
    }
    // Whether upgraded or not, the store is checked at version 3: device tag and name, each
    // certificate's tag and the full inventory.
    if (auto checked = store.checkTags(kSchemaVersion); !checked)
        return std::unexpected(checked.error());
    // WAL mode is set only after every check, since switching to it writes to the file.
    if (auto configured = configureConnection(store.m_db); !configured)
        return std::unexpected(configured.error());
    return store;
}

// A tagged store is checked with the tags it has before the upgrade trusts what it holds.
Result<void> Store::upgradeFrom(std::int64_t version)
{
    // A version 2 store is checked against its own version 2 tags before anything is rewritten;
    // version 1 has no tags to check.
    if (version >= kTaggedSchemaVersion)
        if (auto checked = checkTags(version); !checked) return checked;
    // WAL is configured before the transaction starts, since the journal mode cannot change inside
    // one.
    if (auto configured = configureConnection(m_db); !configured) return configured;
    auto transaction = Transaction::Begin(m_db);
    if (!transaction) return std::unexpected(transaction.error());
    if (auto r = upgrade(m_db, Binding{*m_sealer, m_serial, m_name}, version); !r) return r;
    if (auto r = transaction->Commit(); !r) return r;
    // The marker is written after the commit; from then on, version 1 copies in this directory are
    // refused.
    if (auto r = requireTags(m_db.File()); !r) return r;
    softmodule::LogInfo(m_db.File().filename().string() + " upgraded to schema version " +
                        std::to_string(kSchemaVersion) +
                        ": the device record, bound to its device and listing its slots, and "
                        "the certificates are tagged");
    return {};
}

Result<void> Store::checkTags(std::int64_t version) const
{
    // Verifies the device row's tag for `version`, and at version 3 also its name.
    auto row = deviceRow(version);
    if (!row) return std::unexpected(row.error());
    // The table admits no other slots.
    for (std::uint32_t type : {kCertificateRoot, kCertificateSignature, kCertificateEncryption})
        if (auto certificate = certificateRow(type); !certificate)
            return std::unexpected(certificate.error());
    // Stores before version 3 have no inventory to compare.
    if (version < kSchemaVersion) return {};
    auto filled = filledSlots(m_db);
    if (!filled) return std::unexpected(filled.error());
    // Every slot bit is compared against the rows actually present.
    return checkSlots(*row, kAllSlots, *filled);
}

// Each slot in `which` must hold something exactly when the inventory says so.
Result<void> Store::checkSlots(const DeviceRow& row, std::uint32_t which,
                               std::uint32_t filled) const
{
    // XOR keeps the bits where inventory and rows disagree, masked to the slots asked about. For
    // example, slots 0x0D, filled 0x09 and which 0x1F give differ 0x04.
    const std::uint32_t differ = (row.slots ^ filled) & which;
    if (differ == 0) return {};
    // Names the first differing slot, keys before certificates; "a slot" covers a bit that none of
    // them names.
    const auto what = [&]() -> std::string {
        for (KeyUsage usage : {KeyUsage::Signing, KeyUsage::Encryption})
            if (differ & keyBit(usage)) return "the " + keyName(usage);
        for (std::uint32_t type : {kCertificateRoot, kCertificateSignature, kCertificateEncryption})
            if (differ & certificateBit(type)) return "certificate " + std::to_string(type);
        return "a slot";
    }();
    // A bit set in the inventory but absent from the rows means missing; the reverse means present
    // but unlisted.
    const bool missing = (row.slots & differ) != 0;
    return Fail(ErrorKind::DeviceError,
                m_db.File().filename().string() + ": " + what +
                    (missing ? " is missing, though the store's inventory lists it"
                             : " is there, though the store's inventory does not list it"));
}

Result<Bytes> Store::seal(std::string_view what, crypto::ByteView secret) const
{
    // Binds every sealed value to this store's serial.
    return m_sealer->Seal(inContext(m_serial, what), secret);
}

Result<SecureBytes> Store::unseal(std::string_view what, crypto::ByteView sealed) const
{
    return m_sealer->Unseal(inContext(m_serial, what), sealed);
}

Result<DeviceRow> Store::deviceRow() const
{
    // Used by every read of the current schema and by changeDevice.
    return deviceRow(kSchemaVersion);
}

Result<DeviceRow> Store::deviceRow(std::int64_t version) const
{
    auto row = readDeviceRow(m_db, version);
    if (!row) return std::unexpected(row.error());
    const std::string file = m_db.File().filename().string();
    // The tag is recomputed over the content laid out for `version`, so version 2 rows are checked
    // without name and slots.
    auto intact = m_sealer->HasTag(inContext(m_serial, kDeviceContext),
                                   taggedContent(*row, version), row->tag);
    if (!intact) return std::unexpected(intact.error());
    if (!*intact)
        return Fail(ErrorKind::DeviceError, file + ": device record fails its integrity check");
    // A store file renamed or copied to another device's name fails here even though its tag is
    // valid.
    if (version >= kSchemaVersion && row->name != m_name)
        return Fail(ErrorKind::DeviceError, file + " is the store of device " + row->name +
                                                " (serial number " + m_serial + "), not of " +
                                                m_name);
    return row;
}

Result<void> Store::changeDevice(const std::function<Result<void>(DeviceRow&)>& change)
{
    // The row is read and verified before the change, so a tampered row is never retagged. Each
    // caller here holds a transaction, which makes the read and the write atomic.
    auto row = deviceRow();
    if (!row) return std::unexpected(row.error());
    if (auto changed = change(*row); !changed) return changed;
    // The whole changed row is retagged and then written back.
    auto tag = m_sealer->Tag(inContext(m_serial, kDeviceContext), taggedContent(*row));
    if (!tag) return std::unexpected(tag.error());
    row->tag = std::move(*tag);
    return writeDeviceRow(m_db, *row);
}

Result<DeviceRecord> Store::Device() const
{
    auto row = deviceRow();
    if (!row) return std::unexpected(row.error());
    return std::move(row->record);
}

Result<SecretString> Store::Pin(PinRole role) const
{
    auto row = deviceRow();
    if (!row) return std::unexpected(row.error());
    auto pin = unseal(pinContext(role), row->SealedPin(role));
    if (!pin) return std::unexpected(pin.error());
    // The unsealed bytes are copied into a SecretString.
    return SecretString(std::string(pin->begin(), pin->end()));
}

Result<void> Store::SetRetries(PinRole role, std::uint32_t retries)
{
    auto transaction = Transaction::Begin(m_db);
    if (!transaction) return std::unexpected(transaction.error());
    auto changed = changeDevice([&](DeviceRow& row) -> Result<void> {
        (role == PinRole::Admin ? row.record.adminRetries : row.record.userRetries) = retries;
        return {};
    });
    // On error, the Transaction's destructor rolls the row back.
    if (!changed) return changed;
    return transaction->Commit();
}

Result<void> Store::setPin(DeviceRow& row, PinRole role, const SecretString& pin,
                           std::uint32_t retries) const
{
    // The new PIN is sealed under the role's context. The factory flag and retry count change only
    // in `row`, which changeDevice then writes.
    auto sealed = seal(pinContext(role), crypto::AsBytes(pin.view()));
    if (!sealed) return std::unexpected(sealed.error());
    row.SealedPin(role) = std::move(*sealed);
    (role == PinRole::Admin ? row.record.adminFactory : row.record.userFactory) = false;
    (role == PinRole::Admin ? row.record.adminRetries : row.record.userRetries) = retries;
    return {};
}

Result<void> Store::ChangePin(PinRole role, const SecretString& pin, std::uint32_t retries)
{
    auto transaction = Transaction::Begin(m_db);
    if (!transaction) return std::unexpected(transaction.error());
    auto changed = changeDevice([&](DeviceRow& row) { return setPin(row, role, pin, retries); });
    if (!changed) return changed;
    return transaction->Commit();
}

Result<void> Store::Initialize(const SecretString& adminPin, const SecretString& userPin,
                               std::uint32_t adminRetries, std::uint32_t userRetries,
                               bool eraseObjects)
{
    // Cached key pairs are dropped before anything else, since the erase below may remove the rows
    // they came from.
    dropReadyKeys();
    auto transaction = Transaction::Begin(m_db);
    if (!transaction) return std::unexpected(transaction.error());
    auto changed = changeDevice([&](DeviceRow& row) -> Result<void> {
        if (auto r = setPin(row, PinRole::Admin, adminPin, adminRetries); !r) return r;
        if (auto r = setPin(row, PinRole::User, userPin, userRetries); !r) return r;
        row.record.initialised = true;
        // The inventory is cleared in the same row write that precedes the deletes below.
        if (eraseObjects) row.slots = 0;
        return {};
    });
    if (!changed) return changed;
    if (eraseObjects) {
        // The deletes run after the row write but in the same transaction, so no reader sees a
        // cleared inventory without cleared tables, or the reverse.
        if (auto r = m_db.Exec("DELETE FROM key_pair; DELETE FROM certificate;"); !r) return r;
    }
    return transaction->Commit();
}

Result<void> Store::SetSessionTimeout(std::uint32_t seconds)
{
    auto transaction = Transaction::Begin(m_db);
    if (!transaction) return std::unexpected(transaction.error());
    auto changed = changeDevice([&](DeviceRow& row) -> Result<void> {
        row.record.sessionTimeout = seconds;
        return {};
    });
    if (!changed) return changed;
    return transaction->Commit();
}

Result<void> Store::PutKeyPair(KeyUsage usage, const crypto::PrivateKey& key)
{
    // This connection's own writes leave data_version unchanged, so the cache is dropped
    // explicitly.
    dropReadyKeys();
    auto sealed = seal(keyContext(usage), key.d);
    if (!sealed) return std::unexpected(sealed.error());
    const Bytes publicKey = publicKeyColumn(key.pub);

    auto transaction = Transaction::Begin(m_db);
    if (!transaction) return std::unexpected(transaction.error());
    auto upsert = Statement::Prepare(
        m_db,
        "INSERT OR REPLACE INTO key_pair (usage, private_key, public_key) VALUES (?1, ?2, ?3)");
    if (!upsert) return std::unexpected(upsert.error());
    // usage is stored as its enum value, which is the key_pair primary key.
    upsert->Bind(1, static_cast<std::int64_t>(usage)).Bind(2, *sealed).Bind(3, publicKey);
    if (auto r = upsert->Run(); !r) return r;
    // The inventory bit is set in the same transaction as the key row.
    if (auto r = fillSlot(keyBit(usage)); !r) return r;
    return transaction->Commit();
}

Result<void> Store::fillSlot(std::uint32_t bit)
{
    // OR keeps the earlier bits, so replacing a key or certificate leaves its bit set.
    return changeDevice([bit](DeviceRow& row) -> Result<void> {
        row.slots |= bit;
        return {};
    });
}

Result<std::optional<crypto::PrivateKey>> Store::KeyPair(KeyUsage usage) const
{
    // The device row is verified first, since it supplies the inventory that this key's slot is
    // checked against.
    auto device = deviceRow();
    if (!device) return std::unexpected(device.error());
    auto query =
        Statement::Prepare(m_db, "SELECT private_key, public_key FROM key_pair WHERE usage = ?1");
    if (!query) return std::unexpected(query.error());
    query->Bind(1, static_cast<std::int64_t>(usage));
    auto row = query->Step();
    if (!row) return std::unexpected(row.error());
    // Only this key's bit is compared. A listed key that is missing, or an unlisted key that is
    // present, is an error before any unsealing.
    if (auto listed = checkSlots(*device, keyBit(usage), *row ? keyBit(usage) : 0); !listed)
        return std::unexpected(listed.error());
    if (!*row) return std::optional<crypto::PrivateKey>{};
    auto scalar = unseal(keyContext(usage), query->Blob(0));
    if (!scalar) return std::unexpected(scalar.error());
    // The key is rebuilt from the scalar alone, and its public point must then equal the stored
    // column.
    auto key = crypto::PrivateKeyFromScalar(*scalar);
    if (!key)
        return Fail(ErrorKind::DeviceError,
                    "stored " + keyContext(usage) + " is unusable: " + key.error().message);
    if (query->Blob(1) != publicKeyColumn(key->pub))
        return Fail(ErrorKind::DeviceError,
                    "stored " + keyContext(usage) + " does not match its public key");
    return std::optional<crypto::PrivateKey>(std::move(*key));
}

Result<const crypto::Sm2KeyPair*> Store::ReadyKeyPair(KeyUsage usage) const
{
    // Another connection's commit may have replaced the key, so the cache is checked against
    // data_version first.
    if (auto checked = dropReadyKeysIfWritten(); !checked) return std::unexpected(checked.error());
    // The cache index is usage − 1: usage 1 uses entry 0 and usage 2 uses entry 1.
    auto& ready = m_ready[static_cast<std::size_t>(usage) - 1];
    if (ready) return &*ready;
    auto pair = KeyPair(usage);
    if (!pair) return std::unexpected(pair.error());
    // When no key is stored, the result is a null pointer rather than an error, and the absence is
    // not cached.
    if (!*pair) return nullptr;
    auto made = crypto::Sm2KeyPair::Make(**pair);
    if (!made)
        return Fail(ErrorKind::DeviceError,
                    "stored " + keyContext(usage) + " is unusable: " + made.error().message);
    ready = std::move(*made);
    // The returned pointer stays valid until the cache is next dropped.
    return &*ready;
}

void Store::dropReadyKeys() const
{
    for (auto& ready : m_ready) ready.reset();
}

Result<void> Store::dropReadyKeysIfWritten() const
{
    // data_version changes with every commit of another connection, never with our own.
    auto version = QueryInt(m_db, "PRAGMA data_version");
    if (!version) return std::unexpected(version.error());
    // A different value clears the cache; the new value is remembered in either case.
    if (*version != m_readyDataVersion) dropReadyKeys();
    m_readyDataVersion = *version;
    return {};
}

Result<void> Store::PutCertificate(std::uint32_t type, std::string_view content)
{
    // The certificate is tagged before the transaction starts; the tag binds the content to the
    // serial and the type.
    auto tag =
        m_sealer->Tag(inContext(m_serial, certificateContext(type)), crypto::AsBytes(content));
    if (!tag) return std::unexpected(tag.error());
    auto transaction = Transaction::Begin(m_db);
    if (!transaction) return std::unexpected(transaction.error());
    if (auto r = writeCertificate(m_db, std::int64_t{type}, content, *tag); !r) return r;
    // The certificate row and its inventory bit commit together.
    if (auto r = fillSlot(certificateBit(type)); !r) return r;
    return transaction->Commit();
}

Result<std::optional<std::string>> Store::Certificate(std::uint32_t type) const
{
    auto device = deviceRow();
    if (!device) return std::unexpected(device.error());
    // A certificate that fails its tag is returned as that error.
    auto certificate = certificateRow(type);
    if (!certificate) return certificate;
    const std::uint32_t bit = certificateBit(type);
    // An absent certificate must still agree with the inventory: listed but missing is an error,
    // not an empty result.
    if (auto listed = checkSlots(*device, bit, *certificate ? bit : 0); !listed)
        return std::unexpected(listed.error());
    return certificate;
}

Result<std::optional<std::string>> Store::certificateRow(std::uint32_t type) const
{
    auto query = Statement::Prepare(m_db, "SELECT content, mac FROM certificate WHERE type = ?1");
    if (!query) return std::unexpected(query.error());
    query->Bind(1, std::int64_t{type});
    auto row = query->Step();
    if (!row) return std::unexpected(row.error());
    // No row gives an empty result, and the caller checks that against the inventory.
    if (!*row) return std::optional<std::string>{};
    std::string content = query->Text(0);
    auto intact = m_sealer->HasTag(inContext(m_serial, certificateContext(type)),
                                   crypto::AsBytes(content), query->Blob(1));
    if (!intact) return std::unexpected(intact.error());
    if (!*intact)
        return Fail(ErrorKind::DeviceError, m_db.File().filename().string() + ": certificate " +
                                                std::to_string(type) +
                                                " fails its integrity check");
    return std::optional<std::string>(std::move(content));
}

Result<Space> Store::StorageSpace() const
{
    auto pageSize = QueryInt(m_db, "PRAGMA page_size");
    auto pages = QueryInt(m_db, "PRAGMA page_count");
    auto freePages = QueryInt(m_db, "PRAGMA freelist_count");
    if (!pageSize) return std::unexpected(pageSize.error());
    if (!pages) return std::unexpected(pages.error());
    if (!freePages) return std::unexpected(freePages.error());
    // Used bytes are the non-free pages times the page size; 10 pages with 2 free at 4096 bytes
    // give 32768.
    const auto used =
        static_cast<std::uint64_t>(*pages - *freePages) * static_cast<std::uint64_t>(*pageSize);
    // Free space is reported as zero, never negative, when the used bytes reach kCapacity.
    return Space{kCapacity, used < kCapacity ? kCapacity - used : 0};
}

}  // namespace vimo::store
