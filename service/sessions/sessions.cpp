// SPDX-License-Identifier: Apache-2.0
#include "sessions/sessions.h"

#include <systemd/sd-event.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "vimo/core/crypto.h"
#include "vimo/core/system_error.h"

namespace vimo::softmodule {

using store::PinRole;

namespace {

constexpr std::uint64_t kMicrosecondsPerSecond = 1000000;
// A timer may fire this much late; sessions time out in whole seconds.
constexpr std::uint64_t kTimerAccuracy = 100000;
// The wait of a user's first slowed-down PIN attempt; it doubles per further failure.
constexpr std::chrono::milliseconds kFirstThrottleDelay{1000};
// Random draws until an unused session id turns up; with at most max_sessions of 2^32
// ids in use, running out means the random source is broken.
constexpr int kIdAttempts = 64;

std::string sessionName(std::uint32_t id)
{
    return "session " + std::to_string(id);
}

}  // namespace

Result<PinRole> PinRoleOf(std::uint32_t pinType)
{
    if (pinType == 0) return PinRole::Admin;
    if (pinType == 1) return PinRole::User;
    return Fail(ErrorKind::InvalidArgument,
                "PIN type must be 0 (administrator) or 1 (user), got " + std::to_string(pinType));
}

const char* RoleName(PinRole role)
{
    return role == PinRole::Admin ? "administrator" : "user";
}

std::uint32_t MaxRetriesOf(const Settings& settings, PinRole role)
{
    return role == PinRole::Admin ? settings.adminMaxRetries : settings.userMaxRetries;
}

// A lowered maximum in the settings caps counters stored under an older one.
std::uint32_t RemainingRetries(const store::DeviceRecord& record, PinRole role,
                               const Settings& settings)
{
    return std::min(record.Retries(role), MaxRetriesOf(settings, role));
}

// ---- idle timers --------------------------------------------------------------------------

struct Session::IdleTimer {
    IdleTimer(Sessions& owner, std::uint32_t sessionId) : sessions(owner), id(sessionId) {}
    ~IdleTimer() { sd_event_source_disable_unref(source); }
    IdleTimer(const IdleTimer&) = delete;
    IdleTimer& operator=(const IdleTimer&) = delete;

    static int onExpired(sd_event_source*, std::uint64_t, void* userdata) noexcept
    {
        auto* timer = static_cast<IdleTimer*>(userdata);
        try {
            // Ending the session destroys this timer; sd-event keeps the source alive
            // until the callback has returned.
            timer->sessions.end(timer->id, "idle too long");
        } catch (...) {
            LogError("cannot end idle " + sessionName(timer->id));
        }
        return 0;
    }

