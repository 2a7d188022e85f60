// SPDX-License-Identifier: Apache-2.0
#include "manager_object.h"

#include "object.h"

namespace vimo::softmodule {

Result<void> ManagerObject::Register(sd_bus* bus)
{
    m_vtable
        .Method<&ManagerObject::Initialize>("Initialize",
                                            {"session_id", "reset", "admin_pin", "admin_pin_length",
                                             "new_admin_pin", "new_admin_pin_length", "new_user_pin",
                                             "new_user_pin_length"},
                                            {})
        .Method<&ManagerObject::ChangePIN>("ChangePIN",
                                           {"session_id", "pin_type", "old_pin", "new_pin",
                                            "old_pin_length", "new_pin_length"},
                                           {"remaining_retries", "result"})
        .Method<&ManagerObject::UnlockUser>("UnlockUser",
                                            {"session_id", "admin_pin", "new_user_pin",
                                             "admin_pin_length", "new_user_pin_length"},
                                            {"remaining_retries", "result"})
        .Method<&ManagerObject::ChangeSessionTimeout>("ChangeSessionTimeout",
                                                      {"session_id", "timeout"}, {});
    auto slot = AddObject(bus, bus::kManager, m_vtable, this);
    if (!slot) return std::unexpected(slot.error());
    m_slot = std::move(*slot);
    return {};
}

Result<std::tuple<>> ManagerObject::Initialize(const bus::Caller&, std::uint32_t, bool, const Bytes&,
                                               std::uint32_t, const Bytes&, std::uint32_t, const Bytes&,
                                               std::uint32_t)
{
    return NotImplemented();
}

Result<std::tuple<std::uint32_t, std::uint32_t>> ManagerObject::ChangePIN(const bus::Caller&, std::uint32_t,
                                                                          std::uint32_t, const Bytes&,
                                                                          const Bytes&, std::uint32_t,
                                                                          std::uint32_t)
{
    return NotImplemented();
}

Result<std::tuple<std::uint32_t, std::uint32_t>> ManagerObject::UnlockUser(const bus::Caller&, std::uint32_t,
                                                                           const Bytes&, const Bytes&,
                                                                           std::uint32_t, std::uint32_t)
{
    return NotImplemented();
}

Result<std::tuple<>> ManagerObject::ChangeSessionTimeout(const bus::Caller&, std::uint32_t, std::uint32_t)
{
    return NotImplemented();
}

}  // namespace vimo::softmodule
