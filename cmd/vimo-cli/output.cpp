// SPDX-License-Identifier: Apache-2.0
#include "output.h"

#include <iostream>

#include "vimo/connection.h"

namespace vimo::cli {
namespace {

bool g_quiet = false;

}  // namespace

void SetQuiet(bool quiet)
{
    g_quiet = quiet;
}

bool Quiet()
{
    return g_quiet;
}

void ShowPrompt(std::string_view text)
{
    if (g_quiet) return;
    std::cout << text;
    std::cout.flush();
}

void ReportSuccess(std::string_view line)
{
    if (!g_quiet) Note(line);
}

void Note(std::string_view line)
{
    // Standard output first, so that the two streams read in order on one terminal.
    std::cout.flush();
    std::cerr << line << '\n';
}

void ExplainPinResult(std::uint32_t result)
{
    if (result == kPinResultIncorrect) Note("wrong PIN");
    if (result == kPinResultLocked) Note("PIN locked");
}

}  // namespace vimo::cli
