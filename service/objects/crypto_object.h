// SPDX-License-Identifier: Apache-2.0
// The Cryptographic object: session keys, the device's SM2 key pairs, signatures,
// external encryption, random bytes and the cipher, digest and MAC streams.
#pragma once

#include <cstdint>
#include <tuple>

#include "bus/server.h"
#include "objects/context.h"
#include "vimo/core/crypto.h"
#include "vimo/records.h"

namespace vimo::softmodule {

class CryptoObject {
public:
    explicit CryptoObject(Context& context) : m_context(context) {}
    CryptoObject(const CryptoObject&) = delete;
    CryptoObject& operator=(const CryptoObject&) = delete;

    Result<void> Register(sd_bus* bus);

    // Session keys (session_key_members.cpp). Both need a logged-in session and an
    // algorithm of 1025 (SM4 ECB) or 1026 (SM4 CBC); 257 (SM1) is NotSupported, any other
    // InvalidArgument. The new key id is unique and non-zero in the session.

    /// 16 random bytes kept in the session, returned SM2-encrypted under `wrappingKey`,
    /// which must be a 256-bit point of the SM2 curve (else InvalidArgument).
    Result<std::tuple<ECCCipherBlob, std::uint64_t>> GenerateAndExportSessionKey(
        const bus::Caller&, std::uint32_t sessionId, std::uint32_t algId,
        const ECCPublicKeyBlob& wrappingKey);
    /// Keeps the 16-byte key of a flat cipher blob encrypted under the device's encryption
    /// key pair: NotFound while the device has none; InvalidArgument for a length argument
    /// other than the blob's size, a malformed blob, a failed decryption or another size.
    Result<std::tuple<std::uint64_t>> ImportSessionKey(const bus::Caller&, std::uint32_t sessionId,
                                                       std::uint32_t algId, const Bytes& wrappedKey,
                                                       std::uint32_t wrappedKeyLength);

    // Key pairs.
    Result<std::tuple<ECCPublicKeyBlob>> GenSM2KeyPair(const bus::Caller&, std::uint32_t sessionId,
                                                       std::uint32_t keyType);
    Result<std::tuple<>> ImportSM2KeyPair(const bus::Caller&, std::uint32_t sessionId,
                                          const EnvelopedKeyBlob& envelope);
    Result<std::tuple<Bytes, std::uint32_t>> ExportPublicKey(const bus::Caller&,
                                                             std::uint32_t sessionId, bool signing);

    // Signatures, external encryption, random.
    Result<std::tuple<Bytes>> GenRandom(const bus::Caller&, std::uint32_t sessionId,
                                        std::uint32_t length);
    Result<std::tuple<ECCSignatureBlob>> SM2SignData(const bus::Caller&, std::uint32_t sessionId,
                                                     const Bytes& digest,
                                                     std::uint32_t digestLength);
    Result<std::tuple<>> SM2Verify(const bus::Caller&, std::uint32_t sessionId,
                                   const ECCPublicKeyBlob& publicKey, const Bytes& digest,
                                   std::uint32_t digestLength, const ECCSignatureBlob& signature);
    Result<std::tuple<ECCCipherBlob>> ExtEncrypt(const bus::Caller&, std::uint32_t sessionId,
                                                 const ECCPublicKeyBlob& publicKey,
                                                 const Bytes& plaintext,
                                                 std::uint32_t plaintextLength);

    // Cipher streams.
    Result<std::tuple<>> EncryptInit(const bus::Caller&, std::uint32_t sessionId,
                                     std::uint64_t keyId, const ECCBlockCipherParam& param);
    /// The output is written straight into the reply (the data is read in place).
    Result<std::tuple<bus::BytesFiller, std::uint32_t>> EncryptUpdate(const bus::Caller&,
                                                                      std::uint32_t sessionId,
                                                                      std::uint64_t keyId,
                                                                      crypto::ByteView data,
                                                                      std::uint32_t dataLength);
    Result<std::tuple<Bytes, std::uint32_t>> EncryptFinal(const bus::Caller&,
                                                          std::uint32_t sessionId,
                                                          std::uint64_t keyId);
    Result<std::tuple<>> DecryptInit(const bus::Caller&, std::uint32_t sessionId,
                                     std::uint64_t keyId, const ECCBlockCipherParam& param);
    Result<std::tuple<bus::BytesFiller, std::uint32_t>> DecryptUpdate(const bus::Caller&,
                                                                      std::uint32_t sessionId,
                                                                      std::uint64_t keyId,
                                                                      crypto::ByteView data,
                                                                      std::uint32_t dataLength);
    Result<std::tuple<Bytes, std::uint32_t>> DecryptFinal(const bus::Caller&,
                                                          std::uint32_t sessionId,
                                                          std::uint64_t keyId);

    // Digest and MAC streams.
    Result<std::tuple<std::uint64_t>> DigestInit(const bus::Caller&, std::uint32_t sessionId,
                                                 std::uint32_t reserved,
                                                 const ECCPublicKeyBlob& publicKey,
                                                 const Bytes& signerId,
                                                 std::uint32_t signerIdLength);
    Result<std::tuple<>> DigestUpdate(const bus::Caller&, std::uint32_t sessionId,
                                      std::uint64_t hashId, crypto::ByteView data,
                                      std::uint32_t dataLength);
    Result<std::tuple<Bytes, std::uint32_t>> DigestFinal(const bus::Caller&,
                                                         std::uint32_t sessionId,
                                                         std::uint64_t hashId);
    Result<std::tuple<std::uint64_t>> MacInit(const bus::Caller&, std::uint32_t sessionId,
                                              std::uint64_t keyId,
                                              const ECCBlockCipherParam& param);
    Result<std::tuple<>> MacUpdate(const bus::Caller&, std::uint32_t sessionId, std::uint64_t macId,
                                   crypto::ByteView data, std::uint32_t dataLength);
    Result<std::tuple<Bytes, std::uint32_t>> MacFinal(const bus::Caller&, std::uint32_t sessionId,
                                                      std::uint64_t macId);

private:
    Context& m_context;
    bus::VtableBuilder m_vtable;
    bus::Slot m_slot;
};

/// The key pair of a usage on the session's device, for the members that work with it;
/// NotFound ("no signing key pair", "no encryption key pair") when the device has none.
/// The pair is the store's ready one: valid until the store next changes.
Result<const crypto::Sm2KeyPair*> StoredKeyPair(const Session& session, store::KeyUsage usage);

}  // namespace vimo::softmodule
