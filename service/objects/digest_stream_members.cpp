// SPDX-License-Identifier: Apache-2.0
// Members of the Cryptographic object for streaming SM3 digests and SM4 CBC-MACs. Each
// Init makes a stream owned by the session and returns its id.
#include <string>

#include "bus/arguments.h"
#include "objects/crypto_object.h"
#include "sessions/streams.h"
#include "vimo/core/wire.h"

namespace vimo::softmodule {
namespace {

using Output = std::tuple<Bytes, std::uint32_t>;

// Digest and MAC streams have their own ids, returned by Init, so the message names the stream
// kind (`what`) and that id.
Error noStream(const char* what, std::uint64_t id)
{
    return Error{ErrorKind::NotFound, std::string("no ") + what + " stream " + std::to_string(id)};
}

// The signer's public key of a digest; InvalidArgument unless a 256-bit point of the curve.
Result<crypto::PublicKey> signerKey(const ECCPublicKeyBlob& blob)
{
    // BitLen 0 never reaches this function, because newDigest returns earlier for it. So 256 is
    // the only BitLen accepted here, and any other value, 512 for example, is InvalidArgument
    // before the point itself is looked at.
    if (blob.BitLen != kSm2BitLen)
        return Fail(
            ErrorKind::InvalidArgument,
            "public key must have BitLen 256 (or 0 for none), got " + std::to_string(blob.BitLen));
    return CallerPublicKey(blob, "public key");
}

// A fresh SM3 stream; for a signer it starts with Z, so that it ends in e = SM3(Z ‖ M).
Result<std::unique_ptr<DigestStream>> newDigest(const ECCPublicKeyBlob& publicKey,
                                                const Bytes& signerId)
{
    auto stream = std::make_unique<DigestStream>();
    // With no signer key the stream is a plain SM3 of the data passed to Update, and signerId is
    // ignored.
    if (publicKey.BitLen == 0) return stream;
    auto key = signerKey(publicKey);
    if (!key) return std::unexpected(key.error());
    // An empty signer ID, which requires signerIdLength to be 0, falls back to
    // crypto::kDefaultSignerId.
    const crypto::ByteView id =
        signerId.empty() ? crypto::AsBytes(crypto::kDefaultSignerId) : signerId;
    auto z = crypto::Sm2Z(*key, id);
    // A failure to compute Z is reported as a problem with the signer ID, with InvalidArgument.
    if (!z) return Fail(ErrorKind::InvalidArgument, "signer ID: " + z.error().message);
    // Z is fed before any caller data, so the data from later DigestUpdate calls follows it and
    // the final digest covers Z followed by the message.
    if (auto fed = stream->Digest().Update(*z); !fed) return std::unexpected(fed.error());
    return stream;
}

}  // namespace

// Checks run in this order: session, reserved argument, signer ID length, and then signer key plus
// Z. Each successful call adds a new stream, and earlier streams stay until their own Final or an
// update error removes them.
Result<std::tuple<std::uint64_t>> CryptoObject::DigestInit(
    const bus::Caller& caller, std::uint32_t sessionId, std::uint32_t reserved,
    const ECCPublicKeyBlob& publicKey, const Bytes& signerId, std::uint32_t signerIdLength)
{
    auto session = m_context.sessions.FindLoggedIn(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    if (reserved != 0)
        return Fail(ErrorKind::InvalidArgument,
                    "the second argument of DigestInit must be 0, got " + std::to_string(reserved));
    if (auto agrees = CheckLengthArgument("signer ID", signerId.size(), signerIdLength); !agrees)
        return std::unexpected(agrees.error());
    auto stream = newDigest(publicKey, signerId);
    if (!stream) return std::unexpected(stream.error());
    auto id = (*session)->AddObject(std::move(*stream));
    if (!id) return std::unexpected(id.error());
    return std::tuple{*id};
}

Result<std::tuple<>> CryptoObject::DigestUpdate(const bus::Caller& caller, std::uint32_t sessionId,
                                                std::uint64_t hashId, crypto::ByteView data,
                                                std::uint32_t dataLength)
{
    auto session = m_context.sessions.FindLoggedIn(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    // The lookup is typed, so an id belonging to a MAC stream or any other object also yields
    // NotFound.
    auto* stream = (*session)->FindObject<DigestStream>(hashId);
    if (!stream) return std::unexpected(noStream("digest", hashId));
    // Data that fails the check ends the stream, and its id becomes unknown.
    if (auto ok = CheckStreamData(data, dataLength, m_context.settings.maxBufferSize); !ok) {
        (*session)->RemoveObject(hashId);
        return std::unexpected(ok.error());
    }
    if (auto fed = stream->Digest().Update(data); !fed) return std::unexpected(fed.error());
    return std::tuple{};
}

Result<std::tuple<Bytes, std::uint32_t>> CryptoObject::DigestFinal(const bus::Caller& caller,
                                                                   std::uint32_t sessionId,
                                                                   std::uint64_t hashId)
{
    auto session = m_context.sessions.FindLoggedIn(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    auto* stream = (*session)->FindObject<DigestStream>(hashId);
    if (!stream) return std::unexpected(noStream("digest", hashId));
    auto digest = stream->Digest().Final();
    (*session)->RemoveObject(hashId);
    if (!digest) return std::unexpected(digest.error());
    // The reported length is always the SM3 digest size rather than the vector's size.
    return Output{std::move(*digest), static_cast<std::uint32_t>(crypto::kSm3Size)};
}

Result<std::tuple<std::uint64_t>> CryptoObject::MacInit(const bus::Caller& caller,
                                                        std::uint32_t sessionId,
                                                        std::uint64_t keyId,
                                                        const ECCBlockCipherParam& param)
{
    auto session = m_context.sessions.FindLoggedIn(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    // No algorithm check happens here, unlike the cipher streams. The key's value goes straight to
    // the MAC, and the IV is always requested as for CBC.
    auto key = (*session)->Key(keyId);
    if (!key) return std::unexpected(key.error());
    auto padding = StreamPadding(param);
    if (!padding) return std::unexpected(padding.error());
    auto iv = StreamIv(param, true);
    if (!iv) return std::unexpected(iv.error());

    auto stream = std::make_unique<MacStream>();
    if (auto started = stream->Mac().Init((*key)->value, *iv, *padding); !started)
        return std::unexpected(started.error());
    auto id = (*session)->AddObject(std::move(stream));
    if (!id) return std::unexpected(id.error());
    return std::tuple{*id};
}

Result<std::tuple<>> CryptoObject::MacUpdate(const bus::Caller& caller, std::uint32_t sessionId,
                                             std::uint64_t macId, crypto::ByteView data,
                                             std::uint32_t dataLength)
{
    auto session = m_context.sessions.FindLoggedIn(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    auto* stream = (*session)->FindObject<MacStream>(macId);
    if (!stream) return std::unexpected(noStream("MAC", macId));
    // The data check and the MAC update share one result, so a failure in either one removes the
    // stream.
    auto updated = CheckStreamData(data, dataLength, m_context.settings.maxBufferSize);
    if (updated) updated = stream->Mac().Update(data);
    if (!updated) {
        (*session)->RemoveObject(macId);
        return std::unexpected(updated.error());
    }
    return std::tuple{};
}

Result<std::tuple<Bytes, std::uint32_t>> CryptoObject::MacFinal(const bus::Caller& caller,
                                                                std::uint32_t sessionId,
                                                                std::uint64_t macId)
{
    auto session = m_context.sessions.FindLoggedIn(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    auto* stream = (*session)->FindObject<MacStream>(macId);
    if (!stream) return std::unexpected(noStream("MAC", macId));
    auto mac = stream->Mac().Final();
    (*session)->RemoveObject(macId);
    if (!mac) return std::unexpected(mac.error());
    const auto length = static_cast<std::uint32_t>(mac->size());
    return Output{std::move(*mac), length};
}

}  // namespace vimo::softmodule
