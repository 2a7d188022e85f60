// SPDX-License-Identifier: Apache-2.0
#include "support/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>

extern char** environ;

namespace vimo::testing {
namespace {

using Clock = std::chrono::steady_clock;

/// A child that has gone away must not kill the test with SIGPIPE while it is fed.
void ignoreBrokenPipes()
{
    static const bool done = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

std::chrono::milliseconds remaining(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : 0ms;
}

/// argv and envp for execve, built before fork so the child only calls exec.
class ExecImage {
public:
    ExecImage(const std::string& path, const ChildOptions& options) : m_path(path)
    {
        m_strings.push_back(path);
        for (const auto& arg : options.args) m_strings.push_back(arg);
        m_argc = m_strings.size();
        std::set<std::string> overridden;
        for (const auto& [name, value] : options.env) overridden.insert(name);
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            if (!overridden.contains(std::string(text.substr(0, text.find('=')))))
                m_strings.emplace_back(text);
        }
        for (const auto& [name, value] : options.env) m_strings.push_back(name + "=" + value);
        for (std::size_t i = 0; i < m_strings.size(); ++i) {
            if (i == m_argc) m_pointers.push_back(nullptr);
            m_pointers.push_back(m_strings[i].data());
        }
        if (m_argc == m_strings.size()) m_pointers.push_back(nullptr);
        m_pointers.push_back(nullptr);
        m_cwd = options.cwd;
    }

    /// Runs in the child; never returns.
    [[noreturn]] void Exec()
    {
        if (!m_cwd.empty() && ::chdir(m_cwd.c_str()) != 0) {
            std::perror("chdir");
            ::_exit(127);
        }
        ::execve(m_path.c_str(), m_pointers.data(), m_pointers.data() + m_argc + 1);
        std::perror("execve");
        ::_exit(127);
    }

private:
    std::string m_path;
    std::string m_cwd;
    std::vector<std::string> m_strings;
    std::size_t m_argc = 0;
    std::vector<char*> m_pointers;
};

/// The child starts with the signal state of a fresh process, not the test's.
void resetSignals()
{
    for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGCHLD, SIGHUP})
        std::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void configureTerminal(TerminalOptions options)
{
    struct termios attributes {};
    if (::tcgetattr(STDIN_FILENO, &attributes) != 0) return;
    attributes.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR);
    if (!options.echo) attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &attributes);
}

/// Writes all bytes, waiting while the descriptor is full; false once it is closed.
bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd entry{fd, POLLOUT, 0};
            ::poll(&entry, 1, 100);
            continue;
        }
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int killAndReap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    int waitStatus = 0;
    while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    return ExitStatus(waitStatus);
}

}  // namespace

