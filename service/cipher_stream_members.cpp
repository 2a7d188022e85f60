// SPDX-License-Identifier: Apache-2.0
// Members of the Cryptographic object for streaming SM4 encryption and decryption.
#include "crypto_object.h"

#include "object.h"

namespace vimo::softmodule {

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

}  // namespace vimo::softmodule
