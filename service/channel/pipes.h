// SPDX-License-Identifier: Apache-2.0
// The private directory of one channel and its two named pipes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <utility>

#include "vimo/error.h"

namespace vimo::softmodule::channel {

/// The private directory of a channel and its two pipes; removed on destruction.
class PipeDirectory {
public:
    static Result<PipeDirectory> Make(const std::filesystem::path& runtimeDir, uid_t uid);
    PipeDirectory(PipeDirectory&& other) noexcept : m_dir(std::exchange(other.m_dir, {})) {}
    PipeDirectory& operator=(PipeDirectory&&) = delete;
    ~PipeDirectory();
    std::filesystem::path Send() const { return m_dir / "send"; }
    std::filesystem::path Receive() const { return m_dir / "receive"; }

private:
    explicit PipeDirectory(std::filesystem::path dir) : m_dir(std::move(dir)) {}
    std::filesystem::path m_dir;
};

}  // namespace vimo::softmodule::channel
