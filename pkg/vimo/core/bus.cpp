// SPDX-License-Identifier: Apache-2.0
#include "vimo/core/bus.h"

#include <atomic>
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

Result<Caller> CallerOf(sd_bus_message* m)
{
    const char* sender = sd_bus_message_get_sender(m);
    if (!sender) return Fail(ErrorKind::PermissionDenied, "caller has no bus name");
    return Caller{sender, m};
}

Result<uid_t> CallerUid(const Caller& caller)
{
    if (caller.uid) return *caller.uid;
    sd_bus_creds* raw = nullptr;
    int r =
        sd_bus_query_sender_creds(caller.message, SD_BUS_CREDS_EUID | SD_BUS_CREDS_AUGMENT, &raw);
    std::unique_ptr<sd_bus_creds, Free<sd_bus_creds_unref>> creds(raw);
    if (r < 0) return std::unexpected(SystemError("query the caller's user", r));
    uid_t uid = 0;
    if ((r = sd_bus_creds_get_euid(raw, &uid)) < 0)
        return std::unexpected(SystemError("query the caller's user", r));
    return uid;
}

namespace {
std::atomic<ErrorReplyObserver> errorReplyObserver{nullptr};
}  // namespace

void ObserveErrorReplies(ErrorReplyObserver observer)
{
    errorReplyObserver = observer;
}

int ReplyError(sd_bus_message* call, const Error& error)
{
    if (auto observer = errorReplyObserver.load()) observer(call, error);
    return sd_bus_reply_method_errorf(call, ErrorName(error.kind), "%s", error.message.c_str());
}

Error UnbuildableReply(sd_bus_message* call, int r)
{
    const char* member = sd_bus_message_get_member(call);
    std::string text =
        std::string("cannot build the reply to ") + (member ? member : "the call") + ": ";
    text += r == -EINVAL
                ? "a value cannot travel on the bus (a string with a NUL byte or invalid UTF-8)"
                : std::strerror(-r);
    return Error{ErrorKind::DeviceError, std::move(text)};
}

VtableBuilder::VtableBuilder()
{
    m_entries.push_back(SD_BUS_VTABLE_START(0));
}

const char* VtableBuilder::keep(std::string text)
{
    return m_strings.emplace_back(std::move(text)).c_str();
}

void VtableBuilder::addMethod(const char* member, std::string in, std::string out,
                              const std::vector<const char*>& inNames,
                              const std::vector<const char*>& outNames,
                              sd_bus_message_handler_t handler)
{
    // sd-bus wants all argument names as one block of NUL-terminated strings.
    std::string names;
    for (const char* n : inNames) names.append(n).push_back('\0');
    for (const char* n : outNames) names.append(n).push_back('\0');
    const char* memberText = keep(member);
    const char* inText = keep(std::move(in));
    const char* outText = keep(std::move(out));
    const char* namesText = keep(std::move(names));
    m_entries.push_back(SD_BUS_METHOD_WITH_NAMES_OFFSET(memberText, inText, "", outText, "",
                                                        handler, 0, SD_BUS_VTABLE_UNPRIVILEGED));
    m_entries.back().x.method.names = namesText;
}

const sd_bus_vtable* VtableBuilder::Table()
{
    if (!m_finished) {
        m_entries.push_back(SD_BUS_VTABLE_END);
        m_finished = true;
    }
    return m_entries.data();
}

}  // namespace vimo::bus
