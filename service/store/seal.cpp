// SPDX-License-Identifier: Apache-2.0
#include "store/seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/files.h"
#include "base/log.h"
#include "store/store.h"
#include "vimo/core/system_error.h"

namespace vimo::softmodule {
namespace {

// Derives three keys from the 32-byte master key and uses them to seal secrets and to tag values
// kept in clear. LoadOrCreate reads master.key, or creates it only while no store lies beside it,
// then hands the bytes to FromMasterKey. FromMasterKey derives an SM4 key, a MAC key for sealed
// values and a separate key for Tag. Seal emits version byte, random IV, ciphertext and an HMAC
// over them; Unseal checks shape, version and MAC before decrypting. Both the MAC and the tag are
// computed over macInput, which binds each value to its context.
constexpr std::uint8_t kFormatVersion = 1;
constexpr std::size_t kIvSize = crypto::kSm4BlockSize;
constexpr std::size_t kTagSize = crypto::kSm3Size;
// A sealed value is laid out as version ‖ IV ‖ ciphertext ‖ tag, and kHeaderSize covers the first
// two parts. SM4 has a 16-byte block and SM3 a 32-byte output, so one block of ciphertext gives 1
// + 16 + 16 + 32 = 65 bytes.
constexpr std::size_t kHeaderSize = 1 + kIvSize;
constexpr const char* kMasterKeyFile = "master.key";

std::string errnoText(const std::string& what, const std::filesystem::path& file)
{
    return SystemCallText(what + " " + file.string());
}

// Independent keys for encryption and authentication, both derived from the master key.
Result<SecureBytes> deriveKey(crypto::ByteView master, std::string_view purpose, std::size_t size)
{
    // The key is an HMAC keyed by the master key over the purpose string, so distinct purposes
    // give unrelated keys. Only the first `size` bytes are kept, so `size` must not exceed the
    // HMAC output length.
    auto full = crypto::HmacSm3(master, crypto::AsBytes(purpose));
    if (!full)
        return Fail(ErrorKind::DeviceError,
                    "cannot derive the sealing keys: " + full.error().message);
    SecureBytes key(full->begin(), full->begin() + static_cast<std::ptrdiff_t>(size));
    // The untruncated output is wiped, so no key material outlives this call outside SecureBytes.
    WipeMemory(full->data(), full->size());
    return key;
}

Bytes macInput(std::string_view context, crypto::ByteView body)
{
    // The context is length-prefixed so that context and body cannot be re-split.
    const auto n = static_cast<std::uint32_t>(context.size());
    Bytes input(4 + context.size() + body.size());
    // The length is written as four big-endian bytes. A 9-byte context such as "pin.admin" gives
    // 00 00 00 09, followed by the context bytes and then the body.
    input[0] = static_cast<std::uint8_t>(n >> 24);
    input[1] = static_cast<std::uint8_t>(n >> 16);
    input[2] = static_cast<std::uint8_t>(n >> 8);
    input[3] = static_cast<std::uint8_t>(n);
    auto rest = std::copy(context.begin(), context.end(), input.begin() + 4);
    std::copy(body.begin(), body.end(), rest);
    return input;
}

Result<SecureBytes> readMasterKey(const std::filesystem::path& file)
{
    // O_NOFOLLOW refuses a symlink. Every later check runs on this descriptor, so the file
    // examined is the file read.
    const Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!f) return Fail(ErrorKind::DeviceError, errnoText("cannot open", file));
    struct stat st {};
    if (::fstat(f.get(), &st) != 0)
        return Fail(ErrorKind::DeviceError, errnoText("cannot stat", file));
    // Only a regular file of exactly kMasterKeySize bytes is accepted. A truncated or padded key
    // file is an error and is never read in part.
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(Sealer::kMasterKeySize))
        return Fail(ErrorKind::DeviceError, "master key " + file.string() +
                                                " is not a regular file of " +
                                                std::to_string(Sealer::kMasterKeySize) + " bytes");
    // Whoever could read it may have copied it: say so, and close it now.
    if ((st.st_mode & 0077) != 0) {
        LogWarning("master key " + file.string() + " was open to others (mode " +
                   OctalMode(st.st_mode) + "); restricted to 0600");
        if (::fchmod(f.get(), 0600) != 0)
            return Fail(ErrorKind::DeviceError, errnoText("cannot restrict", file));
    }
    SecureBytes key(Sealer::kMasterKeySize);
    // A single read must return the whole key; a short read is an error.
    if (::read(f.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size()))
        return Fail(ErrorKind::DeviceError, errnoText("cannot read", file));
    return key;
}

