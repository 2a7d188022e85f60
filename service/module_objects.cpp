// SPDX-License-Identifier: Apache-2.0
#include "module_objects.h"

#include "base/log.h"
#include "store/known_devices.h"

namespace vimo::softmodule {

std::vector<std::unique_ptr<Device>> OpenDevices(const Settings& settings,
                                                 const std::filesystem::path& stateDir,
                                                 const Sealer& sealer)
{
    std::vector<std::unique_ptr<Device>> devices;
    auto known = KnownDevices::Load(stateDir, sealer);
    if (!known) {
        LogError(known.error().message);
        for (const auto& name : settings.devices)
            devices.push_back(std::make_unique<Device>(name, known.error().message));
        return devices;
    }
    for (const auto& name : settings.devices)
        devices.push_back(Device::Open(name, stateDir, sealer, settings, *known));
    return devices;
}

ModuleObjects::ModuleObjects(Settings s, const std::filesystem::path& stateDir,
                             const Sealer& sealer)
    : settings(std::move(s)),
      devices(OpenDevices(settings, stateDir, sealer)),
      sessions(settings, devices),
      context{settings, devices, sessions},
      root(context),
      session(context),
      manager(context),
      crypto(context),
      certificate(context),
      tlcp(context)
{
}

Result<void> ModuleObjects::Register(sd_bus* connection)
{
    for (auto registered :
         {root.Register(connection), session.Register(connection), manager.Register(connection),
          crypto.Register(connection), certificate.Register(connection), tlcp.Register(connection)})
        if (!registered) return registered;
    return {};
}

}  // namespace vimo::softmodule
