// SPDX-License-Identifier: Apache-2.0
// The module's wire values as its clients write them: written out here rather than taken
// from the code under test, so that a wrong constant there shows as a failing test.
#pragma once

#include <cstdint>
#include <string>

namespace vimo::testing {

/// PIN types.
inline constexpr std::uint32_t kAdmin = 0;
inline constexpr std::uint32_t kUser = 1;

/// Session-key algorithm ids.
inline constexpr std::uint32_t kSm4Ecb = 1025;
inline constexpr std::uint32_t kSm4Cbc = 1026;

/// Results of a PIN attempt.
inline constexpr std::uint32_t kPinIncorrect = 0x0A000024;
inline constexpr std::uint32_t kPinLocked = 0x0A000025;

/// The PIN of both roles in a fresh module.
inline const std::string kFactoryPin = "12345678";

}  // namespace vimo::testing
