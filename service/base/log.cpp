// SPDX-License-Identifier: Apache-2.0
#include "base/log.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vimo::softmodule {
namespace {

enum class Sink {
    Journal,  ///< standard error is the journal's stream, which reads "<N>" priorities
    Stderr,   ///< a terminal, a pipe or a file someone reads
    Syslog,   ///< standard error goes nowhere (closed, /dev/null), as when a bus starts us
};

bool isDevNull(const struct stat& st)
{
    struct stat null {};
    return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev;
}

Sink chooseSink()
{
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0 || isDevNull(st)) {
        ::openlog("vimo-softmodule", LOG_PID, LOG_DAEMON);
        return Sink::Syslog;
    }
    // systemd sets JOURNAL_STREAM when standard error is connected to the journal.
    return std::getenv("JOURNAL_STREAM") != nullptr ? Sink::Journal : Sink::Stderr;
}

Sink sink()
{
    static const Sink chosen = chooseSink();
    return chosen;
}

// One entry is one line whatever the text holds (SQLite's check reports span lines): line
// breaks become " | " and other control characters '?', so no text can forge an entry.
void appendOneLine(std::string& line, std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            line.append(" | ");
        } else {
            line.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
        }
    }
}

void writeLine(int priority, const char* level, std::string_view text)
{
    if (sink() == Sink::Syslog) {
        std::string line = level;
        appendOneLine(line, text);
        ::syslog(priority, "%s", line.c_str());
        return;
    }
    std::string line = sink() == Sink::Journal ? "<" + std::to_string(priority) + ">"
                                               : std::string("vimo-softmodule: ") + level;
    appendOneLine(line, text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void LogInfo(std::string_view text)
{
    writeLine(LOG_INFO, "", text);
}
void LogWarning(std::string_view text)
{
    writeLine(LOG_WARNING, "warning: ", text);
}
void LogError(std::string_view text)
{
    writeLine(LOG_ERR, "error: ", text);
}

}  // namespace vimo::softmodule
