// SPDX-License-Identifier: Apache-2.0
// TLCP records (GB/T 38636): the 5-byte header with version 0x0101 and the protection of
// one direction — none before ChangeCipherSpec, then SM4-CBC with HMAC-SM3 (MAC then
// encrypt, explicit IV) or SM4-GCM (4-byte fixed IV, sequence number as explicit nonce).
#pragma once

#include <cstdint>
#include <variant>

#include "transport/tlcp/suites.h"
#include "vimo/core/crypto.h"

namespace vimo::softmodule::tlcp {

enum class ContentType : std::uint8_t {
    ChangeCipherSpec = 20,
    Alert = 21,
    Handshake = 22,
    ApplicationData = 23,
};

inline constexpr std::uint16_t kVersion = 0x0101;
inline constexpr std::size_t kHeaderSize = 5;
inline constexpr std::size_t kMaxFragment = 16384;
/// The largest record body a peer may send: a fragment plus room for MAC, IV and padding.
inline constexpr std::size_t kMaxRecordBody = kMaxFragment + 2048;

/// One direction's record protection and sequence number.
class RecordProtection {
public:
    /// No protection, as before the first ChangeCipherSpec.
    RecordProtection() = default;
    static RecordProtection Cbc(SecureBytes macKey, SecureBytes key);
    static RecordProtection Gcm(SecureBytes key, SecureBytes fixedIv);

    /// The whole record (header and protected body) of a fragment of at most kMaxFragment.
    Result<Bytes> Seal(ContentType type, crypto::ByteView fragment);
    /// The fragment of a record body; VerifyFailed ("bad record MAC") when it does not
    /// authenticate, whatever the cause, so that padding and MAC failures look alike;
    /// InvalidArgument ("record overflow") when the fragment is longer than kMaxFragment.
    Result<SecureBytes> Open(ContentType type, crypto::ByteView body);

private:
    struct Cbc_ {
        SecureBytes macKey;
        SecureBytes key;
    };
    struct Gcm_ {
        SecureBytes key;
        SecureBytes fixedIv;
    };
    std::variant<std::monostate, Cbc_, Gcm_> m_keys;
    std::uint64_t m_sequence = 0;

    Result<Bytes> sealCbc(const Cbc_& keys, ContentType type, crypto::ByteView fragment) const;
    Result<SecureBytes> openCbc(const Cbc_& keys, ContentType type, crypto::ByteView body) const;
    Result<Bytes> sealGcm(const Gcm_& keys, ContentType type, crypto::ByteView fragment) const;
    Result<SecureBytes> openGcm(const Gcm_& keys, ContentType type, crypto::ByteView body) const;
};

/// Both directions' protection from the key block
/// PRF(master, "key expansion", server_random ‖ client_random).
struct RecordKeys {
    RecordProtection client;
    RecordProtection server;
};
Result<RecordKeys> DeriveRecordKeys(BulkCipher cipher, crypto::ByteView masterSecret,
                                    crypto::ByteView clientRandom, crypto::ByteView serverRandom);

/// The header of a record of `type` with a body of `length` bytes.
Bytes RecordHeader(ContentType type, std::size_t length);

}  // namespace vimo::softmodule::tlcp
