// SPDX-License-Identifier: Apache-2.0
// The module's config file text.
#include <cstdint>

#include "base/settings.h"
#include "support/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)vimo::softmodule::ParseSettings(vimo::fuzz::AsText(data, size));
    return 0;
}