int ExitStatus(int waitStatus)
{
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

// ---- pipes ------------------------------------------------------------------------------

RunResult RunWithPipes(const std::string& path, const ChildOptions& options, std::string_view input,
                       std::chrono::milliseconds timeout)
{
    ignoreBrokenPipes();
    RunResult result;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return result;
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    if (::pipe2(err, O_CLOEXEC) != 0) return result;

    ExecImage image(path, options);
    const pid_t pid = ::fork();
    if (pid == 0) {
        resetSignals();
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        image.Exec();
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        for (int fd : {in[1], out[0], err[0]}) ::close(fd);
        return result;
    }

    int inFd = in[1];
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
    if (input.empty()) {
        ::close(inFd);
        inFd = -1;
    }
    int outFds[2] = {out[0], err[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    const auto deadline = Clock::now() + timeout;
    bool timedOut = false;
    while (outFds[0] >= 0 || outFds[1] >= 0 || inFd >= 0) {
        if (remaining(deadline) == 0ms) {
            timedOut = true;
            break;
        }
        pollfd entries[3] = {{outFds[0], POLLIN, 0}, {outFds[1], POLLIN, 0}, {inFd, POLLOUT, 0}};
        if (::poll(entries, 3, static_cast<int>(remaining(deadline).count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (outFds[i] < 0 || entries[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(outFds[i], chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(outFds[i]);
                outFds[i] = -1;
            }
        }
        if (inFd >= 0 && entries[2].revents != 0) {
            const ssize_t n = ::write(inFd, input.data(), input.size());
            if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) {
                ::close(inFd);
                inFd = -1;
            }
        }
    }
    for (int fd : {outFds[0], outFds[1], inFd})
        if (fd >= 0) ::close(fd);

    if (timedOut) {
        result.status = killAndReap(pid);
        return result;
    }
    // Both outputs are closed; the child is ending or has handed them on. Give it the rest
    // of the time, then kill it.
    for (;;) {
        int waitStatus = 0;
        const pid_t done = ::waitpid(pid, &waitStatus, WNOHANG);
        if (done == pid) {
            result.status = ExitStatus(waitStatus);
            return result;
        }
        if (done < 0 && errno != EINTR) return result;
        if (remaining(deadline) == 0ms) {
            result.status = killAndReap(pid);
            return result;
        }
        ::usleep(5000);
    }
}

// ---- pseudo-terminal --------------------------------------------------------------------

PtySession::PtySession(const std::string& path, const ChildOptions& options,
                       TerminalOptions terminal)
{
    ExecImage image(path, options);
    start([&image] { image.Exec(); }, terminal);
}

PtySession::PtySession(std::function<int()> body, TerminalOptions terminal)
{
    start(
        [&body] {
            const int status = body();
            std::cout.flush();
            std::fflush(nullptr);
            ::_exit(status);
        },
        terminal);
}

void PtySession::start(const std::function<void()>& inChild, TerminalOptions terminal)
{
    ignoreBrokenPipes();
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = ::forkpty(&m_master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        resetSignals();
        configureTerminal(terminal);
        inChild();
        ::_exit(127);
    }
    if (pid < 0) {
        m_master = -1;
        return;
    }
    m_pid = pid;
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
}

PtySession::~PtySession()
{
    if (m_pid > 0 && !m_reaped) killAndReap(m_pid);
    if (m_master >= 0) ::close(m_master);
}

bool PtySession::readOutput(std::chrono::milliseconds wait)
{
    if (m_closed || m_master < 0) return false;
    pollfd entry{m_master, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
    if (ready <= 0) return true;
    char chunk[4096];
    const ssize_t n = ::read(m_master, chunk, sizeof chunk);
    if (n > 0) {
        m_output.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    // EIO: every descriptor of the slave side is closed.
    m_closed = true;
    return false;
}

bool PtySession::WaitFor(std::string_view text, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const std::size_t found = m_output.find(text, m_matched);
        if (found != std::string::npos) {
            m_matched = found + text.size();
            return true;
        }
        if (remaining(deadline) == 0ms) return false;
        if (!readOutput(std::min(remaining(deadline), std::chrono::milliseconds(100))) &&
            m_closed) {
            const std::size_t last = m_output.find(text, m_matched);
            if (last == std::string::npos) return false;
            m_matched = last + text.size();
            return true;
        }
    }
}

void PtySession::Send(std::string_view bytes)
{
    if (m_master >= 0) writeAll(m_master, bytes);
}

void PtySession::SendEof()
{
    struct termios attributes {};
    const char eof =
        ::tcgetattr(m_master, &attributes) == 0 ? static_cast<char>(attributes.c_cc[VEOF]) : '\x04';
    Send(std::string_view(&eof, 1));
}

void PtySession::Signal(int signal)
{
    if (m_pid > 0 && !m_reaped) ::kill(m_pid, signal);
}

int PtySession::Wait(std::chrono::milliseconds timeout)
{
    if (m_pid <= 0) return -1;
    if (m_reaped) return m_status;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int waitStatus = 0;
        const pid_t done = ::waitpid(m_pid, &waitStatus, WNOHANG);
        if (done == m_pid) {
            m_reaped = true;
            m_status = ExitStatus(waitStatus);
            break;
        }
        if (remaining(deadline) == 0ms) {
            m_status = killAndReap(m_pid);
            m_reaped = true;
            break;
        }
        if (!readOutput(std::min(remaining(deadline), std::chrono::milliseconds(20))))
            ::usleep(5000);
    }
    // What the child wrote before it ended is still buffered in the terminal.
    while (!m_closed && readOutput(0ms)) {
        pollfd entry{m_master, POLLIN, 0};
        if (::poll(&entry, 1, 0) <= 0) break;
    }
    return m_status;
}

std::string PtySession::Output()
{
    while (!m_closed && m_master >= 0) {
        pollfd entry{m_master, POLLIN, 0};
        if (::poll(&entry, 1, 0) <= 0 || !readOutput(0ms)) break;
    }
    return m_output;
}

std::string PtySession::Unmatched()
{
    Output();
    return m_output.substr(m_matched);
}

}  // namespace vimo::testing
