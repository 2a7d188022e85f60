// SPDX-License-Identifier: Apache-2.0
#include "vimo/programs/stream_noninteractive.h"

#include <utility>

#include "vimo/programs/run_state.h"

namespace vimo {
namespace {

// These operations keep their own rules for the lengths the module reports ("len not
// equal" for a cipher, a digest's or MAC's bytes taken as they came) and send all the data
// in exactly one Update, as the interface's programs have always done: the streams'
// unsplit and reported forms.

/// The bytes of an Update or Final, refused when the module's length disagrees.
Result<Bytes> checkedOutput(Result<Reported<SecureBytes>> reply)
{
    if (!reply) return std::unexpected(reply.error());
    if (reply->bytes.size() != reply->length) return Fail("len not equal");
    return Bytes(reply->bytes.begin(), reply->bytes.end());
}

Result<Bytes> runCipher(bool encrypt, std::uint32_t sessionId, std::uint64_t keyId,
                        const Bytes& data, const ECCBlockCipherParam& param)
{
    Session session = AttachedSession(sessionId);
    auto stream = encrypt ? session.EncryptInit(keyId, param) : session.DecryptInit(keyId, param);
    if (!stream) return std::unexpected(stream.error());
    auto result = checkedOutput(stream->UpdateUnsplit(data));
    if (!result) return result;
    auto tail = checkedOutput(stream->FinalReported());
    if (!tail) return tail;
    result->insert(result->end(), tail->begin(), tail->end());
    return result;
}

/// The Final bytes of a digest or MAC as they came.
template <class Stream>
Result<Bytes> finalBytes(Stream& stream, const Bytes& data)
{
    if (auto update = stream.UpdateUnsplit(data); !update) return std::unexpected(update.error());
    auto final = stream.FinalReported();
    if (!final) return std::unexpected(final.error());
    return std::move(final->bytes);
}

}  // namespace

Result<Bytes> CallSM4Encrypt(std::uint32_t sessionId, std::uint64_t keyId, const Bytes& data,
                             const ECCBlockCipherParam& param)
{
    return runCipher(true, sessionId, keyId, data, param);
}

Result<Bytes> CallSM4Decrypt(std::uint32_t sessionId, std::uint64_t keyId, const Bytes& data,
                             const ECCBlockCipherParam& param)
{
    return runCipher(false, sessionId, keyId, data, param);
}

Result<Bytes> CallSM3Digest(Session& session, const ECCPublicKeyBlob& publicKey,
                            crypto::ByteView signerId, const Bytes& data)
{
    auto stream = session.DigestInit(publicKey, signerId);
    if (!stream) return std::unexpected(stream.error());
    return finalBytes(*stream, data);
}

Result<Bytes> CallSM3Digest(std::uint32_t sessionId, const ECCPublicKeyBlob& publicKey,
                            crypto::ByteView signerId, const Bytes& data)
{
    Session session = AttachedSession(sessionId);
    return CallSM3Digest(session, publicKey, signerId, data);
}

Result<Bytes> CallMac(std::uint32_t sessionId, std::uint64_t keyId,
                      const ECCBlockCipherParam& param, const Bytes& data)
{
    auto stream = AttachedSession(sessionId).MacInit(keyId, param);
    if (!stream) return std::unexpected(stream.error());
    return finalBytes(*stream, data);
}

}  // namespace vimo
