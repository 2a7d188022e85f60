// SPDX-License-Identifier: Apache-2.0
// A channel whose name lookup does not come back must not hold up the module's event loop.
// This program stands in for the system resolver: getaddrinfo for kStalledHost waits until
// the test releases it (or kDefaultTimeout passes) and then resolves to 127.0.0.1.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "channel/channel.h"
#include "support/files.h"
#include "support/loopback_server.h"
#include "support/pty_session.h"

namespace {

// Only this host name is held by the interposed getaddrinfo below; any other name goes straight to
// the real resolver.
constexpr const char* kStalledHost = "stalled.lookup.test";

// State shared between the thread blocked in getaddrinfo and the test thread, all read and written
// under `mutex`, with `changed` signalled on each update. `waiting` counts lookups held right now,
// `released` lets them go, and `timedOut` records that a lookup gave up after kDefaultTimeout
// without being released.
struct StalledResolver {
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool released = false;
    bool timedOut = false;
};

// A function-local static is built on first use, so the interposed getaddrinfo can reach it from
// any thread without depending on global initialisation order.
StalledResolver& stalled()
{
    static StalledResolver resolver;
    return resolver;
}

// `released` stays true until SetUp clears it, so any later lookup of kStalledHost in the same
// test passes straight through without waiting.
void releaseStalledLookups()
{
    std::lock_guard lock(stalled().mutex);
    stalled().released = true;
    stalled().changed.notify_all();
}

}  // namespace

// Defining getaddrinfo in the test program takes the place of the C library's symbol for every
// caller in the process; RTLD_NEXT finds the next definition in link order, the real resolver, to
// forward to.
extern "C" int getaddrinfo(const char* __restrict node, const char* __restrict service,
                           const addrinfo* __restrict hints, addrinfo** __restrict result) noexcept
{
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    // Looked up once; the static's initialisation is thread-safe, so concurrent first lookups
    // share one result.
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node != nullptr && std::string_view(node) == kStalledHost) {
        auto& r = stalled();
        std::unique_lock lock(r.mutex);
        // The count goes up and waiters are woken before blocking, so LookupIsHeld can see the
        // lookup parked here.
        ++r.waiting;
        r.changed.notify_all();
        // wait_for with a predicate returns false only when the timeout passed with `released`
        // still false; `timedOut` then makes LookupIsHeld fail instead of letting a late answer
        // look like a held one.
        if (!r.changed.wait_for(lock, vimo::testing::kDefaultTimeout, [&] { return r.released; }))
            r.timedOut = true;
        // Decrementing and notifying lets TearDown and the second test wait until the blocked
        // thread has left this function.
        --r.waiting;
        r.changed.notify_all();
        // The name is swapped for the loopback address so the real resolver answers without the
        // network; `service` and `hints` pass through unchanged, so the requested port is kept.
        node = "127.0.0.1";
    }
    return real(node, service, hints, result);
}

namespace vimo::softmodule {
namespace {

using EventLoop = std::unique_ptr<sd_event, Free<sd_event_unref>>;

class ChannelLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            // `stalled()` lives for the whole process, so flags left by an earlier test are
            // cleared here; `waiting` is not reset because TearDown already waited for it to fall
            // back to zero.
            std::lock_guard lock(stalled().mutex);
            stalled().released = false;
            stalled().timedOut = false;
        }
        sd_event* raw = nullptr;
        ASSERT_GE(sd_event_new(&raw), 0);
        m_event.reset(raw);
    }

    void TearDown() override
    {
        // Release first so no lookup stays parked, then wait, bounded, until every held lookup has
        // returned before the loop and channel state are destroyed.
        releaseStalledLookups();
        std::unique_lock lock(stalled().mutex);
        stalled().changed.wait_for(lock, testing::kDefaultTimeout,
                                   [] { return stalled().waiting == 0; });
    }

    // Each channel targets kStalledHost over TCP, so its lookup blocks until the test releases it;
    // the owner is the current uid with a "run" directory under a per-test temporary directory.
    std::unique_ptr<Channel> NewChannel(std::uint16_t port)
    {
        ChannelTarget target;
        target.host = kStalledHost;
        target.port = port;
        target.protocol = ChannelProtocol::Tcp;
        return std::make_unique<Channel>(m_event.get(), target,
                                         ChannelOwner{::getuid(), m_runtime.Path() / "run"});
    }

    /// Whether the lookup is held in the resolver, waited for a bounded time.
    bool LookupIsHeld()
    {
        // True only when exactly one lookup is parked within kDefaultTimeout and none gave up
        // waiting.
        std::unique_lock lock(stalled().mutex);
        return stalled().changed.wait_for(lock, testing::kDefaultTimeout, [] {
            return stalled().waiting == 1;
        }) && !stalled().timedOut;
    }

    /// Runs the loop until `done` holds, for a bounded number of turns.
    template <class Pred>
    bool RunUntil(Pred done)
    {
        // At most 1000 turns; sd_event_run's timeout is in microseconds, so each turn waits up to
        // 20 ms and the loop gives up after roughly 20 s. A negative return is a loop error and
        // ends the run at once.
        for (int turn = 0; turn < 1000 && !done(); ++turn)
            if (sd_event_run(m_event.get(), 20000) < 0) return false;
        return done();
    }

    sd_event* Event() const { return m_event.get(); }

