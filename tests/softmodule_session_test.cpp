// SPDX-License-Identifier: Apache-2.0
// Sessions, PIN proofs and session keys of the software module: the registry in process,
// and the Session and session-key members over a private bus.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/settings.h"
#include "bus/server.h"
#include "objects/context.h"
#include "objects/root_object.h"
#include "sessions/sessions.h"
#include "sessions/throttle.h"
#include "store/device.h"
#include "store/seal.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/module_login.h"
#include "support/module_values.h"
#include "support/private_bus.h"
#include "support/pty_session.h"
#include "vimo/core/crypto.h"
#include "vimo/core/wire.h"
#include "vimo/records.h"

namespace vimo::testing {
namespace {

using PinInfo = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, bool>;
using Outcome = std::tuple<std::uint32_t, std::uint32_t>;  // remaining retries, result

// ---- the registry in process ------------------------------------------------------------

class Released : public softmodule::SessionResource {
public:
    // The counter is held by reference and must outlive every Released object; each destruction
    // adds one, so tests can count the objects a session released.
    explicit Released(int& counter) : m_counter(counter) {}
    ~Released() override { ++m_counter; }

private:
    int& m_counter;
};

class SessionRegistry : public ::testing::Test {
protected:
    // The limits are small enough to reach with a few calls: 2 sessions per peer, 3 in total, 3
    // objects per session, and 24-byte salts.
    SessionRegistry()
    {
        m_settings.maxSessionsPerPeer = 2;
        m_settings.maxSessions = 3;
        m_settings.maxObjectsPerSession = 3;
        m_settings.saltLength = 24;
        auto sealer =
            softmodule::Sealer::FromMasterKey(Bytes(softmodule::Sealer::kMasterKeySize, 0x5a));
        EXPECT_TRUE(sealer);
        m_sealer.emplace(std::move(*sealer));
        std::vector<std::unique_ptr<softmodule::Device>> devices;
        auto known = softmodule::KnownDevices::Load(m_dir.Path(), *m_sealer);
        EXPECT_TRUE(known);
        for (const char* name : {"dev", "other"})
            devices.push_back(
                softmodule::Device::Open(name, m_dir.Path(), *m_sealer, m_settings, *known));
        m_devices.emplace(std::move(devices));
        // Tests that change m_settings after construction, such as the per-user and object-limit
        // ones, rely on those changes reaching the registry and devices.
        m_sessions.emplace(m_settings, *m_devices);
    }

    softmodule::Session& Open(const bus::Caller& caller)
    {
        auto session = m_sessions->Open(caller);
        EXPECT_TRUE(session) << session.error().message;
        // The session stays owned by the registry; the reference is usable until the session is
        // closed or ended.
        return **session;
    }

    static constexpr uid_t kAliceUid = 1000;
    static constexpr uid_t kBobUid = 1001;
    // Each Caller is built from a bus unique name, a null second field and a Unix uid; sessions
    // are owned per unique name, and some limits are counted per uid.
    const bus::Caller m_alice{":1.10", nullptr, kAliceUid};
    const bus::Caller m_bob{":1.11", nullptr, kBobUid};
    // A second connection of Alice's Unix user.
    const bus::Caller m_aliceAgain{":1.12", nullptr, kAliceUid};
    TempDir m_dir;
    softmodule::Settings m_settings;
    std::optional<softmodule::Sealer> m_sealer;
    std::optional<softmodule::DeviceRegistry> m_devices;
    std::optional<softmodule::Sessions> m_sessions;
};

TEST_F(SessionRegistry, ForeignSessionLooksExactlyLikeAnUnknownOne)
{
    softmodule::Session& session = Open(m_alice);
    EXPECT_NE(session.Id(), 0u);
    EXPECT_EQ(session.Salt().size(), 24u);

    // Bob asks for Alice's live id, both to find it and to close it; both must fail, and the
    // session must survive.
    auto foreign = m_sessions->Find(m_bob, session.Id());
    auto foreignClose = m_sessions->Close(m_bob, session.Id());
    ASSERT_FALSE(foreign);
    ASSERT_FALSE(foreignClose);
    ASSERT_TRUE(m_sessions->Find(m_alice, session.Id())) << "a foreign close ended the session";

    const std::uint32_t id = session.Id();
    ASSERT_TRUE(m_sessions->Close(m_alice, id));
    auto unknown = m_sessions->Find(m_bob, id);
    ASSERT_FALSE(unknown);
    // After the close, Bob's lookup of the id fails as an unknown id. The earlier foreign errors
    // must match it in kind and message, so a caller cannot tell that a session it does not own
    // exists.
    for (const Error& error : {foreign.error(), foreignClose.error()}) {
        EXPECT_EQ(error.kind, unknown.error().kind);
        EXPECT_EQ(error.message, unknown.error().message);
    }
}

TEST_F(SessionRegistry, LimitsCountPerCallerAndInTotal)
{
    // With 2 per peer, Alice's third open is refused. Bob's first brings the total to 3, so his
    // second is refused by the total limit instead.
    Open(m_alice);
    Open(m_alice);
    auto third = m_sessions->Open(m_alice);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().kind, ErrorKind::LimitExceeded);

    Open(m_bob);
    auto overall = m_sessions->Open(m_bob);
    ASSERT_FALSE(overall);
    EXPECT_EQ(overall.error().kind, ErrorKind::LimitExceeded);

