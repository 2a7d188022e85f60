// SPDX-License-Identifier: Apache-2.0
// `vimo-cli info`: what an administrator checks first. The module's devices, and of the
// default device its state, its description and the state of both PINs. Needs no PIN.
#pragma once

#include "vimo/error.h"

namespace vimo::cli {

enum class InfoFormat { Text, Json };

/// Prints the report on standard output; on a failed call prints "[ERR] <member>: <error>"
/// instead and returns the error. With `namedDevice` (--device) the report is of that
/// device, and the text calls it "Device" rather than "Default device".
Result<void> subcmdInfo(InfoFormat format, bool namedDevice = false);

}  // namespace vimo::cli
