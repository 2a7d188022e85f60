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

// At most this many calls of one batch await their replies at once: a bus refuses a
// connection's calls beyond a limit of its own (128 on a stock system bus).
constexpr std::size_t kMostAwaited = 8;

Result<void> errorOfReply(sd_bus_message* reply)
{
    if (!sd_bus_message_is_method_error(reply, nullptr)) return {};
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    const char* text = error->message ? error->message : error->name;
    return Fail(ErrorKindFromName(error->name), text);
}

// One batch of calls on its way: sent in order while fewer than kMostAwaited await their
// replies, which sd-bus hands to keepReply as they arrive. After an error reply or a failed
// send nothing more is sent, and the calls already sent are awaited, so that no reply of
// the batch is left to arrive after it.
class Pipeline {
public:
    Pipeline(sd_bus* bus, std::span<const Message> calls, const char* what)
        : m_bus(bus), m_calls(calls), m_what(what), m_replies(calls.size())
    {
        m_awaited.reserve(calls.size());
        m_slots.reserve(calls.size());
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    Result<std::vector<Message>> Run()
    {
        Result<void> sending;
        for (;;) {
            if (sending && !m_refused) sending = sendWhileRoom();
            const bool mayStillSend = sending && !m_refused && m_sent < m_calls.size();
            if (m_arrived == m_sent && !mayStillSend) break;
            if (auto progress = awaitProgress(); !progress)
                return std::unexpected(progress.error());
        }
        if (!sending) return std::unexpected(sending.error());
        for (std::size_t i = 0; i < m_sent; ++i)
            if (auto ok = errorOfReply(m_replies[i].get()); !ok) return std::unexpected(ok.error());
        return std::move(m_replies);
    }

private:
    struct Awaited {
        Pipeline* pipeline;
        std::size_t index;
    };

    static int keepReply(sd_bus_message* reply, void* userdata, sd_bus_error*)
    {
        const auto* awaited = static_cast<const Awaited*>(userdata);
        Pipeline& pipeline = *awaited->pipeline;
        pipeline.m_replies[awaited->index].reset(sd_bus_message_ref(reply));
        ++pipeline.m_arrived;
        if (sd_bus_message_is_method_error(reply, nullptr)) pipeline.m_refused = true;
        return 1;
    }

    Result<void> sendWhileRoom()
    {
        while (m_sent < m_calls.size() && m_sent - m_arrived < kMostAwaited) {
            Awaited& awaited = m_awaited.emplace_back(Awaited{this, m_sent});
            sd_bus_slot* raw = nullptr;
            const int r = sd_bus_call_async(m_bus, &raw, m_calls[m_sent].get(), keepReply, &awaited,
                                            UINT64_MAX);
            if (r < 0) return std::unexpected(SystemError(m_what, r));
            m_slots.emplace_back(raw);
            ++m_sent;
        }
        return {};
    }

    // Waits until sd-bus has handled something, a reply perhaps.
    Result<void> awaitProgress()
    {
        int r = sd_bus_process(m_bus, nullptr);
        if (r < 0) return std::unexpected(SystemError(m_what, r));
        if (r > 0) return {};
        r = sd_bus_wait(m_bus, UINT64_MAX);
        if (r < 0 && r != -EINTR) return std::unexpected(SystemError(m_what, r));
        return {};
    }

    sd_bus* m_bus;
    std::span<const Message> m_calls;
    const char* m_what;
    std::vector<Message> m_replies;
    std::size_t m_sent = 0;
    std::size_t m_arrived = 0;
    bool m_refused = false;
    std::vector<Awaited> m_awaited;
    // Last, so destroyed first: no callback can run into a half-destroyed batch.
    std::vector<Slot> m_slots;
};

}  // namespace

Result<std::vector<Message>> SendAllAndWait(sd_bus* bus, std::span<const Message> calls,
                                            const char* what)
{
    return Pipeline(bus, calls, what).Run();
}

}  // namespace vimo::bus
