// SPDX-License-Identifier: Apache-2.0
#include "info.h"

#include <iostream>
#include <string>
#include <vector>

#include "login.h"
#include "vimo/programs/module_noninteractive.h"
#include "vimo/programs/render.h"
#include "vimo/programs/startup.h"

namespace vimo::cli {
namespace {

struct Report {
    std::vector<std::string> devices;
    std::uint32_t state = 0;
    ModuleInfo info;
    PinState admin;
    PinState user;
};

/// The value of a call, or its failure line "[ERR] <member>: <error>" and the error.
template <class T>
Result<T> checked(const char* member, Result<T> reply)
{
    if (!reply) printError("[ERR] " + std::string(member) + ":", reply.error().message);
    return reply;
}

Result<Report> collect()
{
    auto devices = checked("ListDevice", CallListDevice());
    if (!devices) return std::unexpected(devices.error());
    auto state = checked("GetState", CallGetState());
    if (!state) return std::unexpected(state.error());
    auto info = checked("GetInfo", CallGetInfo());
    if (!info) return std::unexpected(info.error());
    auto admin = checked("GetPINInfo", CallGetPINInfo(kAdminPinType));
    if (!admin) return std::unexpected(admin.error());
    auto user = checked("GetPINInfo", CallGetPINInfo(kUserPinType));
    if (!user) return std::unexpected(user.error());
    return Report{std::move(*devices), *state, std::move(*info), *admin, *user};
}

std::string stateText(std::uint32_t state)
{
    const char* name = StateName(state);
    return std::string(name ? name : "unknown") + " (" + std::to_string(state) + ")";
}

std::string versionText(const VersionInfo& version)
{
    return std::to_string(version.Major) + "." + std::to_string(version.Minor);
}

std::string pinText(const PinState& pin)
{
    return std::to_string(pin.remainingRetries) + " of " + std::to_string(pin.maxRetries) +
           " retries left" + (pin.remainingRetries == 0 ? ", locked" : "") +
           (pin.factoryPin ? ", factory PIN" : "");
}

void printText(const Report& report, bool namedDevice)
{
    std::string devices;
    for (const auto& name : report.devices) devices += (devices.empty() ? "" : ", ") + name;
    const DeviceInfo& device = report.info.DevInfo;
    std::cout << "Devices:           " << devices << '\n'
              << (namedDevice ? "Device:            " : "Default device:    ") << device.Label
              << '\n'
              << "State:             " << stateText(report.state) << '\n'
              << "Serial number:     " << device.SerialNumber << '\n'
              << "Manufacturer:      " << device.Manufacturer << '\n'
              << "Version:           " << versionText(report.info.Version) << '\n'
              << "Administrator PIN: " << pinText(report.admin) << '\n'
              << "User PIN:          " << pinText(report.user) << '\n';
}

void appendPin(std::string& out, const char* role, const PinState& pin)
{
    out += "\n\t\t";
    render::detail::AppendJsonString(out, role);
    out += ": {\"maxRetries\": " + std::to_string(pin.maxRetries) +
           ", \"remainingRetries\": " + std::to_string(pin.remainingRetries) +
           ", \"factoryPIN\": " + (pin.factoryPin ? "true" : "false") + "}";
}

void printJson(const Report& report)
{
    std::string out = "{\n\t\"devices\": [";
    for (std::size_t i = 0; i < report.devices.size(); ++i) {
        if (i > 0) out += ", ";
        render::detail::AppendJsonString(out, report.devices[i]);
    }
    out += "],\n\t\"state\": " + std::to_string(report.state) + ",\n\t\"stateName\": ";
    const char* name = StateName(report.state);
    render::detail::AppendJsonString(out, name ? name : "unknown");
    out += ",\n\t\"info\": ";
    render::detail::AppendJsonObject(out, report.info, 1);
    out += ",\n\t\"pins\": {";
    appendPin(out, "administrator", report.admin);
    out += ',';
    appendPin(out, "user", report.user);
    out += "\n\t}\n}\n";
    std::cout << out;
}

}  // namespace

Result<void> subcmdInfo(InfoFormat format, bool namedDevice)
{
    auto report = collect();
    if (!report) return std::unexpected(report.error());
    if (format == InfoFormat::Json)
        printJson(*report);
    else
        printText(*report, namedDevice);
    return {};
}

}  // namespace vimo::cli
