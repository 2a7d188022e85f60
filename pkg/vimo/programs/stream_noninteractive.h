// SPDX-License-Identifier: Apache-2.0
// The module's streams in one operation each (Init, one Update with all the data, Final),
// for vimo-cli's benchmark. These functions print nothing. A step that fails ends the
// operation with its error; the stream it leaves open is the module's to end.
#pragma once

#include <cstdint>

#include "vimo/connection.h"
#include "vimo/core/crypto.h"
#include "vimo/error.h"
#include "vimo/records.h"
#include "vimo/secure.h"

namespace vimo {

// The data travels as it is held, in exactly one Update however long it is: no copy is
// made of it on the way to the bus.

/// SM4 encryption of `data` under the session key `keyId`: the Update output followed by
/// the Final output. Fails with "len not equal" when a step's reported length differs
/// from the bytes it returned (Final is then not called).
Result<Bytes> CallSM4Encrypt(std::uint32_t sessionId, std::uint64_t keyId, const Bytes& data,
                             const ECCBlockCipherParam& param);

/// SM4 decryption, the same steps and checks as CallSM4Encrypt.
Result<Bytes> CallSM4Decrypt(std::uint32_t sessionId, std::uint64_t keyId, const Bytes& data,
                             const ECCBlockCipherParam& param);

/// The module's SM3 digest of `data`: plain with the empty key, or SM3(Z ‖ data) with Z of
/// `publicKey` and `signerId`. Returns the Final bytes as they came, whatever length the
/// module reported beside them.
Result<Bytes> CallSM3Digest(std::uint32_t sessionId, const ECCPublicKeyBlob& publicKey,
                            crypto::ByteView signerId, const Bytes& data);
Result<Bytes> CallSM3Digest(Session& session, const ECCPublicKeyBlob& publicKey,
                            crypto::ByteView signerId, const Bytes& data);

/// The module's MAC of `data` under the session key `keyId`. Returns the Final bytes as
/// they came, whatever length the module reported beside them.
Result<Bytes> CallMac(std::uint32_t sessionId, std::uint64_t keyId,
                      const ECCBlockCipherParam& param, const Bytes& data);

}  // namespace vimo
