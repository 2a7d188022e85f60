// SPDX-License-Identifier: Apache-2.0
#include "objects/crypto_object.h"

#include "bus/object.h"
#include "vimo/core/members.h"

namespace vimo::softmodule {

// Binds each of the 21 member functions to its name from bus::members. Members defined in the
// other files reach the bus only through this chain, so a new member needs both a declaration and
// a line here.
Result<void> CryptoObject::Register(sd_bus* bus)
{
    m_vtable
        .Method<&CryptoObject::GenerateAndExportSessionKey>(
            bus::members::kGenerateAndExportSessionKey)
        .Method<&CryptoObject::ImportSessionKey>(bus::members::kImportSessionKey)
        .Method<&CryptoObject::GenSM2KeyPair>(bus::members::kGenSM2KeyPair)
        .Method<&CryptoObject::ImportSM2KeyPair>(bus::members::kImportSM2KeyPair)
        .Method<&CryptoObject::ExportPublicKey>(bus::members::kExportPublicKey)
        .Method<&CryptoObject::GenRandom>(bus::members::kGenRandom)
        .Method<&CryptoObject::SM2SignData>(bus::members::kSM2SignData)
        .Method<&CryptoObject::SM2Verify>(bus::members::kSM2Verify)
        .Method<&CryptoObject::ExtEncrypt>(bus::members::kExtEncrypt)
        .Method<&CryptoObject::EncryptInit>(bus::members::kEncryptInit)
        .Method<&CryptoObject::EncryptUpdate>(bus::members::kEncryptUpdate)
        .Method<&CryptoObject::EncryptFinal>(bus::members::kEncryptFinal)
        .Method<&CryptoObject::DecryptInit>(bus::members::kDecryptInit)
        .Method<&CryptoObject::DecryptUpdate>(bus::members::kDecryptUpdate)
        .Method<&CryptoObject::DecryptFinal>(bus::members::kDecryptFinal)
        .Method<&CryptoObject::DigestInit>(bus::members::kDigestInit)
        .Method<&CryptoObject::DigestUpdate>(bus::members::kDigestUpdate)
        .Method<&CryptoObject::DigestFinal>(bus::members::kDigestFinal)
        .Method<&CryptoObject::MacInit>(bus::members::kMacInit)
        .Method<&CryptoObject::MacUpdate>(bus::members::kMacUpdate)
        .Method<&CryptoObject::MacFinal>(bus::members::kMacFinal);
    // The object is registered at bus::kCryptographic with `this` passed to AddObject. m_slot is
    // assigned only on success, so a failed Register returns the error and leaves the object
    // unregistered.
    auto slot = AddObject(bus, bus::kCryptographic, m_vtable.Table(), this);
    if (!slot) return std::unexpected(slot.error());
    m_slot = std::move(*slot);
    return {};
}

// The members are defined by concern: session_key_members.cpp, keypair_members.cpp,
// signature_members.cpp, cipher_stream_members.cpp and digest_stream_members.cpp.

}  // namespace vimo::softmodule
