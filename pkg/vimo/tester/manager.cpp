// SPDX-License-Identifier: Apache-2.0
#include "vimo/tester/manager.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "vimo/core/wire.h"
#include "vimo/programs/console.h"
#include "vimo/programs/pins.h"
#include "vimo/programs/run_state.h"
#include "vimo/programs/session_noninteractive.h"
#include "vimo/programs/termios.h"
#include "vimo/tester/questions.h"
#include "vimo/tester/session.h"

namespace vimo {
namespace {

const char* const kAdminRole = PinRoleWord(0);
const char* const kUserRole = PinRoleWord(1);
constexpr const char* kMismatch = "两次输入的密码不一致";
constexpr const char* kUnknownSessionKey = "无效的会话密钥！";

/// Reads one PIN; on failure prints "<label> <error>" and gives nothing.
std::optional<SecretString> askPIN(std::string_view label, std::string_view role)
{
    auto pin = GetPIN(role);
    if (!pin) {
        printError(label, pin.error().message);
        return std::nullopt;
    }
    return std::move(*pin);
}

/// Reads a PIN and its confirmation; on a read failure or a mismatch prints its line and
/// gives nothing. Two empty entries are a matching pair.
std::optional<SecretString> askNewPIN(std::string_view label, std::string_view role)
{
    auto pin = askPIN(label, role);
    if (!pin) return std::nullopt;
    auto confirmation = askPIN(label, role);
    if (!confirmation) return std::nullopt;
    if (pin->view() != confirmation->view()) {
        printError(label, kMismatch);
        return std::nullopt;
    }
    return pin;
}

/// The tester's plain session key of a key id; prints the label's line when it has none.
const SecureBytes* findSessionKey(std::string_view label, std::uint64_t keyId)
{
    auto found = sessKeyMap.find(keyId);
    if (found == sessKeyMap.end()) {
        printError(label, kUnknownSessionKey);
        return nullptr;
    }
    return &found->second;
}

/// Encrypts the PINs in order; on the first failure prints the label's line and gives nothing.
template <std::size_t N>
std::optional<std::array<Bytes, N>> encryptAll(std::string_view label, const SecureBytes& key,
                                               const SecretString* const (&pins)[N])
{
    auto encrypted = EncryptPINs(key, pins);
    if (!encrypted) {
        printError(label, encrypted.error().message);
        return std::nullopt;
    }
    return std::move(*encrypted);
}

struct SessionAndKey {
    std::uint32_t sessionId = 0;
    std::uint64_t keyId = 0;
};

SessionAndKey askSessionAndKey()
{
    SessionAndKey ids;
    ids.sessionId = AskSessionId(kWideColon);
    ids.keyId = console::AskNumber<std::uint64_t>("请输入会话密钥ID：");
    return ids;
}

void printOutcome(std::string_view member, const PinOutcome& outcome, std::string_view refusal)
{
    std::cout << '[' << member << "]: result " << outcome.result
              << ", retryCount: " << outcome.retryCount << '\n';
    if (outcome.result != 0)
        std::cout << refusal << '\n';
    else
        std::cout << member << ": success\n";
}

}  // namespace

void Initialize(bool reset)
{
    constexpr std::string_view kLabel = "[ERR] Initialize:";
    const SessionAndKey ids = askSessionAndKey();

    std::cout << "[请输入当前密码]\n";
    auto adminPin = askPIN(kLabel, kAdminRole);
    if (!adminPin) return;

    std::optional<SecretString> newAdminPin;
    std::optional<SecretString> newUserPin;
    if (reset) {
        newAdminPin = randPIN(6);
        newUserPin = randPIN(6);
    } else {
        std::cout << "[请输入新密码]\n";
        newAdminPin = askNewPIN(kLabel, kAdminRole);
        if (!newAdminPin) return;
        newUserPin = askNewPIN(kLabel, kUserRole);
        if (!newUserPin) return;
    }

    const SecureBytes* key = findSessionKey(kLabel, ids.keyId);
    if (!key) return;
    auto encrypted = encryptAll<3>(kLabel, *key, {&*adminPin, &*newAdminPin, &*newUserPin});
    if (!encrypted) return;
    const auto& [admin, newAdmin, newUser] = *encrypted;
    if (auto done = CallInitialize(ids.sessionId, reset, admin, newAdmin, newUser); !done)
        return printError(kLabel, done.error().message);

    if (reset) {
        std::cout << "重置后用户密码:  " << newUserPin->view() << '\n';
        std::cout << "重置后管理员密码:  " << newAdminPin->view() << '\n';
    }
    std::cout << "Initialize: success\n";
}

void ChangePIN()
{
    constexpr std::string_view kLabel = "[ERR] ChangePIN:";
    const SessionAndKey ids = askSessionAndKey();
    const std::uint32_t pinType =
        console::AskNumber<std::uint32_t>("请输入PIN类型(0 密码主管，1 普通用户)：");
    const char* role = PinRoleWord(pinType);
    if (!role) {
        std::cout << "未知的PIN类型\n";
        return;
    }

    std::cout << "[输入当前密码]\n";
    auto oldPin = askPIN(kLabel, role);
    if (!oldPin) return;
    std::cout << "[请输入新密码]\n";
    auto newPin = askNewPIN(kLabel, role);
    if (!newPin) return;

    const SecureBytes* key = findSessionKey(kLabel, ids.keyId);
    if (!key) return;
    auto encrypted = encryptAll<2>(kLabel, *key, {&*oldPin, &*newPin});
    if (!encrypted) return;
    auto outcome = CallChangePIN(ids.sessionId, pinType, (*encrypted)[0], (*encrypted)[1]);
    if (!outcome) return printError(kLabel, outcome.error().message);
    printOutcome("ChangePIN", *outcome, "Except auth success, but got failed");
}

void UnlockUser()
{
    constexpr std::string_view kLabel = "[ERR] UnlockUser:";
    const SessionAndKey ids = askSessionAndKey();

    std::cout << "请输入当前密码：\n";
    auto adminPin = askPIN(kLabel, kAdminRole);
    if (!adminPin) return;
    std::cout << "请输入新密码：\n";
    auto newUserPin = askNewPIN(kLabel, kUserRole);
    if (!newUserPin) return;

    const SecureBytes* key = findSessionKey(kLabel, ids.keyId);
    if (!key) return;
    auto encrypted = encryptAll<2>(kLabel, *key, {&*adminPin, &*newUserPin});
    if (!encrypted) return;
    auto outcome = CallUnlockUser(ids.sessionId, (*encrypted)[0], (*encrypted)[1]);
    if (!outcome) return printError(kLabel, outcome.error().message);
    printOutcome("UnlockUser", *outcome, "Except unlock success, but got failed");
}

void ChangeSessionTimeout()
{
    const auto sessionId = AskSessionId(kWideColon);
    const auto timeout = console::AskNumber<std::uint32_t>("请输入会话超时：");
    auto done = AttachedSession(sessionId).ChangeSessionTimeout(timeout);
    if (!done) return printError("[ERR] ChangeSessionTimeout:", done.error().message);
    std::cout << "ChangeSessionTimeout: success\n";
}

}  // namespace vimo
