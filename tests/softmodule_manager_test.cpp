// SPDX-License-Identifier: Apache-2.0
// PIN management of the software module over a private bus: initialisation and reset,
// changing and unlocking PINs, the PIN key and the session timeout.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "store/seal.h"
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

constexpr std::uint32_t kMaxRetries = 3;

// Encrypts the PIN text with SM4-ECB under `key` with no IV. The trailing `true` adds padding; the
// bad-padding case in MalformedEncryptedPinsChangeNothing passes `false` to get a block without
// it. On failure it records a non-fatal failure and returns empty bytes, so the test goes on and
// sends an empty ciphertext.
Bytes encryptPin(crypto::ByteView key, const std::string& pin)
{
    auto encrypted = crypto::Sm4Encrypt(crypto::Sm4Mode::Ecb, key, {}, crypto::AsBytes(pin), true);
    EXPECT_TRUE(encrypted) << encrypted.error().message;
    return encrypted.value_or(Bytes{});
}

// The manager's bus methods take every ciphertext together with a separate length argument, so the
// helpers pass this narrowed size next to each one.
std::uint32_t sizeOf(const Bytes& bytes)
{
    return static_cast<std::uint32_t>(bytes.size());
}

/// A session with a role logged in and the raw value of its newest SM4-ECB session key.
struct Login {
    // Zero means the login failed; LogIn then fetches no key and leaves `key` empty.
    std::uint32_t sid = 0;
    Bytes salt;
    Bytes key;
};

// Fixture whose helpers wrap the manager, session and root bus methods. They encrypt each PIN
// under the session's newest SM4-ECB key, as the module expects.
class SoftmoduleManager : public ModuleTest {
protected:
    // Both roles get three retries, and kMaxRetries must stay equal to this. Every retry count
    // these tests expect is written in terms of it.
    std::string Config() const override { return "admin_max_retries = 3\nuser_max_retries = 3\n"; }

    /// A session logged in with `pin` for the role, holding one fresh session key (the PIN
    /// key, unless `keyAlg` is CBC).
    Login LogIn(std::uint32_t type = kAdmin, const std::string& pin = kFactoryPin,
                std::uint32_t keyAlg = kSm4Ecb)
    {
        LoggedIn in = LogInOn(Client(), type, pin);
        Login login{in.sid, std::move(in.salt), {}};
        // The key is fetched only for a live session. Because it is fetched right after login, it
        // is the newest key of its kind, and for ECB it serves as the PIN key.
        if (login.sid != 0) login.key = NewKey(login.sid, keyAlg);
        return login;
    }

    /// Generates a session key and unwraps it with a private key of our own.
    Bytes NewKey(std::uint32_t sid, std::uint32_t alg)
    {
        return NewSessionKey(Client(), sid, alg).value;
    }