    Sessions& sessions;
    std::uint32_t id;
    sd_event_source* source = nullptr;
};

// ---- one session --------------------------------------------------------------------------

Session::Session(std::uint32_t id, std::string owner, uid_t ownerUid, Bytes salt, Device& device,
                 std::uint32_t timeout, const Settings& settings, PinThrottle& throttle)
    : m_id(id),
      m_owner(std::move(owner)),
      m_ownerUid(ownerUid),
      m_salt(std::move(salt)),
      m_device(device),
      m_timeout(timeout),
      m_settings(settings),
      m_throttle(throttle),
      m_lastUse(std::chrono::steady_clock::now())
{
}

Session::~Session() = default;

bool Session::IsLoggedIn(PinRole role) const
{
    return role == PinRole::Admin ? m_admin : m_user;
}

void Session::LogIn(PinRole role)
{
    (role == PinRole::Admin ? m_admin : m_user) = true;
}

void Session::LogOut(PinRole role)
{
    (role == PinRole::Admin ? m_admin : m_user) = false;
}

std::uint32_t Session::MaxRetries(PinRole role) const
{
    return MaxRetriesOf(m_settings, role);
}

Result<Session::PinCheck> Session::TryPin(PinRole role, const PinMatcher& matches)
{
    auto store = Store();
    if (!store) return std::unexpected(store.error());
    auto record = (*store)->Device();
    if (!record) return std::unexpected(record.error());
    const std::uint32_t remaining = RemainingRetries(*record, role, m_settings);
    const std::string who = std::string(RoleName(role)) + " PIN of device " + m_device.Name();
    if (remaining == 0) {
        LogWarning("attempt at the locked " + who + " in " + sessionName(m_id));
        m_throttle.Failed({m_ownerUid, role});
        return PinCheck{PinOutcome::Locked, 0};
    }

    // Every attempt is paid for on disk before the PIN is looked at: an attempt that
    // cannot be counted (full disk, read-only store) must not be compared either, or it
    // would be a free guess; a crash after the comparison leaves it counted.
    const std::uint32_t left = remaining - 1;
    if (auto counted = (*store)->SetRetries(role, left); !counted) {
        LogError("attempt at the " + who + " in " + sessionName(m_id) +
                 " refused, it cannot be counted: " + counted.error().message);
        return std::unexpected(counted.error());
    }
    auto pin = (*store)->Pin(role);
    if (!pin) return std::unexpected(pin.error());
    auto matched = matches(*pin);
    if (!matched) {
        // A comparison that could not be made (no SM3, say) is no attempt: its retry goes
        // back and nobody is logged in.
        LogError("attempt at the " + who + " in " + sessionName(m_id) +
                 " could not be compared: " + matched.error().message);
        if (auto restored = (*store)->SetRetries(role, record->Retries(role)); !restored)
            return std::unexpected(restored.error());
        return std::unexpected(matched.error());
    }
    if (*matched) return restoreAfterMatch(role, who);

    LogWarning("wrong " + who + " in " + sessionName(m_id) + ", " + std::to_string(left) +
               " retries left");
    if (left == 0) LogWarning("the " + who + " is now locked");
    m_throttle.Failed({m_ownerUid, role});
    return PinCheck{PinOutcome::Mismatched, left};
}

// A match whose refill cannot be written is not reported as one: the counter on disk
// would not say what the reply says.
Result<Session::PinCheck> Session::restoreAfterMatch(PinRole role, const std::string& who)
{
    auto store = Store();
    if (!store) return std::unexpected(store.error());
    const std::uint32_t maxRetries = MaxRetries(role);
    if (auto refilled = (*store)->SetRetries(role, maxRetries); !refilled) {
        LogError("right " + who + " in " + sessionName(m_id) +
                 " not accepted, its retries cannot be refilled: " + refilled.error().message);
        return std::unexpected(refilled.error());
    }
    m_throttle.Succeeded({m_ownerUid, role});
    return PinCheck{PinOutcome::Matched, maxRetries};
}

Result<void> Session::reserveObject() const
{
    if (ObjectCount() >= m_settings.maxObjectsPerSession)
        return Fail(ErrorKind::LimitExceeded, sessionName(m_id) + " already holds " +
                                                  std::to_string(m_settings.maxObjectsPerSession) +
                                                  " keys, streams and channels, the most allowed");
    return {};
}

Result<std::uint64_t> Session::AddKey(std::uint32_t algId, SecureBytes value, bool exported)
{
    if (auto room = reserveObject(); !room) return std::unexpected(room.error());
    const std::uint64_t id = nextId();
    m_keys.emplace(id, SessionKey{algId, std::move(value), exported});
    return id;
}

Result<const SessionKey*> Session::Key(std::uint64_t keyId) const
{
    const auto found = m_keys.find(keyId);
    if (found == m_keys.end())
        return Fail(ErrorKind::NotFound,
                    "no session key " + std::to_string(keyId) + " in " + sessionName(m_id));
    return &found->second;
}

Result<const SessionKey*> Session::PinKey() const
{
    for (auto key = m_keys.rbegin(); key != m_keys.rend(); ++key)
        if (key->second.exported && key->second.algId == kAlgSm4Ecb) return &key->second;
    return Fail(ErrorKind::NotFound,
                sessionName(m_id) +
                    " has no SM4-ECB session key from GenerateAndExportSessionKey to "
                    "protect PINs with");
}

Result<std::uint64_t> Session::AddObject(std::unique_ptr<SessionResource> object,
                                         std::optional<Quota::Ticket> ticket)
{
    if (auto room = reserveObject(); !room) return std::unexpected(room.error());
    const std::uint64_t id = nextId();
    if (ticket) m_tickets.emplace(id, std::move(*ticket));
    m_objects.emplace(id, std::move(object));
    return id;
}

bool Session::RemoveObject(std::uint64_t objectId)
{
    const bool removed = m_objects.erase(objectId) > 0;
    m_tickets.erase(objectId);
    return removed;
}

// ---- quotas -------------------------------------------------------------------------------

Quota::Quota(std::string what, const std::uint32_t& perUser, const std::uint32_t& total)
    : m_what(std::move(what)), m_perUser(perUser), m_total(total)
{
}

Result<Quota::Ticket> Quota::Take(uid_t user)
{
    if (m_held >= m_total)
        return Fail(ErrorKind::LimitExceeded, "the module already has " + std::to_string(m_total) +
                                                  " " + m_what + ", the most allowed");
    if (HeldBy(user) >= m_perUser)
        return Fail(ErrorKind::LimitExceeded, "this user already has " + std::to_string(m_perUser) +
                                                  " " + m_what + ", the most allowed");
    ++m_held;
    ++m_heldBy[user];
    return Ticket(*this, user);
}

std::uint32_t Quota::HeldBy(uid_t user) const
{
    const auto found = m_heldBy.find(user);
    return found == m_heldBy.end() ? 0 : found->second;
}

void Quota::give(uid_t user)
{
    --m_held;
    if (const auto found = m_heldBy.find(user); found != m_heldBy.end() && --found->second == 0)
        m_heldBy.erase(found);
}

Quota::Ticket::Ticket(Ticket&& other) noexcept
    : m_quota(std::exchange(other.m_quota, nullptr)), m_user(other.m_user)
{
}

Quota::Ticket& Quota::Ticket::operator=(Ticket&& other) noexcept
{
    if (this != &other) {
        release();
        m_quota = std::exchange(other.m_quota, nullptr);
        m_user = other.m_user;
    }
    return *this;
}

Quota::Ticket::~Ticket()
{
    release();
}

void Quota::Ticket::release()
{
    if (m_quota) m_quota->give(m_user);
    m_quota = nullptr;
}

// ---- the registry -------------------------------------------------------------------------

Sessions::Sessions(const Settings& settings, DeviceRegistry& devices)
    : m_settings(settings),
      m_devices(devices),
      m_throttle(ThrottlePolicy{settings.pinThrottleAfter, kFirstThrottleDelay,
                                std::chrono::seconds(settings.pinThrottleMaxDelay)}),
      m_channels("channels", settings.maxChannelsPerUser, settings.maxChannels)
{
}

// Sessions go before the registry's other members: their timers point back at it.
Sessions::~Sessions()
{
    m_sessions.clear();
}

void Sessions::AttachTimers(sd_event* event)
{
    m_event = event;
    m_throttle.AttachTimers(event);
    for (auto& [id, session] : m_sessions) armTimer(*session);
}

Error Sessions::unknownSession(std::uint32_t sessionId)
{
    return Error{ErrorKind::NotFound, "no open session with id " + std::to_string(sessionId)};
}

Result<std::uint32_t> Sessions::freshId() const
{
    for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
        auto random = crypto::RandomBytes(sizeof(std::uint32_t));
        if (!random) return std::unexpected(random.error());
        std::uint32_t id = 0;
        std::memcpy(&id, random->data(), sizeof id);
        if (id != 0 && !m_sessions.contains(id)) return id;
    }
    return Fail("cannot find an unused session id");
}

