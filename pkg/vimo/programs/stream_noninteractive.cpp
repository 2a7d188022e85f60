// SPDX-License-Identifier: Apache-2.0
#include "vimo/programs/stream_noninteractive.h"

#include <utility>

#include "vimo/programs/run_state.h"

namespace vimo {
namespace {

// These operations keep their own rules for the lengths the module reports ("len not
// equal" for a cipher, a digest's or MAC's bytes taken as they came) and send all the data
// in exactly one Update, as the interface's programs have always done; the API's streams
// share neither (they send long data in pieces), so these call the member table.

namespace m = bus::members;

/// The three members of one cipher direction.
struct CipherMembers {
    const decltype(m::kEncryptInit)& init;
    const decltype(m::kEncryptUpdate)& update;
    const decltype(m::kEncryptFinal)& final;
};
constexpr CipherMembers kEncrypt{m::kEncryptInit, m::kEncryptUpdate, m::kEncryptFinal};
constexpr CipherMembers kDecrypt{m::kDecryptInit, m::kDecryptUpdate, m::kDecryptFinal};

/// The bytes of an (output, length) reply, refused when the module's length disagrees.
Result<Bytes> checkedOutput(std::tuple<Bytes, std::uint32_t>&& reply)
{
    auto& [output, length] = reply;
    if (output.size() != length) return Fail("len not equal");
    return std::move(output);
}

Result<Bytes> runCipher(const CipherMembers& members, std::uint32_t sessionId, std::uint64_t keyId,
                        const Bytes& data, const ECCBlockCipherParam& param)
{
    if (auto init = CallOn(_conn, members.init, sessionId, keyId, param); !init)
        return std::unexpected(init.error());

    auto update = CallOn(_conn, members.update, sessionId, keyId, data, LengthOf(data));
    if (!update) return std::unexpected(update.error());
    auto result = checkedOutput(std::move(*update));
    if (!result) return result;

    auto finish = CallOn(_conn, members.final, sessionId, keyId);
    if (!finish) return std::unexpected(finish.error());
    auto tail = checkedOutput(std::move(*finish));
    if (!tail) return tail;
    result->insert(result->end(), tail->begin(), tail->end());
    return result;
}

}  // namespace

Result<Bytes> CallSM4Encrypt(std::uint32_t sessionId, std::uint64_t keyId, const Bytes& data,
                             const ECCBlockCipherParam& param)
{
    return runCipher(kEncrypt, sessionId, keyId, data, param);
}

Result<Bytes> CallSM4Decrypt(std::uint32_t sessionId, std::uint64_t keyId, const Bytes& data,
                             const ECCBlockCipherParam& param)
{
    return runCipher(kDecrypt, sessionId, keyId, data, param);
}

Result<Bytes> CallSM3Digest(std::uint32_t sessionId, const ECCPublicKeyBlob& publicKey,
                            crypto::ByteView signerId, const Bytes& data)
{
    constexpr std::uint32_t kAlwaysZero = 0;
    const Bytes id(signerId.begin(), signerId.end());
    auto hashId =
        CallOn(_conn, m::kDigestInit, sessionId, kAlwaysZero, publicKey, id, LengthOf(id));
    if (!hashId) return std::unexpected(hashId.error());
    const std::uint64_t stream = std::get<0>(*hashId);

    if (auto update = CallOn(_conn, m::kDigestUpdate, sessionId, stream, data, LengthOf(data));
        !update)
        return std::unexpected(update.error());

    auto digest = CallOn(_conn, m::kDigestFinal, sessionId, stream);
    if (!digest) return std::unexpected(digest.error());
    return std::move(std::get<0>(*digest));
}

Result<Bytes> CallMac(std::uint32_t sessionId, std::uint64_t keyId,
                      const ECCBlockCipherParam& param, const Bytes& data)
{
    auto macId = CallOn(_conn, m::kMacInit, sessionId, keyId, param);
    if (!macId) return std::unexpected(macId.error());
    const std::uint64_t stream = std::get<0>(*macId);

    if (auto update = CallOn(_conn, m::kMacUpdate, sessionId, stream, data, LengthOf(data));
        !update)
        return std::unexpected(update.error());

    auto mac = CallOn(_conn, m::kMacFinal, sessionId, stream);
    if (!mac) return std::unexpected(mac.error());
    return std::move(std::get<0>(*mac));
}

}  // namespace vimo
