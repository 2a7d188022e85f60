// SPDX-License-Identifier: Apache-2.0
#include "session_object.h"

#include "object.h"

namespace vimo::softmodule {

Result<void> SessionObject::Register(sd_bus* bus)
{
    m_vtable.Method<&SessionObject::Open>("Open", {}, {"session_id", "salt"})
        .Method<&SessionObject::Close>("Close", {"session_id"}, {})
        .Method<&SessionObject::VerifyPIN>("VerifyPIN", {"session_id", "pin_type", "pin_proof"},
                                           {"remaining_retries", "result"});
    auto slot = AddObject(bus, bus::kSession, m_vtable, this);
    if (!slot) return std::unexpected(slot.error());
    m_slot = std::move(*slot);
    return {};
}

Result<std::tuple<std::uint32_t, Bytes>> SessionObject::Open(const bus::Caller&) { return NotImplemented(); }

Result<std::tuple<>> SessionObject::Close(const bus::Caller&, std::uint32_t) { return NotImplemented(); }

Result<std::tuple<std::uint32_t, std::uint32_t>> SessionObject::VerifyPIN(const bus::Caller&, std::uint32_t,
                                                                          std::uint32_t, const std::string&)
{
    return NotImplemented();
}

}  // namespace vimo::softmodule
