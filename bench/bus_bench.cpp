// SPDX-License-Identifier: Apache-2.0
// What the client library and the module cost over the bus, against vimo-softmodule on a
// private bus with a 128 KiB payload.
//
// Paired_<Op>: the library's call (its API, vimo::Session, whose streams send long data in
// pieces so that the module works on one while the next crosses the bus) beside the two
// bounds of any service on this bus:
// - the floor, the least the transfer takes: a minimal sd-bus service in a process of its
//   own on the same bus, which does no work. The floor of a cipher stream (Init, Update,
//   Final) is two empty calls and an echo of the data; of SM3 and the MAC, whose Update
//   returns nothing, two empty calls and a call that takes the data and returns nothing;
//   of an SM2 signature or verification, an empty call plus the same operation done in
//   this process;
// - the work, the module's cryptography alone: the same operation on the same data in
//   this process (with the session key the module made, unwrapped).
// The three run in turn; each result reports the median microseconds of each (library_us,
// floor_us, work_us) and ratio = library_us / max(floor_us, work_us), what the library
// and the module add on top of the slower of the two.
//
// Library_<Op> beside Raw_<Op>: the library against a minimal client written directly on
// sd-bus that makes the same calls to the module (and copies each output out of its
// reply, as any client returning it must); Library_* should stay within 10% of Raw_*.
//
// Client, dbus-daemon and module share the machine, so compare medians; for a script:
//   bus_bench --benchmark_filter=Paired_ --benchmark_repetitions=3
//             --benchmark_out=bus.json --benchmark_out_format=json
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vimo/connection.h"
#include "vimo/core/bus.h"
#include "vimo/core/crypto.h"
#include "vimo/core/crypto_sm4_engines.h"
#include "vimo/core/wire.h"
#include "vimo/programs/cryptographic_noninteractive.h"
#include "vimo/programs/session_noninteractive.h"
#include "vimo/programs/startup.h"
#include "vimo/programs/stream_noninteractive.h"
#include "vimo/records.h"
#include "vimo/tester/session.h"

extern char** environ;

namespace vimo::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPayloadSize = 128 * 1024;
constexpr std::uint32_t kUserPin = 1;
constexpr std::uint32_t kNoPadding = 0;
constexpr std::uint32_t kPkcs5 = 1;
const char* const kFactoryPin = "12345678";

template <class T>
T Must(Result<T> result, const char* what)
{
    if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message);
    return std::move(*result);
}

void Must(Result<void> result, const char* what)
{
    if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message);
}

/// Starts a program with standard output to `outFd` (when >= 0) and standard error to `log`.
pid_t spawn(const std::vector<std::string>& command, int outFd, const fs::path& log)
{
    std::vector<char*> argv;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + command.front());
    return pid;
}

