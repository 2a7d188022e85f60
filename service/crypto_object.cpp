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
    auto slot = AddObject(bus, bus::kCryptographic, m_vtable.Table(), this);
    if (!slot) return std::unexpected(slot.error());
    m_slot = std::move(*slot);
    return {};
}

// The members are defined by concern: session_key_members.cpp, keypair_members.cpp,
// signature_members.cpp, cipher_stream_members.cpp and digest_stream_members.cpp.

}  // namespace vimo::softmodule
