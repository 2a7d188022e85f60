// SPDX-License-Identifier: Apache-2.0
// The root object: questions about the module as a whole and the choice of the default
// device. No session, no PIN. The default device is each Unix user's own: the questions
// below are about the calling user's default.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "bus/server.h"
#include "objects/context.h"
#include "vimo/records.h"

namespace vimo::softmodule {

class RootObject {
public:
    explicit RootObject(Context& context) : m_context(context) {}
    RootObject(const RootObject&) = delete;
    RootObject& operator=(const RootObject&) = delete;

    Result<void> Register(sd_bus* bus);

    /// The module and default device record; a DeviceError for a broken device.
    Result<std::tuple<ModuleInfo>> GetInfo(const bus::Caller&);
    /// 1 broken default device, 2 not yet initialised, 3 working.
    Result<std::tuple<std::uint32_t>> GetState(const bus::Caller&);
    /// Salt length, maximum and remaining retries and factory flag of a role (0 or 1).
    Result<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, bool>> GetPINInfo(
        const bus::Caller&, std::uint32_t pinType);
    Result<std::tuple<std::vector<std::string>>> ListDevice(const bus::Caller&);
    Result<std::tuple<>> SetDefaultDevice(const bus::Caller&, const std::string& name);

private:
    Result<const Device*> callersDevice(const bus::Caller& caller) const;

    Context& m_context;
    bus::VtableBuilder m_vtable;
    bus::Slot m_slot;
};

}  // namespace vimo::softmodule