// Written under a temporary name and linked into place, so a crash never leaves a short key file
// that a later start would refuse.
Result<SecureBytes> createMasterKey(const std::filesystem::path& dir,
                                    const std::filesystem::path& file)
{
    auto key = crypto::RandomSecret(Sealer::kMasterKeySize);
    if (!key) return std::unexpected(key.error());
    // A temporary file left by an interrupted run is unlinked first, since O_EXCL would otherwise
    // make creation fail.
    const auto temporary = dir / "master.key.new";
    ::unlink(temporary.c_str());
    {
        const Fd f(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!f) return Fail(ErrorKind::DeviceError, errnoText("cannot create", temporary));
        // A short write or a failed fsync removes the temporary file, so no partial key is left
        // under either name.
        if (::write(f.get(), key->data(), key->size()) != static_cast<ssize_t>(key->size()) ||
            ::fsync(f.get()) != 0) {
            auto failed = Fail(ErrorKind::DeviceError, errnoText("cannot write", temporary));
            ::unlink(temporary.c_str());
            return failed;
        }
    }
    // link() instead of rename(): it fails rather than replace a key that appeared meanwhile.
    if (::link(temporary.c_str(), file.c_str()) != 0) {
        auto failed = Fail(ErrorKind::DeviceError, errnoText("cannot create", file));
        ::unlink(temporary.c_str());
        return failed;
    }
    ::unlink(temporary.c_str());
    // After the link the key exists under its final name. Syncing the directory makes that name
    // survive a crash.
    if (auto synced = SyncDirectory(dir); !synced) return std::unexpected(synced.error());
    return key;
}

// Any store in the directory, configured device or not, was sealed under the existing key.
Result<std::optional<std::filesystem::path>> firstStore(const std::filesystem::path& dir)
{
    std::error_code error;
    // Both construction and increment report through `error`, which ends the loop. The first entry
    // with the store extension, in directory order, is enough.
    for (std::filesystem::directory_iterator entry(dir, error), end; !error && entry != end;
         entry.increment(error))
        if (entry->path().extension() == store::kStoreExtension)
            return std::optional(entry->path());
    if (error)
        return Fail(ErrorKind::DeviceError, "cannot list " + dir.string() + ": " + error.message());
    return std::optional<std::filesystem::path>{};
}

}  // namespace

Result<Sealer> Sealer::LoadOrCreate(const std::filesystem::path& stateDir)
{
    const auto file = stateDir / kMasterKeyFile;
    struct stat st {};
    // lstat does not follow links, so a symlink named master.key counts as present. It then fails
    // the O_NOFOLLOW open in readMasterKey instead of being replaced by a new key.
    if (::lstat(file.c_str(), &st) == 0) {
        auto master = readMasterKey(file);
        if (!master) return std::unexpected(master.error());
        return FromMasterKey(*master);
    }
    // Only a definite absence (ENOENT) leads on to creation; any other stat failure stops here.
    if (errno != ENOENT) return Fail(ErrorKind::DeviceError, errnoText("cannot stat", file));
    // A new key would make every existing store unreadable, and the devices look broken
    // for a reason that is not theirs.
    auto store = firstStore(stateDir);
    if (!store) return std::unexpected(store.error());
    if (*store)
        return Fail(ErrorKind::DeviceError,
                    "master key " + file.string() + " is missing but " +
                        (*store)->filename().string() +
                        " exists; restore the key, a new one cannot open it");
    // Creation is reached only after the directory was found to hold no store.
    auto master = createMasterKey(stateDir, file);
    if (!master) return std::unexpected(master.error());
    LogInfo("created a new master key " + file.string());
    return FromMasterKey(*master);
}