void stop(pid_t pid)
{
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// ---- the floor: a service that does nothing -------------------------------------------------

constexpr const char* kFloorName = "org.tervon.BenchFloor1";
constexpr bus::Object kFloor{"/org/tervon/BenchFloor1", "org.tervon.BenchFloor1"};

/// Echo(ay) -> ay: the data straight back.
int floorEcho(sd_bus_message* call, void*, sd_bus_error*)
{
    const void* data = nullptr;
    std::size_t size = 0;
    if (int r = sd_bus_message_read_array(call, 'y', &data, &size); r < 0) return r;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', data, size);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

/// Take(ay) -> (): reads the data and drops it.
int floorTake(sd_bus_message* call, void*, sd_bus_error*)
{
    const void* data = nullptr;
    std::size_t size = 0;
    if (int r = sd_bus_message_read_array(call, 'y', &data, &size); r < 0) return r;
    return sd_bus_reply_method_return(call, "");
}

/// Nothing() -> ().
int floorNothing(sd_bus_message* call, void*, sd_bus_error*)
{
    return sd_bus_reply_method_return(call, "");
}

const sd_bus_vtable kFloorVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "ay", "ay", floorEcho, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Take", "ay", "", floorTake, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Nothing", "", "", floorNothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

/// The floor service's process: serves until it is stopped, never returns.
[[noreturn]] void serveFloor(const std::string& address)
{
    auto connection = bus::OpenBusAt(address);
    if (!connection ||
        sd_bus_add_object_vtable(connection->get(), nullptr, kFloor.path, kFloor.interface,
                                 kFloorVtable, nullptr) < 0 ||
        sd_bus_request_name(connection->get(), kFloorName, 0) < 0)
        ::_exit(1);
    for (;;) {
        const int r = sd_bus_process(connection->get(), nullptr);
        if (r < 0) ::_exit(1);
        if (r == 0 && sd_bus_wait(connection->get(), UINT64_MAX) < 0) ::_exit(1);
    }
}

pid_t startFloor(const std::string& address)
{
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start the floor service");
    if (pid == 0) serveFloor(address);
    return pid;
}

/// dbus-daemon, vimo-softmodule and the floor service in a scratch directory, stopped and
/// removed on exit.
class PrivateModule {
public:
    PrivateModule()
    {
        char pattern[] = "/tmp/vimo-bus-bench-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make a scratch directory");
        m_dir = pattern;
        try {
            startDaemon();
            m_floor = startFloor(m_address);
            m_module = spawn({VIMO_SOFTMODULE_BIN, "--bus", m_address, "--state-dir",
                              (m_dir / "state").string()},
                             -1, m_dir / "module.log");
            waitForModule();
        } catch (...) {
            cleanUp();
            throw;
        }
    }
    ~PrivateModule() { cleanUp(); }
    PrivateModule(const PrivateModule&) = delete;
    PrivateModule& operator=(const PrivateModule&) = delete;

    const std::string& Address() const { return m_address; }

private:
    void cleanUp() noexcept
    {
        stop(m_floor);
        stop(m_module);
        stop(m_daemon);
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    void startDaemon()
    {
        const fs::path config = m_dir / "bus.conf";
        std::ofstream(config)
            << "<busconfig><type>session</type><listen>unix:path=" << (m_dir / "socket").string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        m_daemon = spawn(
            {"dbus-daemon", "--nofork", "--config-file=" + config.string(), "--print-address"},
            fds[1], m_dir / "daemon.log");
        ::close(fds[1]);
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') m_address.push_back(c);
        ::close(fds[0]);
        if (m_address.empty()) throw std::runtime_error("dbus-daemon did not start");
    }

    void waitForModule() const
    {
        auto client = Must(bus::OpenBusAt(m_address), "connect to the private bus");
        const auto floorAnswers = [&] {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            const int r = sd_bus_call_method(client.get(), kFloorName, kFloor.path,
                                             kFloor.interface, "Nothing", &error, nullptr, "");
            sd_bus_error_free(&error);
            return r >= 0;
        };
        for (int attempt = 0; attempt < 500; ++attempt) {
            if (bus::CallMethod<std::uint32_t>(client.get(), bus::kRoot, "GetState") &&
                floorAnswers())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream log(m_dir / "module.log");
        std::ostringstream logText;
        logText << log.rdbuf();
        throw std::runtime_error("the module did not answer: " + logText.str());
    }

    fs::path m_dir;
    std::string m_address;
    pid_t m_daemon = -1;
    pid_t m_module = -1;
    pid_t m_floor = -1;
};

/// A session logged in as the user on `connection`, with one SM4-ECB session key.
struct LoggedIn {
    std::uint32_t sessionId = 0;
    std::uint64_t keyId = 0;
};

LoggedIn logIn(sd_bus* connection)
{
    auto [sessionId, salt] =
        Must(bus::CallMethod<std::uint32_t, Bytes>(connection, bus::kSession, "Open"), "open");
    const SecretString proof = SaltedPinProof(salt, SecretString(kFactoryPin)).value();
    auto [retries, result] =
        Must(bus::CallMethod<std::uint32_t, std::uint32_t>(connection, bus::kSession, "VerifyPIN",
                                                           sessionId, kUserPin, proof.str()),
             "verify the PIN");
    if (result != 0) throw std::runtime_error("PIN refused");
    auto [blob, keyId] = Must(bus::CallMethod<ECCCipherBlob, std::uint64_t>(
                                  connection, bus::kCryptographic, "GenerateAndExportSessionKey",
                                  sessionId, kAlgSm4Ecb, GetDefaultPublicKey()),
                              "make a session key");
    return {sessionId, keyId};
}

// ---- the minimal client on sd-bus ---------------------------------------------------------

/// The message and reply of one call, released at the end of the call.
class RawCall {
public:
    RawCall(sd_bus* bus, const char* member, const char* service = bus::kServiceName,
            const bus::Object& at = bus::kCryptographic)
        : m_bus(bus)
    {
        m_ok = sd_bus_message_new_method_call(bus, &m_call, service, at.path, at.interface,
                                              member) >= 0;
    }
    ~RawCall()
    {
        sd_bus_message_unref(m_call);
        sd_bus_message_unref(m_reply);
        sd_bus_error_free(&m_error);
    }
    RawCall(const RawCall&) = delete;
    RawCall& operator=(const RawCall&) = delete;

    sd_bus_message* Message() { return m_call; }
    /// Sends and waits; the reply, or nullptr when the call failed.
    sd_bus_message* Send()
    {
        if (!m_ok || sd_bus_call(m_bus, m_call, UINT64_MAX, &m_error, &m_reply) < 0) return nullptr;
        return m_reply;
    }

private:
    sd_bus* m_bus;
    sd_bus_message* m_call = nullptr;
    sd_bus_message* m_reply = nullptr;
    sd_bus_error m_error = SD_BUS_ERROR_NULL;
    bool m_ok = false;
};

bool appendParam(sd_bus_message* m, const ECCBlockCipherParam& param)
{
    return sd_bus_message_open_container(m, 'r', "ayuuu") >= 0 &&
           sd_bus_message_append_array(m, 'y', param.IV.data(), param.IV.size()) >= 0 &&
           sd_bus_message_append(m, "uuu", param.IVLen, param.PaddingType, param.FeedBitLen) >= 0 &&
           sd_bus_message_close_container(m) >= 0;
}

bool appendData(sd_bus_message* m, const Bytes& data)
{
    return sd_bus_message_append_array(m, 'y', data.data(), data.size()) >= 0 &&
           sd_bus_message_append(m, "u", static_cast<std::uint32_t>(data.size())) >= 0;
}

/// Appends the (ay, u) output of a reply to `out`.
bool readOutput(sd_bus_message* reply, Bytes& out)
{
    const void* bytes = nullptr;
    std::size_t size = 0;
    std::uint32_t length = 0;
    if (!reply || sd_bus_message_read_array(reply, 'y', &bytes, &size) < 0 ||
        sd_bus_message_read(reply, "u", &length) < 0)
        return false;
    const auto* first = static_cast<const std::uint8_t*>(bytes);
    out.insert(out.end(), first, first + size);
    return true;
}

std::optional<Bytes> rawEncrypt(sd_bus* bus, std::uint32_t sid, std::uint64_t key,
                                const ECCBlockCipherParam& param, const Bytes& data)
{
    {
        RawCall init(bus, "EncryptInit");
        if (sd_bus_message_append(init.Message(), "ut", sid, key) < 0 ||
            !appendParam(init.Message(), param) || !init.Send())
            return std::nullopt;
    }
    Bytes out;
    {
        RawCall update(bus, "EncryptUpdate");
        if (sd_bus_message_append(update.Message(), "ut", sid, key) < 0 ||
            !appendData(update.Message(), data) || !readOutput(update.Send(), out))
            return std::nullopt;
    }
    RawCall final(bus, "EncryptFinal");
    if (sd_bus_message_append(final.Message(), "ut", sid, key) < 0 ||
        !readOutput(final.Send(), out))
        return std::nullopt;
    return out;
}

/// Update and Final of a digest or MAC stream that Init has started as `id`.
std::optional<Bytes> rawFinishStream(sd_bus* bus, const char* update, const char* final,
                                     std::uint32_t sid, std::uint64_t id, const Bytes& data)
{
    {
        RawCall call(bus, update);
        if (sd_bus_message_append(call.Message(), "ut", sid, id) < 0 ||
            !appendData(call.Message(), data) || !call.Send())
            return std::nullopt;
    }
    RawCall call(bus, final);
    Bytes out;
    if (sd_bus_message_append(call.Message(), "ut", sid, id) < 0 || !readOutput(call.Send(), out))
        return std::nullopt;
    return out;
}

std::optional<Bytes> rawDigest(sd_bus* bus, std::uint32_t sid, const Bytes& data)
{
    std::uint64_t hashId = 0;
    {
        RawCall init(bus, "DigestInit");
        sd_bus_message* m = init.Message();
        const bool built = sd_bus_message_append(m, "uu", sid, 0u) >= 0 &&
                           sd_bus_message_open_container(m, 'r', "uayay") >= 0 &&
                           sd_bus_message_append(m, "u", 0u) >= 0 &&
                           sd_bus_message_append_array(m, 'y', nullptr, 0) >= 0 &&
                           sd_bus_message_append_array(m, 'y', nullptr, 0) >= 0 &&
                           sd_bus_message_close_container(m) >= 0 &&
                           sd_bus_message_append_array(m, 'y', nullptr, 0) >= 0 &&
                           sd_bus_message_append(m, "u", 0u) >= 0;
        sd_bus_message* reply = built ? init.Send() : nullptr;
        if (!reply || sd_bus_message_read(reply, "t", &hashId) < 0) return std::nullopt;
    }
    return rawFinishStream(bus, "DigestUpdate", "DigestFinal", sid, hashId, data);
}

std::optional<Bytes> rawMac(sd_bus* bus, std::uint32_t sid, std::uint64_t key,
                            const ECCBlockCipherParam& param, const Bytes& data)
{
    std::uint64_t macId = 0;
    {
        RawCall init(bus, "MacInit");
        const bool built = sd_bus_message_append(init.Message(), "ut", sid, key) >= 0 &&
                           appendParam(init.Message(), param);
        sd_bus_message* reply = built ? init.Send() : nullptr;
        if (!reply || sd_bus_message_read(reply, "t", &macId) < 0) return std::nullopt;
    }
    return rawFinishStream(bus, "MacUpdate", "MacFinal", sid, macId, data);
}

// ---- the floor's client side ----------------------------------------------------------------

bool floorEmptyCall(sd_bus* bus)
{
    RawCall call(bus, "Nothing", kFloorName, kFloor);
    return call.Send() != nullptr;
}

/// What a cipher stream moves: an empty call, the data there and back, an empty call.
std::optional<Bytes> floorStream(sd_bus* bus, const Bytes& data)
{
    if (!floorEmptyCall(bus)) return std::nullopt;
    Bytes out;
    {
        RawCall echo(bus, "Echo", kFloorName, kFloor);
        const void* bytes = nullptr;
        std::size_t size = 0;
        sd_bus_message* reply =
            sd_bus_message_append_array(echo.Message(), 'y', data.data(), data.size()) >= 0
                ? echo.Send()
                : nullptr;
        if (!reply || sd_bus_message_read_array(reply, 'y', &bytes, &size) < 0) return std::nullopt;
        const auto* first = static_cast<const std::uint8_t*>(bytes);
        out.assign(first, first + size);
    }
    if (!floorEmptyCall(bus)) return std::nullopt;
    return out;
}

/// What a digest or MAC stream moves: an empty call, the data one way, an empty call.
bool floorOneWay(sd_bus* bus, const Bytes& data)
{
    if (!floorEmptyCall(bus)) return false;
    {
        RawCall take(bus, "Take", kFloorName, kFloor);
        if (sd_bus_message_append_array(take.Message(), 'y', data.data(), data.size()) < 0 ||
            !take.Send())
            return false;
    }
    return floorEmptyCall(bus);
}

// ---- the run ------------------------------------------------------------------------------

/// The module, the library's connection and a raw one, each logged in with its own session.
class Fixture {
public:
    Fixture()
    {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_module.Address().c_str(), 1);
        Startup();
        Must(GenSM2Key(false), "temporary key");
        auto opened = Must(CallSessionOpen(), "open");
        auto outcome =
            Must(CallVerifyPIN(opened.sessionId, kUserPin, opened.salt, SecretString(kFactoryPin)),
                 "PIN");
        if (outcome.result != 0) throw std::runtime_error("PIN refused");
        m_library = {opened.sessionId,
                     Must(CallGenerateAndSessionKey(opened.sessionId, kAlgSm4Ecb), "key").keyId};
        m_libraryCbcKey =
            Must(CallGenerateAndSessionKey(opened.sessionId, kAlgSm4Cbc), "CBC key").keyId;

        m_raw = Must(bus::OpenBusAt(m_module.Address()), "raw connection");
        m_rawSession = logIn(m_raw.get());

        m_payload = Must(crypto::RandomBytes(kPayloadSize), "payload");
        m_ecb.PaddingType = kPkcs5;
        m_mac.IV = Must(crypto::RandomBytes(crypto::kSm4BlockSize), "IV");
        m_mac.IVLen = static_cast<std::uint32_t>(m_mac.IV.size());
        m_mac.PaddingType = kNoPadding;
        m_cbc.IV = Must(crypto::RandomBytes(crypto::kSm4BlockSize), "IV");
        m_cbc.IVLen = static_cast<std::uint32_t>(m_cbc.IV.size());
        m_cbc.PaddingType = kPkcs5;
        m_ecbCiphertext =
            Must(CallSM4Encrypt(m_library.sessionId, m_library.keyId, m_payload, m_ecb), "ECB");
        m_cbcCiphertext =
            Must(CallSM4Encrypt(m_library.sessionId, m_libraryCbcKey, m_payload, m_cbc), "CBC");

        // A fresh module has no signing key pair (key type 0) until one is generated.
        Must(bus::CallMethod<ECCPublicKeyBlob>(m_raw.get(), bus::kCryptographic, "GenSM2KeyPair",
                                               m_rawSession.sessionId, std::uint32_t{0}),
             "signing key pair");
        m_digest = Must(crypto::RandomBytes(crypto::kSm3Size), "digest");
        m_signature = Must(CallSM2Sign(m_library.sessionId, m_digest), "signature");
        m_localKey = Must(crypto::GenerateSm2Key(), "in-process key");
        m_localSignature =
            Must(crypto::Sm2SignDigest(m_localKey, m_digest), "in-process signature");
        openApiSession();
    }

    const LoggedIn& Library() const { return m_library; }
    const LoggedIn& Raw() const { return m_rawSession; }
    sd_bus* RawBus() const { return m_raw.get(); }
    const Bytes& Payload() const { return m_payload; }
    const ECCBlockCipherParam& Ecb() const { return m_ecb; }
    const ECCBlockCipherParam& Mac() const { return m_mac; }
    const ECCBlockCipherParam& Cbc() const { return m_cbc; }
    std::uint64_t LibraryCbcKey() const { return m_libraryCbcKey; }
    /// The payload encrypted by the module, with padding.
    const Bytes& Ciphertext(bool cbc) const { return cbc ? m_cbcCiphertext : m_ecbCiphertext; }
    /// A 32-byte digest e, the module's signature of it, and an in-process key pair and
    /// signature for the floor of the SM2 operations.
    const Bytes& Digest() const { return m_digest; }
    const ECCSignatureBlob& Signature() const { return m_signature; }
    const crypto::PrivateKey& LocalKey() const { return m_localKey; }
    const crypto::Signature& LocalSignature() const { return m_localSignature; }

    /// The API's session, logged in, and its session keys in the clear for the in-process
    /// work; the payload encrypted under them, with padding.
    Session& Api() const { return *m_apiSession; }
    const SessionKey& ApiKey(bool cbc) const { return cbc ? m_apiCbcKey : m_apiEcbKey; }
    const Bytes& ApiCiphertext(bool cbc) const
    {
        return cbc ? m_apiCbcCiphertext : m_apiEcbCiphertext;
    }

private:
    void openApiSession()
    {
        m_api = Must(Connection::ConnectTo(m_module.Address()), "API connection");
        m_apiSession = Must(m_api->OpenSession(), "API session");
        if (Must(m_apiSession->Login(kUserPin, SecretString(kFactoryPin)), "API PIN").result != 0)
            throw std::runtime_error("API PIN refused");
        m_apiEcbKey = Must(m_apiSession->GenerateSessionKey(kAlgSm4Ecb), "API ECB key");
        m_apiCbcKey = Must(m_apiSession->GenerateSessionKey(kAlgSm4Cbc), "API CBC key");
        m_apiEcbCiphertext =
            Must(crypto::Sm4Encrypt(crypto::Sm4Mode::Ecb, m_apiEcbKey.key, {}, m_payload, true),
                 "API ECB ciphertext");
        m_apiCbcCiphertext = Must(
            crypto::Sm4Encrypt(crypto::Sm4Mode::Cbc, m_apiCbcKey.key, m_cbc.IV, m_payload, true),
            "API CBC ciphertext");
    }

    PrivateModule m_module;
    LoggedIn m_library;
    bus::Bus m_raw;
    LoggedIn m_rawSession;
    Bytes m_payload;
    ECCBlockCipherParam m_ecb;
    ECCBlockCipherParam m_mac;
    ECCBlockCipherParam m_cbc;
    std::uint64_t m_libraryCbcKey = 0;
    Bytes m_ecbCiphertext;
    Bytes m_cbcCiphertext;
    Bytes m_digest;
    ECCSignatureBlob m_signature;
    crypto::PrivateKey m_localKey;
    crypto::Signature m_localSignature;
    SessionKey m_apiEcbKey;
    SessionKey m_apiCbcKey;
    Bytes m_apiEcbCiphertext;
    Bytes m_apiCbcCiphertext;
    // Last, so that the session closes first and the connection before the module stops.
    mutable std::optional<Connection> m_api;
    mutable std::optional<Session> m_apiSession;
};

Fixture* gFixture = nullptr;

template <class Outcome>
void check(const Outcome& outcome, benchmark::State& state)
{
    if (!outcome) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(outcome);
}

void countBytes(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kPayloadSize));
}

