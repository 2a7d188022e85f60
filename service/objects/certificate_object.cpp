// SPDX-License-Identifier: Apache-2.0
#include "objects/certificate_object.h"

#include <string_view>

#include "bus/arguments.h"
#include "bus/object.h"
#include "sessions/sessions.h"
#include "store/store.h"
#include "vimo/core/crypto.h"
#include "vimo/core/members.h"
#include "vimo/core/utf8.h"

namespace vimo::softmodule {
namespace {

// Maps each of the three store certificate types to the word used in messages. Any other value
// gives nullptr, which checkCertificateType treats as an unknown type, so a slot type missing from
// this switch can be neither imported nor exported.
const char* slotName(std::uint32_t certType)
{
    switch (certType) {
        case store::kCertificateRoot:
            return "root";
        case store::kCertificateSignature:
            return "signature";
        case store::kCertificateEncryption:
            return "encryption";
        default:
            return nullptr;
    }
}

Result<void> checkCertificateType(std::uint32_t certType)
{
    if (slotName(certType) != nullptr) return {};
    return Fail(ErrorKind::InvalidArgument,
                "certificate type must be 1 (root), 2 (signature) or 3 (encryption), got " +
                    std::to_string(certType));
}

/// PEM text whose first block is an X.509 certificate, of a size the slot takes.
Result<void> checkCertificateContent(const std::string& content, std::uint32_t contentLength)
{
    // The checks run from cheap to costly: length agreement, size limit, text form, then PEM and
    // X.509 parsing. For example, 70000 bytes declared as 70000 pass the first check but fail the
    // second with LimitExceeded, because kMaxCertificateSize is 64 * 1024 = 65536.
    if (auto agrees = CheckLengthArgument("certificate", content.size(), contentLength); !agrees)
        return agrees;
    if (content.size() > kMaxCertificateSize)
        return Fail(ErrorKind::LimitExceeded, "certificate must be at most " +
                                                  std::to_string(kMaxCertificateSize) +
                                                  " bytes, got " + std::to_string(content.size()));
    // Calls that arrive over the bus have been checked already; this keeps the member's
    // contract the same for callers in the process.
    if (!CheckCertificateText(content))
        return Fail(ErrorKind::InvalidArgument,
                    "certificate must be PEM text (UTF-8 without NUL bytes)");
    // Only the first PEM block is parsed. Import still stores the whole of `content`, so any text
    // after that block is kept and later returned by Export.
    auto block = crypto::FirstPemBlock(content);
    if (!block)
        return Fail(ErrorKind::InvalidArgument,
                    "certificate is not PEM text: " + block.error().message);
    if (block->label != "CERTIFICATE")
        return Fail(ErrorKind::InvalidArgument,
                    "certificate PEM block must be labelled CERTIFICATE, got " + block->label);
    // The label check alone would accept any bytes labelled CERTIFICATE; parsing the DER is what
    // requires a real X.509 structure.
    if (auto parsed = crypto::CheckCertificateDer(block->der); !parsed)
        return Fail(ErrorKind::InvalidArgument,
                    "certificate is not X.509: " + parsed.error().message);
    return {};
}

}  // namespace

// Binds Import and Export to their bus names and registers this object at bus::kCertificate,
// passing `this` to AddObject. m_slot is set only when registration succeeds, so on an error the
// object stays unregistered and the error is returned.
Result<void> CertificateObject::Register(sd_bus* bus)
{
    m_vtable.Method<&CertificateObject::Import>(bus::members::kCertificateImport)
        .Method<&CertificateObject::Export>(bus::members::kCertificateExport);
    auto slot = AddObject(bus, bus::kCertificate, m_vtable.Table(), this);
    if (!slot) return std::unexpected(slot.error());
    m_slot = std::move(*slot);
    return {};
}

Result<std::tuple<>> CertificateObject::Import(const bus::Caller& caller, std::uint32_t sessionId,
                                               std::uint32_t certType, const std::string& content,
                                               std::uint32_t contentLength)
{
    // The session check comes before any argument check, so a caller without a logged-in session
    // gets that error whatever the arguments are.
    auto session = m_context.sessions.FindLoggedIn(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    if (auto known = checkCertificateType(certType); !known) return std::unexpected(known.error());
    if (auto usable = checkCertificateContent(content, contentLength); !usable)
        return std::unexpected(usable.error());
    // The store is reached only after every check has passed; this ordering is what makes "nothing
    // is stored on an error" hold.
    auto store = (*session)->Store();
    if (!store) return std::unexpected(store.error());
    if (auto stored = (*store)->PutCertificate(certType, content); !stored)
        return std::unexpected(stored.error());
    return std::tuple{};
}

Result<std::tuple<std::string, std::uint32_t>> CertificateObject::Export(const bus::Caller& caller,
                                                                         std::uint32_t sessionId,
                                                                         std::uint32_t certType)
{
    auto session = m_context.sessions.FindLoggedIn(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    if (auto known = checkCertificateType(certType); !known) return std::unexpected(known.error());
    auto store = (*session)->Store();
    if (!store) return std::unexpected(store.error());
    // There are two levels of failure here: the outer result carries a store error, and an empty
    // inner value means the slot holds no certificate.
    auto content = (*store)->Certificate(certType);
    if (!content) return std::unexpected(content.error());
    // slotName cannot return nullptr here, because checkCertificateType has already accepted
    // certType.
    if (!*content)
        return Fail(ErrorKind::NotFound, std::string("no ") + slotName(certType) + " certificate");
    // Text that came in through Import is at most 65536 bytes, so its size fits in std::uint32_t.
    const auto length = static_cast<std::uint32_t>((*content)->size());
    return std::tuple{std::move(**content), length};
}

}  // namespace vimo::softmodule