Result<Sealer> Sealer::FromMasterKey(crypto::ByteView masterKey)
{
    // A master key of the wrong length is reported as InvalidArgument, not DeviceError.
    if (masterKey.size() != kMasterKeySize)
        return Fail(ErrorKind::InvalidArgument,
                    "master key must be " + std::to_string(kMasterKeySize) + " bytes");
    // Three purpose strings give three keys. Changing any of these strings makes every existing
    // sealed value or tag fail its check.
    auto encryptionKey =
        deriveKey(masterKey, "vimo-softmodule seal encryption", crypto::kSm4KeySize);
    if (!encryptionKey) return std::unexpected(encryptionKey.error());
    auto macKey = deriveKey(masterKey, "vimo-softmodule seal authentication", kTagSize);
    if (!macKey) return std::unexpected(macKey.error());
    auto tagKey = deriveKey(masterKey, "vimo-softmodule record authentication", kTagSize);
    if (!tagKey) return std::unexpected(tagKey.error());
    return Sealer(std::move(*encryptionKey), std::move(*macKey), std::move(*tagKey));
}

Result<Bytes> Sealer::Tag(std::string_view context, crypto::ByteView value) const
{
    // Tags use m_tagKey and never m_macKey, so a tag cannot pass as the MAC of a sealed value, nor
    // the reverse.
    return crypto::HmacSm3(m_tagKey, macInput(context, value));
}

Result<bool> Sealer::HasTag(std::string_view context, crypto::ByteView value,
                            crypto::ByteView tag) const
{
    auto expected = Tag(context, value);
    if (!expected) return std::unexpected(expected.error());
    // A tag of the wrong length is a mismatch. The length test short-circuits before the
    // constant-time comparison runs.
    return tag.size() == kTagSize && crypto::ConstantTimeEqual(*expected, tag);
}

Result<Bytes> Sealer::Seal(std::string_view context, crypto::ByteView secret) const
{
    // Each call draws a fresh random IV, so sealing the same secret twice gives different bytes.
    auto iv = crypto::RandomBytes(kIvSize);
    if (!iv) return std::unexpected(iv.error());
    auto cipher = crypto::Sm4Encrypt(crypto::Sm4Mode::Cbc, m_encryptionKey, *iv, secret, true);
    if (!cipher) return std::unexpected(cipher.error());
    Bytes sealed;
    sealed.reserve(kHeaderSize + cipher->size() + kTagSize);
    sealed.push_back(kFormatVersion);
    sealed.insert(sealed.end(), iv->begin(), iv->end());
    sealed.insert(sealed.end(), cipher->begin(), cipher->end());
    // The MAC covers the version byte and IV as well as the ciphertext, all behind the
    // length-prefixed context.
    auto tag = crypto::HmacSm3(m_macKey, macInput(context, sealed));
    if (!tag) return std::unexpected(tag.error());
    sealed.insert(sealed.end(), tag->begin(), tag->end());
    return sealed;
}

Result<SecureBytes> Sealer::Unseal(std::string_view context, crypto::ByteView sealed) const
{
    const std::string what = "sealed " + std::string(context);
    // The shortest accepted value is header, one cipher block and tag. The ciphertext length must
    // also be a whole number of blocks.
    if (sealed.size() < kHeaderSize + crypto::kSm4BlockSize + kTagSize ||
        (sealed.size() - kHeaderSize - kTagSize) % crypto::kSm4BlockSize != 0)
        return Fail(ErrorKind::DeviceError, what + " is malformed");
    if (sealed[0] != kFormatVersion)
        return Fail(ErrorKind::DeviceError,
                    what + " has unknown format " + std::to_string(sealed[0]));
    const auto body = sealed.first(sealed.size() - kTagSize);
    const auto tag = sealed.last(kTagSize);
    // The MAC over everything before the tag is verified before any decryption. A value sealed
    // under another context or another master key fails here.
    auto expected = crypto::HmacSm3(m_macKey, macInput(context, body));
    if (!expected)
        return Fail(ErrorKind::DeviceError,
                    what + " cannot be checked: " + expected.error().message);
    if (!crypto::ConstantTimeEqual(*expected, tag))
        return Fail(ErrorKind::DeviceError, what + " fails its integrity check");
    // The IV is the bytes right after the version byte, and the ciphertext runs from the end of
    // the header up to the tag.
    const auto iv = body.subspan(1, kIvSize);
    const auto cipher = body.subspan(kHeaderSize);
    auto plain = crypto::Sm4Decrypt(crypto::Sm4Mode::Cbc, m_encryptionKey, iv, cipher, true);
    // A decryption failure is reported without SQLite-style detail, only as "cannot be decrypted".
    if (!plain) return Fail(ErrorKind::DeviceError, what + " cannot be decrypted");
    return plain;
}

}  // namespace vimo::softmodule
