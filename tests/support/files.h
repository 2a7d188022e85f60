// SPDX-License-Identifier: Apache-2.0
// Scratch directories, whole files and their permission bits, for tests that check what
// programs write.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "vimo/secure.h"

namespace vimo::testing {

/// A fresh directory under the temporary directory, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

/// The bytes of a file; empty when it cannot be read.
std::string ReadText(const std::filesystem::path& path);
/// Creates or truncates a file with exactly these bytes.
void WriteText(const std::filesystem::path& path, const std::string& bytes);
/// The bytes of a file; empty when it cannot be read.
Bytes ReadBytes(const std::filesystem::path& path);
/// Creates or truncates a file with exactly these bytes.
void WriteBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
/// The process's umask, left as it was.
mode_t CurrentUmask();
/// The permission bits of a file; 0 when it cannot be examined.
mode_t PermissionsOf(const std::filesystem::path& path);

}  // namespace vimo::testing