void Library_Sm4Ecb(benchmark::State& state)
{
    const Fixture& f = *gFixture;
    for (auto _ : state)
        check(CallSM4Encrypt(f.Library().sessionId, f.Library().keyId, f.Payload(), f.Ecb()),
              state);
    countBytes(state);
}
void Raw_Sm4Ecb(benchmark::State& state)
{
    const Fixture& f = *gFixture;
    for (auto _ : state)
        check(rawEncrypt(f.RawBus(), f.Raw().sessionId, f.Raw().keyId, f.Ecb(), f.Payload()),
              state);
    countBytes(state);
}

void Library_Sm3(benchmark::State& state)
{
    const Fixture& f = *gFixture;
    const ECCPublicKeyBlob noKey;
    for (auto _ : state) check(CallSM3Digest(f.Library().sessionId, noKey, {}, f.Payload()), state);
    countBytes(state);
}
void Raw_Sm3(benchmark::State& state)
{
    const Fixture& f = *gFixture;
    for (auto _ : state) check(rawDigest(f.RawBus(), f.Raw().sessionId, f.Payload()), state);
    countBytes(state);
}

void Library_Mac(benchmark::State& state)
{
    const Fixture& f = *gFixture;
    for (auto _ : state)
        check(CallMac(f.Library().sessionId, f.Library().keyId, f.Mac(), f.Payload()), state);
    countBytes(state);
}
void Raw_Mac(benchmark::State& state)
{
    const Fixture& f = *gFixture;
    for (auto _ : state)
        check(rawMac(f.RawBus(), f.Raw().sessionId, f.Raw().keyId, f.Mac(), f.Payload()), state);
    countBytes(state);
}