    // Sends the current, admin and user PINs, each ciphertext followed by its length. `reset` also
    // erases key pairs and certificates, as ResetErasesKeyPairsAndCertificatesInitializeKeepsThem
    // shows.
    Result<std::tuple<>> Initialize(const Login& login, bool reset, const std::string& current,
                                    const std::string& admin, const std::string& user)
    {
        const Bytes a = encryptPin(login.key, current), b = encryptPin(login.key, admin),
                    c = encryptPin(login.key, user);
        return Call<>(bus::kManager, "Initialize", login.sid, reset, a, sizeOf(a), b, sizeOf(b), c,
                      sizeOf(c));
    }
    // ChangePIN's argument order differs from Initialize: both ciphertexts come first, then both
    // lengths. The reply is (retries left, result code).
    Result<Outcome> ChangePin(const Login& login, std::uint32_t type, const std::string& oldPin,
                              const std::string& newPin)
    {
        const Bytes a = encryptPin(login.key, oldPin), b = encryptPin(login.key, newPin);
        return Call<std::uint32_t, std::uint32_t>(bus::kManager, "ChangePIN", login.sid, type, a, b,
                                                  sizeOf(a), sizeOf(b));
    }
    Result<Outcome> Unlock(const Login& login, const std::string& adminPin,
                           const std::string& userPin)
    {
        const Bytes a = encryptPin(login.key, adminPin), b = encryptPin(login.key, userPin);
        return Call<std::uint32_t, std::uint32_t>(bus::kManager, "UnlockUser", login.sid, a, b,
                                                  sizeOf(a), sizeOf(b));
    }
    // Checks a PIN on a fresh anonymous session and proves it with the salt that Open returned.
    // The session is closed whatever VerifyPIN answered, and Close's own result is ignored.
    Result<Outcome> Verify(std::uint32_t type, const std::string& pin)
    {
        auto opened = Call<std::uint32_t, Bytes>(bus::kSession, "Open");
        if (!opened) return std::unexpected(opened.error());
        const auto& [sid, salt] = *opened;
        auto outcome = Call<std::uint32_t, std::uint32_t>(bus::kSession, "VerifyPIN", sid, type,
                                                          PinProof(salt, pin));
        Call<>(bus::kSession, "Close", sid);
        return outcome;
    }
    // The tests read element 2 as retries left and element 1 as the configured maximum. They read
    // element 3 as true until Initialize, ChangePIN or UnlockUser sets that PIN. A bus error
    // yields an all-zero tuple after a non-fatal failure.
    PinInfo Info(std::uint32_t type)
    {
        auto info =
            Call<std::uint32_t, std::uint32_t, std::uint32_t, bool>(bus::kRoot, "GetPINInfo", type);
        EXPECT_TRUE(info) << info.error().message;
        return info.value_or(PinInfo{});
    }
    // The tests expect 2 before initialisation and 3 after it. On a bus error this returns 0,
    // which matches neither.
    std::uint32_t State()
    {
        auto state = Call<std::uint32_t>(bus::kRoot, "GetState");
        EXPECT_TRUE(state) << state.error().message;
        return std::get<0>(state.value_or(std::tuple<std::uint32_t>{0}));
    }

    /// Runs `edit` on the default device's store while the module is stopped.
    void WithStoppedModule(const std::function<void(store::Store&)>& edit)
    {
        // The module is stopped so the test can open its store directly. The inner scope then
        // closes the store before the module starts again and reopens the same file.
        ASSERT_EQ(Module().Kill(SIGTERM), 0);
        {
            auto sealer = softmodule::Sealer::LoadOrCreate(StateDir());
            ASSERT_TRUE(sealer) << sealer.error().message;
            auto store = store::Store::Open(StateDir() / "vimo-soft-0.db", *sealer);
            ASSERT_TRUE(store) << store.error().message;
            edit(*store);
        }
        auto started = Module().Start();
        ASSERT_TRUE(started) << started.error().message;
    }
};

TEST_F(SoftmoduleManager, InitializeSetsBothPinsAndStartsWork)
{
    // Precondition: a fresh module starts uninitialised, with the factory PINs.
    ASSERT_EQ(State(), 2u);
    const Login login = LogIn();
    ASSERT_TRUE(Initialize(login, false, kFactoryPin, "admin-pin-2", "user-pin-2"));
    EXPECT_EQ(State(), 3u);
    EXPECT_EQ(Info(kAdmin), PinInfo(16, kMaxRetries, kMaxRetries, false));
    EXPECT_EQ(Info(kUser), PinInfo(16, kMaxRetries, kMaxRetries, false));
    EXPECT_EQ(Verify(kAdmin, "admin-pin-2").value_or(Outcome{}), Outcome(kMaxRetries, 0));
    EXPECT_EQ(Verify(kUser, "user-pin-2").value_or(Outcome{}), Outcome(kMaxRetries, 0));
    // The factory PIN no longer opens the user role. The failed try costs one retry, 3 → 2.
    EXPECT_EQ(Verify(kUser, kFactoryPin).value_or(Outcome{}),
              Outcome(kMaxRetries - 1, kPinIncorrect));
}

