// SPDX-License-Identifier: Apache-2.0
// Members of the Cryptographic object for signatures, external encryption and random.
#include "crypto_object.h"

#include "object.h"

namespace vimo::softmodule {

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

}  // namespace vimo::softmodule
