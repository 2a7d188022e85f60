// SPDX-License-Identifier: Apache-2.0
// PIN management of the module.
#pragma once

#include "secure.h"

namespace vimo {

/// A PIN of n decimal digits, each drawn uniformly from the cryptographic random source;
/// empty for n <= 0. A random source that cannot deliver ends the process, since no PIN
/// may be made without it.
SecretString randPIN(int n);

}  // namespace vimo
