// SPDX-License-Identifier: Apache-2.0
// Sessions of the module: who opened them, their salt, the roles logged in, their session
// keys and whatever else they own (streams, channels).
//
// A session belongs to the unique bus name that opened it. To every other caller it does
// not exist: Find and Close answer them exactly as for an id nobody uses, so nothing tells
// a foreign session from an unknown one. A session ends on Close, when its owner leaves
// the bus (EndOwnedBy), or when it has been idle for its timeout; its keys are wiped and
// its objects destroyed then.
//
// Handlers use the registry like this:
//     auto session = m_context.sessions.FindLoggedIn(caller, sessionId);
//     if (!session) return std::unexpected(session.error());
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/settings.h"
#include "bus/server.h"
#include "sessions/throttle.h"
#include "store/device.h"
#include "store/store.h"
#include "vimo/error.h"
#include "vimo/records.h"
#include "vimo/secure.h"

struct sd_event;

namespace vimo::softmodule {

/// Result codes of a PIN attempt in the replies of VerifyPIN, ChangePIN and UnlockUser.
inline constexpr std::uint32_t kResultOk = 0;
inline constexpr std::uint32_t kResultPinIncorrect = 0x0A000024;
inline constexpr std::uint32_t kResultPinLocked = 0x0A000025;

/// The role of a PIN type (0 administrator, 1 user); InvalidArgument for any other.
Result<store::PinRole> PinRoleOf(std::uint32_t pinType);
/// "administrator" or "user", for messages and log lines.
const char* RoleName(store::PinRole role);
/// The configured retry maximum of a role.
std::uint32_t MaxRetriesOf(const Settings& settings, store::PinRole role);
/// The role's retries left: its stored counter, capped by the configured maximum.
std::uint32_t RemainingRetries(const store::DeviceRecord& record, store::PinRole role,
                               const Settings& settings);

/// A symmetric key held by a session.
struct SessionKey {
    std::uint32_t algId = 0;
    SecureBytes value;
    /// Made by GenerateAndExportSessionKey: the client knows it, so it may protect PINs.
    bool exported = false;
};

/// Anything a session owns besides its keys (a cipher, digest or MAC stream, a channel).
/// It is released by its destructor, which runs when it is removed or its session ends.
class SessionResource {
public:
    virtual ~SessionResource() = default;
};

/// Counts units of something scarce (channels) per Unix user and in total, so that one
/// user cannot take them all. A Ticket holds one unit until it is destroyed; the quota
/// must outlive its tickets.
class Quota {
public:
    /// `what` names the units in messages ("channels").
    Quota(std::string what, const std::uint32_t& perUser, const std::uint32_t& total);
    Quota(const Quota&) = delete;
    Quota& operator=(const Quota&) = delete;

    class Ticket {
    public:
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();

    private:
        friend class Quota;
        Ticket(Quota& quota, uid_t user) : m_quota(&quota), m_user(user) {}
        void release();

        Quota* m_quota;
        uid_t m_user;
    };

    /// One unit for the user; LimitExceeded when the user, or everybody together, already
    /// holds the most allowed.
    Result<Ticket> Take(uid_t user);
    std::uint32_t HeldBy(uid_t user) const;
    std::uint32_t Held() const { return m_held; }

private:
    void give(uid_t user);

    std::string m_what;
    const std::uint32_t& m_perUser;
    const std::uint32_t& m_total;
    std::uint32_t m_held = 0;
    std::unordered_map<uid_t, std::uint32_t> m_heldBy;
};

class Sessions;

class Session {
public:
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    std::uint32_t Id() const { return m_id; }
    /// The unique bus name of the caller that opened the session.
    const std::string& Owner() const { return m_owner; }
    /// The Unix user of that caller.
    uid_t OwnerUid() const { return m_ownerUid; }
    const Bytes& Salt() const { return m_salt; }
    /// The device the session was bound to when it opened.
    Device& BoundDevice() const { return m_device; }
    /// The store of the bound device; a DeviceError when the device is broken.
    Result<store::Store*> Store() const { return m_device.Store(); }

    bool IsLoggedIn(store::PinRole role) const;
    /// Logged in for at least one role.
    bool IsLoggedIn() const { return m_admin || m_user; }
    void LogIn(store::PinRole role);
    void LogOut(store::PinRole role);

