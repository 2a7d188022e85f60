// SPDX-License-Identifier: Apache-2.0
#include "vimo/programs/termios.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include "vimo/programs/console.h"

namespace vimo {
namespace {

/// Attributes to put back if a signal ends the process during PIN entry. Written before
/// the handlers are installed and only read by them.
Termios g_attributesOnSignal;

extern "C" void restoreTerminalAndReraise(int signal)
{
    const int savedErrno = errno;
    ::syscall(SYS_ioctl, STDIN_FILENO, kTCSETS, &g_attributesOnSignal);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(signal, &defaultAction, nullptr);
    // Still blocked inside this handler: delivered with the default action when it returns.
    ::raise(signal);
    errno = savedErrno;
}

/// For the lifetime of the guard, the signals that end a process from the keyboard or
/// by request restore the terminal first. Only signals left at their default action are
/// taken over; a program that ignores or handles one keeps its choice.
class SignalGuard {
public:
    explicit SignalGuard(const Termios& saved)
    {
        g_attributesOnSignal = saved;
        for (auto& entry : m_entries) {
            struct sigaction current {};
            if (::sigaction(entry.signal, nullptr, &current) != 0) continue;
            if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0) continue;
            struct sigaction action {};
            action.sa_handler = restoreTerminalAndReraise;
            sigemptyset(&action.sa_mask);
            for (const auto& other : m_entries) sigaddset(&action.sa_mask, other.signal);
            entry.installed = ::sigaction(entry.signal, &action, &entry.previous) == 0;
        }
    }
    ~SignalGuard()
    {
        for (auto& entry : m_entries)
            if (entry.installed) ::sigaction(entry.signal, &entry.previous, nullptr);
    }
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

private:
    struct Entry {
        int signal;
        struct sigaction previous {};
        bool installed = false;
    };
    std::array<Entry, 3> m_entries{{{SIGINT}, {SIGTERM}, {SIGQUIT}}};
};

/// Puts saved attributes back on standard input when the scope ends, whatever ended it.
class AttributeRestorer {
public:
    explicit AttributeRestorer(const Termios& saved) : m_saved(saved) {}
    ~AttributeRestorer() { (void)tcSetAttr(STDIN_FILENO, m_saved); }
    AttributeRestorer(const AttributeRestorer&) = delete;
    AttributeRestorer& operator=(const AttributeRestorer&) = delete;

private:
    Termios m_saved;
};

}  // namespace

Result<void> ioctl(int fd, unsigned long request, void* arg)
{
    if (::syscall(SYS_ioctl, fd, request, arg) == -1) return Fail(std::strerror(errno));
    return {};
}

Result<Termios> tcGetAttr(int fd)
{
    Termios attributes;
    if (auto done = ioctl(fd, kTCGETS, &attributes); !done) return std::unexpected(done.error());
    return attributes;
}

Result<void> tcSetAttr(int fd, const Termios& attributes)
{
    Termios copy = attributes;
    return ioctl(fd, kTCSETS, &copy);
}

Result<SecretString> GetPIN(std::string_view roleWord)
{
    return GetSecret("请输入" + std::string(roleWord) + "PIN:");
}

Result<SecretString> GetSecret(std::string_view prompt)
{
    const auto saved = tcGetAttr(STDIN_FILENO);
    if (!saved) return std::unexpected(saved.error());

    console::Prompt(prompt);
    SecretString pin;
    {
        const SignalGuard signals(*saved);
        const AttributeRestorer restorer(*saved);
        Termios hidden = *saved;
        hidden.Lflag &= ~(kLocalEcho | kLocalCanonical);
        (void)tcSetAttr(STDIN_FILENO, hidden);
        (void)console::ReadSecretWord(pin);
    }
    if (!prompt.empty()) std::cout << '\n';
    std::cout.flush();
    return pin;
}

}  // namespace vimo
