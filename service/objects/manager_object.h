// SPDX-License-Identifier: Apache-2.0
// The Manager object: initialisation, PIN changes, unlocking the user and the session
// timeout. PINs arrive encrypted under the session's PIN key.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "bus/server.h"
#include "objects/context.h"

namespace vimo::softmodule {

class ManagerObject {
public:
    explicit ManagerObject(Context& context) : m_context(context) {}
    ManagerObject(const ManagerObject&) = delete;
    ManagerObject& operator=(const ManagerObject&) = delete;

    Result<void> Register(sd_bus* bus);

    // Every PIN arrives encrypted under the session's PIN key (Session::PinKey) with its
    // length argument; a length that differs from the byte string, a length that is not a
    // non-zero multiple of 16 and bad padding are InvalidArgument, as is a new PIN outside
    // min_pin_length..max_pin_length. Such input changes nothing and costs no retry.
    // Access: the administrator, except that a user session may change the user PIN.
    // Initialize, ChangePIN and UnlockUser are PIN attempts: they are answered later while
    // the caller's Unix user is being slowed down for failed attempts.

    /// Checks the current administrator PIN (a mismatch costs a retry and is PinIncorrect,
    /// a locked PIN PermissionDenied), then sets both PINs with full retries and marks the
    /// device initialised; `reset` also erases the key pairs and certificates. All in one
    /// transaction.
    void Initialize(const bus::Caller&, bus::LaterReply<> reply, std::uint32_t sessionId,
                    bool reset, const Bytes& adminPin, std::uint32_t adminPinLength,
                    const Bytes& newAdminPin, std::uint32_t newAdminPinLength,
                    const Bytes& newUserPin, std::uint32_t newUserPinLength);
    /// Remaining retries of the role and result code: kResultOk with the new PIN set (no
    /// longer the factory one), kResultPinIncorrect when the old PIN does not match (one
    /// retry fewer), kResultPinLocked when the role is locked.
    using PinReply = bus::LaterReply<std::uint32_t, std::uint32_t>;
    void ChangePIN(const bus::Caller&, PinReply reply, std::uint32_t sessionId,
                   std::uint32_t pinType, const Bytes& oldPin, const Bytes& newPin,
                   std::uint32_t oldPinLength, std::uint32_t newPinLength);
    /// Remaining administrator retries and result code; on a matching administrator PIN
    /// the user PIN is replaced and its retries refilled.
    void UnlockUser(const bus::Caller&, PinReply reply, std::uint32_t sessionId,
                    const Bytes& adminPin, const Bytes& newUserPin, std::uint32_t adminPinLength,
                    std::uint32_t newUserPinLength);
    /// Sets the idle timeout (seconds, 0 never) of the session and, stored, the default
    /// of new sessions on its device.
    Result<std::tuple<>> ChangeSessionTimeout(const bus::Caller&, std::uint32_t sessionId,
                                              std::uint32_t timeout);

private:
    Result<std::tuple<>> initialize(const bus::Caller& caller, std::uint32_t sessionId, bool reset,
                                    const Bytes& adminPin, std::uint32_t adminPinLength,
                                    const Bytes& newAdminPin, std::uint32_t newAdminPinLength,
                                    const Bytes& newUserPin, std::uint32_t newUserPinLength);
    Result<std::tuple<std::uint32_t, std::uint32_t>> changePin(
        const bus::Caller& caller, std::uint32_t sessionId, std::uint32_t pinType,
        const Bytes& oldPin, const Bytes& newPin, std::uint32_t oldPinLength,
        std::uint32_t newPinLength);
    Result<std::tuple<std::uint32_t, std::uint32_t>> unlockUser(
        const bus::Caller& caller, std::uint32_t sessionId, const Bytes& adminPin,
        const Bytes& newUserPin, std::uint32_t adminPinLength, std::uint32_t newUserPinLength);
    Result<Session*> adminSession(const bus::Caller& caller, std::uint32_t sessionId);
    Result<SecretString> decryptNewPin(const SessionKey& key, const Bytes& encrypted,
                                       std::uint32_t length, const std::string& what) const;

    Context& m_context;
    bus::VtableBuilder m_vtable;
    bus::Slot m_slot;
};

}  // namespace vimo::softmodule
