// SPDX-License-Identifier: Apache-2.0
#include "module.h"

#include <sys/stat.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/files.h"
#include "base/log.h"
#include "base/settings.h"
#include "bus/server.h"
#include "module_objects.h"
#include "store/seal.h"
#include "vimo/core/members.h"
#include "vimo/core/system_error.h"

namespace vimo::softmodule {

using Event = std::unique_ptr<sd_event, Free<sd_event_unref>>;
using EventSource = std::unique_ptr<sd_event_source, Free<sd_event_source_unref>>;

// Members are destroyed in reverse order: the objects leave the bus first, then the
// sessions end (a pending TLCP.Create is answered while the connection is still open) and
// the stores close, then the connection is flushed and closed, and the state directory's
// lock is released last.
struct Module::State {
    // The stores keep a reference to the sealer, so they are opened only once it has its
    // final place here.
    State(Fd lock, Settings settings, Sealer theSealer, const std::filesystem::path& stateDir,
          bus::Bus connection)
        : stateLock(std::move(lock)),
          sealer(std::move(theSealer)),
          bus(std::move(connection)),
          objects(std::move(settings), stateDir, sealer)
    {
    }

    Fd stateLock;
    Sealer sealer;
    Event event;
    bus::Bus bus;
    ModuleObjects objects;
    bus::Slot callerWatch;
    std::vector<EventSource> signalSources;
};

namespace {

Result<bus::Bus> connect(const std::string& which)
{
    if (which == "system") return bus::OpenSystemBus();
    if (which == "session") return bus::OpenSessionBus();
    return bus::OpenBusAt(which);
}

std::unexpected<Error> nameOwned()
{
    return Fail(std::string("the name ") + bus::kServiceName +
                " is already owned by another process");
}

// Asked before the state directory is touched, so that a second module on the same bus
// changes nothing; the name itself is taken last (takeName).
Result<void> checkNameFree(sd_bus* connection)
{
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", nullptr, &raw, "s",
                               bus::kServiceName);
    const bus::Message reply(raw);
    int owned = 0;
    if (r >= 0) r = sd_bus_message_read(reply.get(), "b", &owned);
    if (r < 0)
        return std::unexpected(bus::SystemError(
            (std::string("ask for the owner of ") + bus::kServiceName).c_str(), r));
    if (owned) return nameOwned();
    return {};
}

// Taken once the objects are served: a client that sees the name finds them there.
Result<void> takeName(sd_bus* connection)
{
    const int r = sd_bus_request_name(connection, bus::kServiceName, 0);
    if (r == -EEXIST || r == -EALREADY) return nameOwned();
    if (r < 0)
        return std::unexpected(
            bus::SystemError((std::string("take the name ") + bus::kServiceName).c_str(), r));
    return {};
}

Result<void> prepareStateDirectory(const std::filesystem::path& dir)
{
    const std::string name = "state directory " + dir.string();
    if (::mkdir(dir.c_str(), 0700) == 0) {
        LogInfo("created " + name);
    } else if (errno != EEXIST) {
        return FailSystemCall(ErrorKind::DeviceError, "cannot create " + name);
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return FailSystemCall(ErrorKind::DeviceError, "cannot use " + name);
    if (!S_ISDIR(st.st_mode)) return Fail(ErrorKind::DeviceError, name + " is not a directory");
    // Sealed secrets and the master key live here: nobody else may look in.
    if ((st.st_mode & 07777) != 0700) {
        if (::chmod(dir.c_str(), 0700) != 0)
            return FailSystemCall(ErrorKind::DeviceError,
                                  "cannot restrict " + name + " to mode 0700");
        if ((st.st_mode & 0077) != 0)
            LogWarning(name + " was open to others (mode " + OctalMode(st.st_mode) +
                       "); restricted to 0700");
    }
    if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0)
        return FailSystemCall(ErrorKind::DeviceError, name + " is not usable");
    return {};
}

int onSignal(sd_event_source* source, const struct signalfd_siginfo* info, void* connection)
{
    LogInfo(std::string("received SIG") + sigabbrev_np(static_cast<int>(info->ssi_signo)) +
            ", stopping");
    // sd-bus closes a connection attached to the loop as soon as the loop exits; detached,
    // it stays open until the sessions have ended and answered the calls they still owe.
    sd_bus_detach_event(static_cast<sd_bus*>(connection));
    return sd_event_exit(sd_event_source_get_event(source), 0);
}

Result<void> watchSignals(sd_event* event, sd_bus* connection, std::vector<EventSource>& sources)
{
    // sd-event receives signals through a signalfd, which needs them blocked.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    if (sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) return FailSystemCall("block signals");
    for (int sig : {SIGTERM, SIGINT}) {
        sd_event_source* raw = nullptr;
        const int r = sd_event_add_signal(event, &raw, sig, onSignal, connection);
        if (r < 0) return std::unexpected(bus::SystemError("watch signals", r));
        sources.emplace_back(raw);
    }
    return {};
}

Result<void> attachEventLoop(Module::State& state)
{
    sd_event* raw = nullptr;
    int r = sd_event_new(&raw);
    state.event.reset(raw);
    if (r < 0) return std::unexpected(bus::SystemError("create the event loop", r));
    if ((r = sd_bus_attach_event(state.bus.get(), raw, SD_EVENT_PRIORITY_NORMAL)) < 0)
        return std::unexpected(bus::SystemError("attach the bus to the event loop", r));
    // A lost connection ends the loop with a failure instead of leaving a deaf service.
    if ((r = sd_bus_set_exit_on_disconnect(state.bus.get(), 1)) < 0)
        return std::unexpected(bus::SystemError("watch the bus connection", r));
    return watchSignals(raw, state.bus.get(), state.signalSources);
}

int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) noexcept
{
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    // A unique name that loses its owner is a connection that has left for good.
    if (name[0] != ':' || newOwner[0] != '\0') return 0;
    try {
        static_cast<Sessions*>(userdata)->EndOwnedBy(name);
    } catch (...) {
        LogError(std::string("cannot end the sessions of ") + name);
    }
    return 0;
}

