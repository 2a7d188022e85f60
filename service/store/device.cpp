// SPDX-License-Identifier: Apache-2.0
#include "store/device.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/log.h"
#include "vimo/core/system_error.h"

namespace vimo::softmodule {
namespace {

store::FactorySetup factorySetup(const Settings& settings)
{
    return store::FactorySetup{settings.factoryAdminPin, settings.factoryUserPin,
                               settings.adminMaxRetries, settings.userMaxRetries,
                               settings.sessionTimeout};
}

std::unique_ptr<Device> broken(std::string name, const std::string& reason)
{
    LogError("device " + name + " is unusable: " + reason);
    return std::make_unique<Device>(std::move(name), reason);
}

// A device that cannot be remembered still works; only the loss of its store would then go
// unnoticed, which the log says.
void remember(KnownDevices& known, const std::string& name)
{
    if (auto added = known.Add(name); !added)
        LogError("device " + name + " is not recorded as known, a lost store of it would be " +
                 "replaced unnoticed: " + added.error().message);
}

}  // namespace

std::unique_ptr<Device> Device::Open(std::string name, const std::filesystem::path& stateDir,
                                     const Sealer& sealer, const Settings& settings,
                                     KnownDevices& known)
{
    const auto file = stateDir / (name + store::kStoreExtension);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return broken(std::move(name), SystemCallText("cannot stat " + file.string()));
        if (known.Contains(name))
            return broken(std::move(name),
                          "its store " + file.string() +
                              " is missing; restore it from a backup (a new store would "
                              "start with the factory PINs and without its keys)");
        auto created = store::Store::Create(file, sealer, factorySetup(settings));
        if (!created) return broken(std::move(name), created.error().message);
        LogInfo("device " + name + " created with serial number " +
                created->Device().value_or(store::DeviceRecord{}).serial);
        remember(known, name);
        return std::make_unique<Device>(std::move(name), std::move(*created));
    }
    auto opened = store::Store::Open(file, sealer, known.Contains(name));
    if (!opened) return broken(std::move(name), opened.error().message);
    const auto record = opened->Device();
    if (!record) return broken(std::move(name), record.error().message);
    LogInfo("device " + name + " opened, serial number " + record->serial +
            (record->initialised ? ", initialised" : ", not initialised"));
    remember(known, name);
    return std::make_unique<Device>(std::move(name), std::move(*opened));
}

Error Device::brokenError() const
{
    return Error{ErrorKind::DeviceError, "device " + m_name + " is unusable: " + m_brokenReason};
}

Result<store::Store*> Device::Store()
{
    if (!m_store) return std::unexpected(brokenError());
    return &*m_store;
}

Result<const store::Store*> Device::Store() const
{
    if (!m_store) return std::unexpected(brokenError());
    return &*m_store;
}

DeviceRegistry::DeviceRegistry(std::vector<std::unique_ptr<Device>> devices)
    : m_devices(std::move(devices))
{
}

std::vector<std::string> DeviceRegistry::Names() const
{
    std::vector<std::string> names;
    names.reserve(m_devices.size());
    for (const auto& device : m_devices) names.push_back(device->Name());
    return names;
}

Device* DeviceRegistry::Find(std::string_view name) const
{
    for (const auto& device : m_devices)
        if (device->Name() == name) return device.get();
    return nullptr;
}

Device& DeviceRegistry::DefaultFor(uid_t user) const
{
    const auto chosen = m_chosen.find(user);
    return chosen == m_chosen.end() ? *m_devices.front() : *chosen->second;
}

Result<void> DeviceRegistry::SetDefault(uid_t user, std::string_view name)
{
    Device* device = Find(name);
    if (!device) return Fail(ErrorKind::NotFound, "no device named \"" + std::string(name) + "\"");
    m_chosen[user] = device;
    return {};
}

}  // namespace vimo::softmodule
