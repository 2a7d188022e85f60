// SPDX-License-Identifier: Apache-2.0
#include "vimo/core/bus.h"

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "vimo/core/system_error.h"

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
    return Error{ErrorKind::Failed, SystemCallText(what, -negativeErrno)};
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

// One batch of calls on its way. A call is built only when fewer than kMostAwaited calls
// are sent and not yet taken, and each reply, which sd-bus hands to keepReply as it
// arrives, is taken in call order as soon as its predecessors are: the batch holds at most
// kMostAwaited calls and replies at a time, whatever its length. After an error reply or a
// failure to build, send or take, nothing more is sent, and the calls already sent are
// awaited, so that no reply of the batch is left to arrive after it.
class Pipeline {
public:
    Pipeline(sd_bus* bus, std::size_t count, const MakeCall& makeCall, const TakeReply& takeReply,
             const char* what)
        : m_bus(bus), m_count(count), m_makeCall(makeCall), m_takeReply(takeReply), m_what(what)
    {
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    Result<void> Run()
    {
        for (;;) {
            if (!m_failure && !m_sendFailure) sendWhileRoom();
            takeArrived();
            const bool mayStillSend = !m_failure && !m_sendFailure && m_sent < m_count;
            if (m_taken == m_sent && !mayStillSend) break;
            if (auto progress = awaitProgress(); !progress)
                return std::unexpected(progress.error());
        }
        // A reply's error comes before the failure to send a later call.
        if (m_failure) return std::unexpected(*m_failure);
        if (m_sendFailure) return std::unexpected(*m_sendFailure);
        return {};
    }

private:
    struct Awaited {
        Pipeline* pipeline;
        std::size_t index;
    };

    static std::size_t place(std::size_t index) { return index % kMostAwaited; }

    static int keepReply(sd_bus_message* reply, void* userdata, sd_bus_error*)
    {
        const auto* awaited = static_cast<const Awaited*>(userdata);
        awaited->pipeline->m_replies[place(awaited->index)].reset(sd_bus_message_ref(reply));
        return 1;
    }

    void sendWhileRoom()
    {
        while (m_sent < m_count && m_sent - m_taken < kMostAwaited) {
            auto call = m_makeCall(m_sent);
            if (!call) {
                m_sendFailure = call.error();
                return;
            }
            Awaited& awaited = m_awaited[place(m_sent)];
            awaited = Awaited{this, m_sent};
            sd_bus_slot* raw = nullptr;
            const int r =
                sd_bus_call_async(m_bus, &raw, call->get(), keepReply, &awaited, UINT64_MAX);
            if (r < 0) {
                m_sendFailure = SystemError(m_what, r);
                return;
            }
            m_slots[place(m_sent)].reset(raw);
            ++m_sent;
        }
    }

    // Takes the replies that have arrived, in call order, up to the first one still awaited.
    void takeArrived()
    {
        while (m_taken < m_sent && m_replies[place(m_taken)]) {
            const Message reply = std::move(m_replies[place(m_taken)]);
            m_slots[place(m_taken)].reset();
            if (!m_failure) {
                auto taken = errorOfReply(reply.get());
                if (taken) taken = m_takeReply(m_taken, reply.get());
                if (!taken) m_failure = taken.error();
            }
            ++m_taken;
        }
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
    std::size_t m_count;
    const MakeCall& m_makeCall;
    const TakeReply& m_takeReply;
    const char* m_what;
    std::size_t m_sent = 0;
    std::size_t m_taken = 0;
    std::optional<Error> m_failure;
    std::optional<Error> m_sendFailure;
    std::array<Awaited, kMostAwaited> m_awaited{};
    std::array<Message, kMostAwaited> m_replies;
    // Last, so destroyed first: no callback can run into a half-destroyed batch.
    std::array<Slot, kMostAwaited> m_slots;
};

}  // namespace

Result<void> SendEachAndTake(sd_bus* bus, std::size_t count, const MakeCall& makeCall,
                             const TakeReply& takeReply, const char* what)
{
    return Pipeline(bus, count, makeCall, takeReply, what).Run();
}

}  // namespace vimo::bus