    // EndOwnedBy ends both of Alice's sessions by her sender name, leaving Bob's one and making
    // room under the total of 3.
    m_sessions->EndOwnedBy(m_alice.sender);
    EXPECT_EQ(m_sessions->Count(), 1u);
    EXPECT_TRUE(m_sessions->Open(m_bob));
}

// One Unix user may not take every session by opening more connections: another user can
// still open one while the first holds all it may.
TEST_F(SessionRegistry, SessionsAreLimitedPerUnixUser)
{
    // The limits are changed after construction: per peer 2, per user 3, total 5.
    m_settings.maxSessionsPerPeer = 2;
    m_settings.maxSessionsPerUser = 3;
    m_settings.maxSessions = 5;
    Open(m_alice);
    Open(m_alice);
    Open(m_aliceAgain);
    // The refused open has only one session on its own connection, so the per-peer limit cannot be
    // what refuses it. Only the user's total of 3 across both connections can.
    auto fourth = m_sessions->Open(m_aliceAgain);
    ASSERT_FALSE(fourth) << "a second connection of the user got past the user's limit";
    EXPECT_EQ(fourth.error().kind, ErrorKind::LimitExceeded);
    EXPECT_EQ(fourth.error().message, "this user already has 3 sessions, the most allowed");

    EXPECT_TRUE(m_sessions->Open(m_bob)) << "another user was shut out";
    m_sessions->EndOwnedBy(m_alice.sender);
    // Ending the two sessions on :1.10 brings Alice's user count down to 1, so her other
    // connection may open again.
    EXPECT_TRUE(m_sessions->Open(m_aliceAgain)) << "ended sessions still count for the user";
}

TEST_F(SessionRegistry, ChannelQuotaCountsPerUserAndInTotalUntilReleased)
{
    const std::uint32_t perUser = 2;
    const std::uint32_t total = 3;
    // The quota name appears in the refusal messages, as in "this user already has 2 channels".
    softmodule::Quota quota("channels", perUser, total);
    std::vector<softmodule::Quota::Ticket> held;
    // Each step takes a unit for a user, or is refused with the message given.
    const std::vector<std::pair<uid_t, std::string>> steps{
        {kAliceUid, ""},
        {kAliceUid, ""},
        {kAliceUid, "this user already has 2 channels, the most allowed"},
        {kBobUid, ""},
        {kBobUid, "the module already has 3 channels, the most allowed"},
    };
    // An empty refusal means the step must succeed, and its ticket is kept in held so the unit
    // stays taken.
    for (const auto& [user, refusal] : steps) {
        auto ticket = quota.Take(user);
        if (refusal.empty()) {
            ASSERT_TRUE(ticket) << "user " << user << ": " << ticket.error().message;
            held.push_back(std::move(*ticket));
            continue;
        }
        ASSERT_FALSE(ticket) << "user " << user;
        EXPECT_EQ(ticket.error().kind, ErrorKind::LimitExceeded);
        EXPECT_EQ(ticket.error().message, refusal);
    }
    EXPECT_EQ(quota.HeldBy(kAliceUid), 2u);

    // Dropping a ticket returns its unit: Alice and Bob then hold one each, 2 in total.
    held.erase(held.begin());  // one of Alice's
    EXPECT_EQ(quota.Held(), 2u);
    // The new ticket is a temporary that is destroyed at the end of this statement, so the count
    // is back to 2 on the next line.
    EXPECT_TRUE(quota.Take(kBobUid)) << "a released ticket must make room";
    EXPECT_EQ(quota.Held(), 2u) << "a ticket that is dropped must give its unit back";
}

TEST_F(SessionRegistry, ChannelTicketIsHeldUntilItsObjectGoes)
{
    // The per-user channel limit is lowered after construction; this only affects the tickets
    // taken below.
    m_settings.maxChannelsPerUser = 2;
    softmodule::Session& session = Open(m_alice);
    int released = 0;
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 2; ++i) {
        auto ticket = m_sessions->TakeChannel(kAliceUid);
        ASSERT_TRUE(ticket) << ticket.error().message;
        // The ticket moves into the session together with its object, so the unit stays taken
        // while the object exists.
        auto id = session.AddObject(std::make_unique<Released>(released), std::move(*ticket));
        ASSERT_TRUE(id);
        ids.push_back(*id);
    }
    EXPECT_FALSE(m_sessions->TakeChannel(kAliceUid));
    // Removing the object destroys it and gives up its ticket, so one unit is free again; the
    // ticket taken next is a discarded temporary.
    EXPECT_TRUE(session.RemoveObject(ids.front()));
    EXPECT_TRUE(m_sessions->TakeChannel(kAliceUid)) << "a removed channel still counts";

    ASSERT_TRUE(m_sessions->Close(m_alice, session.Id()));
    // The first object was destroyed by RemoveObject and the second by Close, which makes 2
    // destructions.
    EXPECT_EQ(released, 2);
    auto first = m_sessions->TakeChannel(kAliceUid);
    auto second = m_sessions->TakeChannel(kAliceUid);
    // Both units must be free after the close, so tickets held by a session's objects go away with
    // it.
    EXPECT_TRUE(first && second) << "the channels of a closed session still count";
}

// The default device is each Unix user's own choice: it decides that user's new sessions
// and answers, and nobody else's; a session keeps the device it was opened on.
TEST_F(SessionRegistry, DefaultDeviceIsEachUsersOwn)
{
    // The root object is built in process on the fixture's settings, devices and sessions, so
    // SetDefaultDevice and GetInfo can be called with any Caller.
    softmodule::Context context{m_settings, *m_devices, *m_sessions};
    softmodule::RootObject root(context);
    // This session is opened before the switch and must stay bound to "dev".
    softmodule::Session& before = Open(m_alice);
    ASSERT_TRUE(root.SetDefaultDevice(m_alice, "other"));
    EXPECT_EQ(root.SetDefaultDevice(m_alice, "missing").error().kind, ErrorKind::NotFound);

    // The lambda returns an empty label when GetInfo fails, so the comparisons fail instead of
    // stopping the test.
    const auto label = [&](const bus::Caller& caller) {
        auto info = root.GetInfo(caller);
        EXPECT_TRUE(info) << info.error().message;
        return info ? std::get<0>(*info).DevInfo.Label : std::string{};
    };
    EXPECT_EQ(label(m_alice), "other");
    EXPECT_EQ(label(m_aliceAgain), "other") << "the choice belongs to the user";
    EXPECT_EQ(label(m_bob), "dev") << "another user's default changed";
    EXPECT_EQ(Open(m_alice).BoundDevice().Name(), "other");
    EXPECT_EQ(Open(m_bob).BoundDevice().Name(), "dev");
    EXPECT_EQ(before.BoundDevice().Name(), "dev") << "an open session moved to another device";

    // GetPINInfo follows the same choice.
    ASSERT_TRUE(m_devices->Find("other")->Store().value()->SetRetries(store::PinRole::User, 4));
    const auto userRetries = [&](const bus::Caller& caller) {
        // GetPINInfo is asked with type 1, the user role here; its third element is the remaining
        // retries.
        auto info = root.GetPINInfo(caller, 1);
        return info ? std::get<2>(*info) : 0u;
    };
    EXPECT_EQ(userRetries(m_alice), 4u);
    EXPECT_EQ(userRetries(m_bob), m_settings.userMaxRetries);
}

TEST_F(SessionRegistry, KeysAndObjectsShareIdsAndTheLimitAndEndWithTheSession)
{
    softmodule::Session& session = Open(m_alice);
    int released = 0;
    // A key, two objects and the limit of 3 fill the session exactly, so the next key and the next
    // object are both refused.
    auto key = session.AddKey(kAlgSm4Ecb, SecureBytes(16, 1), true);
    auto object = session.AddObject(std::make_unique<Released>(released));
    auto other = session.AddObject(std::make_unique<Released>(released));
    ASSERT_TRUE(key && object && other);
    // Keys and objects draw their ids from one sequence: no id is 0, and none repeats across the
    // two kinds.
    EXPECT_NE(*key, 0u);
    EXPECT_NE(*key, *object);
    EXPECT_NE(*object, *other);

    auto full = session.AddKey(kAlgSm4Ecb, SecureBytes(16, 2), true);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, ErrorKind::LimitExceeded);
    EXPECT_FALSE(session.AddObject(std::make_unique<Released>(released)));
    // The refused object is destroyed at once, so released becomes 1 before any removal.
    EXPECT_EQ(released, 1) << "a refused object must be released at once";

    EXPECT_NE(session.FindObject<Released>(*object), nullptr);
    // A key's id cannot be used to find an object.
    EXPECT_EQ(session.FindObject<Released>(*key), nullptr) << "a key id names no object";
    // Removing the object destroys it, making 2. A second removal of the same id fails, and the
    // free place is then taken by a new key.
    EXPECT_TRUE(session.RemoveObject(*object));
    EXPECT_EQ(released, 2);
    EXPECT_FALSE(session.RemoveObject(*object));
    EXPECT_TRUE(session.AddKey(kAlgSm4Cbc, SecureBytes(16, 3), false));

    ASSERT_TRUE(m_sessions->Close(m_alice, session.Id()));
    // The close destroys the one remaining object, making 3; keys are not counted by Released.
    EXPECT_EQ(released, 3) << "closing must release what the session owns";
}