// Sessions end with their caller's connection, so the module must hear of every departure.
Result<void> watchCallers(Module::State& state)
{
    sd_bus_slot* raw = nullptr;
    const int r = sd_bus_match_signal(
        state.bus.get(), &raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameOwnerChanged", onNameOwnerChanged, &state.objects.sessions);
    if (r < 0) return std::unexpected(bus::SystemError("watch callers leaving the bus", r));
    state.callerWatch.reset(raw);
    return {};
}

/// Whether the error is about what the caller sent. A channel that fails to verify its
/// server's certificates is about the outside server, which the administrator must see.
bool isBadInput(sd_bus_message* call, const Error& error)
{
    if (error.kind == ErrorKind::DeviceError || error.kind == ErrorKind::Failed ||
        error.kind == ErrorKind::LimitExceeded)
        return false;
    const auto& create = bus::members::kTlcpCreate;
    return error.kind != ErrorKind::VerifyFailed ||
           sd_bus_message_is_method_call(call, create.object->interface, create.name) <= 0;
}

// Bad input is the caller's business and stays out of the log; everything else is the
// module's, its environment's or an outside server's and is logged. Error texts never hold
// secrets: callers see them.
void logErrorReply(sd_bus_message* call, const Error& error) noexcept
{
    if (isBadInput(call, error)) return;
    try {
        const char* interface = sd_bus_message_get_interface(call);
        const char* member = sd_bus_message_get_member(call);
        const std::string what =
            std::string(interface ? interface : "?") + "." + (member ? member : "?");
        if (error.kind == ErrorKind::DeviceError)
            LogError(what + " failed: " + error.message);
        else
            LogWarning(what + " failed: " + error.message);
    } catch (...) {
        // Logging must never keep the reply from being sent.
    }
}

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

Result<std::unique_ptr<Module>> Module::Start(const Options& options)
{
    auto settings = options.config ? LoadSettings(*options.config) : Result<Settings>(Settings{});
    if (!settings) return std::unexpected(settings.error());
    FitChannelsToDescriptorLimit(*settings);

    auto connection = connect(options.bus);
    if (!connection) return std::unexpected(connection.error());
    if (auto unowned = checkNameFree(connection->get()); !unowned)
        return std::unexpected(unowned.error());

    if (auto prepared = prepareStateDirectory(options.stateDir); !prepared)
        return std::unexpected(prepared.error());
    // Taken before anything in the directory is read or written, and held until the end.
    auto lock = LockDirectory(options.stateDir);
    if (!lock) return std::unexpected(lock.error());
    auto sealer = Sealer::LoadOrCreate(options.stateDir);
    if (!sealer) return std::unexpected(sealer.error());
    auto state = std::make_unique<State>(std::move(*lock), std::move(*settings), std::move(*sealer),
                                         options.stateDir, std::move(*connection));
    if (auto attached = attachEventLoop(*state); !attached)
        return std::unexpected(attached.error());
    state->objects.sessions.AttachTimers(state->event.get());
    if (auto watched = watchCallers(*state); !watched) return std::unexpected(watched.error());
    state->objects.tlcp.SetRuntimeDirectory(options.runtimeDir);
    bus::ObserveErrorReplies(logErrorReply);
    if (auto registered = state->objects.Register(state->bus.get()); !registered)
        return std::unexpected(registered.error());
    if (auto named = takeName(state->bus.get()); !named) return std::unexpected(named.error());

    LogInfo("started on the " +
            (options.bus == "system" || options.bus == "session" ? options.bus + " bus"
                                                                 : "bus at " + options.bus) +
            ", state directory " + options.stateDir.string() + ", devices " +
            joined(state->objects.devices.Names()));
    return std::unique_ptr<Module>(new Module(std::move(state)));
}

Module::Module(std::unique_ptr<State> state) : m_state(std::move(state)) {}

Module::~Module()
{
    m_state.reset();
    LogInfo("stopped");
}

Result<void> Module::Run()
{
    const int r = sd_event_loop(m_state->event.get());
    if (r < 0) return std::unexpected(bus::SystemError("event loop", r));
    if (r != 0) return Fail("lost the bus connection");
    return {};
}

}  // namespace vimo::softmodule
