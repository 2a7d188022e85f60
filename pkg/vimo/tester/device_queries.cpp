// SPDX-License-Identifier: Apache-2.0
#include "vimo/tester/device_queries.h"

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "vimo/programs/console.h"
#include "vimo/programs/render.h"
#include "vimo/programs/run_state.h"
#include "vimo/programs/startup.h"

namespace vimo {
namespace {

const char* stateName(std::uint32_t state)
{
    switch (state) {
        case 0:
            return "VimoSelftest(0)";
        case 1:
            return "VimoError(1)";
        case 2:
            return "VimoInit(2)";
        case 3:
            return "VimoWork(3)";
        default:
            return nullptr;
    }
}

}  // namespace

void GetInfo()
{
    auto info = _conn.GetInfo();
    if (!info) return printError("[ERR] GetInfo:", info.error().message);
    std::cout << "GetInfo:\n" << render::Json(*info) << "\n\n";
}

void GetState()
{
    auto state = _conn.GetState();
    if (!state) {
        std::cout << "[ERR] get state error\n";
        return;
    }
    const std::uint32_t value = *state;
    if (const char* name = stateName(value))
        std::cout << "GetState: " << name << "\n\n";
    else
        std::cout << "GetState: unknown state " << value << "\n\n";
}

void GetPINInfo()
{
    const std::uint32_t pinType =
        console::AskNumber<std::uint32_t>("请输入PIN类型(0 密码主管，1 普通用户)：");
    auto info = _conn.GetPINInfo(pinType);
    if (!info) return printError("[ERR] GetPINInfo:", info.error().message);
    std::cout << "GetPINInfo: saltLen(" << info->saltLength << "), maxRetryCount("
              << info->maxRetries << "), remainRetryCount(" << info->remainingRetries
              << "), isDefaultPIN(" << (info->isDefaultPin ? "true" : "false") << ")\n\n";
}

void ListDevice()
{
    auto names = _conn.ListDevice();
    if (!names) return printError("[ERR] ListDevice:", names.error().message);
    _devIdMap = {};
    std::cout << "ListDevice:\n";
    std::uint32_t index = 0;
    for (const auto& name : *names) {
        std::cout << "\tID: " << index << ", name: " << render::Quote(name) << '\n';
        _devIdMap[index++] = name;
    }
}

void SetDefaultDevice()
{
    const std::uint32_t index = console::AskNumber<std::uint32_t>("请输入设备标识：");
    auto device = _devIdMap.find(index);
    if (device == _devIdMap.end()) {
        std::cout << "[ERR] SetDefaultDevice: Not found\n";
        return;
    }
    auto done = _conn.SetDefaultDevice(device->second);
    if (!done) return printError("[ERR] SetDefaultDevice:", done.error().message);
    std::cout << "SetDefaultDevice: success\n\n";
}

}  // namespace vimo
