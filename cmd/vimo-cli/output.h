// SPDX-License-Identifier: Apache-2.0
// What vimo-cli says besides its results. Prompts go to standard output, as every
// subcommand always showed them; the lines added for people (a word succeeded, what a PIN
// code means, which word is wrong) go to standard error, so that what a subcommand writes
// to standard output stays what scripts have read from it. --quiet drops prompts and
// success lines.
#pragma once

#include <cstdint>
#include <string_view>

namespace vimo::cli {

/// --quiet: no prompts and no success lines from now on.
void SetQuiet(bool quiet);
bool Quiet();

/// Shows a prompt as it is (a heading line brings its own line feed), unless quiet.
void ShowPrompt(std::string_view text);

/// The line that says a subcommand succeeded, on standard error, unless quiet.
void ReportSuccess(std::string_view line);

/// A line for people on standard error, shown even when quiet.
void Note(std::string_view line);

/// What a PIN result code means, on its own line after the line that reports the code:
/// "wrong PIN" for kPinResultIncorrect, "PIN locked" for kPinResultLocked; nothing for
/// other codes.
void ExplainPinResult(std::uint32_t result);

}  // namespace vimo::cli
