// SPDX-License-Identifier: Apache-2.0
// The running module: settings, devices, the bus connection with its objects and the
// event loop that serves them until SIGTERM or SIGINT.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vimo/error.h"

namespace vimo::softmodule {

struct Options {
    /// "system", "session" or a D-Bus address.
    std::string bus = "system";
    std::optional<std::filesystem::path> config;
    std::filesystem::path stateDir = "/var/lib/vimo-softmodule";
    /// Where TLCP channels make their private directories of pipes (created when needed).
    std::filesystem::path runtimeDir = "/run/vimo-softmodule";
};

class Module {
public:
    /// Loads the settings, connects, prepares the state directory (created mode 0700) and
    /// takes its lock for the module's lifetime, loads the master key, opens or creates
    /// every device's store, registers the objects and only then takes the service name, so
    /// that a client never sees the name before the objects. A name owned already is
    /// refused before the state directory is touched. Each failure is an error whose text
    /// says what is wrong: a bad config, an unreachable bus, a name already owned, an
    /// unusable state directory or one in use by another module, a master key missing
    /// beside existing stores.
    static Result<std::unique_ptr<Module>> Start(const Options& options);

    /// Serves calls until SIGTERM or SIGINT (after finishing the call in progress; calls
    /// still pending, such as a TLCP.Create, are answered as their sessions end), or until
    /// the bus connection is lost, which is an error.
    Result<void> Run();

    ~Module();

    struct State;

private:
    explicit Module(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace vimo::softmodule