TEST_F(SessionRegistry, PinKeyIsTheNewestExportedSm4EcbKey)
{
    // The object limit is raised so that four keys fit in one session.
    m_settings.maxObjectsPerSession = 8;
    softmodule::Session& session = Open(m_alice);
    // Before any key exists, PinKey gives NotFound.
    EXPECT_EQ(session.PinKey().error().kind, ErrorKind::NotFound);
    auto older = session.AddKey(kAlgSm4Ecb, SecureBytes(16, 1), true);
    auto newest = session.AddKey(kAlgSm4Ecb, SecureBytes(16, 2), true);
    ASSERT_TRUE(older && newest);
    // The SM4-CBC key and the later SM4-ECB key with false as third argument must both be skipped
    // by PinKey. That leaves the second key, value 2, as the newest match.
    ASSERT_TRUE(session.AddKey(kAlgSm4Cbc, SecureBytes(16, 3), true));
    ASSERT_TRUE(session.AddKey(kAlgSm4Ecb, SecureBytes(16, 4), false));

    auto pinKey = session.PinKey();
    ASSERT_TRUE(pinKey);
    EXPECT_EQ((*pinKey)->value, SecureBytes(16, 2));
    auto byId = session.Key(*older);
    ASSERT_TRUE(byId);
    EXPECT_EQ((*byId)->value, SecureBytes(16, 1));
    // An id that was never given out gives NotFound from Key.
    EXPECT_EQ(session.Key(*newest + 100).error().kind, ErrorKind::NotFound);
}

