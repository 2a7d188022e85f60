// SPDX-License-Identifier: Apache-2.0
// File-system pieces the module's durable files and channel pipes share.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <utility>

#include "vimo/error.h"

namespace vimo::softmodule {

/// An owned file descriptor; negative means none.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset()
    {
        if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
    }

private:
    int m_fd = -1;
};

/// Makes the entries of `dir` durable (a file created or linked there survives a crash);
/// a DeviceError "cannot sync <dir>: <reason>" otherwise.
Result<void> SyncDirectory(const std::filesystem::path& dir);

}  // namespace vimo::softmodule
