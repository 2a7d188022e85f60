// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>

namespace vimo {

/// Deleter that releases a C handle with its library's own function, so every handle has
/// one owning alias: `std::unique_ptr<sd_bus, Free<sd_bus_flush_close_unref>>`.
template <auto Fn>
struct Free {
    void operator()(auto* p) const noexcept { Fn(p); }
};

}  // namespace vimo
