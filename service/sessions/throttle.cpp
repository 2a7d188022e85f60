// SPDX-License-Identifier: Apache-2.0
#include "sessions/throttle.h"

#include <systemd/sd-event.h>

#include <algorithm>
#include <deque>
#include <string>

#include "base/log.h"
#include "vimo/core/system_error.h"

namespace vimo::softmodule {
namespace {

// The slack sd-event may add to a delay timer: 10 ms, which lets it group wakeups.
constexpr std::uint64_t kTimerAccuracy = 10000;  // microseconds

// Truncates to tenths of a second: 2500 ms gives 25 tenths, "2.5 s"; 3000 ms gives "3 s" with no
// fraction; 50 ms gives "0 s".
std::string seconds(std::chrono::milliseconds delay)
{
    const auto tenths = delay.count() / 100;
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") +
           " s";
}

/// "user 1000 on the administrator PIN", for log lines.
std::string nameOf(PinAttempter who)
{
    return "user " + std::to_string(who.user) + " on the " +
           (who.role == store::PinRole::Admin ? "administrator" : "user") + " PIN";
}

}  // namespace

// Doubles once per failure beyond freeFailures. With freeFailures 3, firstDelay 1000 ms and
// maxDelay 8000 ms: 2 failures give 0, 3 give 1000 ms, 5 give 4000 ms, and 9 stop doubling at 8000
// ms. A non-positive first or maximum delay turns delays off.
std::chrono::milliseconds ThrottleDelay(const ThrottlePolicy& policy, std::uint32_t failures)
{
    if (failures < policy.freeFailures || policy.firstDelay.count() <= 0 ||
        policy.maxDelay.count() <= 0)
        return std::chrono::milliseconds{0};
    auto delay = policy.firstDelay;
    // Doubling stops once maxDelay is reached, so a large failure count costs few steps; std::min
    // then trims an overshoot such as 1500 to 3000 against a maximum of 2000.
    for (std::uint32_t beyond = failures - policy.freeFailures;
         beyond > 0 && delay < policy.maxDelay; --beyond)
        delay *= 2;
    return std::min(delay, policy.maxDelay);
}

// State of one user on one role: consecutive failures, attempts queued behind the delay, and the
// one-shot timer that releases them.
struct PinThrottle::Attempts {
    Attempts(PinThrottle& owner, PinAttempter attempter) : throttle(owner), who(attempter) {}
    // Disabling the source before dropping it keeps a pending timer from calling onDue with freed
    // userdata.
    ~Attempts() { sd_event_source_disable_unref(timer); }
    Attempts(const Attempts&) = delete;
    Attempts& operator=(const Attempts&) = delete;

    // The catch keeps an exception from a queued attempt from escaping this noexcept callback into
    // the event loop.
    static int onDue(sd_event_source*, std::uint64_t, void* userdata) noexcept
    {
        auto* attempts = static_cast<Attempts*>(userdata);
        try {
            attempts->throttle.makeNext(attempts->who);
        } catch (...) {
            LogError("cannot make a waiting PIN attempt of " + nameOf(attempts->who));
        }
        return 0;
    }

    PinThrottle& throttle;
    PinAttempter who;
    std::uint32_t failures = 0;
    std::deque<Attempt> waiting;
    sd_event_source* timer = nullptr;
};

PinThrottle::PinThrottle(ThrottlePolicy policy) : m_policy(policy) {}

PinThrottle::~PinThrottle() = default;

void PinThrottle::AttachTimers(sd_event* event)
{
    m_event = event;
}

std::chrono::milliseconds PinThrottle::DelayFor(PinAttempter who) const
{
    const auto found = m_attempters.find(who);
    return ThrottleDelay(m_policy, found == m_attempters.end() ? 0 : found->second->failures);
}

void PinThrottle::Admit(PinAttempter who, Attempt attempt)
{
    const auto delay = DelayFor(who);
    auto found = m_attempters.find(who);
    const bool othersWaiting = found != m_attempters.end() && !found->second->waiting.empty();
    // othersWaiting keeps a new attempt from overtaking queued ones even after the delay has
    // dropped to zero.
    if (m_event == nullptr || (delay.count() == 0 && !othersWaiting)) {
        attempt();
        forgetIfIdle(who);
        return;
    }
    auto& state = m_attempters[who];
    if (!state) state = std::make_unique<Attempts>(*this, who);
    state->waiting.push_back(std::move(attempt));
    // Only the first queued attempt arms the timer; later ones wait for makeNext to drain the
    // queue.
    if (state->waiting.size() == 1) arm(*state, delay);
}

void PinThrottle::arm(Attempts& state, std::chrono::milliseconds delay)
{
    LogWarning("PIN attempts of " + nameOf(state.who) + " slowed down after " +
               std::to_string(state.failures) + " consecutive failures: the next is made in " +
               seconds(delay));
    const auto usec = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(delay).count());
    // An existing timer is reused: its time is reset and it is enabled again as a one-shot.
    if (state.timer) {
        sd_event_source_set_time_relative(state.timer, usec);
        sd_event_source_set_enabled(state.timer, SD_EVENT_ONESHOT);
        return;
    }
    const int r = sd_event_add_time_relative(m_event, &state.timer, CLOCK_MONOTONIC, usec,
                                             kTimerAccuracy, &Attempts::onDue, &state);
    if (r < 0) {
        // Without a timer the attempt would never be answered; making it now is the lesser
        // evil, and the counters still lock the role.
        LogError(SystemCallText("cannot delay a PIN attempt of " + nameOf(state.who), -r));
        state.timer = nullptr;
        makeNext(state.who);
    }
}

void PinThrottle::makeNext(PinAttempter who)
{
    const auto found = m_attempters.find(who);
    if (found == m_attempters.end()) return;
    Attempts& state = *found->second;
    while (!state.waiting.empty()) {
        Attempt attempt = std::move(state.waiting.front());
        state.waiting.pop_front();
        attempt();
        if (state.waiting.empty()) break;
        // The delay is recomputed from failures as they stand after the attempt just made; a
        // non-zero delay rearms the timer and leaves the rest queued.
        if (const auto delay = ThrottleDelay(m_policy, state.failures); delay.count() > 0) {
            arm(state, delay);
            return;
        }
    }
    forgetIfIdle(who);
}

void PinThrottle::Failed(PinAttempter who)
{
    // The entry is created on the first failure, so the count survives with an empty queue;
    // forgetIfIdle keeps it while failures is non-zero.
    auto& state = m_attempters[who];
    if (!state) state = std::make_unique<Attempts>(*this, who);
    ++state->failures;
}

void PinThrottle::Succeeded(PinAttempter who)
{
    if (const auto found = m_attempters.find(who); found != m_attempters.end()) {
        // Logged only when delays could have applied, that is when failures had reached
        // freeFailures.
        if (found->second->failures >= m_policy.freeFailures)
            LogInfo("PIN attempts of " + nameOf(who) + " no longer slowed down");
        found->second->failures = 0;
    }
}

// Only called where no attempt of the user on the role is running, so no caller holds the
// entry.
void PinThrottle::forgetIfIdle(PinAttempter who)
{
    const auto found = m_attempters.find(who);
    // An entry is erased only with no failures and nothing queued; erasing it also disables its
    // timer.
    if (found != m_attempters.end() && found->second->failures == 0 &&
        found->second->waiting.empty())
        m_attempters.erase(found);
}

}  // namespace vimo::softmodule