// ---- paired: the library and the floor alternately, so that load from elsewhere hits both ------

double medianOf(std::vector<double> values)
{
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

/// Times the library's call, the floor and the work once per iteration, in an order that
/// turns, and reports the median microseconds of each and the library's ratio to the
/// larger bound.
template <class Library, class Floor, class Work>
void paired(benchmark::State& state, Library&& library, Floor&& floor, Work&& work)
{
    std::vector<double> libraryUs;
    std::vector<double> floorUs;
    std::vector<double> workUs;
    const auto timeOne = [&](auto& operation, std::vector<double>& into) {
        const auto start = std::chrono::steady_clock::now();
        check(operation(), state);
        into.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    };
    const auto timeSide = [&](int side) {
        if (side == 0) timeOne(library, libraryUs);
        if (side == 1) timeOne(floor, floorUs);
        if (side == 2) timeOne(work, workUs);
    };
    int first = 0;
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) timeSide((first + i) % 3);
        first = (first + 1) % 3;
    }
    const double libraryMedian = medianOf(libraryUs);
    const double floorMedian = medianOf(floorUs);
    const double workMedian = medianOf(workUs);
    const double bound = std::max(floorMedian, workMedian);
    state.counters["library_us"] = libraryMedian;
    state.counters["floor_us"] = floorMedian;
    state.counters["work_us"] = workMedian;
    state.counters["ratio"] = bound > 0 ? libraryMedian / bound : 0;
}

