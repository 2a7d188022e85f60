// SPDX-License-Identifier: Apache-2.0
// What the bus objects of the module share. The module owns all of it and outlives
// every object that holds the context.
#pragma once

#include "base/settings.h"
#include "sessions/sessions.h"
#include "store/device.h"

namespace vimo::softmodule {

struct Context {
    const Settings& settings;
    DeviceRegistry& devices;
    Sessions& sessions;
};

}  // namespace vimo::softmodule
