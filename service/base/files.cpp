// SPDX-License-Identifier: Apache-2.0
#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <string>

#include "vimo/core/system_error.h"

namespace vimo::softmodule {

std::string OctalMode(mode_t mode)
{
    std::string digits(4, '0');
    for (auto digit = digits.rbegin(); digit != digits.rend(); ++digit, mode >>= 3)
        *digit = static_cast<char>('0' + (mode & 07U));
    return digits;
}

Result<void> SyncDirectory(const std::filesystem::path& dir)
{
    const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0)
        return FailSystemCall(ErrorKind::DeviceError, "cannot sync " + dir.string());
    return {};
}

Result<Fd> LockDirectory(const std::filesystem::path& dir)
{
    const auto file = dir / "lock";
    Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return FailSystemCall(ErrorKind::DeviceError, "cannot open " + file.string());
    // flock, not fcntl locks: those would be dropped by any close of the file in this process.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return Fail(ErrorKind::DeviceError,
                        "state directory " + dir.string() + " is in use by another module");
        return FailSystemCall(ErrorKind::DeviceError, "cannot lock " + file.string());
    }
    return fd;
}

}  // namespace vimo::softmodule