    /// The outcome of one attempt at a PIN of the bound device.
    enum class PinOutcome { Matched, Mismatched, Locked };
    struct PinCheck {
        PinOutcome outcome = PinOutcome::Mismatched;
        /// The role's retries left after the attempt.
        std::uint32_t remaining = 0;
    };
    /// Whether the stored PIN matches; an error (no SM3, say) is neither a match nor a miss.
    using PinMatcher = std::function<Result<bool>(const SecretString& storedPin)>;
    /// One attempt at the role's PIN: a locked role (no retries left) is not compared.
    /// Otherwise one retry is taken away durably before the comparison; a match then
    /// refills the role's retries, and a comparison that cannot be made gives it back.
    /// When the store cannot be written the attempt is refused without comparing
    /// (DeviceError); a match whose refill fails is a DeviceError too. Failures, refusals
    /// and lockouts are logged (never the PIN). The session's login state is not changed.
    Result<PinCheck> TryPin(store::PinRole role, const PinMatcher& matches);
    /// The configured retry maximum of a role.
    std::uint32_t MaxRetries(store::PinRole role) const;

    /// Keeps a key under a new id, unique and non-zero in the session; LimitExceeded
    /// when the session already holds max_objects_per_session objects.
    Result<std::uint64_t> AddKey(std::uint32_t algId, SecureBytes value, bool exported);
    /// The key of an id; NotFound when the session holds none under it.
    Result<const SessionKey*> Key(std::uint64_t keyId) const;
    /// The key that protects PINs sent to the Manager: the newest SM4-ECB key made by
    /// GenerateAndExportSessionKey. NotFound when the session has none.
    Result<const SessionKey*> PinKey() const;

    /// Takes ownership of an object under a new id (from the same sequence as key ids);
    /// LimitExceeded as for AddKey. A ticket is held until the object is destroyed.
    Result<std::uint64_t> AddObject(std::unique_ptr<SessionResource> object,
                                    std::optional<Quota::Ticket> ticket = std::nullopt);
    /// The object of an id when it is a T; nullptr otherwise.
    template <class T>
    T* FindObject(std::uint64_t objectId) const
    {
        const auto found = m_objects.find(objectId);
        return found == m_objects.end() ? nullptr : dynamic_cast<T*>(found->second.get());
    }
    /// The first T (in id order) for which `pred(id, object)` holds, with its id; {0, nullptr}
    /// when there is none. For objects found by what they are rather than by id (a cipher
    /// stream of a key and direction).
    template <class T, class Pred>
    std::pair<std::uint64_t, T*> FindObjectIf(Pred pred) const
    {
        for (const auto& [id, object] : m_objects)
            if (auto* typed = dynamic_cast<T*>(object.get()); typed && pred(id, *typed))
                return {id, typed};
        return {0, nullptr};
    }
    /// Destroys the object of an id; false when there is none.
    bool RemoveObject(std::uint64_t objectId);
    /// Keys and objects together, as counted against max_objects_per_session.
    std::size_t ObjectCount() const { return m_keys.size() + m_objects.size(); }

private:
    friend class Sessions;
    struct IdleTimer;

    Session(std::uint32_t id, std::string owner, uid_t ownerUid, Bytes salt, Device& device,
            std::uint32_t timeout, const Settings& settings, PinThrottle& throttle);
    Result<PinCheck> restoreAfterMatch(store::PinRole role, const std::string& who);
    Result<void> reserveObject() const;
    std::uint64_t nextId() { return m_nextId++; }

    std::uint32_t m_id;
    std::string m_owner;
    uid_t m_ownerUid;
    Bytes m_salt;
    Device& m_device;
    std::uint32_t m_timeout;
    const Settings& m_settings;
    PinThrottle& m_throttle;
    bool m_admin = false;
    bool m_user = false;
    std::uint64_t m_nextId = 1;
    // Ordered by id, which grows: the newest key is the last.
    std::map<std::uint64_t, SessionKey> m_keys;
    // Before the objects: a ticket is given back only after its object is gone.
    std::map<std::uint64_t, Quota::Ticket> m_tickets;
    std::map<std::uint64_t, std::unique_ptr<SessionResource>> m_objects;
    std::chrono::steady_clock::time_point m_lastUse;
    std::unique_ptr<IdleTimer> m_timer;
};

class Sessions {
public:
    /// The settings and devices must outlive the registry.
    Sessions(const Settings& settings, DeviceRegistry& devices);
    ~Sessions();
    Sessions(const Sessions&) = delete;
    Sessions& operator=(const Sessions&) = delete;

