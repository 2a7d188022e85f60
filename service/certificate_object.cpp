// SPDX-License-Identifier: Apache-2.0
#include "certificate_object.h"

#include <string_view>

#include "object.h"
#include "sessions.h"
#include "store.h"
#include "vimo/crypto.h"

namespace vimo::softmodule {
namespace {

Result<Session*> loggedInSession(Sessions& sessions, const bus::Caller& caller,
                                 std::uint32_t sessionId)
{
    auto session = sessions.Find(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    if (auto in = RequireLogin(**session); !in) return std::unexpected(in.error());
    return session;
}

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

/// Well-formed UTF-8: no stray continuation byte, no overlong form, no surrogate, nothing
/// above U+10FFFF. Calls that arrive over the bus have been checked already; this keeps
/// the member's contract the same for callers in the process.
bool isUtf8(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        std::size_t extra = 0;
        std::uint32_t code = 0;
        std::uint32_t smallest = 0;
        if (lead < 0x80) {
            ++at;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            extra = 1, code = lead & 0x1F, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, code = lead & 0x0F, smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, code = lead & 0x07, smallest = 0x10000;
        } else {
            return false;
        }
        if (text.size() - at <= extra) return false;
        for (std::size_t i = 1; i <= extra; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        at += extra + 1;
    }
    return true;
}

/// PEM text whose first block is an X.509 certificate, of a size the slot takes.
Result<void> checkCertificateContent(const std::string& content, std::uint32_t contentLength)
{
    if (contentLength != content.size())
        return Fail(ErrorKind::InvalidArgument,
                    "certificate has " + std::to_string(content.size()) +
                        " bytes but its length argument says " + std::to_string(contentLength));
    if (content.size() > kMaxCertificateSize)
        return Fail(ErrorKind::LimitExceeded, "certificate must be at most " +
                                                  std::to_string(kMaxCertificateSize) +
                                                  " bytes, got " + std::to_string(content.size()));
    if (content.find('\0') != std::string::npos || !isUtf8(content))
        return Fail(ErrorKind::InvalidArgument,
                    "certificate must be PEM text (UTF-8 without NUL bytes)");
    auto block = crypto::FirstPemBlock(content);
    if (!block)
        return Fail(ErrorKind::InvalidArgument,
                    "certificate is not PEM text: " + block.error().message);
    if (block->label != "CERTIFICATE")
        return Fail(ErrorKind::InvalidArgument,
                    "certificate PEM block must be labelled CERTIFICATE, got " + block->label);
    if (auto parsed = crypto::CheckCertificateDer(block->der); !parsed)
        return Fail(ErrorKind::InvalidArgument,
                    "certificate is not X.509: " + parsed.error().message);
    return {};
}

}  // namespace

Result<void> CertificateObject::Register(sd_bus* bus)
{
    m_vtable
        .Method<&CertificateObject::Import>(
            "Import", {"session_id", "cert_type", "content", "content_length"}, {})
        .Method<&CertificateObject::Export>("Export", {"session_id", "cert_type"},
                                            {"content", "content_length"});
    auto slot = AddObject(bus, bus::kCertificate, m_vtable, this);
    if (!slot) return std::unexpected(slot.error());
    m_slot = std::move(*slot);
    return {};
}

Result<std::tuple<>> CertificateObject::Import(const bus::Caller& caller, std::uint32_t sessionId,
                                               std::uint32_t certType, const std::string& content,
                                               std::uint32_t contentLength)
{
    auto session = loggedInSession(m_context.sessions, caller, sessionId);
    if (!session) return std::unexpected(session.error());
    if (auto known = checkCertificateType(certType); !known) return std::unexpected(known.error());
    if (auto usable = checkCertificateContent(content, contentLength); !usable)
        return std::unexpected(usable.error());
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
    auto session = loggedInSession(m_context.sessions, caller, sessionId);
    if (!session) return std::unexpected(session.error());
    if (auto known = checkCertificateType(certType); !known) return std::unexpected(known.error());
    auto store = (*session)->Store();
    if (!store) return std::unexpected(store.error());
    auto content = (*store)->Certificate(certType);
    if (!content) return std::unexpected(content.error());
    if (!*content)
        return Fail(ErrorKind::NotFound, std::string("no ") + slotName(certType) + " certificate");
    const auto length = static_cast<std::uint32_t>((*content)->size());
    return std::tuple{std::move(**content), length};
}

}  // namespace vimo::softmodule
