// SPDX-License-Identifier: Apache-2.0
// The openssl command line, the independent implementation tests check results against.
#pragma once

#include <filesystem>
#include <string>

namespace vimo::testing {

/// Runs `openssl <arguments>` in `dir` through the shell, its output discarded; whether
/// it succeeded. File names in `arguments` are relative to `dir`.
bool RunOpenssl(const std::filesystem::path& dir, const std::string& arguments);

}  // namespace vimo::testing
