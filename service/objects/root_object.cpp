// SPDX-License-Identifier: Apache-2.0
#include "objects/root_object.h"

#include "base/log.h"
#include "bus/object.h"
#include "vimo/core/members.h"

namespace vimo::softmodule {
namespace {

// Capabilities by GM/T 0006 algorithm ids.
constexpr std::uint64_t kSymmetricCapabilities = 0x401 | 0x402 | 0x410;  // SM4 ECB, CBC, MAC
constexpr std::uint64_t kAsymmetricCapabilities =
    0x20100 | 0x20200 | 0x20400;                  // SM2 sign, exchange, encrypt
constexpr std::uint64_t kHashCapabilities = 0x1;  // SM3
// The device-authentication id is the same value as the SM4 ECB capability above.
constexpr std::uint64_t kDeviceAuthAlgorithm = 0x401;
// One constant serves as the structure, hardware and firmware version of the device record and the
// version of the module record.
constexpr VersionInfo kVersion{1, 0};
constexpr std::uint32_t kModuleVersion = 1;
constexpr const char* kMaker = "vimo";

// State codes of GetState; a broken device is reported as kStateError in a normal reply, not as a
// bus error.
constexpr std::uint32_t kStateError = 1;
constexpr std::uint32_t kStateInit = 2;
constexpr std::uint32_t kStateWork = 3;

// Assembles the device record from fixed capabilities, the device's name as label, the stored
// serial number, the store's current space figures and the buffer sizes from the settings.
DeviceInfo deviceInfo(const Settings& settings, const std::string& label,
                      const store::DeviceRecord& record, const store::Space& space)
{
    DeviceInfo info;
    info.Version = kVersion;
    info.Manufacturer = kMaker;
    info.Issuer = kMaker;
    info.Label = label;
    info.SerialNumber = record.serial;
    info.HWVersion = kVersion;
    info.FirmwareVersion = kVersion;
    info.AlgSymCap = kSymmetricCapabilities;
    info.AlgAsymCap = kAsymmetricCapabilities;
    info.AlgHashCap = kHashCapabilities;
    info.DevAuthAlgId = kDeviceAuthAlgorithm;
    info.TotalSpace = space.total;
    info.FreeSpace = space.free;
    info.MaxECCBufferSize = settings.maxEccBufferSize;
    info.MaxBufferSize = settings.maxBufferSize;
    return info;
}

}  // namespace

Result<void> RootObject::Register(sd_bus* bus)
{
    m_vtable.Method<&RootObject::GetInfo>(bus::members::kGetInfo)
        .Method<&RootObject::GetState>(bus::members::kGetState)
        .Method<&RootObject::GetPINInfo>(bus::members::kGetPINInfo)
        .Method<&RootObject::ListDevice>(bus::members::kListDevice)
        .Method<&RootObject::SetDefaultDevice>(bus::members::kSetDefaultDevice);
    auto slot = AddObject(bus, bus::kRoot, m_vtable.Table(), this);
    if (!slot) return std::unexpected(slot.error());
    m_slot = std::move(*slot);
    return {};
}

// Any failure opening or reading the store is returned as an error here, whereas GetState turns
// the same failures into a state code.
Result<std::tuple<ModuleInfo>> RootObject::GetInfo(const bus::Caller& caller)
{
    auto device = callersDevice(caller);
    if (!device) return std::unexpected(device.error());
    auto store = (*device)->Store();
    if (!store) return std::unexpected(store.error());
    auto record = (*store)->Device();
    if (!record) return std::unexpected(record.error());
    auto space = (*store)->StorageSpace();
    if (!space) return std::unexpected(space.error());

    ModuleInfo info;
    info.Version = kVersion;
    info.ModVersion = kModuleVersion;
    info.AlgSymCap = kSymmetricCapabilities;
    info.AlgAsymCap = kAsymmetricCapabilities;
    info.AlgHashCap = kHashCapabilities;
    info.DevInfo = deviceInfo(m_context.settings, (*device)->Name(), *record, *space);
    return std::tuple{std::move(info)};
}

Result<std::tuple<std::uint32_t>> RootObject::GetState(const bus::Caller& caller)
{
    auto device = callersDevice(caller);
    if (!device) return std::unexpected(device.error());
    auto store = (*device)->Store();
    // Store and record failures become kStateError; only a failure to find the caller's device
    // stays an error.
    if (!store) return std::tuple{kStateError};
    auto record = (*store)->Device();
    if (!record) return std::tuple{kStateError};
    // An intact device reports kStateInit until its record is marked initialised, as Manager
    // Initialize does.
    return std::tuple{record->initialised ? kStateWork : kStateInit};
}

Result<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, bool>> RootObject::GetPINInfo(
    const bus::Caller& caller, std::uint32_t pinType)
{
    // pinType is converted before any device is looked up, so an invalid type fails without
    // opening the store.
    auto role = PinRoleOf(pinType);
    if (!role) return std::unexpected(role.error());
    auto device = callersDevice(caller);
    if (!device) return std::unexpected(device.error());
    auto store = (*device)->Store();
    if (!store) return std::unexpected(store.error());
    auto record = (*store)->Device();
    if (!record) return std::unexpected(record.error());

    const Settings& settings = m_context.settings;
    // The maximum retries come from the settings for the role, the remaining count and factory
    // flag from the device record.
    return std::tuple{settings.saltLength, MaxRetriesOf(settings, *role),
                      RemainingRetries(*record, *role, settings), record->IsFactoryPin(*role)};
}

Result<std::tuple<std::vector<std::string>>> RootObject::ListDevice(const bus::Caller&)
{
    // Any caller gets the names of all devices; no session is needed.
    return std::tuple{m_context.devices.Names()};
}

Result<std::tuple<>> RootObject::SetDefaultDevice(const bus::Caller& caller,
                                                  const std::string& name)
{
    // The default is stored per Unix user id of the caller, so one user's choice does not change
    // another's.
    auto user = m_context.sessions.UidOf(caller);
    if (!user) return std::unexpected(user.error());
    if (auto chosen = m_context.devices.SetDefault(*user, name); !chosen)
        return std::unexpected(chosen.error());
    LogInfo("default device of user " + std::to_string(*user) + " is now " + name);
    return std::tuple{};
}

Result<const Device*> RootObject::callersDevice(const bus::Caller& caller) const
{
    auto user = m_context.sessions.UidOf(caller);
    if (!user) return std::unexpected(user.error());
    // Once the caller's uid is known a device is always returned: DefaultFor hands back a
    // reference, never a missing value.
    return &m_context.devices.DefaultFor(*user);
}

}  // namespace vimo::softmodule