TEST_F(SoftmoduleManager, InitializeWithAWrongPinCountsAndChangesNothing)
{
    const Login login = LogIn();
    auto wrong = Initialize(login, false, "not-the-pin", "admin-pin-2", "user-pin-2");
    ASSERT_FALSE(wrong);
    // A wrong current PIN fails the call but is counted: the admin role drops from 3 to 2 retries
    // and stays at the factory PIN (flag true).
    EXPECT_EQ(wrong.error().kind, ErrorKind::PinIncorrect) << wrong.error().message;
    EXPECT_EQ(Info(kAdmin), PinInfo(16, kMaxRetries, kMaxRetries - 1, true));
    EXPECT_EQ(State(), 2u);

    // Five characters are refused, while the six-digit PINs of the reset test are accepted. The
    // same login session is reused after the wrong-PIN attempt above.
    auto tooShort = Initialize(login, false, kFactoryPin, "12345", "user-pin-2");
    auto tooLong = Initialize(login, false, kFactoryPin, "admin-pin-2", std::string(65, 'u'));
    for (const auto* refused : {&tooShort, &tooLong}) {
        ASSERT_FALSE(*refused);
        EXPECT_EQ(refused->error().kind, ErrorKind::InvalidArgument) << refused->error().message;
    }
    // The admin role still has 2 retries left, so a rejected new PIN is refused before the current
    // PIN is counted.
    EXPECT_EQ(Info(kAdmin), PinInfo(16, kMaxRetries, kMaxRetries - 1, true))
        << "policy errors must cost no retry";
    EXPECT_EQ(State(), 2u);
}

TEST_F(SoftmoduleManager, ResetErasesKeyPairsAndCertificatesInitializeKeepsThem)
{
    const auto signing = crypto::GenerateSm2Key();
    const auto encryption = crypto::GenerateSm2Key();
    WithStoppedModule([&](store::Store& store) {
        ASSERT_TRUE(store.PutKeyPair(store::KeyUsage::Signing, *signing));
        ASSERT_TRUE(store.PutKeyPair(store::KeyUsage::Encryption, *encryption));
        ASSERT_TRUE(store.PutCertificate(store::kCertificateRoot, "-----BEGIN CERTIFICATE-----\n"));
    });
    // Each Initialize needs a new login with whatever admin PIN is current at that point.
    ASSERT_TRUE(Initialize(LogIn(), false, kFactoryPin, "admin-pin-2", "user-pin-2"));
    ASSERT_TRUE(Initialize(LogIn(kAdmin, "admin-pin-2"), false, "admin-pin-2", "admin-pin-3",
                           "user-pin-3"));
    WithStoppedModule([&](store::Store& store) {
        // `value_or(std::nullopt)` folds a store error into "absent", so either one fails this
        // expectation.
        EXPECT_TRUE(store.KeyPair(store::KeyUsage::Signing).value_or(std::nullopt).has_value());
        EXPECT_TRUE(store.Certificate(store::kCertificateRoot).value_or(std::nullopt).has_value());
    });

    // A reset leaves the module initialised (state 3) with the new PINs.
    ASSERT_TRUE(Initialize(LogIn(kAdmin, "admin-pin-3"), true, "admin-pin-3", "871236", "552109"));
    EXPECT_EQ(State(), 3u);
    EXPECT_EQ(Verify(kUser, "552109").value_or(Outcome{}), Outcome(kMaxRetries, 0));
    WithStoppedModule([&](store::Store& store) {
        for (auto usage : {store::KeyUsage::Signing, store::KeyUsage::Encryption}) {
            auto pair = store.KeyPair(usage);
            // Asserting on the Result first separates a store error from a key pair that was
            // really erased.
            ASSERT_TRUE(pair);
            EXPECT_FALSE(pair->has_value());
        }
        auto certificate = store.Certificate(store::kCertificateRoot);
        ASSERT_TRUE(certificate);
        EXPECT_FALSE(certificate->has_value());
    });
}