void pairedCipher(benchmark::State& state, bool cbc, bool encrypt)
{
    const Fixture& f = *gFixture;
    const SessionKey& key = f.ApiKey(cbc);
    const ECCBlockCipherParam& param = cbc ? f.Cbc() : f.Ecb();
    const crypto::Sm4Mode mode = cbc ? crypto::Sm4Mode::Cbc : crypto::Sm4Mode::Ecb;
    const Bytes& in = encrypt ? f.Payload() : f.ApiCiphertext(cbc);
    paired(
        state,
        [&] {
            return encrypt ? f.Api().Encrypt(key.keyId, param, in).has_value()
                           : f.Api().Decrypt(key.keyId, param, in).has_value();
        },
        [&] { return floorStream(f.RawBus(), in); },
        [&] {
            return encrypt ? crypto::Sm4Encrypt(mode, key.key, param.IV, in, true).has_value()
                           : crypto::Sm4Decrypt(mode, key.key, param.IV, in, true).has_value();
        });
}

void Paired_Sm4EcbEncrypt(benchmark::State& state)
{
    pairedCipher(state, false, true);
}
void Paired_Sm4EcbDecrypt(benchmark::State& state)
{
    pairedCipher(state, false, false);
}
void Paired_Sm4CbcEncrypt(benchmark::State& state)
{
    pairedCipher(state, true, true);
}
void Paired_Sm4CbcDecrypt(benchmark::State& state)
{
    pairedCipher(state, true, false);
}