std::size_t Sessions::countOwnedBy(std::string_view owner) const
{
    return static_cast<std::size_t>(
        std::count_if(m_sessions.begin(), m_sessions.end(),
                      [&](const auto& entry) { return entry.second->Owner() == owner; }));
}

std::size_t Sessions::countOfUser(uid_t user) const
{
    return static_cast<std::size_t>(
        std::count_if(m_sessions.begin(), m_sessions.end(),
                      [&](const auto& entry) { return entry.second->OwnerUid() == user; }));
}

Result<void> Sessions::checkRoomFor(const bus::Caller& caller, uid_t user) const
{
    const auto refuse = [](const std::string& who, std::uint32_t limit) {
        return Fail(ErrorKind::LimitExceeded,
                    who + " already has " + std::to_string(limit) + " sessions, the most allowed");
    };
    if (m_sessions.size() >= m_settings.maxSessions)
        return refuse("the module", m_settings.maxSessions);
    if (countOfUser(user) >= m_settings.maxSessionsPerUser)
        return refuse("this user", m_settings.maxSessionsPerUser);
    if (countOwnedBy(caller.sender) >= m_settings.maxSessionsPerPeer)
        return refuse("this caller", m_settings.maxSessionsPerPeer);
    return {};
}

Result<Session*> Sessions::Open(const bus::Caller& caller)
{
    auto user = UidOf(caller);
    if (!user) return std::unexpected(user.error());
    if (auto room = checkRoomFor(caller, *user); !room) return std::unexpected(room.error());
    Device& device = m_devices.DefaultFor(*user);
    auto store = device.Store();
    if (!store) return std::unexpected(store.error());
    auto record = (*store)->Device();
    if (!record) return std::unexpected(record.error());

    auto id = freshId();
    if (!id) return std::unexpected(id.error());
    auto salt = crypto::RandomBytes(m_settings.saltLength);
    if (!salt) return std::unexpected(salt.error());

    auto session =
        std::unique_ptr<Session>(new Session(*id, caller.sender, *user, std::move(*salt), device,
                                             record->sessionTimeout, m_settings, m_throttle));
    Session& opened = *session;
    m_sessions.emplace(*id, std::move(session));
    armTimer(opened);
    return &opened;
}

