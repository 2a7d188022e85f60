// SPDX-License-Identifier: Apache-2.0
// Members of the Cryptographic object for streaming SM3 digests and MACs.
#include "crypto_object.h"

#include "object.h"

namespace vimo::softmodule {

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
