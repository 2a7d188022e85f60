// SPDX-License-Identifier: Apache-2.0
// Questions that several of the tester's procedures ask, with their exact texts.
#pragma once

#include <cstdint>

#include "vimo/programs/console.h"

namespace vimo {

/// Asks "请输入会话ID: " (ASCII colon): the session id answered, 0 when it is not a number.
inline std::uint32_t AskSessionId()
{
    return console::AskNumber<std::uint32_t>("请输入会话ID: ");
}

}  // namespace vimo
