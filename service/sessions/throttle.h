// SPDX-License-Identifier: Apache-2.0
// Slowing down a Unix user who keeps getting a role's PIN wrong, without holding up anybody
// else. The retry counters lock a role for good; this only spaces out one user's attempts
// on that role so that a local caller cannot burn through them, or guess, at the speed of
// the bus. Each role counts apart: a PIN the user knows must not buy guesses at the other.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "store/store.h"

struct sd_event;

namespace vimo::softmodule {

/// Whose attempts are counted together: one Unix user on one PIN role.
struct PinAttempter {
    uid_t user = 0;
    store::PinRole role = store::PinRole::User;
    bool operator==(const PinAttempter&) const = default;
};

struct PinAttempterHash {
    std::size_t operator()(const PinAttempter& who) const noexcept
    {
        return std::hash<std::uint64_t>{}((std::uint64_t{who.user} << 1) |
                                          static_cast<std::uint64_t>(who.role));
    }
};

struct ThrottlePolicy {
    /// Consecutive failed attempts of a user on a role that are answered without delay.
    std::uint32_t freeFailures = 3;
    /// The wait after the first failure beyond them; it doubles with each further one.
    std::chrono::milliseconds firstDelay{1000};
    /// The longest wait; zero turns the throttle off.
    std::chrono::milliseconds maxDelay{30000};
};

/// How long the next attempt waits after `failures` consecutive failed attempts.
std::chrono::milliseconds ThrottleDelay(const ThrottlePolicy& policy, std::uint32_t failures);

class PinThrottle {
public:
    using Attempt = std::function<void()>;

    explicit PinThrottle(ThrottlePolicy policy);
    ~PinThrottle();
    PinThrottle(const PinThrottle&) = delete;
    PinThrottle& operator=(const PinThrottle&) = delete;

    /// Delays run on this event loop, which must outlive the throttle. Without one every
    /// attempt is made at once.
    void AttachTimers(sd_event* event);

    /// Makes the attempt now when the user is not being slowed down on the role; otherwise
    /// after the delay, from the event loop, one after another in order of arrival with the
    /// user's other waiting attempts on the role. Each attempt reports its outcome with
    /// Failed or Succeeded, which sets the wait before the next one. Attempts still waiting
    /// when the throttle ends are dropped.
    void Admit(PinAttempter who, Attempt attempt);
    /// A failed attempt (a wrong PIN, a locked role).
    void Failed(PinAttempter who);
    /// A successful attempt: the user is no longer slowed down on that role.
    void Succeeded(PinAttempter who);
    /// How long the next attempt of the user on the role would wait.
    std::chrono::milliseconds DelayFor(PinAttempter who) const;

    struct Attempts;

private:
    void makeNext(PinAttempter who);
    void arm(Attempts& state, std::chrono::milliseconds delay);
    void forgetIfIdle(PinAttempter who);

    ThrottlePolicy m_policy;
    sd_event* m_event = nullptr;
    std::unordered_map<PinAttempter, std::unique_ptr<Attempts>, PinAttempterHash> m_attempters;
};

}  // namespace vimo::softmodule
