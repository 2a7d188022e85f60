// SPDX-License-Identifier: Apache-2.0
#include "module_noninteractive.h"

#include "vimo/programs/run_state.h"

namespace vimo {

Result<std::uint32_t> CallGetState()
{
    return OnChosenDevice([] { return _conn.GetState(); });
}

const char* StateName(std::uint32_t state)
{
    switch (state) {
        case kStateSelfTest:
            return "VimoSelftest";
        case kStateError:
            return "VimoError";
        case kStateInit:
            return "VimoInit";
        case kStateWork:
            return "VimoWork";
        default:
            return nullptr;
    }
}

Result<ModuleInfo> CallGetInfo()
{
    return OnChosenDevice([] { return _conn.GetInfo(); });
}

Result<PinState> CallGetPINInfo(std::uint32_t pinType)
{
    auto info = OnChosenDevice([pinType] { return _conn.GetPINInfo(pinType); });
    if (!info) return std::unexpected(info.error());
    return PinState{.saltLength = info->saltLength,
                    .maxRetries = info->maxRetries,
                    .remainingRetries = info->remainingRetries,
                    .factoryPin = info->isDefaultPin};
}

Result<std::vector<std::string>> CallListDevice()
{
    return _conn.ListDevice();
}

}  // namespace vimo
