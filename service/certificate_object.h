// SPDX-License-Identifier: Apache-2.0
// The Certificate object: import and export of the device's certificates.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "context.h"
#include "vimo/bus.h"

namespace vimo::softmodule {

class CertificateObject {
public:
    explicit CertificateObject(Context& context) : m_context(context) {}
    CertificateObject(const CertificateObject&) = delete;
    CertificateObject& operator=(const CertificateObject&) = delete;

    Result<void> Register(sd_bus* bus);

    Result<std::tuple<>> Import(const bus::Caller&, std::uint32_t sessionId, std::uint32_t certType,
                                const std::string& content, std::uint32_t contentLength);
    Result<std::tuple<std::string, std::uint32_t>> Export(const bus::Caller&, std::uint32_t sessionId,
                                                          std::uint32_t certType);

private:
    Context& m_context;
    bus::VtableBuilder m_vtable;
    bus::Slot m_slot;
};

}  // namespace vimo::softmodule
