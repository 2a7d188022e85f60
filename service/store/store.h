// SPDX-License-Identifier: Apache-2.0
// The durable store of one device: one SQLite file with the device row (serial number,
// sealed PINs, retry counters, flags, default session timeout), the key pairs (private
// scalars sealed) and the certificates. Every change is one transaction, written through
// to disk before the call returns (WAL, synchronous=FULL).
//
// The device row and each certificate carry a tag (HMAC-SM3 under the master key) bound to
// the device's serial number and, for certificates, the slot; they are checked on open and
// on every read. The device row's tag also covers the name of its device (a store moved to
// another device's file name is refused) and the inventory of filled slots (a key pair or
// certificate row deleted, renumbered or brought back is refused). A store from an earlier
// schema is upgraded once on open, after it has passed every other check (its tags, when it
// has them), trusting what it holds as found; once a directory holds a tagged store (marked
// by the file "stores-tagged" there), and for a device the directory has held before,
// untagged ones are refused.
//
// A store is created only where no file exists. An existing file that cannot be opened,
// fails the integrity check, lacks the schema or holds sealed or tagged values that fail
// their MAC is reported, never recreated and never written to.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/seal.h"
#include "store/sqlite.h"
#include "vimo/core/crypto.h"
#include "vimo/error.h"
#include "vimo/secure.h"

namespace vimo::store {

struct DeviceRow;

/// A device's store is the file `<state-dir>/<device name>` with this extension.
inline constexpr const char* kStoreExtension = ".db";

/// The two PIN roles; the values are the PIN types of the bus interface.
enum class PinRole : std::uint32_t { Admin = 0, User = 1 };

/// The device's two key pairs.
enum class KeyUsage : std::uint32_t { Signing = 1, Encryption = 2 };

/// Certificate slots; the values are the certificate types of the bus interface.
inline constexpr std::uint32_t kCertificateRoot = 1;
inline constexpr std::uint32_t kCertificateSignature = 2;
inline constexpr std::uint32_t kCertificateEncryption = 3;

/// The device row without its secrets.
struct DeviceRecord {
    std::string serial;
    std::uint32_t adminRetries = 0;
    std::uint32_t userRetries = 0;
    /// The role's PIN is still the one the device was created with.
    bool adminFactory = true;
    bool userFactory = true;
    bool initialised = false;
    /// Idle seconds after which new sessions on the device end; 0 means never.
    std::uint32_t sessionTimeout = 0;

    std::uint32_t Retries(PinRole role) const
    {
        return role == PinRole::Admin ? adminRetries : userRetries;
    }
    bool IsFactoryPin(PinRole role) const
    {
        return role == PinRole::Admin ? adminFactory : userFactory;
    }
};

/// What a new store starts with.
struct FactorySetup {
    SecretString adminPin;
    SecretString userPin;
    std::uint32_t adminRetries = 0;
    std::uint32_t userRetries = 0;
    std::uint32_t sessionTimeout = 0;
};

/// Storage figures in bytes; the store's capacity is fixed.
struct Space {
    std::uint64_t total = 0;
    std::uint64_t free = 0;
};

class Store {
public:
    /// Creates the store at `file`, which must not exist: a random 16-hex-digit serial
    /// number, the factory PINs sealed, full retry counters, not initialised. The file
    /// appears complete or not at all. The sealer must outlive the store.
    static Result<Store> Create(const std::filesystem::path& file, const softmodule::Sealer& sealer,
                                const FactorySetup& setup);

    /// Opens and checks an existing store; any problem is a DeviceError naming it. The store
    /// must be the one of the device its file is named after, and hold exactly the slots its
    /// inventory lists. A store of a `known` device (one this directory has held before)
    /// must carry tags, as must every store beside a tagged one.
    static Result<Store> Open(const std::filesystem::path& file, const softmodule::Sealer& sealer,
                              bool known = false);

    Result<DeviceRecord> Device() const;

    /// The role's PIN, unsealed.
    Result<SecretString> Pin(PinRole role) const;

    /// Sets the role's remaining retries (a failed attempt, a successful one).
    Result<void> SetRetries(PinRole role, std::uint32_t retries);

    /// Replaces the role's PIN, clears its factory flag and sets its retries.
    Result<void> ChangePin(PinRole role, const SecretString& pin, std::uint32_t retries);

