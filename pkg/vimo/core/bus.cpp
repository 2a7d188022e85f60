// SPDX-License-Identifier: Apache-2.0
#include "vimo/core/bus.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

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

namespace {

// The replies of one batch of calls, filled in by sd-bus as they arrive.
struct Batch {
    std::vector<Message> replies;
    std::size_t arrived = 0;
};

struct Awaited {
    Batch* batch;
    std::size_t index;
};

int keepReply(sd_bus_message* reply, void* userdata, sd_bus_error*)
{
    const auto* awaited = static_cast<const Awaited*>(userdata);
    awaited->batch->replies[awaited->index].reset(sd_bus_message_ref(reply));
    ++awaited->batch->arrived;
    return 1;
}

Result<void> waitForAll(sd_bus* bus, const Batch& batch, const char* what)
{
    while (batch.arrived < batch.replies.size()) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) return std::unexpected(SystemError(what, r));
        if (r > 0) continue;
        r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0 && r != -EINTR) return std::unexpected(SystemError(what, r));
    }
    return {};
}

Result<void> errorOfReply(sd_bus_message* reply)
{
    if (!sd_bus_message_is_method_error(reply, nullptr)) return {};
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    const char* text = error->message ? error->message : error->name;
    return Fail(ErrorKindFromName(error->name), text);
}

}  // namespace

Result<std::vector<Message>> SendAllAndWait(sd_bus* bus, std::span<const Message> calls,
                                            const char* what)
{
    Batch batch;
    batch.replies.resize(calls.size());
    std::vector<Awaited> awaited(calls.size());
    std::vector<Slot> slots;
    slots.reserve(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        awaited[i] = Awaited{&batch, i};
        sd_bus_slot* raw = nullptr;
        int r = sd_bus_call_async(bus, &raw, calls[i].get(), keepReply, &awaited[i], UINT64_MAX);
        slots.emplace_back(raw);
        if (r < 0) return std::unexpected(SystemError(what, r));
    }
    if (auto all = waitForAll(bus, batch, what); !all) return std::unexpected(all.error());
    for (const Message& reply : batch.replies)
        if (auto ok = errorOfReply(reply.get()); !ok) return std::unexpected(ok.error());
    return std::move(batch.replies);
}

}  // namespace vimo::bus
