// SPDX-License-Identifier: Apache-2.0
#include "vimo/core/bus.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace vimo::bus {
namespace {

struct ScopedError {
    sd_bus_error error{};
    ~ScopedError() { sd_bus_error_free(&error); }
};

// sd-bus completes authentication and the Hello exchange lazily, at the first call. Waiting
// for them here makes a bus that refuses this client fail the opening, not a later call.
Result<Bus> waitUntilRegistered(Bus bus, const char* what)
{
    const char* uniqueName = nullptr;
    if (int r = sd_bus_get_unique_name(bus.get(), &uniqueName); r < 0)
        return std::unexpected(SystemError(what, r));
    return bus;
}

Result<Bus> finishOpen(int r, sd_bus* raw, const char* what)
{
    Bus bus(raw);
    if (r < 0) return std::unexpected(SystemError(what, r));
    return waitUntilRegistered(std::move(bus), what);
}

}  // namespace

Error SystemError(const char* what, int negativeErrno)
{
    return Error{ErrorKind::Failed, std::string(what) + ": " + std::strerror(-negativeErrno)};
}

Result<Bus> OpenSystemBus()
{
    sd_bus* raw = nullptr;
    int r = sd_bus_open_system(&raw);
    return finishOpen(r, raw, "connect to the system bus");
}

Result<Bus> OpenSessionBus()
{
    sd_bus* raw = nullptr;
    int r = sd_bus_open_user(&raw);
    return finishOpen(r, raw, "connect to the session bus");
}

Result<Bus> OpenBusAt(const std::string& address)
{
    sd_bus* raw = nullptr;
    int r = sd_bus_new(&raw);
    if (r < 0) return std::unexpected(SystemError("create bus connection", r));
    Bus bus(raw);
    if ((r = sd_bus_set_address(raw, address.c_str())) < 0 ||
        (r = sd_bus_set_bus_client(raw, 1)) < 0 || (r = sd_bus_start(raw)) < 0)
        return std::unexpected(SystemError("connect to the bus", r));
    return waitUntilRegistered(std::move(bus), "connect to the bus");
}

Result<Message> NewMethodCall(sd_bus* bus, const Object& object, const char* member)
{
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, kServiceName, object.path, object.interface,
                                           member);
    Message call(raw);
    if (r < 0) return std::unexpected(SystemError(member, r));
    return call;
}

Result<Message> SendAndWait(sd_bus* bus, sd_bus_message* call, const char* what)
{
    ScopedError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call(bus, call, UINT64_MAX, &error.error, &raw);
    Message reply(raw);
    if (r < 0) {
        if (sd_bus_error_is_set(&error.error)) {
            const char* text = error.error.message ? error.error.message : error.error.name;
            return Fail(ErrorKindFromName(error.error.name), text);
        }
        return std::unexpected(SystemError(what, r));
    }
    return reply;
}

}  // namespace vimo::bus