TEST_F(SoftmoduleManager, PinKeyIsTheNewestSm4EcbKeyOfTheSession)
{
    Login login = LogIn();
    // The key from LogIn stops being the PIN key as soon as a newer ECB key is made on the next
    // line.
    const Bytes older = login.key;
    login.key = NewKey(login.sid, kSm4Ecb);
    // A CBC key made after the ECB key does not replace it as the PIN key, as the successful
    // ChangePin below shows.
    NewKey(login.sid, kSm4Cbc);  // a CBC key never protects PINs

    // An old-key ciphertext decrypts under the newest key to bytes with bad padding, bar
    // a rare accident; pick a PIN whose ciphertext is not such an accident.
    std::string pin = kFactoryPin;
    Bytes underOlder;
    // Tries suffixes 'a' to 'z' and stops at the first ciphertext that fails to decrypt under the
    // newest key. This makes the module's refusal an InvalidArgument and not a wrong-PIN count.
    for (char c = 'a'; c <= 'z'; ++c) {
        underOlder = encryptPin(older, pin + c);
        if (!crypto::Sm4Decrypt(crypto::Sm4Mode::Ecb, login.key, {}, underOlder, true)) break;
    }
    const Bytes newPin = encryptPin(login.key, "admin-pin-2");
    auto refused =
        Call<std::uint32_t, std::uint32_t>(bus::kManager, "ChangePIN", login.sid, kAdmin,
                                           underOlder, newPin, sizeOf(underOlder), sizeOf(newPin));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidArgument) << refused.error().message;
    // Retries are still at the full 3, so the refused call cost nothing.
    EXPECT_EQ(ChangePin(login, kAdmin, kFactoryPin, "admin-pin-2").value_or(Outcome{}),
              Outcome(kMaxRetries, 0));

    // A session whose only key is CBC has no PIN key at all.
    const Login cbcOnly = LogIn(kAdmin, "admin-pin-2", kSm4Cbc);
    auto noKey = ChangePin(cbcOnly, kAdmin, "admin-pin-2", "admin-pin-3");
    ASSERT_FALSE(noKey);
    EXPECT_EQ(noKey.error().kind, ErrorKind::NotFound) << noKey.error().message;
}

TEST_F(SoftmoduleManager, MalformedEncryptedPinsChangeNothing)
{
    const Login login = LogIn();
    const Bytes good = encryptPin(login.key, kFactoryPin);
    const Bytes newPin = encryptPin(login.key, "admin-pin-2");
    auto badPadding = crypto::Sm4Encrypt(crypto::Sm4Mode::Ecb, login.key, {},
                                         crypto::AsBytes("12345678abcdefgh"), false);
    ASSERT_TRUE(badPadding);
    // Fifteen bytes, one short of a whole SM4 block.
    const Bytes ragged(good.begin(), good.begin() + 15);
    const std::vector<std::tuple<std::string, Bytes, std::uint32_t>> cases{
        {"length argument too long", good, 32}, {"length argument too short", good, 15},
        {"not whole blocks", ragged, 15},       {"empty", Bytes{}, 0},
        {"bad padding", *badPadding, 16},
    };
    // Snapshot taken so the check after the loop can show that no case touched the admin retry
    // count.
    const PinInfo before = Info(kAdmin);
    // Each malformed ciphertext is tried in three places: as ChangePIN's old PIN, and as the user
    // PIN of UnlockUser and of Initialize, each next to a well-formed admin PIN. All must be
    // refused as InvalidArgument.
    for (const auto& [name, encrypted, length] : cases) {
        auto change =
            Call<std::uint32_t, std::uint32_t>(bus::kManager, "ChangePIN", login.sid, kAdmin,
                                               encrypted, newPin, length, sizeOf(newPin));
        ASSERT_FALSE(change) << name;
        EXPECT_EQ(change.error().kind, ErrorKind::InvalidArgument)
            << name << ": " << change.error().message;
        auto unlock = Call<std::uint32_t, std::uint32_t>(bus::kManager, "UnlockUser", login.sid,
                                                         good, encrypted, sizeOf(good), length);
        ASSERT_FALSE(unlock) << name;
        EXPECT_EQ(unlock.error().kind, ErrorKind::InvalidArgument)
            << name << ": " << unlock.error().message;
        auto init = Call<>(bus::kManager, "Initialize", login.sid, false, good, sizeOf(good),
                           newPin, sizeOf(newPin), encrypted, length);
        ASSERT_FALSE(init) << name;
        EXPECT_EQ(init.error().kind, ErrorKind::InvalidArgument)
            << name << ": " << init.error().message;
    }
    // Nothing was counted, replaced or initialised: both roles still hold the factory PINs and the
    // state is still 2.
    EXPECT_EQ(Info(kAdmin), before);
    EXPECT_EQ(Info(kUser), PinInfo(16, kMaxRetries, kMaxRetries, true));
    EXPECT_EQ(State(), 2u);
}