// A store that cannot be written must not answer PIN attempts: an attempt that cannot be
// counted is refused before the PIN is looked at, right or wrong, so it is no free guess.
TEST_F(SessionRegistry, PinAttemptThatCannotBeCountedIsRefusedUncompared)
{
    softmodule::Session& session = Open(m_alice);
    {
        // The database is opened in its own block so that the connection is closed before the
        // session tries the PIN.
        auto db = store::Database::Open(m_dir.Path() / "dev.db", false);
        ASSERT_TRUE(db) << db.error().message;
        // The trigger aborts every UPDATE of the device table, so no retry counter can be written.
        ASSERT_TRUE(
            db->Exec("CREATE TRIGGER unwritable BEFORE UPDATE ON device "
                     "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    }
    // Both a matching and a mismatching comparer must get DeviceError, and neither may run, so the
    // answer does not depend on the PIN.
    for (const bool right : {true, false}) {
        bool compared = false;
        auto attempt = session.TryPin(store::PinRole::User, [&](const SecretString&) {
            compared = true;
            return right;
        });
        ASSERT_FALSE(attempt) << (right ? "right" : "wrong") << " PIN answered";
        EXPECT_EQ(attempt.error().kind, ErrorKind::DeviceError);
        EXPECT_FALSE(compared) << (right ? "right" : "wrong") << " PIN compared uncounted";
    }
}

// When the decrement is written but the refill after a match is not, the reply must not
// claim a login the counter on disk does not show.
TEST_F(SessionRegistry, MatchWhoseRefillFailsIsNoLogin)
{
    softmodule::Session& session = Open(m_alice);
    {
        auto db = store::Database::Open(m_dir.Path() / "dev.db", false);
        ASSERT_TRUE(db) << db.error().message;
        ASSERT_TRUE(
            db->Exec("CREATE TRIGGER norefill BEFORE UPDATE ON device "
                     "WHEN NEW.user_retries > OLD.user_retries "
                     "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    }
    auto attempt = session.TryPin(store::PinRole::User, [](const SecretString&) { return true; });
    ASSERT_FALSE(attempt);
    EXPECT_EQ(attempt.error().kind, ErrorKind::DeviceError);
    auto record = (*session.Store())->Device();
    ASSERT_TRUE(record);
    // The stored counter is one below the maximum: the attempt was counted, yet the reply is an
    // error instead of a login.
    EXPECT_EQ(record->userRetries, m_settings.userMaxRetries - 1) << "the attempt was counted";
}

TEST_F(SessionRegistry, FailedAttemptsSlowDownOnlyTheirUserOnTheirRoleUntilASuccessThere)
{
    using store::PinRole;
    softmodule::Session& alice = Open(m_alice);
    softmodule::Session& bob = Open(m_bob);
    const softmodule::PinThrottle& throttle = m_sessions->Throttle();
    const softmodule::PinAttempter aliceUser{kAliceUid, PinRole::User};
    const softmodule::PinAttempter aliceAdmin{kAliceUid, PinRole::Admin};
    const auto wrong = [](const SecretString&) { return false; };
    const auto right = [](const SecretString&) { return true; };
    // A wrong PIN still gives a successful result from TryPin; only store failures make it an
    // error, so the ASSERTs check that each attempt was made.
    for (int attempt = 0; attempt < 2; ++attempt) ASSERT_TRUE(alice.TryPin(PinRole::User, wrong));
    // Alice's third failure comes through a session on her other connection, and it counts toward
    // the same uid and role.
    ASSERT_TRUE(m_sessions->Open(m_aliceAgain).value()->TryPin(PinRole::User, wrong));
    // With the registry's throttle settings, the third failure on a role gives a 1 s delay and the
    // fourth 2 s, the same as the ThrottleDelay table below.
    EXPECT_EQ(throttle.DelayFor(aliceUser), std::chrono::seconds(1))
        << "three failures of one user on one role, over sessions, must slow that user down";
    EXPECT_EQ(throttle.DelayFor(aliceAdmin).count(), 0) << "the roles count apart";
    EXPECT_EQ(throttle.DelayFor({kBobUid, PinRole::User}).count(), 0);

    ASSERT_TRUE(bob.TryPin(PinRole::User, wrong));
    // Bob's success clears only Bob's entry, so Alice's delay stays at 1 s.
    ASSERT_TRUE(bob.TryPin(PinRole::User, right));
    EXPECT_EQ(throttle.DelayFor(aliceUser), std::chrono::seconds(1)) << "another user cleared it";
    ASSERT_TRUE(alice.TryPin(PinRole::User, wrong));
    EXPECT_EQ(throttle.DelayFor(aliceUser), std::chrono::seconds(2));

    // Guessing at the administrator PIN while logging in with a known user PIN in between.
    for (int attempt = 0; attempt < 3; ++attempt) ASSERT_TRUE(alice.TryPin(PinRole::Admin, wrong));
    ASSERT_TRUE(alice.TryPin(PinRole::User, right));
    EXPECT_EQ(throttle.DelayFor(aliceUser).count(), 0) << "a success must clear its role";
    EXPECT_EQ(throttle.DelayFor(aliceAdmin), std::chrono::seconds(1))
        << "a success on the other role must not clear it";
    ASSERT_TRUE(alice.TryPin(PinRole::Admin, right));
    EXPECT_EQ(throttle.DelayFor(aliceAdmin).count(), 0);
}

TEST_F(SessionRegistry, AdministratorAccessNeedsTheAdministratorRole)
{
    softmodule::Session& session = Open(m_alice);
    // A session with no login fails both checks with NotLoggedIn. A user login passes RequireLogin
    // but gets PermissionDenied from RequireAdmin.
    EXPECT_EQ(softmodule::RequireLogin(session).error().kind, ErrorKind::NotLoggedIn);
    EXPECT_EQ(softmodule::RequireAdmin(session).error().kind, ErrorKind::NotLoggedIn);
    session.LogIn(store::PinRole::User);
    EXPECT_TRUE(softmodule::RequireLogin(session));
    EXPECT_EQ(softmodule::RequireAdmin(session).error().kind, ErrorKind::PermissionDenied);
    session.LogIn(store::PinRole::Admin);
    EXPECT_TRUE(softmodule::RequireAdmin(session));
    EXPECT_TRUE(session.IsLoggedIn(store::PinRole::User)) << "a session may hold both roles";
}

// ---- the throttle ---------------------------------------------------------------------------

TEST(PinThrottle, DelayStartsAfterTheFreeFailuresAndDoublesUpToTheMost)
{
    using std::chrono::seconds;
    // In this test, 3 failures are free, the first delay is 1 s and the longest is 30 s.
    const softmodule::ThrottlePolicy policy{3, seconds(1), seconds(30)};
    // Each failure after the third doubles the delay: 3 gives 1 s, 4 gives 2 s, 5 gives 4 s and 7
    // gives 16 s. At 8 the doubling would give 32 s, so the delay is capped at 30 s, and
    // UINT32_MAX failures must also give the cap.
    const std::vector<std::pair<std::uint32_t, seconds>> cases{
        {0, seconds(0)}, {2, seconds(0)},  {3, seconds(1)},  {4, seconds(2)},
        {5, seconds(4)}, {7, seconds(16)}, {8, seconds(30)}, {UINT32_MAX, seconds(30)},
    };
    for (const auto& [failures, delay] : cases)
        EXPECT_EQ(softmodule::ThrottleDelay(policy, failures), delay) << failures << " failures";
    // A longest delay of 0 turns the throttle off, even after 10 failures.
    EXPECT_EQ(softmodule::ThrottleDelay({3, seconds(1), seconds(0)}, 10).count(), 0)
        << "no longest wait means no waiting";
}

TEST(PinThrottle, SlowedDownUserWaitsInOrderWhileOthersAndOtherRolesGoAhead)
{
    using namespace std::chrono_literals;
    sd_event* raw = nullptr;
    ASSERT_GE(sd_event_new(&raw), 0);
    // The event loop is freed by sd_event_unref when the pointer goes out of scope.
    const std::unique_ptr<sd_event, Free<sd_event_unref>> event(raw);
    // With one free failure, the single Failed call below already makes this attempter wait 10 ms.
    // A second failure raises the wait to the 20 ms cap.
    softmodule::PinThrottle throttle({1, 10ms, 20ms});
    throttle.AttachTimers(event.get());

    const softmodule::PinAttempter slowed{1000, store::PinRole::User};
    std::vector<std::string> made;
    throttle.Failed(slowed);
    // Admit queues this callback behind the delay instead of running it. The failure it records
    // makes the queued "second" wait longer.
    throttle.Admit(slowed, [&] {
        made.push_back("first");
        throttle.Failed(slowed);
    });
    throttle.Admit(slowed, [&] {
        made.push_back("second");
        throttle.Succeeded(slowed);
    });
    // Another uid, or another role of the same uid, has no failures, so Admit runs these callbacks
    // at once, before the queued ones.
    throttle.Admit({1001, store::PinRole::User}, [&] { made.push_back("other user"); });
    throttle.Admit({1000, store::PinRole::Admin}, [&] { made.push_back("other role"); });
    EXPECT_EQ(made, (std::vector<std::string>{"other user", "other role"}));

    // Each turn waits at most 1000000 µs, which is 1 s. The loop stops once all four callbacks
    // have run, or after 100 turns.
    for (int turn = 0; turn < 100 && made.size() < 4; ++turn)
        ASSERT_GE(sd_event_run(event.get(), 1000000), 0);
    EXPECT_EQ(made, (std::vector<std::string>{"other user", "other role", "first", "second"}));
    // The success inside "second" cleared the entry, so Admit now runs its callback at once.
    throttle.Admit(slowed, [&] { made.push_back("after success"); });
    EXPECT_EQ(made.back(), "after success") << "a success must end the waiting";
}

// ---- over the bus -------------------------------------------------------------------------

class SoftmoduleSession : public ModuleTest {
protected:
    std::string Config() const override
    {
        // Each bus test starts the module with 3 administrator retries, 2 user retries and 20-byte
        // salts; ExtraConfig adds settings per subclass.
        return "admin_max_retries = 3\nuser_max_retries = 2\nsalt_length = 20\n" +
               ThrottleConfig() + ExtraConfig();
    }
    virtual std::string ExtraConfig() const { return {}; }
    // These tests count retries down quickly; the throttle has tests of its own.
    virtual std::string ThrottleConfig() const { return "pin_throttle_after = 1000\n"; }

    // OpenOn takes a connection, so tests can open sessions for callers other than the fixture's
    // client.
    static Result<std::tuple<std::uint32_t, Bytes>> OpenOn(sd_bus* client)
    {
        return bus::CallMethod<std::uint32_t, Bytes>(client, bus::kSession, "Open");
    }
    std::tuple<std::uint32_t, Bytes> OpenSession()
    {
        auto opened = OpenOn(Client());
        EXPECT_TRUE(opened) << opened.error().message;
        // On failure, the result is the empty tuple, with session id 0 and an empty salt.
        return opened.value_or(std::tuple<std::uint32_t, Bytes>{});
    }
    Result<Outcome> Verify(std::uint32_t sid, const Bytes& salt, std::uint32_t type,
                           const std::string& pin)
    {
        // PinProof binds the PIN to the session's salt, so the PIN itself never travels on the
        // bus.
        return Call<std::uint32_t, std::uint32_t>(bus::kSession, "VerifyPIN", sid, type,
                                                  PinProof(salt, pin));
    }
    std::uint32_t LoggedInSession(std::uint32_t type = kAdmin)
    {
        auto [sid, salt] = OpenSession();
        auto verified = Verify(sid, salt, type, kFactoryPin);
        EXPECT_TRUE(verified) << verified.error().message;
        // A successful login must show the full retry count of its role, 3 or 2, together with
        // result 0.
        EXPECT_EQ(verified.value_or(Outcome{}), Outcome(type == kAdmin ? 3 : 2, 0));
        return sid;
    }
    std::uint32_t Remaining(std::uint32_t type)
    {
        auto info =
            Call<std::uint32_t, std::uint32_t, std::uint32_t, bool>(bus::kRoot, "GetPINInfo", type);
        EXPECT_TRUE(info) << info.error().message;
        // The third element of GetPINInfo's reply is the remaining retry count; it is 0 when the
        // call failed.
        return std::get<2>(info.value_or(PinInfo{}));
    }
    Result<std::tuple<ECCCipherBlob, std::uint64_t>> Generate(std::uint32_t sid, std::uint32_t alg,
                                                              const ECCPublicKeyBlob& wrappingKey)
    {
        return Call<ECCCipherBlob, std::uint64_t>(
            bus::kCryptographic, "GenerateAndExportSessionKey", sid, alg, wrappingKey);
    }
    Result<std::tuple<std::uint64_t>> Import(std::uint32_t sid, std::uint32_t alg,
                                             const Bytes& blob, std::uint32_t length)
    {
        return Call<std::uint64_t>(bus::kCryptographic, "ImportSessionKey", sid, alg, blob, length);
    }
};

TEST_F(SoftmoduleSession, OpenGivesFreshIdsAndSalts)
{
    auto [first, firstSalt] = OpenSession();
    auto [second, secondSalt] = OpenSession();
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(firstSalt.size(), 20u);
    EXPECT_EQ(secondSalt.size(), 20u);
    // Each session gets its own 20-byte salt.
    EXPECT_NE(firstSalt, secondSalt);

    EXPECT_TRUE(Call<>(bus::kSession, "Close", first));
    // Closing the same id twice gives NotFound, as does verifying a PIN on a closed session.
    auto again = Call<>(bus::kSession, "Close", first);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::NotFound);
    auto verify = Verify(first, firstSalt, kAdmin, kFactoryPin);
    ASSERT_FALSE(verify);
    EXPECT_EQ(verify.error().kind, ErrorKind::NotFound);
}

TEST_F(SoftmoduleSession, WrongPinsCountDownToALockThatEvenTheRightPinMeets)
{
    for (const auto& [type, maxRetries] : {std::pair{kAdmin, 3u}, std::pair{kUser, 2u}}) {
        SCOPED_TRACE("PIN type " + std::to_string(type));
        auto [sid, salt] = OpenSession();
        // left-- > 0 tests the old value and then decrements it, so with 3 retries the body sees
        // left as 2, 1 and 0, the counts each wrong attempt must report.
        for (std::uint32_t left = maxRetries; left-- > 0;) {
            auto wrong = Verify(sid, salt, type, "87654321");
            ASSERT_TRUE(wrong) << wrong.error().message;
            EXPECT_EQ(*wrong, Outcome(left, kPinIncorrect));
            EXPECT_EQ(Remaining(type), left);
        }
        // Once the count reaches 0, even the factory PIN gets the locked result and no retries
        // back.
        auto locked = Verify(sid, salt, type, kFactoryPin);
        ASSERT_TRUE(locked) << locked.error().message;
        EXPECT_EQ(*locked, Outcome(0, kPinLocked));
        auto stillLocked = Verify(sid, salt, type, "87654321");
        EXPECT_EQ(stillLocked.value_or(Outcome{}), Outcome(0, kPinLocked));
    }
    // The log must mention the lock without containing any PIN.
    EXPECT_EQ(Module().Log().find(kFactoryPin), std::string::npos) << "a PIN reached the log";
    EXPECT_NE(Module().Log().find("locked"), std::string::npos) << Module().Log();
}

TEST_F(SoftmoduleSession, RightPinRefillsTheRetriesAndLogsTheSessionIn)
{
    auto [sid, salt] = OpenSession();
    EXPECT_EQ(Verify(sid, salt, kAdmin, "wrong-pin").value_or(Outcome{}),
              Outcome(2, kPinIncorrect));
    // The proof of an empty PIN is well formed, so it costs a retry like any other wrong PIN.
    EXPECT_EQ(Verify(sid, salt, kAdmin, "").value_or(Outcome{}), Outcome(1, kPinIncorrect));
    // The right PIN refills the administrator count from 1 back to 3.
    EXPECT_EQ(Verify(sid, salt, kAdmin, kFactoryPin).value_or(Outcome{}), Outcome(3, 0));
    EXPECT_EQ(Remaining(kAdmin), 3u);
    EXPECT_EQ(Verify(sid, salt, kUser, kFactoryPin).value_or(Outcome{}), Outcome(2, 0));

    // The proof is bound to the session's salt: one made for another session is wrong here.
    auto [other, otherSalt] = OpenSession();
    // The first session's salt is used on the second session, so the proof does not match. It
    // costs a user retry, taking the count from 2 to 1.
    EXPECT_EQ(Verify(other, salt, kUser, kFactoryPin).value_or(Outcome{}),
              Outcome(1, kPinIncorrect));
    (void)otherSalt;
}

TEST_F(SoftmoduleSession, MalformedRequestsCostNoRetry)
{
    auto [sid, salt] = OpenSession();
    // The malformed variants below are all derived from a well-formed proof of a wrong PIN.
    const std::string good = PinProof(salt, "87654321");
    std::string upper = good;
    // The upper-cased copy must be refused as malformed; it differs from good, so good contains
    // letters that change case.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The cases are an unknown type, the proof without its first character, with one extra
    // character, upper-cased, and empty.
    const std::vector<std::pair<std::uint32_t, std::string>> cases{
        {2, good}, {kAdmin, good.substr(1)}, {kAdmin, good + "0"}, {kAdmin, upper}, {kAdmin, ""},
    };
    for (const auto& [type, proof] : cases) {
        auto reply =
            Call<std::uint32_t, std::uint32_t>(bus::kSession, "VerifyPIN", sid, type, proof);
        ASSERT_FALSE(reply) << "type " << type << " proof \"" << proof << "\"";
        EXPECT_EQ(reply.error().kind, ErrorKind::InvalidArgument) << reply.error().message;
    }
    // None of these requests reached the comparison, so the administrator count is still 3.
    EXPECT_EQ(Remaining(kAdmin), 3u);
}

TEST_F(SoftmoduleSession, FailedAttemptSurvivesAKilledModule)
{
    auto [sid, salt] = OpenSession();
    ASSERT_EQ(Verify(sid, salt, kAdmin, "87654321").value_or(Outcome{}), Outcome(2, kPinIncorrect));
    // SIGKILL gives the module no chance to clean up, so the count read after the restart is what
    // had already been written to disk.
    EXPECT_EQ(Module().Kill(SIGKILL), 128 + SIGKILL);
    auto started = Module().Start();
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(Remaining(kAdmin), 2u);
    auto gone = Verify(sid, salt, kAdmin, kFactoryPin);
    // Sessions live only in the module's memory, so the restarted module does not know the old id.
    ASSERT_FALSE(gone) << "sessions do not outlive the module";
    EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);
}

TEST_F(SoftmoduleSession, AnotherCallerCannotUseOrCloseTheSession)
{
    auto [sid, salt] = OpenSession();
    auto other = bus::OpenBusAt(Address());
    ASSERT_TRUE(other) << other.error().message;
    // The second connection has its own unique name, so it does not own the session even though it
    // runs as the same user.
    auto foreignVerify = bus::CallMethod<std::uint32_t, std::uint32_t>(
        other->get(), bus::kSession, "VerifyPIN", sid, kAdmin, PinProof(salt, kFactoryPin));
    auto foreignClose = bus::CallMethod<>(other->get(), bus::kSession, "Close", sid);
    auto foreignKey = bus::CallMethod<ECCCipherBlob, std::uint64_t>(
        other->get(), bus::kCryptographic, "GenerateAndExportSessionKey", sid, kAlgSm4Ecb,
        publicKey2Blob(crypto::GenerateSm2Key()->pub));
    ASSERT_FALSE(foreignVerify);
    ASSERT_FALSE(foreignClose);
    ASSERT_FALSE(foreignKey);
    // The foreign VerifyPIN did not cost the owner a retry.
    EXPECT_EQ(Remaining(kAdmin), 3u);

    EXPECT_EQ(Verify(sid, salt, kAdmin, kFactoryPin).value_or(Outcome{}), Outcome(3, 0))
        << "the owner's session must be untouched";
    ASSERT_TRUE(Call<>(bus::kSession, "Close", sid));
    auto unknown = bus::CallMethod<>(other->get(), bus::kSession, "Close", sid);
    ASSERT_FALSE(unknown);
    // Once the session is closed, the other connection's Close fails as an unknown id. The earlier
    // foreign errors must match it exactly, for verify, close and key generation alike.
    for (const Error& error : {foreignVerify.error(), foreignClose.error(), foreignKey.error()}) {
        EXPECT_EQ(error.kind, unknown.error().kind);
        EXPECT_EQ(error.message, unknown.error().message);
    }
}

class SoftmoduleThrottle : public SoftmoduleSession {
protected:
    // Two free failures, so that the throttle starts before the administrator's three
    // retries are gone.
    std::string ThrottleConfig() const override { return "pin_throttle_after = 2\n"; }
};

// After the free failures on a role, the user's next attempts on it are made only after a
// wait, which holds up nobody else; a success on the other role does not end it (a known
// user PIN must not buy guesses at the administrator PIN); the attempt is counted when it
// is made, and a success ends the wait.
TEST_F(SoftmoduleThrottle, SlowedDownAttemptWaitsWithoutHoldingUpOthers)
{
    auto guesser = bus::OpenBusAt(Address());
    ASSERT_TRUE(guesser) << guesser.error().message;
    sd_bus* connection = guesser->get();
    auto opened = OpenOn(connection);
    ASSERT_TRUE(opened) << opened.error().message;
    const std::uint32_t sid = std::get<0>(*opened);
    const Bytes salt = std::get<1>(*opened);
    const auto verify = [&](std::uint32_t type, const std::string& pin) {
        return bus::CallMethod<std::uint32_t, std::uint32_t>(connection, bus::kSession, "VerifyPIN",
                                                             sid, type, PinProof(salt, pin))
            .value_or(Outcome{});
    };
    // With pin_throttle_after = 2, these two wrong administrator attempts are the free ones.
    EXPECT_EQ(verify(kAdmin, "87654321"), Outcome(2, kPinIncorrect));
    EXPECT_EQ(verify(kAdmin, "87654321"), Outcome(1, kPinIncorrect));
    // The user success on the same session does not end the administrator role's wait.
    EXPECT_EQ(verify(kUser, kFactoryPin), Outcome(2, 0));

    // The next administrator attempt waits 1 s. Meanwhile another call is answered, and the
    // attempt has not been made yet.
    auto call = bus::NewMethodCall(connection, bus::kSession, "VerifyPIN");
    ASSERT_TRUE(call);
    // The call carries the right administrator PIN, so once it is made it must log in and refill
    // the count.
    ASSERT_GE(bus::AppendAll(call->get(), sid, kAdmin, PinProof(salt, kFactoryPin)), 0);
    std::optional<Result<Outcome>> answer;
    const auto onReply = [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto& slot = *static_cast<std::optional<Result<Outcome>>*>(userdata);
        // An error reply leaves a failure carrying the bus error's message. Otherwise the reply
        // must hold exactly two uint32 values.
        if (sd_bus_message_is_method_error(reply, nullptr))
            slot = Fail(sd_bus_message_get_error(reply)->message);
        else
            slot = bus::ReadExactly<std::uint32_t, std::uint32_t>(reply, "VerifyPIN");
        return 0;
    };
    bus::Slot pending;
    sd_bus_slot* rawSlot = nullptr;
    // A timeout of 0 lets sd-bus use its default. pending owns the slot and is declared after
    // answer, so it is destroyed first and the callback never writes to a dead optional.
    ASSERT_GE(sd_bus_call_async(connection, &rawSlot, call->get(), onReply, &answer, 0), 0);
    pending.reset(rawSlot);
    // The fixture's client gets GetPINInfo answered while the attempt waits. The count is still 1,
    // so the waiting attempt has not been counted yet.
    EXPECT_EQ(Remaining(kAdmin), 1u) << "the waiting attempt was made at once";
    while (sd_bus_process(connection, nullptr) > 0) {
    }
    EXPECT_FALSE(answer.has_value()) << "the waiting attempt was answered at once";

    const auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
    while (!answer && std::chrono::steady_clock::now() < deadline) {
        // Each wait lasts at most 100000 µs, which is 0.1 s, before messages are processed again.
        sd_bus_wait(connection, 100000);
        while (sd_bus_process(connection, nullptr) > 0) {
        }
    }
    ASSERT_TRUE(answer.has_value()) << "the waiting attempt was never answered";
    ASSERT_TRUE(*answer) << answer->error().message;
    // The delayed attempt logs in, and its success refills the administrator count to 3.
    EXPECT_EQ(**answer, Outcome(3, 0));
    EXPECT_EQ(Remaining(kAdmin), 3u);
    EXPECT_NE(Module().Log().find("slowed down"), std::string::npos) << Module().Log();
}

class SoftmoduleSessionLimits : public SoftmoduleSession {
protected:
    std::string ExtraConfig() const override
    {
        // The per-peer and total limits are small enough that two connections reach both.
        return "max_sessions_per_peer = 2\nmax_sessions = 3\n";
    }
};

TEST_F(SoftmoduleSessionLimits, SessionsEndWhenTheirCallerLeavesTheBus)
{
    auto leaving = bus::OpenBusAt(Address());
    ASSERT_TRUE(leaving) << leaving.error().message;
    ASSERT_TRUE(OpenOn(leaving->get()));
    ASSERT_TRUE(OpenOn(leaving->get()));
    // The third open on the leaving connection is refused by the per-peer limit of 2.
    auto perPeer = OpenOn(leaving->get());
    ASSERT_FALSE(perPeer);
    EXPECT_EQ(perPeer.error().kind, ErrorKind::LimitExceeded);

    // The fixture's client opens the third session, so its second open is refused by the total of
    // 3.
    OpenSession();
    auto total = OpenOn(Client());
    ASSERT_FALSE(total);
    EXPECT_EQ(total.error().kind, ErrorKind::LimitExceeded);

    // Resetting the connection closes it. The module only frees the departed caller's sessions
    // once it notices, so Eventually retries the open.
    leaving->reset();
    EXPECT_TRUE(Eventually([&] { return OpenOn(Client()).has_value(); }))
        << "the sessions of a caller that left still count";
}

class SoftmoduleSessionPerUser : public SoftmoduleSession {
protected:
    std::string ExtraConfig() const override { return "max_sessions_per_user = 2\n"; }
};

// The same as SessionRegistry.SessionsAreLimitedPerUnixUser with a real second user: the
// module learns the user from the bus, not from anything the caller says.
TEST_F(SoftmoduleSessionPerUser, AnotherUnixUserOpensWhileOneHoldsItsMost)
{
    if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
    auto second = bus::OpenBusAt(Address());
    ASSERT_TRUE(second) << second.error().message;
    // The root client's session plus one on the second connection reach the per-user limit of 2.
    // The second connection's next open is refused although it holds only one session itself.
    OpenSession();
    ASSERT_TRUE(OpenOn(second->get()));
    auto refused = OpenOn(second->get());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::LimitExceeded) << refused.error().message;

    // Let nobody reach the bus socket of the test.
    const std::string socket = Address().substr(Address().find('=') + 1);
    // Mode 0711 lets other users pass through the socket's directory without listing it, so the
    // unprivileged busctl can reach the socket by its path.
    ASSERT_EQ(::chmod(std::filesystem::path(socket).parent_path().c_str(), 0711), 0);
    // setpriv runs busctl as uid and gid 65534 with no extra groups, so the module counts this
    // caller under a different user from the one holding two sessions.
    const std::string command =
        "setpriv --reuid=65534 --regid=65534 --clear-groups busctl --address=" + Address() +
        " call " + bus::kServiceName + " " + bus::kSession.path + " " + bus::kSession.interface +
        " Open 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe)) output += chunk;
    EXPECT_EQ(::pclose(pipe), 0) << output;
    // busctl prints a reply's signature first; "uay " is a uint32 followed by a byte array, the
    // session id and salt that Open returns.
    EXPECT_TRUE(output.starts_with("uay ")) << output;
}

class SoftmoduleSessionTimeout : public SoftmoduleSession {
protected:
    std::string ExtraConfig() const override
    {
        // Sessions time out after an idle second, and only one may exist at a time.
        return "session_timeout = 1\nmax_sessions_per_peer = 1\nmax_sessions = 1\n";
    }
};

TEST_F(SoftmoduleSessionTimeout, IdleSessionEndsOnItsOwn)
{
    auto [sid, salt] = OpenSession();
    ASSERT_NE(sid, 0u);
    // Only the first session's timer can make room for a second one.
    EXPECT_TRUE(Eventually([&] { return OpenOn(Client()).has_value(); }));
    auto gone = Verify(sid, salt, kAdmin, kFactoryPin);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);
}

// ---- session keys -------------------------------------------------------------------------

TEST_F(SoftmoduleSession, GeneratedKeysUnwrapWithTheCallersPrivateKey)
{
    const std::uint32_t sid = LoggedInSession(kUser);
    auto pair = crypto::GenerateSm2Key();
    ASSERT_TRUE(pair) << pair.error().message;
    std::vector<std::uint64_t> ids;
    // SM4-ECB appears twice so that two keys of the same algorithm must still get different ids.
    for (std::uint32_t alg : {kAlgSm4Ecb, kAlgSm4Cbc, kAlgSm4Ecb}) {
        auto generated = Generate(sid, alg, publicKey2Blob(pair->pub));
        ASSERT_TRUE(generated) << generated.error().message;
        const auto& [blob, id] = *generated;
        // The point coordinates are 64 bytes each and the hash 32. The ciphertext is 16 bytes, the
        // same as the SM4 key it wraps.
        EXPECT_EQ(blob.XCoordinate.size(), 64u);
        EXPECT_EQ(blob.YCoordinate.size(), 64u);
        EXPECT_EQ(blob.Hash.size(), 32u);
        EXPECT_EQ(blob.CipherLen, 16u);
        EXPECT_EQ(blob.Cipher.size(), 16u);
        auto ciphertext = cipherBlob2Ciphertext(blob);
        ASSERT_TRUE(ciphertext) << ciphertext.error().message;
        // Only the holder of the private key can recover the key, which must be 16 bytes long.
        auto key = crypto::Sm2Decrypt(*pair, *ciphertext);
        ASSERT_TRUE(key) << key.error().message;
        EXPECT_EQ(key->size(), 16u);
        ids.push_back(id);
    }
    // After sorting, adjacent_find finds equal neighbours, so end() means all three ids differ.
    std::sort(ids.begin(), ids.end());
    EXPECT_NE(ids.front(), 0u);
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "key ids repeat";
}

TEST_F(SoftmoduleSession, GenerateRefusesBadRequests)
{
    const auto good = publicKey2Blob(crypto::GenerateSm2Key()->pub);
    auto [plain, salt] = OpenSession();
    // A session that is not logged in gets NotLoggedIn.
    auto notLoggedIn = Generate(plain, kAlgSm4Ecb, good);
    ASSERT_FALSE(notLoggedIn);
    EXPECT_EQ(notLoggedIn.error().kind, ErrorKind::NotLoggedIn);

    const std::uint32_t sid = LoggedInSession();
    ECCPublicKeyBlob offCurve = good;
    // Flipping the lowest bit of Y moves the point off the curve.
    offCurve.YCoordinate.back() ^= 1;
    ECCPublicKeyBlob wrongBits = good;
    // BitLen 512 does not match the key.
    wrongBits.BitLen = 512;
    ECCPublicKeyBlob shortField = good;
    // Truncating X to 16 bytes leaves a field shorter than the 64 bytes these blobs carry.
    shortField.XCoordinate.resize(16);
    // SM1 is a known algorithm the module does not offer, so it gets NotSupported; an unknown
    // number gets InvalidArgument.
    const std::vector<std::tuple<std::string, std::uint32_t, ECCPublicKeyBlob, ErrorKind>> cases{
        {"SM1", kAlgSm1Ecb, good, ErrorKind::NotSupported},
        {"unknown algorithm", 7, good, ErrorKind::InvalidArgument},
        {"empty key", kAlgSm4Ecb, ECCPublicKeyBlob{}, ErrorKind::InvalidArgument},
        {"point off the curve", kAlgSm4Ecb, offCurve, ErrorKind::InvalidArgument},
        {"BitLen 512", kAlgSm4Ecb, wrongBits, ErrorKind::InvalidArgument},
        {"short field", kAlgSm4Ecb, shortField, ErrorKind::InvalidArgument},
    };
    for (const auto& [name, alg, key, kind] : cases) {
        auto refused = Generate(sid, alg, key);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().kind, kind) << name << ": " << refused.error().message;
    }
}

class SoftmoduleSessionObjects : public SoftmoduleSession {
protected:
    // The object limit of 2 is counted per session.
    std::string ExtraConfig() const override { return "max_objects_per_session = 2\n"; }
};

TEST_F(SoftmoduleSessionObjects, SessionKeysCountAgainstTheObjectLimit)
{
    const std::uint32_t sid = LoggedInSession();
    const auto wrappingKey = publicKey2Blob(crypto::GenerateSm2Key()->pub);
    ASSERT_TRUE(Generate(sid, kAlgSm4Ecb, wrappingKey));
    ASSERT_TRUE(Generate(sid, kAlgSm4Cbc, wrappingKey));
    // Two session keys fill the session, so the third is refused with LimitExceeded.
    auto third = Generate(sid, kAlgSm4Ecb, wrappingKey);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().kind, ErrorKind::LimitExceeded);
    // A new logged-in session starts with its own allowance of objects.
    EXPECT_TRUE(Generate(LoggedInSession(), kAlgSm4Ecb, wrappingKey)) << "the limit is per session";
}

