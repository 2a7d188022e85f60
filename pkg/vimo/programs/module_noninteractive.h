// SPDX-License-Identifier: Apache-2.0
// The programmatic face of the module's root object: its state, its description, the
// state of its PINs and its devices. These functions print nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vimo/error.h"
#include "vimo/records.h"

namespace vimo {

/// What GetPINInfo reports for one role.
struct PinState {
    std::uint32_t saltLength = 0;
    std::uint32_t maxRetries = 0;
    std::uint32_t remainingRetries = 0;
    bool factoryPin = false;
};

// The queries below reach the device given to UseDevice (session_noninteractive.h) when
// there is one.

/// GetState of the caller's default device: 0 self-test, 1 error, 2 not initialised, 3 working.
Result<std::uint32_t> CallGetState();

/// The name of a state GetState reports ("VimoWork"), or nullptr for an unknown one.
const char* StateName(std::uint32_t state);

/// GetInfo of the caller's default device.
Result<ModuleInfo> CallGetInfo();

/// GetPINInfo of the role `pinType` (0 administrator, 1 user) of the default device.
Result<PinState> CallGetPINInfo(std::uint32_t pinType);

/// ListDevice: the device names in the module's order.
Result<std::vector<std::string>> CallListDevice();

}  // namespace vimo
