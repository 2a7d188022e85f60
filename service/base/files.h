// SPDX-License-Identifier: Apache-2.0
// File-system pieces the module's durable files and channel pipes share.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "vimo/core/owner.h"
#include "vimo/error.h"

namespace vimo::softmodule {

/// The permission bits of `mode` as four octal digits ("0644"), for messages.
std::string OctalMode(mode_t mode);

/// Makes the entries of `dir` durable (a file created or linked there survives a crash);
/// a DeviceError "cannot sync <dir>: <reason>" otherwise.
Result<void> SyncDirectory(const std::filesystem::path& dir);

/// Takes the exclusive lock of `dir` (on its file "lock", created mode 0600) for as long as
/// the returned descriptor stays open. A DeviceError when another process holds it ("...
/// is in use by another module") or the lock file cannot be used.
Result<Fd> LockDirectory(const std::filesystem::path& dir);

}  // namespace vimo::softmodule