    /// Lets idle sessions end on their own through timers of the event loop, which must
    /// outlive the registry. Without it an idle session ends only when it is next used.
    void AttachTimers(sd_event* event);

    /// A new session of the caller on the default device of its Unix user, with a random
    /// non-zero id and salt_length random bytes of salt. LimitExceeded beyond
    /// max_sessions_per_peer, max_sessions_per_user or max_sessions; DeviceError for a
    /// broken default device.
    Result<Session*> Open(const bus::Caller& caller);
    /// The caller's session of that id, which counts as used now. NotFound, with the same
    /// text, for an unknown id, a foreign session and one that has been idle too long.
    Result<Session*> Find(const bus::Caller& caller, std::uint32_t sessionId);
    /// As Find, for a session that must hold a role: NotLoggedIn without one.
    Result<Session*> FindLoggedIn(const bus::Caller& caller, std::uint32_t sessionId);
    /// Ends the caller's session; NotFound as for Find.
    Result<void> Close(const bus::Caller& caller, std::uint32_t sessionId);
    /// Ends every session of a bus name that has left the bus, and forgets its Unix user.
    void EndOwnedBy(std::string_view owner);
    /// The caller's Unix user, asked of the bus once per bus name: a unique name is never
    /// given out again and its connection's user never changes.
    Result<uid_t> UidOf(const bus::Caller& caller);
    /// Changes how long the session may stay idle from now on; 0 means never.
    void SetTimeout(Session& session, std::uint32_t seconds);
    std::size_t Count() const { return m_sessions.size(); }

    /// A channel for the user, within max_channels_per_user and max_channels.
    Result<Quota::Ticket> TakeChannel(uid_t user) { return m_channels.Take(user); }
    /// Paces the PIN attempts of users who keep failing.
    PinThrottle& Throttle() { return m_throttle; }

private:
    friend struct Session::IdleTimer;
    static Error unknownSession(std::uint32_t sessionId);
    Result<std::uint32_t> freshId() const;
    std::size_t countOwnedBy(std::string_view owner) const;
    std::size_t countOfUser(uid_t user) const;
    Result<void> checkRoomFor(const bus::Caller& caller, uid_t user) const;
    bool idleTooLong(const Session& session) const;
    void touch(Session& session);
    void armTimer(Session& session);
    void end(std::uint32_t sessionId, std::string_view reason);

    const Settings& m_settings;
    DeviceRegistry& m_devices;
    sd_event* m_event = nullptr;
    // Before the sessions, which hold tickets and point at the throttle.
    PinThrottle m_throttle;
    Quota m_channels;
    std::unordered_map<std::uint32_t, std::unique_ptr<Session>> m_sessions;
    // Unix users of the bus names seen, until they leave the bus.
    std::unordered_map<std::string, uid_t> m_uids;
};

/// Runs an attempt at the role's PIN in the caller's session through the throttle of its
/// Unix user on that role and answers the call with the attempt's result, now or later.
/// `attempt` finds the session again itself: it may have ended in the meantime.
template <class... Out, class Attempt>
void AttemptPin(Sessions& sessions, const bus::Caller& caller, std::uint32_t sessionId,
                const Result<store::PinRole>& role, const bus::LaterReply<Out...>& reply,
                Attempt attempt)
{
    auto session = sessions.Find(caller, sessionId);
    if (!session || !role) {
        reply.Send(std::unexpected(session ? role.error() : session.error()));
        return;
    }
    sessions.Throttle().Admit({(*session)->OwnerUid(), *role},
                              [reply, attempt = std::move(attempt)] { reply.Send(attempt()); });
}

/// NotLoggedIn unless the session holds a role.
Result<void> RequireLogin(const Session& session);
/// NotLoggedIn without any role, PermissionDenied when logged in only as user.
Result<void> RequireAdmin(const Session& session);

}  // namespace vimo::softmodule
