// SPDX-License-Identifier: Apache-2.0
#include "support/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/files.h"
#include "support/pty_session.h"

extern char** environ;

namespace vimo::testing {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Starts `program` with standard output to `outFd` (when >= 0) and standard error to the
// file `errFile` (appended); the pid, or -1.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, int outFd,
            const std::filesystem::path& errFile)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (outFd < 0) posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for the child to end, killing it when it outlives the bound; its ExitStatus.
int reap(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
    int status = 0;
    while (true) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return ExitStatus(status);
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return ExitStatus(status);
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

// Reads one line from fd within the bound; empty on timeout or end of file.
std::string readLine(int fd)
{
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kPollInterval.count())) <= 0) continue;
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) break;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return {};
}

}  // namespace

PrivateBus::PrivateBus()
{
    const auto config = m_dir.Path() / "bus.conf";
    std::ofstream(config) << "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:path="
                          << (m_dir.Path() / "socket").string()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             // Lower than a stock bus allows, so that a client which sends
                             // more calls at once than a bus lets it is caught at once.
                             "  <limit name=\"max_replies_per_connection\">32</limit>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             // Any Unix user may connect, for tests that call as a second user.
                             "    <allow user=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    m_pid =
        spawn("dbus-daemon", {"--nofork", "--config-file=" + config.string(), "--print-address"},
              fds[1], m_dir.Path() / "daemon.log");
    ::close(fds[1]);
    if (m_pid > 0) m_address = readLine(fds[0]);
    ::close(fds[0]);
    if (m_address.empty())
        ADD_FAILURE() << "dbus-daemon did not start: " << ReadText(m_dir.Path() / "daemon.log");
}

PrivateBus::~PrivateBus()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        reap(m_pid);
    }
}

ModuleProcess::ModuleProcess(std::string busAddress, std::filesystem::path stateDir,
                             std::string config)
    : m_address(std::move(busAddress)), m_stateDir(std::move(stateDir))
{
    if (!config.empty()) {
        m_config = m_files.Path() / "softmodule.conf";
        std::ofstream(*m_config) << config;
    }
}

ModuleProcess::~ModuleProcess()
{
    if (m_pid > 0) Kill(SIGTERM);
}

std::vector<std::string> ModuleProcess::Arguments() const
{
    std::vector<std::string> args{"--bus", m_address, "--state-dir", m_stateDir.string()};
    if (m_config) {
        args.push_back("--config");
        args.push_back(m_config->string());
    }
    return args;
}

Result<void> ModuleProcess::Start()
{
    if (m_pid > 0) return Fail("the module is already running");
    m_pid = spawn(VIMO_SOFTMODULE_BIN, Arguments(), -1, m_files.Path() / "module.log");
    if (m_pid <= 0) return Fail("cannot start " + std::string(VIMO_SOFTMODULE_BIN));
    auto client = bus::OpenBusAt(m_address);
    if (!client) return std::unexpected(client.error());

    const auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return Fail("the module exited with status " + std::to_string(ExitStatus(status)) +
                        ": " + Log());
        }
        if (bus::CallMethod<std::uint32_t>(client->get(), bus::kRoot, "GetState")) return {};
        std::this_thread::sleep_for(kPollInterval);
    }
    return Fail("the module did not answer in time: " + Log());
}

int ModuleProcess::Kill(int signal)
{
    if (m_pid <= 0) return -1;
    ::kill(m_pid, signal);
    const int status = reap(m_pid);
    m_pid = -1;
    return status;
}

Result<void> ModuleProcess::Restart()
{
    if (m_pid > 0) Kill(SIGTERM);
    return Start();
}

std::string ModuleProcess::Log() const
{
    return ReadText(m_files.Path() / "module.log");
}

void ModuleTest::SetUp()
{
    ASSERT_FALSE(m_bus.Address().empty());
    ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus.Address().c_str(), 1), 0);
    m_module = std::make_unique<ModuleProcess>(m_bus.Address(), m_stateDir.Path(), Config());
    auto started = m_module->Start();
    ASSERT_TRUE(started) << started.error().message;
    auto client = bus::OpenBusAt(m_bus.Address());
    ASSERT_TRUE(client) << client.error().message;
    m_client = std::move(*client);
}

void ModuleTest::TearDown()
{
    m_client.reset();
    m_module.reset();
}

}  // namespace vimo::testing
