// SPDX-License-Identifier: Apache-2.0
// Sealing of the secrets a store keeps (PINs, private keys) under the installation's
// master key: SM4-CBC with a random IV, then HMAC-SM3 over everything (encrypt-then-MAC).
#pragma once

#include <filesystem>
#include <string_view>

#include "vimo/core/crypto.h"
#include "vimo/error.h"
#include "vimo/secure.h"

namespace vimo::softmodule {

class Sealer {
public:
    /// The sealer of `<stateDir>/master.key`. A missing key file is created once (mode
    /// 0600, random, synced to disk, logged) while the directory holds no store ("*.db");
    /// with a store there it is a DeviceError, as is a key file of the wrong size or type:
    /// a new key would orphan every store. An existing key file is only ever read.
    static Result<Sealer> LoadOrCreate(const std::filesystem::path& stateDir);

    /// A sealer over the given 32-byte master key (tests).
    static Result<Sealer> FromMasterKey(crypto::ByteView masterKey);

    /// Seals `secret`. `context` names what is sealed (for example "pin.admin") and is
    /// covered by the MAC, so a sealed value cannot be moved to another place unnoticed.
    Result<Bytes> Seal(std::string_view context, crypto::ByteView secret) const;

    /// Opens a sealed value; a wrong MAC, a different context or a malformed value is a
    /// DeviceError saying so.
    Result<SecureBytes> Unseal(std::string_view context, crypto::ByteView sealed) const;

    /// A tag (HMAC-SM3) over a value kept in clear, such as retry counters or certificate
    /// text, so that a change to it does not go unnoticed. `context` names the value and
    /// its place as for Seal; the key is one of its own, derived from the master key.
    Result<Bytes> Tag(std::string_view context, crypto::ByteView value) const;
    /// Whether `tag` is the Tag of `value` in `context`; compared in constant time. An error
    /// when the tag cannot be computed, which is neither a match nor a mismatch.
    Result<bool> HasTag(std::string_view context, crypto::ByteView value,
                        crypto::ByteView tag) const;

    static constexpr std::size_t kMasterKeySize = 32;

private:
    Sealer(SecureBytes encryptionKey, SecureBytes macKey, SecureBytes tagKey)
        : m_encryptionKey(std::move(encryptionKey)),
          m_macKey(std::move(macKey)),
          m_tagKey(std::move(tagKey))
    {
    }

    SecureBytes m_encryptionKey;
    SecureBytes m_macKey;
    SecureBytes m_tagKey;
};

}  // namespace vimo::softmodule
