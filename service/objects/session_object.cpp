// SPDX-License-Identifier: Apache-2.0
#include "objects/session_object.h"

#include <algorithm>

#include "bus/object.h"
#include "vimo/core/crypto.h"
#include "vimo/core/members.h"
#include "vimo/core/wire.h"

namespace vimo::softmodule {
namespace {

// Each digest byte is two hex characters, so the 32-byte SM3 digest gives 64 characters.
constexpr std::size_t kProofLength = 2 * crypto::kSm3Size;

// A proof that cannot be one is refused as bad input, without costing a retry.
Result<void> checkProofForm(const std::string& proof)
{
    // Only 0-9 and a-f count; a 64-character proof containing 'A' is refused with the extra "not
    // all lower-case hex" text.
    const bool lowerHex = std::all_of(proof.begin(), proof.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (proof.size() != kProofLength || !lowerHex)
        return Fail(ErrorKind::InvalidArgument,
                    "PIN proof must be " + std::to_string(kProofLength) +
                        " lower-case hex characters, got " + std::to_string(proof.size()) +
                        " characters" + (lowerHex ? "" : " that are not all lower-case hex"));
    return {};
}

// The proof is SM3(salt ‖ PIN) in lower-case hex. Salt and PIN together are as secret as
// the PIN, so they are joined in wiping memory; the digest is what travels on the bus.
Result<bool> proofMatches(const Bytes& salt, const SecretString& pin, const std::string& proof)
{
    auto expected = SaltedPinProof(salt, pin);
    if (!expected) return std::unexpected(expected.error());
    // Both sides are lower-case hex text, which is why upper-case proofs are refused beforehand
    // rather than compared.
    return crypto::ConstantTimeEqual(crypto::AsBytes(expected->view()), crypto::AsBytes(proof));
}

}  // namespace

Result<void> SessionObject::Register(sd_bus* bus)
{
    m_vtable.Method<&SessionObject::Open>(bus::members::kOpen)
        .Method<&SessionObject::Close>(bus::members::kClose)
        .Method<&SessionObject::VerifyPIN>(bus::members::kVerifyPIN);
    auto slot = AddObject(bus, bus::kSession, m_vtable.Table(), this);
    if (!slot) return std::unexpected(slot.error());
    m_slot = std::move(*slot);
    return {};
}

Result<std::tuple<std::uint32_t, Bytes>> SessionObject::Open(const bus::Caller& caller)
{
    // The salt is returned with the id because the client needs it to build the proof VerifyPIN
    // expects.
    auto session = m_context.sessions.Open(caller);
    if (!session) return std::unexpected(session.error());
    return std::tuple{(*session)->Id(), (*session)->Salt()};
}

Result<std::tuple<>> SessionObject::Close(const bus::Caller& caller, std::uint32_t sessionId)
{
    if (auto closed = m_context.sessions.Close(caller, sessionId); !closed)
        return std::unexpected(closed.error());
    return std::tuple{};
}

void SessionObject::VerifyPIN(const bus::Caller& caller, PinReply reply, std::uint32_t sessionId,
                              std::uint32_t pinType, const std::string& proof)
{
    AttemptPin(m_context.sessions, caller, sessionId, PinRoleOf(pinType), reply,
               [this, caller, sessionId, pinType, proof] {
                   return verifyPin(caller, sessionId, pinType, proof);
               });
}

Result<std::tuple<std::uint32_t, std::uint32_t>> SessionObject::verifyPin(const bus::Caller& caller,
                                                                          std::uint32_t sessionId,
                                                                          std::uint32_t pinType,
                                                                          const std::string& proof)
{
    // Find, not FindLoggedIn: verifying a PIN is how a session logs in, so it must work before any
    // login.
    auto session = m_context.sessions.Find(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    auto role = PinRoleOf(pinType);
    if (!role) return std::unexpected(role.error());
    // The proof's form is checked before TryPin, so malformed proofs cost no retry.
    if (auto wellFormed = checkProofForm(proof); !wellFormed)
        return std::unexpected(wellFormed.error());

    const Bytes& salt = (*session)->Salt();
    // The matcher captures salt and proof by reference; it runs inside TryPin, while both are
    // still in scope.
    auto check = (*session)->TryPin(
        *role, [&](const SecretString& pin) { return proofMatches(salt, pin, proof); });
    if (!check) return std::unexpected(check.error());
    switch (check->outcome) {
        case Session::PinOutcome::Matched:
            (*session)->LogIn(*role);
            return std::tuple{check->remaining, kResultOk};
        case Session::PinOutcome::Locked:
            (*session)->LogOut(*role);
            return std::tuple{check->remaining, kResultPinLocked};
        case Session::PinOutcome::Mismatched:
            break;
    }
    // A failed proof leaves no earlier login of the role standing.
    (*session)->LogOut(*role);
    return std::tuple{check->remaining, kResultPinIncorrect};
}

}  // namespace vimo::softmodule
