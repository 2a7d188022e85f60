// SPDX-License-Identifier: Apache-2.0
#include "files.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vimo::softmodule {

Result<void> SyncDirectory(const std::filesystem::path& dir)
{
    const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0)
        return Fail(ErrorKind::DeviceError, "cannot sync " + dir.string() + ": " + std::strerror(errno));
    return {};
}

}  // namespace vimo::softmodule