private:
    testing::TempDir m_runtime;
    EventLoop m_event;
};

// Open must return while the lookup is still held, a 1000 µs timer on the same loop must still
// fire, and once the lookup is released the open callback must report success and the server must
// see a connection.
TEST_F(ChannelLookup, AStalledLookupHoldsUpNothingAndTheChannelGoesOnOnceItAnswers)
{
    testing::LoopbackServer server(std::nullopt);
    std::optional<Result<ChannelPaths>> outcome;
    auto channel = NewChannel(server.Port());
    auto opened = channel->Open(
        "channel 1", [&](Result<ChannelPaths> paths) { outcome = std::move(paths); }, [] {});
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(LookupIsHeld()) << "Open waited for the lookup";

    // Other work on the loop goes on while the lookup is held.
    bool fired = false;
    sd_event_source* timer = nullptr;
    // A one-shot relative timer on the monotonic clock, 1000 µs out with default accuracy; its
    // callback only sets `fired`.
    ASSERT_GE(sd_event_add_time_relative(
                  Event(), &timer, CLOCK_MONOTONIC, 1000, 0,
                  [](sd_event_source*, std::uint64_t, void* flag) {
                      *static_cast<bool*>(flag) = true;
                      return 0;
                  },
                  &fired),
              0);
    EXPECT_TRUE(RunUntil([&] { return fired; }));
    sd_event_source_unref(timer);
    // The open callback has not run, because its lookup is still parked in getaddrinfo.
    EXPECT_FALSE(outcome);

    releaseStalledLookups();
    ASSERT_TRUE(RunUntil([&] { return outcome.has_value(); }));
    // The open callback delivers a successful result once the released lookup resolves to
    // loopback.
    ASSERT_TRUE(*outcome) << outcome->error().message;
    EXPECT_TRUE(RunUntil([&] { return server.Accepted(); }));
}

// Destroying a channel whose lookup is still held must answer its open callback at once with an
// error, and the lookup finishing afterwards must not use the freed channel.
TEST_F(ChannelLookup, AChannelClosedDuringItsLookupIsAnsweredAndTheLateLookupHarmsNothing)
{
    std::optional<Result<ChannelPaths>> outcome;
    // Any port will do here, because the channel is destroyed before its lookup ends and never
    // connects.
    auto channel = NewChannel(9);
    ASSERT_TRUE(channel->Open(
        "channel 2", [&](Result<ChannelPaths> paths) { outcome = std::move(paths); }, [] {}));
    ASSERT_TRUE(LookupIsHeld());
    channel.reset();
    // The outcome is checked without running the loop, so the error must be delivered during the
    // channel's destruction itself.
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().message, "channel closed before it was ready");

    // The lookup ends after its channel; nothing of the channel may be touched then.
    releaseStalledLookups();
    // Waiting for `waiting` to fall to zero keeps the test alive until the late lookup has
    // returned, so any use of the destroyed channel on that path happens inside this test.
    std::unique_lock lock(stalled().mutex);
    EXPECT_TRUE(stalled().changed.wait_for(lock, testing::kDefaultTimeout,
                                           [] { return stalled().waiting == 0; }));
}

}  // namespace
}  // namespace vimo::softmodule