bool Sessions::idleTooLong(const Session& session) const
{
    return session.m_timeout != 0 && std::chrono::steady_clock::now() - session.m_lastUse >=
                                         std::chrono::seconds(session.m_timeout);
}

Result<Session*> Sessions::Find(const bus::Caller& caller, std::uint32_t sessionId)
{
    const auto found = m_sessions.find(sessionId);
    if (found == m_sessions.end() || found->second->Owner() != caller.sender)
        return std::unexpected(unknownSession(sessionId));
    // The timer may not have run yet when the loop was busy: an expired session is gone
    // all the same.
    if (idleTooLong(*found->second)) {
        end(sessionId, "idle too long");
        return std::unexpected(unknownSession(sessionId));
    }
    touch(*found->second);
    return found->second.get();
}

Result<Session*> Sessions::FindLoggedIn(const bus::Caller& caller, std::uint32_t sessionId)
{
    auto session = Find(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    if (auto in = RequireLogin(**session); !in) return std::unexpected(in.error());
    return session;
}

Result<void> Sessions::Close(const bus::Caller& caller, std::uint32_t sessionId)
{
    auto session = Find(caller, sessionId);
    if (!session) return std::unexpected(session.error());
    m_sessions.erase(sessionId);
    return {};
}

void Sessions::EndOwnedBy(std::string_view owner)
{
    std::vector<std::uint32_t> owned;
    for (const auto& [id, session] : m_sessions)
        if (session->Owner() == owner) owned.push_back(id);
    for (std::uint32_t id : owned) end(id, "its caller left the bus");
    m_uids.erase(std::string(owner));
}

Result<uid_t> Sessions::UidOf(const bus::Caller& caller)
{
    if (caller.uid) return *caller.uid;
    if (const auto known = m_uids.find(caller.sender); known != m_uids.end()) return known->second;
    auto uid = bus::CallerUid(caller);
    if (uid) m_uids.emplace(caller.sender, *uid);
    return uid;
}

void Sessions::SetTimeout(Session& session, std::uint32_t seconds)
{
    session.m_timeout = seconds;
    touch(session);
}

void Sessions::touch(Session& session)
{
    session.m_lastUse = std::chrono::steady_clock::now();
    armTimer(session);
}

void Sessions::armTimer(Session& session)
{
    if (!m_event) return;
    if (session.m_timeout == 0) {
        session.m_timer.reset();
        return;
    }
    const std::uint64_t delay = std::uint64_t{session.m_timeout} * kMicrosecondsPerSecond;
    if (session.m_timer) {
        sd_event_source_set_time_relative(session.m_timer->source, delay);
        sd_event_source_set_enabled(session.m_timer->source, SD_EVENT_ONESHOT);
        return;
    }
    auto timer = std::make_unique<Session::IdleTimer>(*this, session.m_id);
    const int r =
        sd_event_add_time_relative(m_event, &timer->source, CLOCK_MONOTONIC, delay, kTimerAccuracy,
                                   &Session::IdleTimer::onExpired, timer.get());
    // Without a timer the session still ends when it is next used after its timeout.
    if (r < 0) {
        LogError(SystemCallText("cannot watch " + sessionName(session.m_id) + " for idleness", -r));
        return;
    }
    session.m_timer = std::move(timer);
}

void Sessions::end(std::uint32_t sessionId, std::string_view reason)
{
    if (m_sessions.erase(sessionId) > 0)
        LogInfo(sessionName(sessionId) + " ended: " + std::string(reason));
}

Result<void> RequireLogin(const Session& session)
{
    if (!session.IsLoggedIn())
        return Fail(ErrorKind::NotLoggedIn, sessionName(session.Id()) + " is not logged in");
    return {};
}

Result<void> RequireAdmin(const Session& session)
{
    if (session.IsLoggedIn(PinRole::Admin)) return {};
    if (!session.IsLoggedIn())
        return Fail(ErrorKind::NotLoggedIn,
                    sessionName(session.Id()) + " is not logged in as administrator");
    return Fail(ErrorKind::PermissionDenied, "this needs the administrator; " +
                                                 sessionName(session.Id()) +
                                                 " is logged in as user only");
}

}  // namespace vimo::softmodule
