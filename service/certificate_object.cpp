// SPDX-License-Identifier: Apache-2.0
#include "certificate_object.h"

#include "object.h"

namespace vimo::softmodule {

Result<void> CertificateObject::Register(sd_bus* bus)
{
    m_vtable
        .Method<&CertificateObject::Import>("Import", {"session_id", "cert_type", "content", "content_length"}, {})
        .Method<&CertificateObject::Export>("Export", {"session_id", "cert_type"}, {"content", "content_length"});
    auto slot = AddObject(bus, bus::kCertificate, m_vtable, this);
    if (!slot) return std::unexpected(slot.error());
    m_slot = std::move(*slot);
    return {};
}

Result<std::tuple<>> CertificateObject::Import(const bus::Caller&, std::uint32_t, std::uint32_t,
                                               const std::string&, std::uint32_t)
{
    return NotImplemented();
}

Result<std::tuple<std::string, std::uint32_t>> CertificateObject::Export(const bus::Caller&, std::uint32_t,
                                                                         std::uint32_t)
{
    return NotImplemented();
}

}  // namespace vimo::softmodule
