// SPDX-License-Identifier: Apache-2.0
// A private message bus and the software module on it, for tests that talk to the
// module the way clients do. Every wait is bounded; everything started is stopped and
// every temporary file removed on destruction.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "vimo/core/bus.h"
#include "vimo/error.h"

namespace vimo::testing {

/// dbus-daemon on a unix socket in a temporary directory, allowing everything to everyone.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    /// The daemon's address; empty when it did not start (the constructor adds a failure).
    const std::string& Address() const { return m_address; }

private:
    TempDir m_dir;
    pid_t m_pid = -1;
    std::string m_address;
};

/// One run of vimo-softmodule on a bus.
class ModuleProcess {
public:
    /// `config` is the text of a config file; none is passed when it is empty.
    ModuleProcess(std::string busAddress, std::filesystem::path stateDir, std::string config = {});
    ~ModuleProcess();
    ModuleProcess(const ModuleProcess&) = delete;
    ModuleProcess& operator=(const ModuleProcess&) = delete;

    /// Starts the module and waits until it answers GetState; an error says why not
    /// (it exited, with its log, or did not answer in time).
    Result<void> Start();
    /// Sends the signal and waits for the process to end; its exit status (as ExitStatus).
    int Kill(int signal);
    /// Kill(SIGTERM) if it still runs, then Start().
    Result<void> Restart();
    bool Running() const { return m_pid > 0; }
    /// The running module's process id; -1 when it does not run.
    pid_t Pid() const { return m_pid; }
    /// What the module wrote to standard error, over all its runs.
    std::string Log() const;

    /// The command line arguments the module is started with.
    std::vector<std::string> Arguments() const;

private:
    std::string m_address;
    std::filesystem::path m_stateDir;
    TempDir m_files;
    std::optional<std::filesystem::path> m_config;
    pid_t m_pid = -1;
};

/// A private bus, a fresh state directory and the module serving it, with a client
/// connection. DBUS_SYSTEM_BUS_ADDRESS points at the private bus for child programs.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Config text the module starts with; none by default.
    virtual std::string Config() const { return {}; }

    /// Calls a member of the module on the private bus.
    template <class... Out, class... In>
    Result<std::tuple<Out...>> Call(const bus::Object& object, const char* member, const In&... in)
    {
        return bus::CallMethod<Out...>(m_client.get(), object, member, in...);
    }

    const std::filesystem::path& StateDir() const { return m_stateDir.Path(); }
    const std::string& Address() const { return m_bus.Address(); }
    ModuleProcess& Module() { return *m_module; }
    sd_bus* Client() const { return m_client.get(); }

private:
    PrivateBus m_bus;
    TempDir m_stateDir;
    std::unique_ptr<ModuleProcess> m_module;
    bus::Bus m_client;
};

}  // namespace vimo::testing
