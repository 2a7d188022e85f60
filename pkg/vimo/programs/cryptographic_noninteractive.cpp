// SPDX-License-Identifier: Apache-2.0
#include "vimo/programs/cryptographic_noninteractive.h"

#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "vimo/programs/run_state.h"

namespace vimo {

Result<Bytes> CallExportPublicKey(Session& session, bool signing)
{
    // The programs have always taken the key bytes as they came and dropped the length
    // beside them; the API's ExportPublicKey refuses a length that disagrees.
    auto reply = session.ExportPublicKeyReported(signing);
    if (!reply) return std::unexpected(reply.error());
    return std::move(reply->bytes);
}

Result<Bytes> CallExportPublicKey(std::uint32_t sessionId, bool signing)
{
    Session session = AttachedSession(sessionId);
    return CallExportPublicKey(session, signing);
}

Result<ECCPublicKeyBlob> CallGenSM2KeyPair(std::uint32_t sessionId)
{
    return AttachedSession(sessionId).GenSM2KeyPair(0);
}

Result<void> CallImportSM2KeyPair(std::uint32_t sessionId, const EnvelopedKeyBlob& envelope)
{
    return AttachedSession(sessionId).ImportSM2KeyPair(envelope);
}

Result<ECCSignatureBlob> CallSM2Sign(std::uint32_t sessionId, crypto::ByteView digest)
{
    return AttachedSession(sessionId).SM2SignData(digest);
}

Result<void> CallSM2Verify(std::uint32_t sessionId, const ECCPublicKeyBlob& publicKey,
                           crypto::ByteView digest, const ECCSignatureBlob& signature)
{
    return AttachedSession(sessionId).SM2Verify(publicKey, digest, signature);
}

Result<ECCCipherBlob> CallExtEncrypt(std::uint32_t sessionId, const ECCPublicKeyBlob& publicKey,
                                     crypto::ByteView plaintext)
{
    return AttachedSession(sessionId).ExtEncrypt(publicKey, plaintext);
}

Result<void> CallCertificateImport(Session& session, std::uint32_t certType,
                                   crypto::ByteView content)
{
    const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
    return session.ImportCertificate(certType, text);
}

Result<void> CallCertificateImport(std::uint32_t sessionId, std::uint32_t certType,
                                   crypto::ByteView content)
{
    Session session = AttachedSession(sessionId);
    return CallCertificateImport(session, certType, content);
}

Result<Bytes> CallCertificateExport(Session& session, std::uint32_t certType)
{
    auto content = session.ExportCertificate(certType);
    if (!content) return std::unexpected(content.error());
    return Bytes(content->begin(), content->end());
}

Result<Bytes> CallCertificateExport(std::uint32_t sessionId, std::uint32_t certType)
{
    Session session = AttachedSession(sessionId);
    return CallCertificateExport(session, certType);
}

}  // namespace vimo
