// SPDX-License-Identifier: Apache-2.0
#include "tlcp_object.h"

#include "object.h"

namespace vimo::softmodule {

Result<void> TlcpObject::Register(sd_bus* bus)
{
    m_vtable
        .Method<&TlcpObject::Create>("Create", {"session_id", "host", "port"},
                                     {"channel_id", "send_path", "receive_path"})
        .Method<&TlcpObject::Close>("Close", {"session_id", "channel_id"}, {});
    auto slot = AddObject(bus, bus::kTlcp, m_vtable, this);
    if (!slot) return std::unexpected(slot.error());
    m_slot = std::move(*slot);
    return {};
}

Result<std::tuple<std::uint32_t, std::string, std::string>> TlcpObject::Create(const bus::Caller&, std::uint32_t,
                                                                               const std::string&, std::uint32_t)
{
    return NotImplemented();
}

Result<std::tuple<>> TlcpObject::Close(const bus::Caller&, std::uint32_t, std::uint32_t) { return NotImplemented(); }

}  // namespace vimo::softmodule
