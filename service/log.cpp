// SPDX-License-Identifier: Apache-2.0
#include "log.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vimo::softmodule {
namespace {

// systemd sets JOURNAL_STREAM when standard error is connected to the journal.
bool stderrIsJournal()
{
    static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    return journal;
}

void writeLine(const char* journalPrefix, const char* level, std::string_view text)
{
    std::string line = stderrIsJournal() ? journalPrefix : std::string("vimo-softmodule: ") + level;
    line.append(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void LogInfo(std::string_view text) { writeLine("<6>", "", text); }
void LogWarning(std::string_view text) { writeLine("<4>", "warning: ", text); }
void LogError(std::string_view text) { writeLine("<3>", "error: ", text); }

}  // namespace vimo::softmodule
