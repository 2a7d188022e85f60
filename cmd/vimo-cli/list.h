// SPDX-License-Identifier: Apache-2.0
// `vimo-cli list`: what each device holds. Its key pairs (present or not) and its
// certificates with subject and validity. Reading them needs a login, so the user PIN of
// each device is asked for first, in the module's device order; then the report is printed.
#pragma once

#include <optional>
#include <string>

#include "info.h"
#include "vimo/error.h"

namespace vimo::cli {

/// Lists every device, or only the one chosen with --device. On a failure prints its
/// "[ERR] <step>: <error>" line instead of the report and returns the error.
Result<void> subcmdList(InfoFormat format, const std::optional<std::string>& device);

}  // namespace vimo::cli
