// SPDX-License-Identifier: Apache-2.0
// Log lines of the module on standard error. journald reads the priority prefix when it
// owns the stream; on a terminal the lines carry a plain level word instead. When standard
// error goes nowhere (closed or /dev/null, as when a bus starts the module without
// systemd), the lines go to syslog. Callers
// pass only names, counts and error texts: never a PIN, proof, key, salt or plaintext.
// Every call writes exactly one line.
#pragma once

#include <string_view>

namespace vimo::softmodule {

void LogInfo(std::string_view text);
void LogWarning(std::string_view text);
void LogError(std::string_view text);

}  // namespace vimo::softmodule
