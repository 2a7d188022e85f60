// SPDX-License-Identifier: Apache-2.0
// What code under test prints to standard output.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace vimo::testing {

/// Everything written to std::cout while `action` runs.
template <class Action>
std::string CaptureStdout(Action&& action)
{
    std::ostringstream captured;
    std::streambuf* original = std::cout.rdbuf(captured.rdbuf());
    action();
    std::cout.rdbuf(original);
    return captured.str();
}

}  // namespace vimo::testing
