// SPDX-License-Identifier: Apache-2.0
// The subcommands of vimo-cli that initialise the module and change its PINs. Each asks
// for every PIN before it calls the module, prints its own failure line and returns the
// error; nothing is printed on success.
#pragma once

#include "vimo/error.h"

namespace vimo::cli {

/// `init` (reset false) and `reset` (reset true): the current administrator PIN, then a
/// new administrator and a new user PIN, each typed twice.
Result<void> subcmdInitialize(bool reset);

/// `pin`: the administrator PIN, the PIN type to change (0 administrator, 1 user), the
/// user's current PIN for type 1, and the new PIN twice. The administrator logs in.
Result<void> subcmdChangePIN();

/// `unlock`: the administrator PIN and the user's new PIN twice.
Result<void> subcmdUnlockUser();

}  // namespace vimo::cli
