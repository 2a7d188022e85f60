// SPDX-License-Identifier: Apache-2.0
// Questions that several of the tester's procedures ask, with their exact texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vimo/programs/console.h"

namespace vimo {

/// The two colons the questions end with: ASCII and a space, or full width.
inline constexpr std::string_view kAsciiColon = ": ";
inline constexpr std::string_view kWideColon = "：";

/// Asks "请输入会话ID" and `colon`: the session id answered, 0 when it is not a number.
inline std::uint32_t AskSessionId(std::string_view colon = kAsciiColon)
{
    return console::AskNumber<std::uint32_t>("请输入会话ID" + std::string(colon));
}

}  // namespace vimo
