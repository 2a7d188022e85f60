// SPDX-License-Identifier: Apache-2.0
#include "subcommands.h"

#include <iostream>
#include <string>

#include "login.h"
#include "output.h"
#include "vimo/core/wire.h"
#include "vimo/programs/console.h"
#include "vimo/programs/pins.h"
#include "vimo/programs/session_noninteractive.h"
#include "vimo/programs/startup.h"

namespace vimo::cli {
namespace {

const char* const kAdminRole = PinRoleWord(kAdminPinType);
const char* const kUserRole = PinRoleWord(kUserPinType);

/// The role's present PIN, asked for under the heading "请输入当前PIN".
Result<SecretString> askCurrentPIN(std::string_view roleWord)
{
    ShowPrompt("请输入当前PIN\n");
    return readPIN(roleWord);
}

/// Encrypts a PIN under the session key; on failure prints "<label> <error>".
Result<Bytes> encryptPIN(std::string_view label, const SecureBytes& key, const SecretString& pin)
{
    auto encrypted = EncryptPIN(key, pin);
    if (!encrypted) printError(label, encrypted.error().message);
    return encrypted;
}

/// "[ERR] <what> pin: <result> . Remain retry count: <n>" and the error "<what> failed <result>".
Result<void> refused(std::string_view what, const PinOutcome& outcome)
{
    std::cout << "[ERR] " << what << " pin: " << outcome.result
              << " . Remain retry count: " << outcome.retryCount << '\n';
    ExplainPinResult(outcome.result);
    return Fail(ErrorKind::PinIncorrect,
                std::string(what) + " failed " + std::to_string(outcome.result));
}

}  // namespace

Result<void> subcmdInitialize(bool reset)
{
    auto adminPin = askCurrentPIN(kAdminRole);
    if (!adminPin) return std::unexpected(adminPin.error());
    ShowPrompt("请输入新的PIN\n");
    auto newAdminPin = readNewPIN(kAdminRole);
    if (!newAdminPin) return std::unexpected(newAdminPin.error());
    auto newUserPin = readNewPIN(kUserRole);
    if (!newUserPin) return std::unexpected(newUserPin.error());

    auto login = exportSessionKey(kAdminPinType, *adminPin);
    if (!login) return std::unexpected(login.error());

    auto encryptedAdmin = encryptPIN("[ERR] encrypt super pin:", login->key, *adminPin);
    if (!encryptedAdmin) return std::unexpected(encryptedAdmin.error());
    auto encryptedNewAdmin = encryptPIN("[ERR] encrypt new super pin:", login->key, *newAdminPin);
    if (!encryptedNewAdmin) return std::unexpected(encryptedNewAdmin.error());
    auto encryptedNewUser = encryptPIN("[ERR] encrypt new user pin:", login->key, *newUserPin);
    if (!encryptedNewUser) return std::unexpected(encryptedNewUser.error());

    auto done = login->session.InitializeEncrypted(reset, *encryptedAdmin, *encryptedNewAdmin,
                                                   *encryptedNewUser);
    if (!done) return PrintFailure("[ERR] initialize:", done.error());
    return {};
}

Result<void> subcmdChangePIN()
{
    auto adminPin = askCurrentPIN(kAdminRole);
    if (!adminPin) return std::unexpected(adminPin.error());

    std::uint32_t pinType = kAdminPinType;
    ShowPrompt("请输入需要修改的PIN类型(0 密码主管，1 普通用户)：");
    console::ReadNumber(pinType);
    const char* role = PinRoleWord(pinType);
    if (!role) {
        std::cout << "[ERR] 无效的 pin 类型\n";
        return Fail(ErrorKind::InvalidArgument, "invalid pin type");
    }

    Result<SecretString> userPin;
    if (pinType == kUserPinType) {
        userPin = askCurrentPIN(role);
        if (!userPin) return std::unexpected(userPin.error());
    }
    const SecretString& oldPin = pinType == kUserPinType ? *userPin : *adminPin;
    ShowPrompt("请输入新的PIN\n");
    auto newPin = readNewPIN(role);
    if (!newPin) return std::unexpected(newPin.error());

    auto login = exportSessionKey(kAdminPinType, *adminPin);
    if (!login) return std::unexpected(login.error());

    auto encryptedOld = encryptPIN("[ERR] encrypt pin:", login->key, oldPin);
    if (!encryptedOld) return std::unexpected(encryptedOld.error());
    auto encryptedNew = encryptPIN("[ERR] encrypt new pin:", login->key, *newPin);
    if (!encryptedNew) return std::unexpected(encryptedNew.error());

    auto outcome = login->session.ChangePINEncrypted(pinType, *encryptedOld, *encryptedNew);
    if (!outcome) return PrintFailure("[ERR] call change pin:", outcome.error());
    if (outcome->result != 0) return refused("change", *outcome);
    return {};
}

Result<void> subcmdUnlockUser()
{
    auto adminPin = askCurrentPIN(kAdminRole);
    if (!adminPin) return std::unexpected(adminPin.error());
    ShowPrompt("请输入新的PIN\n");
    auto newUserPin = readNewPIN(kUserRole);
    if (!newUserPin) return std::unexpected(newUserPin.error());

    auto login = exportSessionKey(kAdminPinType, *adminPin);
    if (!login) return std::unexpected(login.error());

    auto encryptedAdmin = encryptPIN("[ERR] encrypt super pin:", login->key, *adminPin);
    if (!encryptedAdmin) return std::unexpected(encryptedAdmin.error());
    auto encryptedNewUser = encryptPIN("[ERR] encrypt new user pin:", login->key, *newUserPin);
    if (!encryptedNewUser) return std::unexpected(encryptedNewUser.error());

    auto outcome = login->session.UnlockUserEncrypted(*encryptedAdmin, *encryptedNewUser);
    if (!outcome) return PrintFailure("[ERR] call unlock pin:", outcome.error());
    if (outcome->result != 0) return refused("unlock", *outcome);
    return {};
}

}  // namespace vimo::cli
