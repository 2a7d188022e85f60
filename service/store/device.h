// SPDX-License-Identifier: Apache-2.0
// The configured devices: each is backed by its own store, or is broken with the reason
// why its store could not be used. The registry keeps them in configured order and knows
// which one each Unix user has chosen as the default.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/settings.h"
#include "store/known_devices.h"
#include "store/seal.h"
#include "store/store.h"
#include "vimo/error.h"

namespace vimo::softmodule {

class Device {
public:
    /// The device `name` with its store `<stateDir>/<name>.db`, created from the factory
    /// settings when no file exists and the device is not `known` (a known device without
    /// its store is broken: it is not replaced). Never fails: a store that cannot be
    /// created, opened or trusted leaves the device broken with the reason, and the file
    /// untouched. A device that opens is added to `known`.
    static std::unique_ptr<Device> Open(std::string name, const std::filesystem::path& stateDir,
                                        const Sealer& sealer, const Settings& settings,
                                        KnownDevices& known);

    /// A broken device, for a store that cannot be used.
    Device(std::string name, std::string brokenReason)
        : m_name(std::move(name)), m_brokenReason(std::move(brokenReason))
    {
    }
    Device(std::string name, store::Store store)
        : m_name(std::move(name)), m_store(std::move(store))
    {
    }

    const std::string& Name() const { return m_name; }
    bool IsBroken() const { return !m_store.has_value(); }

    /// The device's store; for a broken device the DeviceError that says why.
    Result<store::Store*> Store();
    Result<const store::Store*> Store() const;

private:
    Error brokenError() const;

    std::string m_name;
    std::optional<store::Store> m_store;
    std::string m_brokenReason;
};

class DeviceRegistry {
public:
    /// At least one device, in configured order; the first is the default.
    explicit DeviceRegistry(std::vector<std::unique_ptr<Device>> devices);

    std::vector<std::string> Names() const;
    /// nullptr for a name that is not configured.
    Device* Find(std::string_view name) const;
    /// The device that the user's new sessions bind to and that the user's questions
    /// about the module are about: the user's choice, else the first configured device.
    /// Devices live as long as the registry, so sessions may keep a reference.
    Device& DefaultFor(uid_t user) const;
    /// Makes the named device the user's default; other users keep theirs. An unknown
    /// name is a NotFound error.
    Result<void> SetDefault(uid_t user, std::string_view name);

private:
    std::vector<std::unique_ptr<Device>> m_devices;
    std::unordered_map<uid_t, Device*> m_chosen;
};

}  // namespace vimo::softmodule