    /// Sets both PINs (no longer factory ones) and retries and marks the device
    /// initialised; with `eraseObjects` also removes both key pairs and every certificate.
    Result<void> Initialize(const SecretString& adminPin, const SecretString& userPin,
                            std::uint32_t adminRetries, std::uint32_t userRetries,
                            bool eraseObjects);

    Result<void> SetSessionTimeout(std::uint32_t seconds);

    /// Stores (or replaces) a key pair; the private scalar is sealed.
    Result<void> PutKeyPair(KeyUsage usage, const crypto::PrivateKey& key);
    /// The key pair, or nothing when none is stored.
    Result<std::optional<crypto::PrivateKey>> KeyPair(KeyUsage usage) const;
    /// The key pair made ready for signing and decrypting, or nullptr when none is stored;
    /// valid until the next call that changes the store. It is read (its seal checked, its
    /// scalar matched with the stored point) at the first use after opening, after any
    /// change through this store and after anyone else has written the file; otherwise it
    /// is kept, so the store's key rows are not read again per use.
    Result<const crypto::Sm2KeyPair*> ReadyKeyPair(KeyUsage usage) const;

    /// Stores (or replaces) the certificate of a slot.
    Result<void> PutCertificate(std::uint32_t type, std::string_view content);
    /// The certificate of a slot, or nothing when the slot is empty.
    Result<std::optional<std::string>> Certificate(std::uint32_t type) const;

    Result<Space> StorageSpace() const;

    const std::filesystem::path& File() const { return m_db.File(); }

    /// The capacity reported as total space; free space is what the file does not use of it.
    static constexpr std::uint64_t kCapacity = 16 * 1024 * 1024;

private:
    Store(Database db, const softmodule::Sealer& sealer, std::string serial, std::string name)
        : m_db(std::move(db)),
          m_sealer(&sealer),
          m_serial(std::move(serial)),
          m_name(std::move(name))
    {
    }
    Result<Bytes> seal(std::string_view what, crypto::ByteView secret) const;
    Result<SecureBytes> unseal(std::string_view what, crypto::ByteView sealed) const;
    /// The device row, its tag and its device checked.
    Result<DeviceRow> deviceRow() const;
    /// The same in a store of an earlier schema `version`, before its upgrade.
    Result<DeviceRow> deviceRow(std::int64_t version) const;
    /// The certificate of a slot with its tag checked, without asking the inventory.
    Result<std::optional<std::string>> certificateRow(std::uint32_t type) const;
    /// DeviceError unless each slot of `which` holds something (bit set in `filled`)
    /// exactly when the row's inventory says so.
    Result<void> checkSlots(const DeviceRow& row, std::uint32_t which, std::uint32_t filled) const;
    /// Marks a slot filled in the inventory, inside the caller's transaction.
    Result<void> fillSlot(std::uint32_t bit);
    /// Reads the row (tag checked), applies `change` and writes it back with a new tag;
    /// inside the caller's transaction.
    Result<void> changeDevice(const std::function<Result<void>(DeviceRow&)>& change);
    /// Seals a new PIN into the row: no longer the factory one, `retries` left.
    Result<void> setPin(DeviceRow& row, PinRole role, const SecretString& pin,
                        std::uint32_t retries) const;
    /// Brings a store of an earlier schema `version` to the current one, once it has passed
    /// every other check (and, when tagged, the checks of its tags).
    Result<void> upgradeFrom(std::int64_t version);
    /// Checks the tags of the device row and of every certificate, and in a current store
    /// the inventory against the slots.
    Result<void> checkTags(std::int64_t version) const;

    /// Forgets the ready key pairs, so that their next use reads them again.
    void dropReadyKeys() const;
    /// Drops the ready key pairs when another connection has written the file since.
    Result<void> dropReadyKeysIfWritten() const;

    Database m_db;
    const softmodule::Sealer* m_sealer;
    std::string m_serial;
    /// The device the store must belong to, after its file's name.
    std::string m_name;
    // Indexed by KeyUsage - 1. Mutable: a cache of what the file holds.
    mutable std::array<std::optional<crypto::Sm2KeyPair>, 2> m_ready;
    mutable std::int64_t m_readyDataVersion = -1;
};

}  // namespace vimo::store
