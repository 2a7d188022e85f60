// SPDX-License-Identifier: Apache-2.0
// The cipher, digest and MAC streams a session owns, and the checks their members share.
// Streams count against max_objects_per_session and end with their session. Any failed
// Update or Final ends the stream it was made on: the caller starts over with Init.
#pragma once

#include <cstdint>

#include "sessions/sessions.h"
#include "vimo/core/bus.h"
#include "vimo/core/crypto.h"
#include "vimo/records.h"

namespace vimo::softmodule {

enum class CipherDirection { Encrypt, Decrypt };

/// An SM4 encryption or decryption stream; at most one per session key and direction.
class CipherStream final : public SessionResource {
public:
    CipherStream(std::uint64_t keyId, CipherDirection direction)
        : m_keyId(keyId), m_direction(direction)
    {
    }
    std::uint64_t KeyId() const { return m_keyId; }
    CipherDirection Direction() const { return m_direction; }
    crypto::Sm4Stream& Cipher() { return m_cipher; }

private:
    std::uint64_t m_keyId;
    CipherDirection m_direction;
    crypto::Sm4Stream m_cipher;
};

/// An SM3 stream, already fed Z when it digests for a signer.
class DigestStream final : public SessionResource {
public:
    crypto::Sm3Stream& Digest() { return m_digest; }

private:
    crypto::Sm3Stream m_digest;
};

/// An SM4 CBC-MAC stream under a session key.
class MacStream final : public SessionResource {
public:
    crypto::Sm4CbcMac& Mac() { return m_mac; }

private:
    crypto::Sm4CbcMac m_mac;
};

/// The data of an Update: its length argument must equal its size (InvalidArgument
/// otherwise), and it may be at most max_buffer_size bytes (LimitExceeded otherwise).
Result<void> CheckStreamData(crypto::ByteView data, std::uint32_t dataLength,
                             std::uint64_t maxBufferSize);

/// PaddingType of a block-cipher parameter: 0 none, 1 PKCS#7; InvalidArgument otherwise.
Result<bool> StreamPadding(const ECCBlockCipherParam& param);

/// The IV of a parameter: IVLen must equal the IV's size, and when `required` both must be
/// 16 (InvalidArgument otherwise). Without `required` the IV is not used and may be empty.
Result<crypto::ByteView> StreamIv(const ECCBlockCipherParam& param, bool required);

}  // namespace vimo::softmodule
