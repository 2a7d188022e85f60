// SPDX-License-Identifier: Apache-2.0
// The Session object: opening and closing sessions and proving a PIN in one.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "bus/server.h"
#include "objects/context.h"

namespace vimo::softmodule {

class SessionObject {
public:
    explicit SessionObject(Context& context) : m_context(context) {}
    SessionObject(const SessionObject&) = delete;
    SessionObject& operator=(const SessionObject&) = delete;

    Result<void> Register(sd_bus* bus);

    /// A new session of the caller: its id and salt.
    Result<std::tuple<std::uint32_t, Bytes>> Open(const bus::Caller&);
    /// Ends the caller's session; an unknown or foreign id is NotFound.
    Result<std::tuple<>> Close(const bus::Caller&, std::uint32_t sessionId);
    using PinReply = bus::LaterReply<std::uint32_t, std::uint32_t>;
    /// Remaining retries and result code of a PIN proof (lower-case hex of SM3(salt ‖ PIN)):
    /// kResultOk and the session logged in for the role, kResultPinIncorrect with one retry
    /// fewer, or kResultPinLocked without comparing. A malformed proof or a PIN type other
    /// than 0 or 1 is InvalidArgument and costs no retry. Answered later when the caller's
    /// Unix user is being slowed down for failed attempts.
    void VerifyPIN(const bus::Caller&, PinReply reply, std::uint32_t sessionId,
                   std::uint32_t pinType, const std::string& proof);

private:
    Result<std::tuple<std::uint32_t, std::uint32_t>> verifyPin(const bus::Caller& caller,
                                                               std::uint32_t sessionId,
                                                               std::uint32_t pinType,
                                                               const std::string& proof);

    Context& m_context;
    bus::VtableBuilder m_vtable;
    bus::Slot m_slot;
};

}  // namespace vimo::softmodule