void Paired_Sm3(benchmark::State& state)
{
    const Fixture& f = *gFixture;
    const ECCPublicKeyBlob noKey;
    paired(
        state, [&] { return f.Api().Digest(noKey, {}, f.Payload()); },
        [&] { return floorOneWay(f.RawBus(), f.Payload()); },
        [&] { return crypto::Sm3(f.Payload()); });
}

void Paired_Mac(benchmark::State& state)
{
    const Fixture& f = *gFixture;
    const SessionKey& key = f.ApiKey(false);
    paired(
        state, [&] { return f.Api().Mac(key.keyId, f.Mac(), f.Payload()); },
        [&] { return floorOneWay(f.RawBus(), f.Payload()); },
        [&] {
            crypto::Sm4CbcMac mac;
            return mac.Init(key.key, f.Mac().IV, false).has_value() &&
                   mac.Update(f.Payload()).has_value() && mac.Final().has_value();
        });
}

void Paired_Sm2Sign(benchmark::State& state)
{
    const Fixture& f = *gFixture;
    paired(
        state, [&] { return f.Api().SM2SignData(f.Digest()); },
        [&] {
            return floorEmptyCall(f.RawBus()) && crypto::Sm2SignDigest(f.LocalKey(), f.Digest());
        },
        [&] { return crypto::Sm2SignDigest(f.LocalKey(), f.Digest()); });
}

