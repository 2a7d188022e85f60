// SPDX-License-Identifier: Apache-2.0
// The Certificate object: import and export of the device's certificates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#include "bus/server.h"
#include "objects/context.h"

namespace vimo::softmodule {

/// Largest certificate text a slot takes, in bytes.
inline constexpr std::size_t kMaxCertificateSize = 64 * 1024;

/// Certificates of types 1 (root), 2 (signature) and 3 (encryption), one per slot, kept
/// in the device's store. Both members need a logged-in session; another type is
/// InvalidArgument.
class CertificateObject {
public:
    explicit CertificateObject(Context& context) : m_context(context) {}
    CertificateObject(const CertificateObject&) = delete;
    CertificateObject& operator=(const CertificateObject&) = delete;

    Result<void> Register(sd_bus* bus);

    /// Replaces the slot's certificate with `content`: PEM text whose first block is a
    /// "CERTIFICATE" holding X.509 DER, at most kMaxCertificateSize bytes (else
    /// LimitExceeded), `contentLength` equal to its size. Nothing is stored on an error.
    Result<std::tuple<>> Import(const bus::Caller&, std::uint32_t sessionId, std::uint32_t certType,
                                const std::string& content, std::uint32_t contentLength);
    /// The slot's certificate text, byte for byte as imported, and its size; NotFound
    /// for an empty slot.
    Result<std::tuple<std::string, std::uint32_t>> Export(const bus::Caller&,
                                                          std::uint32_t sessionId,
                                                          std::uint32_t certType);

private:
    Context& m_context;
    bus::VtableBuilder m_vtable;
    bus::Slot m_slot;
};

}  // namespace vimo::softmodule
