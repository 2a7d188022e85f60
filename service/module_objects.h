// SPDX-License-Identifier: Apache-2.0
// The module's parts below the bus connection, built in one place for the module, the
// fuzzers and the benchmarks: the settings, the devices with their stores, the sessions and
// the six bus objects on them.
#pragma once

#include <systemd/sd-bus.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "base/settings.h"
#include "objects/certificate_object.h"
#include "objects/context.h"
#include "objects/crypto_object.h"
#include "objects/manager_object.h"
#include "objects/root_object.h"
#include "objects/session_object.h"
#include "objects/tlcp_object.h"
#include "sessions/sessions.h"
#include "store/device.h"
#include "store/seal.h"
#include "vimo/error.h"

namespace vimo::softmodule {

/// The configured devices in their order, each with its store in `stateDir` opened or made.
/// When the list of known devices cannot be read no store is made (a missing store could
/// not be told from a new device): every device is broken then, for that reason.
std::vector<std::unique_ptr<Device>> OpenDevices(const Settings& settings,
                                                 const std::filesystem::path& stateDir,
                                                 const Sealer& sealer);

/// Members are destroyed in reverse order: the objects first, then the sessions end, and
/// the stores close last.
struct ModuleObjects {
    /// Opens the devices (OpenDevices) and builds the sessions and the objects on them. The
    /// stores keep a reference to `sealer`, which must outlive this.
    ModuleObjects(Settings settings, const std::filesystem::path& stateDir, const Sealer& sealer);
    ModuleObjects(const ModuleObjects&) = delete;
    ModuleObjects& operator=(const ModuleObjects&) = delete;

    /// Serves every object on the connection.
    Result<void> Register(sd_bus* connection);

    Settings settings;
    DeviceRegistry devices;
    Sessions sessions;
    Context context;
    RootObject root;
    SessionObject session;
    ManagerObject manager;
    CryptoObject crypto;
    CertificateObject certificate;
    TlcpObject tlcp;
};

}  // namespace vimo::softmodule
