// SPDX-License-Identifier: Apache-2.0
#include "login.h"

#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "output.h"
#include "vimo/programs/console.h"
#include "vimo/programs/session_noninteractive.h"
#include "vimo/programs/startup.h"
#include "vimo/programs/termios.h"
#include "vimo/records.h"

namespace vimo::cli {
namespace {

/// Where PINs come from when not from the terminal; set once, before the subcommand runs.
std::optional<PinFeed> g_pinFeed;

std::string pinPrompt(std::string_view roleWord)
{
    return "请输入" + std::string(roleWord) + "PIN:";
}

/// The fed PIN under the prompt the terminal entry shows.
Result<SecretString> fedPIN(std::string_view roleWord)
{
    ShowPrompt(pinPrompt(roleWord));
    auto pin = g_pinFeed->Next();
    ShowPrompt("\n");
    return pin;
}

}  // namespace

void UsePinFeed(PinFeed feed)
{
    g_pinFeed.emplace(std::move(feed));
}

std::optional<Result<SecretString>> NextFedPIN()
{
    if (!g_pinFeed) return std::nullopt;
    return g_pinFeed->Next();
}

Result<SecretString> readPIN(std::string_view roleWord)
{
    auto pin = g_pinFeed ? fedPIN(roleWord) : GetSecret(Quiet() ? "" : pinPrompt(roleWord));
    if (!pin) printError("[ERR] input pin:", pin.error().message);
    return pin;
}

Result<SecretString> readPassword(std::string_view prompt)
{
    Result<SecretString> password = Fail("no password");
    if (g_pinFeed) {
        ShowPrompt(prompt);
        password = g_pinFeed->Next();
        ShowPrompt("\n");
    } else {
        password = GetSecret(Quiet() ? "" : prompt);
    }
    if (!password) printError("[ERR] input password:", password.error().message);
    return password;
}

Result<SecretString> readNewPIN(std::string_view roleWord)
{
    auto pin = readPIN(roleWord);
    if (!pin) return pin;
    auto confirmation = readPIN(roleWord);
    if (!confirmation) return confirmation;
    if (pin->empty() || confirmation->empty() || pin->view() != confirmation->view()) {
        std::cout << "[ERR] PIN 不一致\n";
        return Fail(ErrorKind::InvalidArgument, "pin not same");
    }
    return pin;
}

Result<Session> verifyPIN(std::uint32_t pinType, const SecretString& pin)
{
    auto session = OpenOwnedSession();
    if (!session) return PrintFailure("[ERR] open session:", session.error());

    auto outcome = session->Login(pinType, pin);
    if (!outcome) {
        (void)session->Close();
        return PrintFailure("[ERR] call verify pin:", outcome.error());
    }
    if (outcome->result != 0) {
        (void)session->Close();
        std::cout << "[ERR] verify pin: " << outcome->result
                  << " . Remain retry count: " << outcome->retryCount << '\n';
        ExplainPinResult(outcome->result);
        return Fail(ErrorKind::PinIncorrect, "verify failed " + std::to_string(outcome->result));
    }
    return session;
}

Result<LoggedInSession> exportSessionKey(std::uint32_t pinType, const SecretString& pin)
{
    auto session = verifyPIN(pinType, pin);
    if (!session) return std::unexpected(session.error());

    auto sessionKey = CallGenerateAndSessionKey(*session, kAlgSm4Ecb);
    if (!sessionKey) {
        (void)session->Close();
        return PrintFailure("[ERR] generate session key:", sessionKey.error());
    }
    return LoggedInSession{.session = std::move(*session),
                           .keyId = sessionKey->keyId,
                           .key = std::move(sessionKey->key)};
}

}  // namespace vimo::cli
