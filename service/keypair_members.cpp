// SPDX-License-Identifier: Apache-2.0
// Members of the Cryptographic object for the module's SM2 key pairs.
#include "crypto_object.h"

#include "object.h"

namespace vimo::softmodule {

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

}  // namespace vimo::softmodule
