// SPDX-License-Identifier: Apache-2.0
// How long a PIN can be, for the module's settings and for the programs that read PINs.
#pragma once

#include <cstddef>

namespace vimo {

/// The longest PIN, in bytes, that any module configuration accepts (max_pin_length may be
/// set up to it). Programs refuse longer input before it reaches the module, where it
/// would cost a retry.
inline constexpr std::size_t kLongestPin = 1024;

}  // namespace vimo
