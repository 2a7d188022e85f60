// SPDX-License-Identifier: Apache-2.0
// Members of the Cryptographic object for streaming SM4 encryption and decryption. A
// stream is named by its session key and direction; the key's algorithm picks the mode.
#include <string>

#include "base/log.h"
#include "objects/crypto_object.h"
#include "sessions/streams.h"

namespace vimo::softmodule {
namespace {

using Output = std::tuple<Bytes, std::uint32_t>;

// Gives the word used for a direction in the NotFound messages of noStream.
const char* directionName(CipherDirection direction)
{
    return direction == CipherDirection::Encrypt ? "encryption" : "decryption";
}

// Scans the session's CipherStream objects for the one matching both key and direction, returning
// its object id and pointer, or a null pointer when there is none. Because initStream removes an
// old match before adding, this file keeps at most one stream per key and direction.
std::pair<std::uint64_t, CipherStream*> findStream(const Session& session, std::uint64_t keyId,
                                                   CipherDirection direction)
{
    return session.FindObjectIf<CipherStream>([&](std::uint64_t, const CipherStream& stream) {
        return stream.KeyId() == keyId && stream.Direction() == direction;
    });
}

// Cipher streams are addressed by key id and direction rather than by a stream id, so the message
// names the key and points the caller to Init.
Error noStream(std::uint64_t keyId, CipherDirection direction)
{
    return Error{ErrorKind::NotFound, std::string("no ") + directionName(direction) +
                                          " stream of session key " + std::to_string(keyId) +
                                          " (Init starts one)"};
}

// The session key's algorithm alone decides the SM4 mode. Any algorithm other than the two SM4
// ones is NotSupported, and Init stops at this point.
Result<crypto::Sm4Mode> modeOf(const SessionKey& key)
{
    if (key.algId == kAlgSm4Ecb) return crypto::Sm4Mode::Ecb;
    if (key.algId == kAlgSm4Cbc) return crypto::Sm4Mode::Cbc;
    return Fail(ErrorKind::NotSupported,
                "session key algorithm " + std::to_string(key.algId) + " cannot encrypt");
}

// Starts or restarts the stream for one key and direction. The old stream is removed before mode,
// padding, IV and cipher setup are checked, so a failure at any later step leaves no stream for
// that key and direction.
Result<std::tuple<>> initStream(Context& context, const bus::Caller& caller,
                                std::uint32_t sessionId, std::uint64_t keyId,
                                const ECCBlockCipherParam& param, CipherDirection direction)
{
    auto session = context.sessions.FindLoggedIn(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    auto key = (*session)->Key(keyId);
    if (!key) return std::unexpected(key.error());
    // Init restarts: the old stream goes first, so a refused Init leaves none behind.
    if (auto [id, old] = findStream(**session, keyId, direction); old) (*session)->RemoveObject(id);

    auto mode = modeOf(**key);
    if (!mode) return std::unexpected(mode.error());
    // Padding and IV come from the caller's parameter block. The flag tells StreamIv whether the
    // mode is CBC, so the IV is handled according to the key's mode.
    auto padding = StreamPadding(param);
    if (!padding) return std::unexpected(padding.error());
    auto iv = StreamIv(param, *mode == crypto::Sm4Mode::Cbc);
    if (!iv) return std::unexpected(iv.error());

    // The cipher is initialised before the stream joins the session, so a failed Init adds
    // nothing.
    auto stream = std::make_unique<CipherStream>(keyId, direction);
    if (auto started = stream->Cipher().Init(*mode, (*key)->value, *iv,
                                             direction == CipherDirection::Encrypt, *padding);
        !started)
        return std::unexpected(started.error());
    if (auto id = (*session)->AddObject(std::move(stream)); !id) return std::unexpected(id.error());
    return std::tuple{};
}

using UpdateOutput = std::tuple<bus::BytesFiller, std::uint32_t>;

/// Writes the stream's output for `data` into the reply's memory. The filler runs as the
/// reply is built, right after the handler returns, while the session, the stream and the
/// request that `data` points into are all still there. Should it fail (it cannot on the
/// vector engine), the stream ends and the call gets an error reply.
bus::BytesFiller fillFromStream(Session& session, std::uint64_t id, CipherStream& stream,
                                crypto::ByteView data)
{
    // The output size is fixed here, before any bytes are processed. It becomes both the filler's
    // size and the length returned to the caller, so UpdateInto must write exactly this much.
    const std::size_t size = stream.Cipher().UpdateSize(data.size());
    // The session and stream are captured by reference, and id by value so the stream can still be
    // removed on failure. After RemoveObject the stream reference is no longer used, because the
    // lambda returns straight away.
    return bus::BytesFiller{size, [&session, id, &stream, data](std::span<std::uint8_t> out) {
                                auto updated = stream.Cipher().UpdateInto(data, out);
                                if (updated) return true;
                                LogError("SM4 stream update failed: " + updated.error().message);
                                session.RemoveObject(id);
                                return false;
                            }};
}

// No cipher work happens in this function. It only finds the stream, checks the data and hands
// back a filler, and the encryption or decryption runs later while the reply is built.
Result<UpdateOutput> updateStream(Context& context, const bus::Caller& caller,
                                  std::uint32_t sessionId, std::uint64_t keyId,
                                  crypto::ByteView data, std::uint32_t dataLength,
                                  CipherDirection direction)
{
    auto session = context.sessions.FindLoggedIn(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    auto [id, stream] = findStream(**session, keyId, direction);
    if (!stream) return std::unexpected(noStream(keyId, direction));

    // Data that fails the check also ends the stream, so the caller must call Init again before
    // any further Update.
    if (auto usable = CheckStreamData(data, dataLength, context.settings.maxBufferSize); !usable) {
        (*session)->RemoveObject(id);
        return std::unexpected(usable.error());
    }
    auto filler = fillFromStream(**session, id, *stream, data);
    const auto length = static_cast<std::uint32_t>(filler.size);
    return UpdateOutput{std::move(filler), length};
}

Result<Output> finishStream(Context& context, const bus::Caller& caller, std::uint32_t sessionId,
                            std::uint64_t keyId, CipherDirection direction)
{
    auto session = context.sessions.FindLoggedIn(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    auto [id, stream] = findStream(**session, keyId, direction);
    if (!stream) return std::unexpected(noStream(keyId, direction));

    // Final writes any output still pending in the cipher into `out`, which may be empty.
    Bytes out;
    auto finished = stream->Cipher().Final(out);
    (*session)->RemoveObject(id);
    if (!finished) return std::unexpected(finished.error());
    const auto length = static_cast<std::uint32_t>(out.size());
    return Output{std::move(out), length};
}

}  // namespace

// The encrypt members and the decrypt members differ only in the direction they pass. Because
// findStream matches on direction, one key can have an encryption stream and a decryption stream
// open at the same time.
Result<std::tuple<>> CryptoObject::EncryptInit(const bus::Caller& caller, std::uint32_t sessionId,
                                               std::uint64_t keyId,
                                               const ECCBlockCipherParam& param)
{
    return initStream(m_context, caller, sessionId, keyId, param, CipherDirection::Encrypt);
}

Result<std::tuple<bus::BytesFiller, std::uint32_t>> CryptoObject::EncryptUpdate(
    const bus::Caller& caller, std::uint32_t sessionId, std::uint64_t keyId, crypto::ByteView data,
    std::uint32_t dataLength)
{
    return updateStream(m_context, caller, sessionId, keyId, data, dataLength,
                        CipherDirection::Encrypt);
}

Result<std::tuple<Bytes, std::uint32_t>> CryptoObject::EncryptFinal(const bus::Caller& caller,
                                                                    std::uint32_t sessionId,
                                                                    std::uint64_t keyId)
{
    return finishStream(m_context, caller, sessionId, keyId, CipherDirection::Encrypt);
}

Result<std::tuple<>> CryptoObject::DecryptInit(const bus::Caller& caller, std::uint32_t sessionId,
                                               std::uint64_t keyId,
                                               const ECCBlockCipherParam& param)
{
    return initStream(m_context, caller, sessionId, keyId, param, CipherDirection::Decrypt);
}

Result<std::tuple<bus::BytesFiller, std::uint32_t>> CryptoObject::DecryptUpdate(
    const bus::Caller& caller, std::uint32_t sessionId, std::uint64_t keyId, crypto::ByteView data,
    std::uint32_t dataLength)
{
    return updateStream(m_context, caller, sessionId, keyId, data, dataLength,
                        CipherDirection::Decrypt);
}

Result<std::tuple<Bytes, std::uint32_t>> CryptoObject::DecryptFinal(const bus::Caller& caller,
                                                                    std::uint32_t sessionId,
                                                                    std::uint64_t keyId)
{
    return finishStream(m_context, caller, sessionId, keyId, CipherDirection::Decrypt);
}

}  // namespace vimo::softmodule
