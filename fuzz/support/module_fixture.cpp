// SPDX-License-Identifier: Apache-2.0
#include "support/module_fixture.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "sessions/sessions.h"
#include "store/device.h"
#include "support/check.h"

namespace vimo::fuzz {
namespace {

namespace fs = std::filesystem;

softmodule::Settings smallSettings()
{
    softmodule::Settings settings;
    settings.devices.assign(std::begin(kDeviceNames), std::end(kDeviceNames));
    settings.factoryAdminPin = SecretString(kFactoryPin);
    settings.factoryUserPin = SecretString(kFactoryPin);
    settings.adminMaxRetries = 3;
    settings.userMaxRetries = 3;
    settings.sessionTimeout = 0;
    settings.maxBufferSize = 4096;
    settings.maxEccBufferSize = 256;
    settings.maxSessionsPerPeer = 3;
    settings.maxSessions = 5;
    settings.maxObjectsPerSession = 6;
    // Attempts are made at once in process; the throttle's waits would only slow the run.
    settings.pinThrottleMaxDelay = 0;
    settings.channelProtocol = softmodule::ChannelProtocol::Tcp;
    return settings;
}

const softmodule::Sealer& sealer()
{
    static const softmodule::Sealer instance = [] {
        std::array<std::uint8_t, softmodule::Sealer::kMasterKeySize> key{};
        key.fill(0x5a);
        auto made = softmodule::Sealer::FromMasterKey(key);
        Require(made.has_value(), "a sealer over a fixed key");
        return std::move(*made);
    }();
    return instance;
}

// Fixed scalars, so that an input finds the same keys in every run.
crypto::PrivateKey keyPairOf(std::uint8_t filler)
{
    std::array<std::uint8_t, crypto::kCoordinateSize> scalar{};
    scalar.fill(filler);
    auto pair = crypto::PrivateKeyFromScalar(scalar);
    Require(pair.has_value(), "an SM2 key pair of a fixed scalar");
    return std::move(*pair);
}

fs::path makeDirectory(const fs::path& parent, const char* pattern)
{
    std::string name = (parent / pattern).string();
    Require(::mkdtemp(name.data()) != nullptr, "a private directory for the module's state");
    return name;
}

// The per-process directory: the stored state every fixture starts from, and the state
// directory of the running fixture. Removed at exit.
struct Directories {
    fs::path root;
    fs::path initial;
    fs::path running;
    Directories()
    {
        const char* tmp = std::getenv("TMPDIR");
        root = makeDirectory(fs::exists("/dev/shm") ? "/dev/shm" : (tmp ? tmp : "/tmp"),
                             "vimo-fuzz-XXXXXX");
        initial = root / "initial";
        running = root / "running";
        fs::create_directory(initial);
    }
    ~Directories()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

// Made once per process: both devices, the key pairs on the first.
const Directories& directories()
{
    static const Directories dirs = [] {
        Directories made;
        const softmodule::Settings settings = smallSettings();
        const auto devices = softmodule::OpenDevices(settings, made.initial, sealer());
        for (const auto& device : devices) {
            auto store = device->Store();
            Require(store.has_value(), "the initial store of a device");
            if (device != devices.front()) continue;
            Require(
                (*store)->PutKeyPair(store::KeyUsage::Signing, SigningKey()).has_value() &&
                    (*store)->PutKeyPair(store::KeyUsage::Encryption, EncryptionKey()).has_value(),
                "the key pairs of the first device");
        }
        return made;
    }();
    return dirs;
}

void copyInitialState()
{
    const Directories& dirs = directories();
    std::error_code failed;
    fs::remove_all(dirs.running, failed);
    fs::copy(dirs.initial, dirs.running, failed);
    Require(!failed, "a copy of the initial state");
}

}  // namespace

const crypto::PrivateKey& SigningKey()
{
    static const crypto::PrivateKey key = keyPairOf(0x11);
    return key;
}

const crypto::PrivateKey& EncryptionKey()
{
    static const crypto::PrivateKey key = keyPairOf(0x22);
    return key;
}

std::string PinProof(const Bytes& salt, std::string_view pin)
{
    Bytes salted = salt;
    salted.insert(salted.end(), pin.begin(), pin.end());
    return crypto::ToHex(crypto::Sm3(salted).value());
}

struct ModuleFixture::State {
    State() : objects((copyInitialState(), smallSettings()), directories().running, sealer())
    {
        for (const auto& name : objects.devices.Names())
            Require(!objects.devices.Find(name)->IsBroken(), "a device of the copied state opens");
        objects.tlcp.SetRuntimeDirectory(directories().root / "runtime");
    }

    softmodule::ModuleObjects objects;
};

ModuleFixture::ModuleFixture() : m_state(std::make_unique<State>()) {}
ModuleFixture::~ModuleFixture() = default;

const softmodule::Settings& ModuleFixture::Settings() const
{
    return m_state->objects.settings;
}
softmodule::RootObject& ModuleFixture::Root()
{
    return m_state->objects.root;
}
softmodule::SessionObject& ModuleFixture::Session()
{
    return m_state->objects.session;
}
softmodule::ManagerObject& ModuleFixture::Manager()
{
    return m_state->objects.manager;
}
softmodule::CryptoObject& ModuleFixture::Crypto()
{
    return m_state->objects.crypto;
}
softmodule::CertificateObject& ModuleFixture::Certificate()
{
    return m_state->objects.certificate;
}
softmodule::TlcpObject& ModuleFixture::Tlcp()
{
    return m_state->objects.tlcp;
}

std::uint32_t ModuleFixture::LogIn(const bus::Caller& caller, std::uint32_t pinType)
{
    auto opened = Session().Open(caller);
    if (!opened)
        std::fprintf(stderr, "cannot open a session: %s\n", opened.error().message.c_str());
    Require(opened.has_value(), "the harness opens a session");
    const auto& [sessionId, salt] = *opened;
    std::uint32_t result = softmodule::kResultPinIncorrect;
    Session().VerifyPIN(caller, softmodule::SessionObject::PinReply([&](const auto& verified) {
                            if (verified) result = std::get<1>(*verified);
                        }),
                        sessionId, pinType, PinProof(salt, kFactoryPin));
    Require(result == softmodule::kResultOk, "the harness logs in");
    return sessionId;
}

}  // namespace vimo::fuzz
