// SPDX-License-Identifier: Apache-2.0
#include "transport/tlcp/record.h"

#include "transport/tlcp/primitives.h"
#include "transport/tlcp/wire.h"

namespace vimo::softmodule::tlcp {
namespace {

using crypto::ByteView;
using crypto::kSm3Size;
using crypto::kSm4BlockSize;
using crypto::kSm4KeySize;

// The 4 fixed bytes from the key block and the 8 explicit bytes carried in each record make up the
// 12-byte kGcmNonceSize nonce.
constexpr std::size_t kGcmFixedIvSize = 4;
constexpr std::size_t kGcmExplicitNonceSize = 8;

/// seq_num ‖ type ‖ version ‖ length, the MAC's and the AEAD's header.
Bytes additionalData(std::uint64_t sequence, ContentType type, std::size_t length)
{
    // The result is 8 + 1 + 2 + 2 = 13 bytes. `length` is the plaintext fragment's length, not the
    // protected body's, so openGcm subtracts the tag before calling this.
    Bytes out;
    PutNumber(out, sequence, 8);
    PutNumber(out, static_cast<std::uint8_t>(type), 1);
    PutNumber(out, kVersion, 2);
    PutNumber(out, length, 2);
    return out;
}

// HMAC-SM3 over the 13-byte header and then the fragment. It uses the sequence number before Seal
// or Open increments it, so both sides must count records in the same order.
Result<Bytes> recordMac(ByteView macKey, std::uint64_t sequence, ContentType type,
                        ByteView fragment)
{
    Bytes input = additionalData(sequence, type, fragment.size());
    PutBytes(input, fragment);
    return crypto::HmacSm3(macKey, input);
}

// Every CBC and GCM authentication failure returns this one error, whether padding, MAC, length or
// tag was at fault.
std::unexpected<Error> badRecordMac()
{
    return Fail(ErrorKind::VerifyFailed, "bad record MAC");
}

// Prefixes a body with the 5-byte header that states the body's length.
Bytes withHeader(ContentType type, ByteView body)
{
    Bytes record = RecordHeader(type, body.size());
    PutBytes(record, body);
    return record;
}

/// The padding's length if the last byte and the bytes it names agree, checked over the
/// whole tail without an early exit; 0 with `ok` false otherwise.
std::size_t paddingLength(ByteView plain, bool& ok)
{
    // `plain` is never empty here, because openCbc only decrypts at least three blocks. `room` is
    // what is left after the MAC and the length byte: for 48 plaintext bytes it is 48 − 32 − 1 =
    // 15, so a declared 15 passes and 16 fails.
    const std::size_t declared = plain.back();
    const std::size_t room = plain.size() - kSm3Size - 1;
    std::uint8_t bad = declared > room ? 1 : 0;
    // The loop covers min(255, room) bytes whatever `declared` is, so its time depends only on the
    // record's size. The mask ignores bytes beyond the declared padding.
    const std::size_t checked = std::min<std::size_t>(255, room);
    for (std::size_t i = 1; i <= checked; ++i) {
        const std::uint8_t inPadding = i <= declared ? 0xff : 0;
        bad |= static_cast<std::uint8_t>((plain[plain.size() - 1 - i] ^ declared) & inPadding);
    }
    // On failure it returns 0, so the caller still MACs a fragment of plausible length instead of
    // stopping early.
    ok = bad == 0;
    return ok ? declared : 0;
}

}  // namespace

// PutNumber writes only the low 16 bits of `length`. Callers keep it within kMaxRecordBody.
Bytes RecordHeader(ContentType type, std::size_t length)
{
    Bytes header;
    PutNumber(header, static_cast<std::uint8_t>(type), 1);
    PutNumber(header, kVersion, 2);
    PutNumber(header, length, 2);
    return header;
}

// Each new protection object starts at sequence 0, so installing one after ChangeCipherSpec
// restarts the numbering for that direction.
RecordProtection RecordProtection::Cbc(SecureBytes macKey, SecureBytes key)
{
    RecordProtection protection;
    protection.m_keys = Cbc_{std::move(macKey), std::move(key)};
    return protection;
}

RecordProtection RecordProtection::Gcm(SecureBytes key, SecureBytes fixedIv)
{
    RecordProtection protection;
    protection.m_keys = Gcm_{std::move(key), std::move(fixedIv)};
    return protection;
}

// The size is checked before dispatch. The monostate branch sends the fragment unprotected but
// still counts it.
Result<Bytes> RecordProtection::Seal(ContentType type, ByteView fragment)
{
    if (fragment.size() > kMaxFragment) return Fail("record fragment too long");
    Result<Bytes> record = std::visit(
        [&](const auto& keys) -> Result<Bytes> {
            using Keys = std::decay_t<decltype(keys)>;
            if constexpr (std::is_same_v<Keys, Cbc_>)
                return sealCbc(keys, type, fragment);
            else if constexpr (std::is_same_v<Keys, Gcm_>)
                return sealGcm(keys, type, fragment);
            else
                return withHeader(type, fragment);
        },
        m_keys);
    // The sequence advances only on success. The seal helpers read it first, so the first
    // protected record uses 0.
    if (record) ++m_sequence;
    return record;
}

// `type` must be the record header's type, because it is part of the MAC input and of the AAD.
Result<SecureBytes> RecordProtection::Open(ContentType type, ByteView body)
{
    Result<SecureBytes> fragment = std::visit(
        [&](const auto& keys) -> Result<SecureBytes> {
            using Keys = std::decay_t<decltype(keys)>;
            if constexpr (std::is_same_v<Keys, Cbc_>)
                return openCbc(keys, type, body);
            else if constexpr (std::is_same_v<Keys, Gcm_>)
                return openGcm(keys, type, body);
            else
                return SecureBytes(body.begin(), body.end());
        },
        m_keys);
    // The overflow check comes after decryption and also applies to unprotected bodies. A failed
    // open leaves the sequence unchanged.
    if (fragment && fragment->size() > kMaxFragment)
        return Fail(ErrorKind::InvalidArgument, "record overflow");
    if (fragment) ++m_sequence;
    return fragment;
}

Result<Bytes> RecordProtection::sealCbc(const Cbc_& keys, ContentType type, ByteView fragment) const
{
    SecureBytes plain(fragment.begin(), fragment.end());
    auto mac = recordMac(keys.macKey, m_sequence, type, fragment);
    if (!mac) return std::unexpected(mac.error());
    plain.insert(plain.end(), mac->begin(), mac->end());
    // For a 10-byte fragment, 10 + 32 = 42 and 42 % 16 = 10, so pad = 5. The next line appends six
    // bytes of 5, which gives 48. The pad value always lies between 0 and 15.
    const auto pad = static_cast<std::uint8_t>(kSm4BlockSize - 1 - plain.size() % kSm4BlockSize);
    plain.insert(plain.end(), std::size_t{pad} + 1, pad);
    // A fresh random IV is made for every record and sent in the clear as the body's first block.
    auto iv = crypto::RandomBytes(kSm4BlockSize);
    if (!iv) return iv;
    auto encrypted = crypto::Sm4Encrypt(crypto::Sm4Mode::Cbc, keys.key, *iv, plain, false);
    if (!encrypted) return encrypted;
    Bytes body = std::move(*iv);
    PutBytes(body, *encrypted);
    return withHeader(type, body);
}

Result<SecureBytes> RecordProtection::openCbc(const Cbc_& keys, ContentType type,
                                              ByteView body) const
{
    // IV, then at least the MAC and one byte of padding in whole blocks.
    if (body.size() < 3 * kSm4BlockSize + kSm4BlockSize || body.size() % kSm4BlockSize != 0)
        return badRecordMac();
    // A decryption error also becomes "bad record MAC", so it cannot be told apart from a MAC
    // failure.
    auto plain = crypto::Sm4Decrypt(crypto::Sm4Mode::Cbc, keys.key, body.first(kSm4BlockSize),
                                    body.subspan(kSm4BlockSize), false);
    if (!plain) return badRecordMac();
    bool padded = false;
    const std::size_t pad = paddingLength(*plain, padded);
    // Worked through: 48 plaintext bytes with pad 5 give 48 − 32 − 1 − 5 = 10 fragment bytes. When
    // the padding is bad, pad is 0 and the MAC is still computed.
    const std::size_t length = plain->size() - kSm3Size - 1 - pad;
    const ByteView fragment = ByteView(*plain).first(length);
    auto mac = recordMac(keys.macKey, m_sequence, type, fragment);
    if (!mac) return std::unexpected(mac.error());
    const bool macOk = crypto::ConstantTimeEqual(*mac, ByteView(*plain).subspan(length, kSm3Size));
    // The `&` combines the two outcomes, so padding and MAC failures take the same path.
    if (!(padded & macOk)) return badRecordMac();
    return SecureBytes(fragment.begin(), fragment.end());
}

Result<Bytes> RecordProtection::sealGcm(const Gcm_& keys, ContentType type, ByteView fragment) const
{
    Bytes explicitNonce;
    // The explicit nonce is the 8-byte big-endian sequence number. It is appended after the 4-byte
    // fixed IV to form the 12-byte nonce.
    PutNumber(explicitNonce, m_sequence, kGcmExplicitNonceSize);
    Bytes nonce(keys.fixedIv.begin(), keys.fixedIv.end());
    PutBytes(nonce, explicitNonce);
    auto sealed =
        Sm4GcmSeal(keys.key, nonce, additionalData(m_sequence, type, fragment.size()), fragment);
    if (!sealed) return sealed;
    // The body is the explicit nonce, then the ciphertext, then the 16-byte tag.
    Bytes body = std::move(explicitNonce);
    PutBytes(body, *sealed);
    return withHeader(type, body);
}

Result<SecureBytes> RecordProtection::openGcm(const Gcm_& keys, ContentType type,
                                              ByteView body) const
{
    // The minimum is 24 bytes, nonce plus tag, so an empty fragment is accepted.
    if (body.size() < kGcmExplicitNonceSize + kGcmTagSize) return badRecordMac();
    Bytes nonce(keys.fixedIv.begin(), keys.fixedIv.end());
    // The explicit nonce is read from the record itself. The AAD, however, uses the local
    // sequence, so a reordered or replayed record fails the tag check.
    PutBytes(nonce, body.first(kGcmExplicitNonceSize));
    const ByteView sealed = body.subspan(kGcmExplicitNonceSize);
    auto plain = Sm4GcmOpen(keys.key, nonce,
                            additionalData(m_sequence, type, sealed.size() - kGcmTagSize), sealed);
    if (!plain) return badRecordMac();
    return plain;
}

Result<RecordKeys> DeriveRecordKeys(BulkCipher cipher, ByteView masterSecret, ByteView clientRandom,
                                    ByteView serverRandom)
{
    // The key block is 2 × (0 + 16 + 4) = 40 bytes for GCM and 2 × (32 + 16 + 16) = 128 for CBC.
    const bool gcm = cipher == BulkCipher::Sm4Gcm;
    const std::size_t macSize = gcm ? 0 : kSm3Size;
    const std::size_t ivSize = gcm ? kGcmFixedIvSize : kSm4BlockSize;
    // The seed is server_random followed by client_random, the reverse of the master-secret order.
    Bytes seed(serverRandom.begin(), serverRandom.end());
    PutBytes(seed, clientRandom);
    auto block = TlcpPrf(masterSecret, "key expansion", seed, 2 * (macSize + kSm4KeySize + ivSize));
    if (!block) return std::unexpected(block.error());
    std::size_t at = 0;
    // `next` slices the block in order, so the calls below must keep the layout: MACs, then keys,
    // then IVs, client before server.
    const auto next = [&](std::size_t n) {
        SecureBytes part(block->begin() + static_cast<std::ptrdiff_t>(at),
                         block->begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return part;
    };
    SecureBytes clientMac = next(macSize), serverMac = next(macSize);
    SecureBytes clientKey = next(kSm4KeySize), serverKey = next(kSm4KeySize);
    // CBC records carry their IV; the key block's CBC IVs are derived but not used.
    SecureBytes clientIv = next(ivSize), serverIv = next(ivSize);
    // For GCM the MAC slices are empty and each side's IV slice becomes its fixed IV.
    if (gcm)
        return RecordKeys{RecordProtection::Gcm(std::move(clientKey), std::move(clientIv)),
                          RecordProtection::Gcm(std::move(serverKey), std::move(serverIv))};
    return RecordKeys{RecordProtection::Cbc(std::move(clientMac), std::move(clientKey)),
                      RecordProtection::Cbc(std::move(serverMac), std::move(serverKey))};
}

}  // namespace vimo::softmodule::tlcp
