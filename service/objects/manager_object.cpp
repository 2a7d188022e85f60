// SPDX-License-Identifier: Apache-2.0
#include "objects/manager_object.h"

#include "base/log.h"
#include "bus/arguments.h"
#include "bus/object.h"
#include "vimo/core/crypto.h"
#include "vimo/core/members.h"
#include "vimo/core/wire.h"

namespace vimo::softmodule {
namespace {

// Anything but an encrypted PIN of the right length is bad input and changes nothing.
Result<SecretString> decryptPin(const SessionKey& key, const Bytes& encrypted, std::uint32_t length,
                                const std::string& what)
{
    if (auto agrees = CheckLengthArgument("encrypted " + what, encrypted.size(), length); !agrees)
        return std::unexpected(agrees.error());
    return DecryptPIN(key.value, encrypted, what);
}

// The matcher holds a reference to candidate, not a copy, so it must be used before candidate goes
// away; every caller here passes it straight into TryPin while the decrypted PIN is still in
// scope. ConstantTimeEqual keeps the comparison time from depending on where the two PINs first
// differ.
Session::PinMatcher pinEquals(const SecretString& candidate)
{
    return [&candidate](const SecretString& stored) -> Result<bool> {
        return crypto::ConstantTimeEqual(crypto::AsBytes(stored.view()),
                                         crypto::AsBytes(candidate.view()));
    };
}

// Only for outcomes other than Matched: Locked becomes kResultPinLocked and anything else
// kResultPinIncorrect, carried as a successful reply. With 2 retries left and a mismatch the reply
// is {2, kResultPinIncorrect}.
Result<std::tuple<std::uint32_t, std::uint32_t>> attemptFailed(const Session::PinCheck& check)
{
    return std::tuple{check.remaining, check.outcome == Session::PinOutcome::Locked
                                           ? kResultPinLocked
                                           : kResultPinIncorrect};
}

}  // namespace

Result<void> ManagerObject::Register(sd_bus* bus)
{
    // ChangeSessionTimeout is registered like the others but, not being a PIN attempt, answers
    // directly instead of through a LaterReply.
    m_vtable.Method<&ManagerObject::Initialize>(bus::members::kInitialize)
        .Method<&ManagerObject::ChangePIN>(bus::members::kChangePIN)
        .Method<&ManagerObject::UnlockUser>(bus::members::kUnlockUser)
        .Method<&ManagerObject::ChangeSessionTimeout>(bus::members::kChangeSessionTimeout);
    auto slot = AddObject(bus, bus::kManager, m_vtable.Table(), this);
    if (!slot) return std::unexpected(slot.error());
    // m_slot is assigned only after AddObject succeeded, so a failed registration leaves the
    // previous slot untouched.
    m_slot = std::move(*slot);
    return {};
}

void ManagerObject::Initialize(const bus::Caller& caller, bus::LaterReply<> reply,
                               std::uint32_t sessionId, bool reset, const Bytes& adminPin,
                               std::uint32_t adminPinLength, const Bytes& newAdminPin,
                               std::uint32_t newAdminPinLength, const Bytes& newUserPin,
                               std::uint32_t newUserPinLength)
{
    // The lambda copies every argument, so they stay valid if AttemptPin runs the attempt after
    // this call has returned.
    AttemptPin(m_context.sessions, caller, sessionId, store::PinRole::Admin, reply, [=, this] {
        return initialize(caller, sessionId, reset, adminPin, adminPinLength, newAdminPin,
                          newAdminPinLength, newUserPin, newUserPinLength);
    });
}

void ManagerObject::ChangePIN(const bus::Caller& caller, PinReply reply, std::uint32_t sessionId,
                              std::uint32_t pinType, const Bytes& oldPin, const Bytes& newPin,
                              std::uint32_t oldPinLength, std::uint32_t newPinLength)
{
    // The role is handed over as PinRoleOf's unchecked Result; changePin converts pinType again
    // and returns its error itself.
    AttemptPin(m_context.sessions, caller, sessionId, PinRoleOf(pinType), reply, [=, this] {
        return changePin(caller, sessionId, pinType, oldPin, newPin, oldPinLength, newPinLength);
    });
}

void ManagerObject::UnlockUser(const bus::Caller& caller, PinReply reply, std::uint32_t sessionId,
                               const Bytes& adminPin, const Bytes& newUserPin,
                               std::uint32_t adminPinLength, std::uint32_t newUserPinLength)
{
    AttemptPin(m_context.sessions, caller, sessionId, store::PinRole::Admin, reply, [=, this] {
        return unlockUser(caller, sessionId, adminPin, newUserPin, adminPinLength,
                          newUserPinLength);
    });
}

Result<std::tuple<>> ManagerObject::initialize(
    const bus::Caller& caller, std::uint32_t sessionId, bool reset, const Bytes& adminPin,
    std::uint32_t adminPinLength, const Bytes& newAdminPin, std::uint32_t newAdminPinLength,
    const Bytes& newUserPin, std::uint32_t newUserPinLength)
{
    // Every PIN is decrypted and each new one checked for length before TryPin, so malformed input
    // fails without touching the retry counter.
    auto session = adminSession(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    auto key = (*session)->PinKey();
    if (!key) return std::unexpected(key.error());
    auto current = decryptPin(**key, adminPin, adminPinLength, "administrator PIN");
    if (!current) return std::unexpected(current.error());
    auto admin = decryptNewPin(**key, newAdminPin, newAdminPinLength, "new administrator PIN");
    if (!admin) return std::unexpected(admin.error());
    // The new user PIN is validated even when reset is false, since the store's Initialize always
    // receives both new PINs.
    auto user = decryptNewPin(**key, newUserPin, newUserPinLength, "new user PIN");
    if (!user) return std::unexpected(user.error());

    auto check = (*session)->TryPin(store::PinRole::Admin, pinEquals(*current));
    if (!check) return std::unexpected(check.error());
    // Unlike changePin and unlockUser, which report a failed attempt as a result code, initialize
    // fails with an error: a locked administrator PIN is PermissionDenied, a mismatch PinIncorrect
    // with text such as "wrong administrator PIN, 2 retries left".
    if (check->outcome == Session::PinOutcome::Locked)
        return Fail(ErrorKind::PermissionDenied, "the administrator PIN is locked");
    if (check->outcome == Session::PinOutcome::Mismatched)
        return Fail(
            ErrorKind::PinIncorrect,
            "wrong administrator PIN, " + std::to_string(check->remaining) + " retries left");

    auto store = (*session)->Store();
    if (!store) return std::unexpected(store.error());
    const Settings& settings = m_context.settings;
    // Both roles get their full retry counts from the settings; reset is passed through to the
    // store.
    if (auto done = (*store)->Initialize(*admin, *user, settings.adminMaxRetries,
                                         settings.userMaxRetries, reset);
        !done)
        return std::unexpected(done.error());
    LogInfo("device " + (*session)->BoundDevice().Name() +
            (reset ? " reset: new PINs, key pairs and certificates erased"
                   : " initialised with new PINs"));
    return std::tuple{};
}

Result<std::tuple<std::uint32_t, std::uint32_t>> ManagerObject::changePin(
    const bus::Caller& caller, std::uint32_t sessionId, std::uint32_t pinType, const Bytes& oldPin,
    const Bytes& newPin, std::uint32_t oldPinLength, std::uint32_t newPinLength)
{
    // Find rather than adminSession, because the access rule depends on the role being changed.
    auto session = m_context.sessions.Find(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    auto role = PinRoleOf(pinType);
    if (!role) return std::unexpected(role.error());
    // The user may change the own PIN; everything else on the Manager is the administrator's.
    const bool allowed =
        *role == store::PinRole::User && (*session)->IsLoggedIn(store::PinRole::User);
    // For example, a session logged in only as user asking to change the administrator PIN falls
    // through to RequireAdmin and is refused there.
    if (!allowed)
        if (auto admin = RequireAdmin(**session); !admin) return std::unexpected(admin.error());
    auto key = (*session)->PinKey();
    if (!key) return std::unexpected(key.error());
    const std::string roleName = RoleName(*role);
    auto current = decryptPin(**key, oldPin, oldPinLength, "current " + roleName + " PIN");
    if (!current) return std::unexpected(current.error());
    auto replacement = decryptNewPin(**key, newPin, newPinLength, "new " + roleName + " PIN");
    if (!replacement) return std::unexpected(replacement.error());

    // Only the role being changed is tried: a user changing the own PIN spends a user retry, an
    // administrator changing either PIN spends a retry of that role.
    auto check = (*session)->TryPin(*role, pinEquals(*current));
    if (!check) return std::unexpected(check.error());
    if (check->outcome != Session::PinOutcome::Matched) return attemptFailed(*check);

    auto store = (*session)->Store();
    if (!store) return std::unexpected(store.error());
    // The new PIN gets the role's full retries, and the same number is what the reply reports as
    // remaining, giving {maxRetries, kResultOk}.
    const std::uint32_t maxRetries = (*session)->MaxRetries(*role);
    if (auto changed = (*store)->ChangePin(*role, *replacement, maxRetries); !changed)
        return std::unexpected(changed.error());
    LogInfo(roleName + " PIN of device " + (*session)->BoundDevice().Name() + " changed");
    return std::tuple{maxRetries, kResultOk};
}

Result<std::tuple<std::uint32_t, std::uint32_t>> ManagerObject::unlockUser(
    const bus::Caller& caller, std::uint32_t sessionId, const Bytes& adminPin,
    const Bytes& newUserPin, std::uint32_t adminPinLength, std::uint32_t newUserPinLength)
{
    auto session = adminSession(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    auto key = (*session)->PinKey();
    if (!key) return std::unexpected(key.error());
    auto admin = decryptPin(**key, adminPin, adminPinLength, "administrator PIN");
    if (!admin) return std::unexpected(admin.error());
    auto user = decryptNewPin(**key, newUserPin, newUserPinLength, "new user PIN");
    if (!user) return std::unexpected(user.error());

    // The administrator PIN is what is tried here, so a mismatch spends an administrator retry and
    // leaves the user PIN as it was.
    auto check = (*session)->TryPin(store::PinRole::Admin, pinEquals(*admin));
    if (!check) return std::unexpected(check.error());
    if (check->outcome != Session::PinOutcome::Matched) return attemptFailed(*check);

    auto store = (*session)->Store();
    if (!store) return std::unexpected(store.error());
    if (auto changed = (*store)->ChangePin(store::PinRole::User, *user,
                                           (*session)->MaxRetries(store::PinRole::User));
        !changed)
        return std::unexpected(changed.error());
    LogInfo("user PIN of device " + (*session)->BoundDevice().Name() + " unlocked and replaced");
    // The count returned is the administrator's remaining retries from the check, not the user's
    // refilled count.
    return std::tuple{check->remaining, kResultOk};
}

Result<std::tuple<>> ManagerObject::ChangeSessionTimeout(const bus::Caller& caller,
                                                         std::uint32_t sessionId,
                                                         std::uint32_t timeout)
{
    auto session = adminSession(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    auto store = (*session)->Store();
    if (!store) return std::unexpected(store.error());
    // The stored default is written first; if that fails the live session keeps its old timeout,
    // and only after it succeeds does SetTimeout change the running session.
    if (auto stored = (*store)->SetSessionTimeout(timeout); !stored)
        return std::unexpected(stored.error());
    m_context.sessions.SetTimeout(**session, timeout);
    return std::tuple{};
}

Result<Session*> ManagerObject::adminSession(const bus::Caller& caller, std::uint32_t sessionId)
{
    // Admin access is checked after the session is found, so an unknown session id fails with
    // Find's error rather than an access error.
    auto session = m_context.sessions.Find(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    if (auto admin = RequireAdmin(**session); !admin) return std::unexpected(admin.error());
    return session;
}

Result<SecretString> ManagerObject::decryptNewPin(const SessionKey& key, const Bytes& encrypted,
                                                  std::uint32_t length,
                                                  const std::string& what) const
{
    auto pin = decryptPin(key, encrypted, length, what);
    if (!pin) return std::unexpected(pin.error());
    const Settings& settings = m_context.settings;
    // Both bounds are inclusive: with a minimum of 6 and a maximum of 16, a 5-byte PIN is refused
    // while 6 and 16 bytes pass. Only new PINs are held to the bounds; a current PIN of any
    // decrypted length is still compared with the stored one.
    if (pin->size() < settings.minPinLength || pin->size() > settings.maxPinLength)
        return Fail(ErrorKind::InvalidArgument, what + " must be " +
                                                    std::to_string(settings.minPinLength) + " to " +
                                                    std::to_string(settings.maxPinLength) +
                                                    " bytes, got " + std::to_string(pin->size()));
    return pin;
}

}  // namespace vimo::softmodule
