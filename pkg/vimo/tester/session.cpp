// SPDX-License-Identifier: Apache-2.0
#include "vimo/tester/session.h"

#include <iostream>

#include "vimo/programs/console.h"
#include "vimo/programs/pins.h"
#include "vimo/programs/run_state.h"
#include "vimo/programs/session_noninteractive.h"
#include "vimo/programs/termios.h"
#include "vimo/tester/questions.h"

namespace vimo {
namespace {

void printVerifyOutcome(const Result<PinOutcome>& outcome)
{
    const PinOutcome values = outcome.value_or(PinOutcome{});
    if (!outcome || values.result != 0)
        std::cout << "[ERR] Session VerifyPIN: "
                  << (outcome ? std::string("<nil>") : outcome.error().message) << ' '
                  << values.result << '\n';
    else
        std::cout << "Session VerifyPIN: success\n";
    std::cout << "Remain retry count: " << values.retryCount << '\n';
}

}  // namespace

void OpenSession()
{
    auto opened = CallSessionOpen();
    if (!opened) return printError("[ERR] Session Open:", opened.error().message);
    const std::string salt = crypto::ToHex(opened->salt);
    std::cout << "Session Open: sid(" << opened->sessionId << "), salt(" << salt << ")\n\n";
    sessionSalt[opened->sessionId] = salt;
}

void CloseSession()
{
    const std::uint32_t sessionId = AskSessionId(kWideColon);
    if (auto closed = CallSessionClose(sessionId); !closed)
        return printError("[ERR] Session Close:", closed.error().message);
    std::cout << "Session Close: success\n";
}

void VerifyPIN()
{
    const std::uint32_t sessionId = AskSessionId(kWideColon);
    auto known = sessionSalt.find(sessionId);
    if (known == sessionSalt.end()) {
        std::cout << "[ERR] verifyPIN: 无效的会话ID！\n";
        return;
    }
    std::cout << "salt: " << known->second << '\n';

    const std::uint32_t pinType =
        console::AskNumber<std::uint32_t>("请输入PIN类型(0 密码主管(默认)，1 普通用户)：");
    const char* role = PinRoleWord(pinType);
    if (!role) {
        std::cout << "未知的PIN类型\n";
        return;
    }
    auto pin = GetPIN(role);
    if (!pin) return printError("[ERR] VerifyPIN:", pin.error().message);

    // The salt was stored from the module's bytes by this run, so it always decodes.
    const Bytes salt = crypto::FromHex(known->second).value_or(Bytes{});
    printVerifyOutcome(CallVerifyPIN(sessionId, pinType, salt, *pin));
}

}  // namespace vimo