// The flat blob of a key SM2-encrypted under `key`, as the tester builds it from a DER file.
Bytes flatBlobFor(const crypto::PublicKey& key, crypto::ByteView secret)
{
    // The secret goes through four conversions: SM2 encryption, cipher blob, ASN.1 DER, then a
    // decoded record that is flattened. This tests the conversion helpers as well as the module's
    // parser.
    auto ciphertext = crypto::Sm2Encrypt(key, secret);
    EXPECT_TRUE(ciphertext);
    auto blob = ciphertext2CipherBlob(*ciphertext);
    auto der = cipherBlob2Asn1(*blob);
    auto record = crypto::DecodeSm2Cipher(*der);
    EXPECT_TRUE(record);
    return asn1Cipher2FlatBlob(*record);
}

TEST_F(SoftmoduleSession, ImportNeedsTheEncryptionKeyPair)
{
    const auto stranger = crypto::GenerateSm2Key();
    const Bytes blob = flatBlobFor(stranger->pub, Bytes(16, 0x42));
    // A 16-byte secret gives a 180-byte flat blob, which is the length the import tests pass.
    ASSERT_EQ(blob.size(), 180u);

    auto [plain, salt] = OpenSession();
    // A session that is not logged in gets NotLoggedIn.
    auto notLoggedIn = Import(plain, kAlgSm4Ecb, blob, 180);
    ASSERT_FALSE(notLoggedIn);
    EXPECT_EQ(notLoggedIn.error().kind, ErrorKind::NotLoggedIn);

    const std::uint32_t sid = LoggedInSession();
    // The store has no encryption key pair yet, so the import fails with NotFound and exactly this
    // message.
    auto missing = Import(sid, kAlgSm4Ecb, blob, 180);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(missing.error().message, "no encryption key pair");
    // A declared length of 179 for a 180-byte blob is rejected as InvalidArgument even though the
    // key pair is still missing. So the length check comes before the key pair lookup.
    auto badLength = Import(sid, kAlgSm4Ecb, blob, 179);
    ASSERT_FALSE(badLength);
    EXPECT_EQ(badLength.error().kind, ErrorKind::InvalidArgument);
}

