// SPDX-License-Identifier: Apache-2.0
// The module's objects in process, served without a bus: handlers are called as the bus
// adapter calls them, with a caller of the harness's choosing. Every fixture starts from
// the same stored state, so that an input does what it did when it was found.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "bus/server.h"
#include "module_objects.h"
#include "vimo/core/crypto.h"

namespace vimo::fuzz {

/// A reply for the members that answer later (the PIN attempts), dropping the answer.
template <class Reply>
Reply DroppedReply()
{
    return Reply([](const auto&) {});
}

/// The devices of every fixture, in ListDevice order. The first holds kSigningKey and
/// kEncryptionKey; the second holds no key pair.
inline constexpr const char* kDeviceNames[] = {"vimo-soft-0", "vimo-soft-1"};
/// The PIN of both roles on both devices at the start.
inline constexpr const char* kFactoryPin = "12345678";

/// The key pairs stored on the first device.
const crypto::PrivateKey& SigningKey();
const crypto::PrivateKey& EncryptionKey();

/// What VerifyPIN takes for a PIN: the lower-case hex SM3 of salt ‖ PIN.
std::string PinProof(const Bytes& salt, std::string_view pin);

class ModuleFixture {
public:
    /// A module over a fresh copy of the stored state: small limits (so that an input can
    /// reach them), no idle timeout. Aborts with a message when it cannot be built.
    ModuleFixture();
    ~ModuleFixture();
    ModuleFixture(const ModuleFixture&) = delete;
    ModuleFixture& operator=(const ModuleFixture&) = delete;

    const softmodule::Settings& Settings() const;
    softmodule::RootObject& Root();
    softmodule::SessionObject& Session();
    softmodule::ManagerObject& Manager();
    softmodule::CryptoObject& Crypto();
    softmodule::CertificateObject& Certificate();
    softmodule::TlcpObject& Tlcp();

    /// A session of `caller` logged in with the right PIN of the role; aborts when the
    /// module refuses, since a harness that cannot log in reaches nothing deep.
    std::uint32_t LogIn(const bus::Caller& caller, std::uint32_t pinType);

    struct State;

private:
    std::unique_ptr<State> m_state;
};

}  // namespace vimo::fuzz