void Paired_Sm2Verify(benchmark::State& state)
{
    const Fixture& f = *gFixture;
    // The empty key stands for the module's signing key, which made the signature.
    const ECCPublicKeyBlob moduleKey;
    const auto verifyHere = [&] {
        auto valid = crypto::Sm2VerifyDigest(f.LocalKey().pub, f.Digest(), f.LocalSignature());
        return valid && *valid;
    };
    paired(
        state, [&] { return f.Api().SM2Verify(moduleKey, f.Digest(), f.Signature()); },
        [&] { return floorEmptyCall(f.RawBus()) && verifyHere(); }, verifyHere);
}

// The client waits on the bus, so wall time is what counts.
BENCHMARK(Paired_Sm4EcbEncrypt)->UseRealTime();
BENCHMARK(Paired_Sm4EcbDecrypt)->UseRealTime();
BENCHMARK(Paired_Sm4CbcEncrypt)->UseRealTime();
BENCHMARK(Paired_Sm4CbcDecrypt)->UseRealTime();
BENCHMARK(Paired_Sm3)->UseRealTime();
BENCHMARK(Paired_Mac)->UseRealTime();
BENCHMARK(Paired_Sm2Sign)->UseRealTime();
BENCHMARK(Paired_Sm2Verify)->UseRealTime();
BENCHMARK(Library_Sm4Ecb)->UseRealTime();
BENCHMARK(Raw_Sm4Ecb)->UseRealTime();
BENCHMARK(Library_Sm3)->UseRealTime();
BENCHMARK(Raw_Sm3)->UseRealTime();
BENCHMARK(Library_Mac)->UseRealTime();
BENCHMARK(Raw_Mac)->UseRealTime();

}  // namespace
}  // namespace vimo::bench

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    try {
        vimo::bench::Fixture fixture;
        benchmark::AddCustomContext("sm4_engines", vimo::crypto::Sm4EnginesInUse());
        vimo::bench::gFixture = &fixture;
        benchmark::RunSpecifiedBenchmarks();
        vimo::bench::gFixture = nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bus_bench: %s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
