// SPDX-License-Identifier: Apache-2.0
// The Manager object: initialisation, PIN changes, unlocking the user and the session
// timeout. PINs arrive encrypted under the session's PIN key.
#pragma once

#include <cstdint>
#include <tuple>

#include "context.h"
#include "vimo/bus.h"

namespace vimo::softmodule {

class ManagerObject {
public:
    explicit ManagerObject(Context& context) : m_context(context) {}
    ManagerObject(const ManagerObject&) = delete;
    ManagerObject& operator=(const ManagerObject&) = delete;

    Result<void> Register(sd_bus* bus);

    Result<std::tuple<>> Initialize(const bus::Caller&, std::uint32_t sessionId, bool reset,
                                    const Bytes& adminPin, std::uint32_t adminPinLength,
                                    const Bytes& newAdminPin, std::uint32_t newAdminPinLength,
                                    const Bytes& newUserPin, std::uint32_t newUserPinLength);
    /// Remaining retries and result code.
    Result<std::tuple<std::uint32_t, std::uint32_t>> ChangePIN(const bus::Caller&, std::uint32_t sessionId,
                                                               std::uint32_t pinType, const Bytes& oldPin,
                                                               const Bytes& newPin, std::uint32_t oldPinLength,
                                                               std::uint32_t newPinLength);
    /// Remaining administrator retries and result code.
    Result<std::tuple<std::uint32_t, std::uint32_t>> UnlockUser(const bus::Caller&, std::uint32_t sessionId,
                                                                const Bytes& adminPin, const Bytes& newUserPin,
                                                                std::uint32_t adminPinLength,
                                                                std::uint32_t newUserPinLength);
    Result<std::tuple<>> ChangeSessionTimeout(const bus::Caller&, std::uint32_t sessionId, std::uint32_t timeout);

private:
    Context& m_context;
    bus::VtableBuilder m_vtable;
    bus::Slot m_slot;
};

}  // namespace vimo::softmodule
