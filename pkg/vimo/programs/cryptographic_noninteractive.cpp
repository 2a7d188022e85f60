// SPDX-License-Identifier: Apache-2.0
#include "vimo/programs/cryptographic_noninteractive.h"

#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "vimo/programs/run_state.h"

namespace vimo {

Result<Bytes> CallExportPublicKey(std::uint32_t sessionId, bool signing)
{
    // The programs have always taken the key bytes as they came and dropped the length
    // beside them; the API's ExportPublicKey refuses a length that disagrees, so this calls
    // the member table.
    auto reply = CallOn(_conn, bus::members::kExportPublicKey, sessionId, signing);
    if (!reply) return std::unexpected(reply.error());
    return std::move(std::get<0>(*reply));
}

Result<ECCPublicKeyBlob> CallGenSM2KeyPair(std::uint32_t sessionId)
{
    return BorrowSession(sessionId).GenSM2KeyPair(0);
}

Result<void> CallImportSM2KeyPair(std::uint32_t sessionId, const EnvelopedKeyBlob& envelope)
{
    return BorrowSession(sessionId).ImportSM2KeyPair(envelope);
}

Result<ECCSignatureBlob> CallSM2Sign(std::uint32_t sessionId, crypto::ByteView digest)
{
    return BorrowSession(sessionId).SM2SignData(digest);
}

Result<void> CallSM2Verify(std::uint32_t sessionId, const ECCPublicKeyBlob& publicKey,
                           crypto::ByteView digest, const ECCSignatureBlob& signature)
{
    return BorrowSession(sessionId).SM2Verify(publicKey, digest, signature);
}

Result<ECCCipherBlob> CallExtEncrypt(std::uint32_t sessionId, const ECCPublicKeyBlob& publicKey,
                                     crypto::ByteView plaintext)
{
    return BorrowSession(sessionId).ExtEncrypt(publicKey, plaintext);
}

Result<void> CallCertificateImport(std::uint32_t sessionId, std::uint32_t certType,
                                   crypto::ByteView content)
{
    const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
    return BorrowSession(sessionId).ImportCertificate(certType, text);
}

Result<Bytes> CallCertificateExport(std::uint32_t sessionId, std::uint32_t certType)
{
    auto content = BorrowSession(sessionId).ExportCertificate(certType);
    if (!content) return std::unexpected(content.error());
    return Bytes(content->begin(), content->end());
}

}  // namespace vimo
