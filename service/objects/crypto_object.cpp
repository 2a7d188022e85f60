// SPDX-License-Identifier: Apache-2.0
#include "objects/crypto_object.h"

#include "bus/object.h"
#include "vimo/core/members.h"

namespace vimo::softmodule {

Result<void> CryptoObject::Register(sd_bus* bus)
{
    m_vtable
        .Method<&CryptoObject::GenerateAndExportSessionKey>(
            vimo::bus::members::kGenerateAndExportSessionKey,
            {"session_id", "alg_id", "wrapping_key"}, {"wrapped_key", "key_id"})
        .Method<&CryptoObject::ImportSessionKey>(
            vimo::bus::members::kImportSessionKey,
            {"session_id", "alg_id", "wrapped_key", "wrapped_key_length"}, {"key_id"})
        .Method<&CryptoObject::GenSM2KeyPair>(vimo::bus::members::kGenSM2KeyPair,
                                              {"session_id", "key_type"}, {"public_key"})
        .Method<&CryptoObject::ImportSM2KeyPair>(vimo::bus::members::kImportSM2KeyPair,
                                                 {"session_id", "envelope"}, {})
        .Method<&CryptoObject::ExportPublicKey>(vimo::bus::members::kExportPublicKey,
                                                {"session_id", "signing"}, {"pem", "pem_length"})
        .Method<&CryptoObject::GenRandom>(vimo::bus::members::kGenRandom, {"session_id", "length"},
                                          {"random"})
        .Method<&CryptoObject::SM2SignData>(vimo::bus::members::kSM2SignData,
                                            {"session_id", "digest", "digest_length"},
                                            {"signature"})
        .Method<&CryptoObject::SM2Verify>(
            vimo::bus::members::kSM2Verify,
            {"session_id", "public_key", "digest", "digest_length", "signature"}, {})
        .Method<&CryptoObject::ExtEncrypt>(
            vimo::bus::members::kExtEncrypt,
            {"session_id", "public_key", "plaintext", "plaintext_length"}, {"ciphertext"})
        .Method<&CryptoObject::EncryptInit>(vimo::bus::members::kEncryptInit,
                                            {"session_id", "key_id", "param"}, {})
        .Method<&CryptoObject::EncryptUpdate>(vimo::bus::members::kEncryptUpdate,
                                              {"session_id", "key_id", "data", "data_length"},
                                              {"output", "output_length"})
        .Method<&CryptoObject::EncryptFinal>(vimo::bus::members::kEncryptFinal,
                                             {"session_id", "key_id"}, {"output", "output_length"})
        .Method<&CryptoObject::DecryptInit>(vimo::bus::members::kDecryptInit,
                                            {"session_id", "key_id", "param"}, {})
        .Method<&CryptoObject::DecryptUpdate>(vimo::bus::members::kDecryptUpdate,
                                              {"session_id", "key_id", "data", "data_length"},
                                              {"output", "output_length"})
        .Method<&CryptoObject::DecryptFinal>(vimo::bus::members::kDecryptFinal,
                                             {"session_id", "key_id"}, {"output", "output_length"})
        .Method<&CryptoObject::DigestInit>(
            vimo::bus::members::kDigestInit,
            {"session_id", "reserved", "public_key", "signer_id", "signer_id_length"}, {"hash_id"})
        .Method<&CryptoObject::DigestUpdate>(vimo::bus::members::kDigestUpdate,
                                             {"session_id", "hash_id", "data", "data_length"}, {})
        .Method<&CryptoObject::DigestFinal>(vimo::bus::members::kDigestFinal,
                                            {"session_id", "hash_id"}, {"digest", "digest_length"})
        .Method<&CryptoObject::MacInit>(vimo::bus::members::kMacInit,
                                        {"session_id", "key_id", "param"}, {"mac_id"})
        .Method<&CryptoObject::MacUpdate>(vimo::bus::members::kMacUpdate,
                                          {"session_id", "mac_id", "data", "data_length"}, {})
        .Method<&CryptoObject::MacFinal>(vimo::bus::members::kMacFinal, {"session_id", "mac_id"},
                                         {"mac", "mac_length"});
    auto slot = AddObject(bus, bus::kCryptographic, m_vtable.Table(), this);
    if (!slot) return std::unexpected(slot.error());
    m_slot = std::move(*slot);
    return {};
}

// The members are defined by concern: session_key_members.cpp, keypair_members.cpp,
// signature_members.cpp, cipher_stream_members.cpp and digest_stream_members.cpp.

}  // namespace vimo::softmodule