TEST_F(SoftmoduleSession, ImportUnwrapsUnderTheEncryptionKeyPair)
{
    auto encryption = crypto::GenerateSm2Key();
    ASSERT_TRUE(encryption);
    // The module is stopped so that the key pair can be written straight into the store through
    // the sealer kept in the state directory.
    ASSERT_EQ(Module().Kill(SIGTERM), 0);
    {
        auto sealer = softmodule::Sealer::LoadOrCreate(StateDir());
        ASSERT_TRUE(sealer) << sealer.error().message;
        auto store = store::Store::Open(StateDir() / "vimo-soft-0.db", *sealer);
        ASSERT_TRUE(store) << store.error().message;
        ASSERT_TRUE(store->PutKeyPair(store::KeyUsage::Encryption, *encryption));
    }
    auto started = Module().Start();
    ASSERT_TRUE(started) << started.error().message;

    const std::uint32_t sid = LoggedInSession();
    const Bytes good = flatBlobFor(encryption->pub, Bytes(16, 0x42));
    // The same blob imports under both SM4 modes, and each import gets its own non-zero id.
    auto first = Import(sid, kAlgSm4Cbc, good, static_cast<std::uint32_t>(good.size()));
    auto second = Import(sid, kAlgSm4Ecb, good, static_cast<std::uint32_t>(good.size()));
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_NE(std::get<0>(*first), 0u);
    EXPECT_NE(std::get<0>(*first), std::get<0>(*second));

    Bytes tampered = good;
    // Flipping the last bit changes the C2 ciphertext, so decryption fails.
    tampered.back() ^= 1;
    Bytes shortLength = good;
    shortLength[160] = 15;  // announces one byte less than it carries
    Bytes wideField = good;
    // A non-zero first byte is what the case list calls a wide coordinate field.
    wideField[0] = 1;
    // A 15-byte secret decrypts correctly but is not a valid SM4 key length.
    const Bytes fifteen = flatBlobFor(encryption->pub, Bytes(15, 0x42));
    // A blob made for another key pair does not decrypt under the stored one.
    const Bytes foreign = flatBlobFor(crypto::GenerateSm2Key()->pub, Bytes(16, 0x42));
    const std::vector<std::tuple<std::string, std::uint32_t, Bytes, ErrorKind>> cases{
        {"tampered C2", kAlgSm4Ecb, tampered, ErrorKind::InvalidArgument},
        {"inconsistent length", kAlgSm4Ecb, shortLength, ErrorKind::InvalidArgument},
        {"wide coordinate field", kAlgSm4Ecb, wideField, ErrorKind::InvalidArgument},
        {"15-byte key", kAlgSm4Ecb, fifteen, ErrorKind::InvalidArgument},
        {"other key pair", kAlgSm4Ecb, foreign, ErrorKind::InvalidArgument},
        {"truncated", kAlgSm4Ecb, Bytes(good.begin(), good.begin() + 100),
         ErrorKind::InvalidArgument},
        {"SM1", kAlgSm1Ecb, good, ErrorKind::NotSupported},
        {"unknown algorithm", 1, good, ErrorKind::InvalidArgument},
    };
    for (const auto& [name, alg, blob, kind] : cases) {
        // Every case declares its blob's real size, so each refusal comes from the content and not
        // from a length mismatch.
        auto refused = Import(sid, alg, blob, static_cast<std::uint32_t>(blob.size()));
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().kind, kind) << name << ": " << refused.error().message;
    }
}

}  // namespace
}  // namespace vimo::testing
