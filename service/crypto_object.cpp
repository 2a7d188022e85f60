// SPDX-License-Identifier: Apache-2.0
#include "crypto_object.h"

#include "object.h"

namespace vimo::softmodule {

Result<void> CryptoObject::Register(sd_bus* bus)
{
    m_vtable
        .Method<&CryptoObject::GenerateAndExportSessionKey>(
            "GenerateAndExportSessionKey", {"session_id", "alg_id", "wrapping_key"}, {"wrapped_key", "key_id"})
        .Method<&CryptoObject::ImportSessionKey>("ImportSessionKey",
                                                 {"session_id", "alg_id", "wrapped_key", "wrapped_key_length"},
                                                 {"key_id"})
        .Method<&CryptoObject::GenSM2KeyPair>("GenSM2KeyPair", {"session_id", "key_type"}, {"public_key"})
        .Method<&CryptoObject::ImportSM2KeyPair>("ImportSM2KeyPair", {"session_id", "envelope"}, {})
        .Method<&CryptoObject::ExportPublicKey>("ExportPublicKey", {"session_id", "signing"},
                                                {"pem", "pem_length"})
        .Method<&CryptoObject::GenRandom>("GenRandom", {"session_id", "length"}, {"random"})
        .Method<&CryptoObject::SM2SignData>("SM2SignData", {"session_id", "digest", "digest_length"},
                                            {"signature"})
        .Method<&CryptoObject::SM2Verify>("SM2Verify",
                                          {"session_id", "public_key", "digest", "digest_length", "signature"},
                                          {})
        .Method<&CryptoObject::ExtEncrypt>("ExtEncrypt",
                                           {"session_id", "public_key", "plaintext", "plaintext_length"},
                                           {"ciphertext"})
        .Method<&CryptoObject::EncryptInit>("EncryptInit", {"session_id", "key_id", "param"}, {})
        .Method<&CryptoObject::EncryptUpdate>("EncryptUpdate", {"session_id", "key_id", "data", "data_length"},
                                              {"output", "output_length"})
        .Method<&CryptoObject::EncryptFinal>("EncryptFinal", {"session_id", "key_id"},
                                             {"output", "output_length"})
        .Method<&CryptoObject::DecryptInit>("DecryptInit", {"session_id", "key_id", "param"}, {})
        .Method<&CryptoObject::DecryptUpdate>("DecryptUpdate", {"session_id", "key_id", "data", "data_length"},
                                              {"output", "output_length"})
        .Method<&CryptoObject::DecryptFinal>("DecryptFinal", {"session_id", "key_id"},
                                             {"output", "output_length"})
        .Method<&CryptoObject::DigestInit>("DigestInit",
                                           {"session_id", "reserved", "public_key", "signer_id",
                                            "signer_id_length"},
                                           {"hash_id"})
        .Method<&CryptoObject::DigestUpdate>("DigestUpdate", {"session_id", "hash_id", "data", "data_length"}, {})
        .Method<&CryptoObject::DigestFinal>("DigestFinal", {"session_id", "hash_id"}, {"digest", "digest_length"})
        .Method<&CryptoObject::MacInit>("MacInit", {"session_id", "key_id", "param"}, {"mac_id"})
        .Method<&CryptoObject::MacUpdate>("MacUpdate", {"session_id", "mac_id", "data", "data_length"}, {})
        .Method<&CryptoObject::MacFinal>("MacFinal", {"session_id", "mac_id"}, {"mac", "mac_length"});
    auto slot = AddObject(bus, bus::kCryptographic, m_vtable, this);
    if (!slot) return std::unexpected(slot.error());
    m_slot = std::move(*slot);
    return {};
}

// GenerateAndExportSessionKey and ImportSessionKey are in session_key_members.cpp.

Result<std::tuple<ECCPublicKeyBlob>> CryptoObject::GenSM2KeyPair(const bus::Caller&, std::uint32_t, std::uint32_t)
{
    return NotImplemented();
}

Result<std::tuple<>> CryptoObject::ImportSM2KeyPair(const bus::Caller&, std::uint32_t, const EnvelopedKeyBlob&)
{
    return NotImplemented();
}

Result<std::tuple<Bytes, std::uint32_t>> CryptoObject::ExportPublicKey(const bus::Caller&, std::uint32_t, bool)
{
    return NotImplemented();
}

Result<std::tuple<Bytes>> CryptoObject::GenRandom(const bus::Caller&, std::uint32_t, std::uint32_t)
{
    return NotImplemented();
}

Result<std::tuple<ECCSignatureBlob>> CryptoObject::SM2SignData(const bus::Caller&, std::uint32_t, const Bytes&,
                                                               std::uint32_t)
{
    return NotImplemented();
}

Result<std::tuple<>> CryptoObject::SM2Verify(const bus::Caller&, std::uint32_t, const ECCPublicKeyBlob&,
                                             const Bytes&, std::uint32_t, const ECCSignatureBlob&)
{
    return NotImplemented();
}

Result<std::tuple<ECCCipherBlob>> CryptoObject::ExtEncrypt(const bus::Caller&, std::uint32_t,
                                                           const ECCPublicKeyBlob&, const Bytes&, std::uint32_t)
{
    return NotImplemented();
}

Result<std::tuple<>> CryptoObject::EncryptInit(const bus::Caller&, std::uint32_t, std::uint64_t,
                                               const ECCBlockCipherParam&)
{
    return NotImplemented();
}

Result<std::tuple<Bytes, std::uint32_t>> CryptoObject::EncryptUpdate(const bus::Caller&, std::uint32_t,
                                                                     std::uint64_t, const Bytes&, std::uint32_t)
{
    return NotImplemented();
}

Result<std::tuple<Bytes, std::uint32_t>> CryptoObject::EncryptFinal(const bus::Caller&, std::uint32_t,
                                                                    std::uint64_t)
{
    return NotImplemented();
}

Result<std::tuple<>> CryptoObject::DecryptInit(const bus::Caller&, std::uint32_t, std::uint64_t,
                                               const ECCBlockCipherParam&)
{
    return NotImplemented();
}

Result<std::tuple<Bytes, std::uint32_t>> CryptoObject::DecryptUpdate(const bus::Caller&, std::uint32_t,
                                                                     std::uint64_t, const Bytes&, std::uint32_t)
{
    return NotImplemented();
}

Result<std::tuple<Bytes, std::uint32_t>> CryptoObject::DecryptFinal(const bus::Caller&, std::uint32_t,
                                                                    std::uint64_t)
{
    return NotImplemented();
}

Result<std::tuple<std::uint64_t>> CryptoObject::DigestInit(const bus::Caller&, std::uint32_t, std::uint32_t,
                                                           const ECCPublicKeyBlob&, const Bytes&, std::uint32_t)
{
    return NotImplemented();
}

Result<std::tuple<>> CryptoObject::DigestUpdate(const bus::Caller&, std::uint32_t, std::uint64_t, const Bytes&,
                                                std::uint32_t)
{
    return NotImplemented();
}

Result<std::tuple<Bytes, std::uint32_t>> CryptoObject::DigestFinal(const bus::Caller&, std::uint32_t,
                                                                   std::uint64_t)
{
    return NotImplemented();
}

Result<std::tuple<std::uint64_t>> CryptoObject::MacInit(const bus::Caller&, std::uint32_t, std::uint64_t,
                                                        const ECCBlockCipherParam&)
{
    return NotImplemented();
}

Result<std::tuple<>> CryptoObject::MacUpdate(const bus::Caller&, std::uint32_t, std::uint64_t, const Bytes&,
                                             std::uint32_t)
{
    return NotImplemented();
}

Result<std::tuple<Bytes, std::uint32_t>> CryptoObject::MacFinal(const bus::Caller&, std::uint32_t, std::uint64_t)
{
    return NotImplemented();
}

}  // namespace vimo::softmodule