TEST_F(SoftmoduleManager, ChangePinCountsDownLocksAndReplaces)
{
    const Login login = LogIn();
    EXPECT_EQ(ChangePin(login, kAdmin, "wrong-pin", "admin-pin-2").value_or(Outcome{}),
              Outcome(kMaxRetries - 1, kPinIncorrect));
    // A correct PIN refills the count from 2 back to 3.
    EXPECT_EQ(ChangePin(login, kAdmin, kFactoryPin, "admin-pin-2").value_or(Outcome{}),
              Outcome(kMaxRetries, 0));
    EXPECT_EQ(Info(kAdmin), PinInfo(16, kMaxRetries, kMaxRetries, false));
    EXPECT_EQ(Info(kUser), PinInfo(16, kMaxRetries, kMaxRetries, true))
        << "the other role is untouched";
    EXPECT_EQ(Verify(kAdmin, "admin-pin-2").value_or(Outcome{}), Outcome(kMaxRetries, 0));

    // `left-- > 0` runs the body with left = 2, 1, 0. The three wrong PINs therefore expect 2, 1
    // and then 0 retries left.
    for (std::uint32_t left = kMaxRetries; left-- > 0;)
        EXPECT_EQ(ChangePin(login, kUser, "wrong-pin", "user-pin-2").value_or(Outcome{}),
                  Outcome(left, kPinIncorrect));
    // Once the count is 0, even the right PIN is refused as locked, and the count stays at 0.
    EXPECT_EQ(ChangePin(login, kUser, kFactoryPin, "user-pin-2").value_or(Outcome{}),
              Outcome(0, kPinLocked));
    EXPECT_TRUE(std::get<3>(Info(kUser))) << "a locked PIN must stay as it was";

    // Type 2 is refused as an invalid argument before any PIN is checked.
    auto badType = ChangePin(login, 2, kFactoryPin, "user-pin-2");
    ASSERT_FALSE(badType);
    EXPECT_EQ(badType.error().kind, ErrorKind::InvalidArgument);
}

TEST_F(SoftmoduleManager, UserMayChangeOnlyTheUserPin)
{
    const Login user = LogIn(kUser);
    EXPECT_EQ(ChangePin(user, kUser, kFactoryPin, "user-pin-2").value_or(Outcome{}),
              Outcome(kMaxRetries, 0));
    EXPECT_EQ(Verify(kUser, "user-pin-2").value_or(Outcome{}), Outcome(kMaxRetries, 0));

    // Kept apart from the loop below because these calls return Result<std::tuple<>> while
    // ChangePin and Unlock return Result<Outcome>.
    const std::vector<std::pair<std::string, Result<std::tuple<>>>> refusedVoid{
        {"Initialize", Initialize(user, false, kFactoryPin, "admin-pin-2", "user-pin-3")},
        {"ChangeSessionTimeout",
         Call<>(bus::kManager, "ChangeSessionTimeout", user.sid, std::uint32_t{5})},
    };
    for (const auto& [name, refused] : refusedVoid) {
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().kind, ErrorKind::PermissionDenied)
            << name << ": " << refused.error().message;
    }
    for (const auto& refused : {ChangePin(user, kAdmin, kFactoryPin, "admin-pin-2"),
                                Unlock(user, kFactoryPin, "user-pin-3")}) {
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::PermissionDenied) << refused.error().message;
    }
    EXPECT_EQ(Info(kAdmin), PinInfo(16, kMaxRetries, kMaxRetries, true));

    // A session that is open but logged in as no role gets NotLoggedIn, which is a different error
    // from PermissionDenied.
    auto opened = Call<std::uint32_t, Bytes>(bus::kSession, "Open");
    ASSERT_TRUE(opened);
    auto anonymous =
        Call<>(bus::kManager, "ChangeSessionTimeout", std::get<0>(*opened), std::uint32_t{5});
    ASSERT_FALSE(anonymous);
    EXPECT_EQ(anonymous.error().kind, ErrorKind::NotLoggedIn);
}

