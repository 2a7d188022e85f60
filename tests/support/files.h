// SPDX-License-Identifier: Apache-2.0
// Whole files and their permission bits, for tests that check what programs write.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace vimo::testing {

/// The bytes of a file; empty when it cannot be read.
std::string ReadText(const std::filesystem::path& path);
/// Creates or truncates a file with exactly these bytes.
void WriteText(const std::filesystem::path& path, const std::string& bytes);
/// The process's umask, left as it was.
mode_t CurrentUmask();
/// The permission bits of a file; 0 when it cannot be examined.
mode_t PermissionsOf(const std::filesystem::path& path);

}  // namespace vimo::testing
