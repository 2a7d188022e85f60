// SPDX-License-Identifier: Apache-2.0
// Drives programs from tests: under a pseudo-terminal, the way an operator sees them, or
// with plain pipes. Every wait is bounded, so a hung program fails its test instead of
// hanging the run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vimo::testing {

using namespace std::chrono_literals;

/// Bound of every wait unless a test gives its own.
inline constexpr std::chrono::milliseconds kDefaultTimeout = 20s;

/// Variables added to (or replacing those of) the test's own environment.
using Environment = std::vector<std::pair<std::string, std::string>>;

/// How the child of a session or a pipe run is started.
struct ChildOptions {
    std::vector<std::string> args;  ///< Arguments after the program name.
    Environment env = {};
    std::string cwd = {};  ///< Working directory; the test's own when empty.
};

/// The exit status of a waited child: its exit code, or 128 + signal when a signal ended
/// it (-1 when it could not be waited for).
int ExitStatus(int waitStatus);

/// Outcome of a program run with pipes.
struct RunResult {
    int status = -1;  ///< As ExitStatus; 128 + SIGKILL when the timeout killed it.
    std::string out;
    std::string err;
};

/// Runs a program with `input` on its standard input (closed afterwards) and collects its
/// standard output and error until it ends or the timeout kills it.
RunResult RunWithPipes(const std::string& path, const ChildOptions& options = {},
                       std::string_view input = {},
                       std::chrono::milliseconds timeout = kDefaultTimeout);

/// Terminal settings of a session's pseudo-terminal. By default the line discipline neither
/// echoes input nor turns "\n" into "\r\n", so Output() is exactly what the child wrote;
/// line editing, signal characters and CR-to-LF on input stay as on a real terminal.
struct TerminalOptions {
    bool echo = false;
};

/// A child process whose standard input, output and error are the slave side of a new
/// pseudo-terminal, which is also its controlling terminal.
class PtySession {
public:
    /// Starts a program.
    explicit PtySession(const std::string& path, const ChildOptions& options = {},
                        TerminalOptions terminal = {});
    /// Runs `body` in a forked copy of the test process; its result is the exit status.
    /// The copy must stay within what is safe after fork in a single-threaded process.
    explicit PtySession(std::function<int()> body, TerminalOptions terminal = {});
    /// Kills the child if it still runs.
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    /// False when the pseudo-terminal or the child could not be made.
    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    /// The master side; tcgetattr on it reports the slave's attributes.
    int MasterFd() const { return m_master; }

    /// Waits until `text` appears in the output after the end of the last match, and moves
    /// the match position past it. False when the timeout passes or the child closes the
    /// terminal first.
    bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = kDefaultTimeout);
    /// Writes bytes as if typed.
    void Send(std::string_view bytes);
    /// Sends the end-of-file character; it ends input when it starts a line.
    void SendEof();
    void Signal(int signal);
    /// Waits for the child to end, collecting its output; kills it when the timeout passes.
    /// Returns its status as ExitStatus.
    int Wait(std::chrono::milliseconds timeout = kDefaultTimeout);
    /// Everything the child wrote so far.
    std::string Output();
    /// What the child wrote after the last WaitFor match.
    std::string Unmatched();

private:
    void start(const std::function<void()>& inChild, TerminalOptions terminal);
    /// Reads what is available within `wait`; false once the terminal is closed.
    bool readOutput(std::chrono::milliseconds wait);

    pid_t m_pid = -1;
    int m_master = -1;
    bool m_closed = false;
    bool m_reaped = false;
    int m_status = -1;
    std::string m_output;
    std::size_t m_matched = 0;
};

}  // namespace vimo::testing