TEST_F(SoftmoduleManager, UnlockUserNeedsTheAdministratorPin)
{
    // Three wrong verifications use up all of the user role's retries.
    for (std::uint32_t left = kMaxRetries; left-- > 0;) Verify(kUser, "wrong-pin");
    ASSERT_EQ(std::get<2>(Info(kUser)), 0u);

    const Login login = LogIn();
    // A wrong admin PIN costs an admin retry and leaves the user role locked.
    EXPECT_EQ(Unlock(login, "wrong-pin", "user-pin-2").value_or(Outcome{}),
              Outcome(kMaxRetries - 1, kPinIncorrect));
    EXPECT_EQ(std::get<2>(Info(kAdmin)), kMaxRetries - 1);
    EXPECT_EQ(std::get<2>(Info(kUser)), 0u);

    EXPECT_EQ(Unlock(login, kFactoryPin, "user-pin-2").value_or(Outcome{}),
              Outcome(kMaxRetries, 0));
    // Unlocking refills the user role's retries to 3 and replaces its PIN.
    EXPECT_EQ(Info(kUser), PinInfo(16, kMaxRetries, kMaxRetries, false));
    EXPECT_EQ(Verify(kUser, "user-pin-2").value_or(Outcome{}), Outcome(kMaxRetries, 0));
}

class SoftmoduleManagerOneSession : public SoftmoduleManager {
protected:
    std::string Config() const override
    {
        // With room for only one session, the logged-in session fills the slot. Being able to open
        // another session then shows that the logged-in one has expired.
        return SoftmoduleManager::Config() + "max_sessions_per_peer = 1\nmax_sessions = 1\n";
    }

    /// Whether a session can be opened now; opening touches no other session, so only a
    /// timer can have made room.
    bool RoomForASession() { return Call<std::uint32_t, Bytes>(bus::kSession, "Open").has_value(); }
};

TEST_F(SoftmoduleManagerOneSession, SessionTimeoutAppliesToTheSessionAndIsStoredForNewOnes)
{
    const Login login = LogIn();
    // The login holds the only slot.
    ASSERT_FALSE(RoomForASession());
    ASSERT_TRUE(Call<>(bus::kManager, "ChangeSessionTimeout", login.sid, std::uint32_t{1}));
    // Eventually retries until the session expires under the new timeout. The probe that finally
    // succeeds then holds the slot itself.
    EXPECT_TRUE(Eventually([&] { return RoomForASession(); })) << "the session did not time out";
    auto gone = ChangePin(login, kAdmin, kFactoryPin, "admin-pin-2");
    ASSERT_FALSE(gone);
    // An expired session is gone entirely, so manager calls on it report NotFound.
    EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);

    ASSERT_TRUE(Module().Restart());
    // This probe takes the only slot after the restart. The Eventually below can therefore succeed
    // only after this new session expires under the stored timeout.
    ASSERT_TRUE(RoomForASession());
    EXPECT_TRUE(Eventually([&] { return RoomForASession(); }))
        << "a new session must take the stored timeout";
}

}  // namespace
}  // namespace vimo::testing
