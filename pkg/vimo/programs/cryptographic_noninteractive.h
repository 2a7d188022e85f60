// SPDX-License-Identifier: Apache-2.0
// The programmatic face of the module's key pairs, signatures, external encryption and
// certificates, on which vimo-cli and the benchmark build. These functions print nothing:
// each makes exactly one call and returns its outcome. Each acts on a session the caller
// holds, as an object or by its id.
#pragma once

#include <cstdint>

#include "vimo/connection.h"
#include "vimo/core/crypto.h"
#include "vimo/error.h"
#include "vimo/records.h"
#include "vimo/secure.h"

namespace vimo {

/// Cryptographic.ExportPublicKey: the PEM text of the signing public key (`signing`
/// true) or of the encryption public key (false), the bytes as the module returned them;
/// the length it reported beside them is dropped.
Result<Bytes> CallExportPublicKey(std::uint32_t sessionId, bool signing);
Result<Bytes> CallExportPublicKey(Session& session, bool signing);

/// Cryptographic.GenSM2KeyPair: makes (or replaces) the module's signing key pair and
/// returns its public key.
Result<ECCPublicKeyBlob> CallGenSM2KeyPair(std::uint32_t sessionId);

/// Cryptographic.ImportSM2KeyPair: the enveloped key pair becomes the module's encryption
/// key pair.
Result<void> CallImportSM2KeyPair(std::uint32_t sessionId, const EnvelopedKeyBlob& envelope);

/// Cryptographic.SM2SignData: the module's signature of `digest` under its signing key.
Result<ECCSignatureBlob> CallSM2Sign(std::uint32_t sessionId, crypto::ByteView digest);

/// Cryptographic.SM2Verify: success when `signature` is valid for `digest` under
/// `publicKey` (the empty key means the module's signing key); an invalid signature is
/// the module's error.
Result<void> CallSM2Verify(std::uint32_t sessionId, const ECCPublicKeyBlob& publicKey,
                           crypto::ByteView digest, const ECCSignatureBlob& signature);

/// Cryptographic.ExtEncrypt: `plaintext` SM2-encrypted by the module under `publicKey`.
Result<ECCCipherBlob> CallExtEncrypt(std::uint32_t sessionId, const ECCPublicKeyBlob& publicKey,
                                     crypto::ByteView plaintext);

/// Certificate.Import of `content` as the certificate of `certType`. The content travels
/// as a D-Bus string, so content that is not valid UTF-8 or holds a NUL byte (a DER
/// certificate, say) is refused with InvalidArgument before anything is sent.
Result<void> CallCertificateImport(std::uint32_t sessionId, std::uint32_t certType,
                                   crypto::ByteView content);
Result<void> CallCertificateImport(Session& session, std::uint32_t certType,
                                   crypto::ByteView content);

/// Certificate.Export: the content of the certificate of `certType`, byte for byte.
Result<Bytes> CallCertificateExport(std::uint32_t sessionId, std::uint32_t certType);
Result<Bytes> CallCertificateExport(Session& session, std::uint32_t certType);

}  // namespace vimo
