// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <sstream>

#include "store/seal.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/files.h"
#include "support/module_login.h"
#include "support/private_bus.h"
#include "support/pty_session.h"
#include "vimo/records.h"

namespace vimo::testing {
namespace {

using PinInfo = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, bool>;

// True when part occurs anywhere in text; an empty part always matches, because find of an empty
// string returns position 0.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

/// Every file of a directory with its bytes.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir)
{
    // Keys are bare file names and the iterator does not descend into subdirectories. Two
    // snapshots therefore compare equal only when the top level holds the same names with the same
    // bytes, whatever order the directory lists them in.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        files[entry.path().filename().string()] = ReadText(entry.path());
    return files;
}

/// Runs SQL on a store of a stopped module.
void changeStore(const std::filesystem::path& file, const char* sql)
{
    // Callers stop the module before calling this, so the SQL runs against a file no module
    // process is using at the same time.
    auto db = store::Database::Open(file, false);
    // ASSERT inside a void helper returns only from this helper, so a failed open or statement
    // does not stop the calling test; the test goes on and usually fails later.
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->Exec(sql)) << sql;
}

/// Log lines that do not start as an entry does: the rest of an entry cut into lines.
std::string strayLines(const std::string& log)
{
    // Each log line is tested on its own, so a message that broke across lines shows up here as
    // the lines after its first.
    std::istringstream lines(log);
    std::string stray;
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("vimo-softmodule: ")) stray += line + "\n";
    return stray;
}

// ModuleTest supplies the running module, its state directory and Call. This fixture adds Info and
// State, which unwrap the one-element tuple a bus reply arrives in.
class SoftmoduleRoot : public ModuleTest {
protected:
    Result<ModuleInfo> Info()
    {
        auto info = Call<ModuleInfo>(bus::kRoot, "GetInfo");
        // The error is passed on unchanged so tests can check its kind and message, as
        // DamagedStoreMakesTheDeviceBrokenNotNew does.
        if (!info) return std::unexpected(info.error());
        return std::get<0>(*info);
    }
    Result<std::uint32_t> State()
    {
        auto state = Call<std::uint32_t>(bus::kRoot, "GetState");
        if (!state) return std::unexpected(state.error());
        return std::get<0>(*state);
    }
};

TEST_F(SoftmoduleRoot, GetInfoDescribesTheDefaultDevice)
{
    auto info = Info();
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->Version.Major, 1);
    EXPECT_EQ(info->Version.Minor, 0);
    // The module-level symmetric capability is the bitwise OR of three flags; the DeviceInfo masks
    // further down must repeat exactly these values.
    EXPECT_EQ(info->AlgSymCap, 0x401u | 0x402u | 0x410u);
    EXPECT_EQ(info->AlgAsymCap, 0x20100u | 0x20200u | 0x20400u);
    EXPECT_EQ(info->AlgHashCap, 0x1u);
    const DeviceInfo& dev = info->DevInfo;
    EXPECT_EQ(dev.Version.Major, 1);
    EXPECT_EQ(dev.Version.Minor, 0);
    EXPECT_EQ(dev.HWVersion.Major, 1);
    EXPECT_EQ(dev.FirmwareVersion.Major, 1);
    EXPECT_EQ(dev.Manufacturer, "vimo");
    EXPECT_EQ(dev.Issuer, "vimo");
    EXPECT_EQ(dev.Label, "vimo-soft-0");
    // The serial must be exactly 16 characters, all uppercase hexadecimal. find_first_not_of
    // returns npos only when no other character, lowercase letters included, is present.
    EXPECT_EQ(dev.SerialNumber.size(), 16u);
    EXPECT_EQ(dev.SerialNumber.find_first_not_of("0123456789ABCDEF"), std::string::npos)
        << dev.SerialNumber;
    EXPECT_EQ(dev.AlgSymCap, info->AlgSymCap);
    EXPECT_EQ(dev.AlgAsymCap, info->AlgAsymCap);
    EXPECT_EQ(dev.AlgHashCap, info->AlgHashCap);
    // The device authentication algorithm is one of the three symmetric flags listed above.
    EXPECT_EQ(dev.DevAuthAlgId, 0x401u);
    // Both space figures must be non-zero, and free space may not exceed total space.
    EXPECT_GT(dev.TotalSpace, 0u);
    EXPECT_GT(dev.FreeSpace, 0u);
    EXPECT_LE(dev.FreeSpace, dev.TotalSpace);
    // 4194304 is 4 × 1024 × 1024 and 1048576 is 1024 × 1024.
    EXPECT_EQ(dev.MaxBufferSize, 4194304u);
    EXPECT_EQ(dev.MaxECCBufferSize, 1048576u);
    EXPECT_TRUE(dev.Reserved.empty());
}

TEST_F(SoftmoduleRoot, NewDeviceIsWaitingForInitialisation)
{
    auto state = State();
    ASSERT_TRUE(state) << state.error().message;
    // A fresh state directory gives state 2. The damaged-store tests below expect 1 instead, which
    // is how they tell a broken store from a new one.
    EXPECT_EQ(*state, 2u);
}

TEST_F(SoftmoduleRoot, GetPINInfoGivesBothRolesAndRefusesOtherTypes)
{
    // Types 0 and 1 must both answer with the same tuple. Its third element is what the session
    // tests read as the remaining retries.
    for (std::uint32_t type : {0u, 1u}) {
        auto info =
            Call<std::uint32_t, std::uint32_t, std::uint32_t, bool>(bus::kRoot, "GetPINInfo", type);
        ASSERT_TRUE(info) << info.error().message;
        EXPECT_EQ(*info, PinInfo(16, 10, 10, true)) << "type " << type;
    }
    // Every other type is refused as InvalidArgument, from the next value up to the largest
    // uint32.
    for (std::uint32_t type : {2u, 5u, 0xFFFFFFFFu}) {
        auto refused =
            Call<std::uint32_t, std::uint32_t, std::uint32_t, bool>(bus::kRoot, "GetPINInfo", type);
        ASSERT_FALSE(refused) << "type " << type;
        EXPECT_EQ(refused.error().kind, ErrorKind::InvalidArgument);
        // to_string prints in decimal, so for 0xFFFFFFFF the message must contain "4294967295".
        EXPECT_TRUE(contains(refused.error().message, std::to_string(type)))
            << refused.error().message;
    }
}

TEST_F(SoftmoduleRoot, StoreSurvivesAKilledModule)
{
    auto before = Info();
    ASSERT_TRUE(before) << before.error().message;
    // Kill returns 128 plus the signal number for a process that died of the signal. Elsewhere
    // Kill(SIGTERM) is expected to give 0, meaning the module handled the signal and exited
    // normally.
    EXPECT_EQ(Module().Kill(SIGKILL), 128 + SIGKILL);
    auto restarted = Module().Start();
    ASSERT_TRUE(restarted) << restarted.error().message;
    auto after = Info();
    ASSERT_TRUE(after) << after.error().message;
    // An unchanged serial shows that the restarted module read the device record back from disk
    // instead of creating a new device.
    EXPECT_EQ(after->DevInfo.SerialNumber, before->DevInfo.SerialNumber);
    auto pinInfo =
        Call<std::uint32_t, std::uint32_t, std::uint32_t, bool>(bus::kRoot, "GetPINInfo", 0u);
    ASSERT_TRUE(pinInfo);
    EXPECT_EQ(*pinInfo, PinInfo(16, 10, 10, true));
}

TEST_F(SoftmoduleRoot, DamagedStoreMakesTheDeviceBrokenNotNew)
{
    // The store file is the device label with ".db" appended, in the module's state directory.
    const auto file = StateDir() / "vimo-soft-0.db";
    ASSERT_TRUE(std::filesystem::exists(file));
    // The module is stopped first so that it cannot rewrite the file while the test damages it.
    EXPECT_EQ(Module().Kill(SIGTERM), 0);
    std::string bytes = ReadText(file);
    ASSERT_GT(bytes.size(), 100u);
    // Halving cuts off whatever the second half held. Overwriting the first 16 bytes replaces the
    // header string that SQLite keeps at the start of every database file. For example, an
    // 8192-byte store becomes 4096 bytes starting with 16 'X'.
    bytes.resize(bytes.size() / 2);
    for (std::size_t i = 0; i < 16; ++i) bytes[i] = 'X';
    WriteText(file, bytes);

    auto restarted = Module().Start();
    ASSERT_TRUE(restarted) << restarted.error().message;
    auto state = State();
    ASSERT_TRUE(state) << state.error().message;
    // The device reports state 1, not the 2 of a new device, so a damaged store is never mistaken
    // for an empty one.
    EXPECT_EQ(*state, 1u);
    auto info = Info();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind, ErrorKind::DeviceError);
    EXPECT_TRUE(contains(info.error().message, "device vimo-soft-0 is unusable"))
        << info.error().message;
    auto pinInfo =
        Call<std::uint32_t, std::uint32_t, std::uint32_t, bool>(bus::kRoot, "GetPINInfo", 1u);
    ASSERT_FALSE(pinInfo);
    EXPECT_EQ(pinInfo.error().kind, ErrorKind::DeviceError);
    // The file must still hold exactly the damaged bytes written above, so the module neither
    // repaired nor recreated the store on start.
    EXPECT_EQ(ReadText(file), bytes) << "the damaged store was replaced";
    EXPECT_TRUE(contains(Module().Log(), "vimo-soft-0 is unusable"));
}

TEST_F(SoftmoduleRoot, TamperedDeviceRecordIsDamageAndLoggedOnOneLine)
{
    const auto file = StateDir() / "vimo-soft-0.db";
    EXPECT_EQ(Module().Kill(SIGTERM), 0);
    // This raises the user retry counter by direct SQL, without going through the module's store.
    // The module must notice the change when it reads the record back.
    changeStore(file, "UPDATE device SET user_retries = 99");
    ASSERT_TRUE(Module().Start());
    // value_or(0) turns a failed call into 0, which fails this comparison instead of stopping the
    // test.
    EXPECT_EQ(State().value_or(0), 1u);
    auto info = Info();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind, ErrorKind::DeviceError);
    EXPECT_TRUE(contains(info.error().message, "device record fails its integrity check"))
        << info.error().message;
    // The log entry must name the full bus member that failed and the device-level reason.
    EXPECT_TRUE(contains(Module().Log(),
                         "org.tervon.KeyModule1.GetInfo failed: device vimo-soft-0 is unusable"))
        << Module().Log();

    // SQLite's report of a damaged page spans lines; the log keeps it to one entry.
    EXPECT_EQ(Module().Kill(SIGTERM), 0);
    // The file is read again after the second stop, so the damage below is added to the already
    // tampered store.
    std::string bytes = ReadText(file);
    // Assuming 4096-byte pages, this inverts the first 12 bytes of every page after the first one;
    // XOR with 0xFF flips every bit. A 16384-byte file has pages at 4096, 8192 and 12288 changed,
    // while page 0 with the header stays intact.
    for (std::size_t page = 4096; page < bytes.size(); page += 4096)
        for (std::size_t i = 0; i < 12; ++i)
            bytes[page + i] = static_cast<char>(bytes[page + i] ^ 0xFF);
    WriteText(file, bytes);
    ASSERT_TRUE(Module().Start());
    EXPECT_EQ(State().value_or(0), 1u);
    EXPECT_TRUE(contains(Module().Log(), "fails its integrity check")) << Module().Log();
    // An empty result means every line of the log began with the entry prefix, so SQLite's
    // multi-line report was folded into one entry.
    EXPECT_EQ(strayLines(Module().Log()), "");
}

TEST_F(SoftmoduleRoot, CertificateThatCannotTravelIsADeviceError)
{
    EXPECT_EQ(Module().Kill(SIGTERM), 0);
    {
        // The store is opened directly with the sealer kept in the state directory, so the
        // module's own write path and checks are bypassed.
        auto sealer = softmodule::Sealer::LoadOrCreate(StateDir());
        ASSERT_TRUE(sealer) << sealer.error().message;
        auto stored = store::Store::Open(StateDir() / "vimo-soft-0.db", *sealer);
        ASSERT_TRUE(stored) << stored.error().message;
        // The explicit length keeps the bytes after the embedded NUL, which a plain const char*
        // constructor would drop at the first NUL.
        const std::string withNul("-----BEGIN CERTIFICATE-----\n\0cut here", 38);
        ASSERT_TRUE(stored->PutCertificate(store::kCertificateSignature, withNul));
    }
    ASSERT_TRUE(Module().Start());
    // The session must be logged in before Export is called; LogInOn uses PIN type 1 and the PIN
    // that the PIN-log check below searches for.
    const std::uint32_t sid = LogInOn(Client(), 1, "12345678").sid;
    auto exported = Call<std::string, std::uint32_t>(bus::kCertificate, "Export", sid,
                                                     store::kCertificateSignature);
    // A D-Bus string may contain neither a NUL byte nor invalid UTF-8. The module has to report
    // this as its own device error with exactly the message below, because the reply cannot be
    // built.
    ASSERT_FALSE(exported) << "exported as " << std::get<0>(*exported).size() << " bytes";
    EXPECT_EQ(exported.error().kind, ErrorKind::DeviceError);
    EXPECT_EQ(
        exported.error().message,
        "cannot build the reply to Export: a value cannot travel on the bus (a string with a NUL "
        "byte or invalid UTF-8)");
}

TEST_F(SoftmoduleRoot, MissingMasterKeyBesideAStoreStopsTheStart)
{
    const auto key = StateDir() / "master.key";
    EXPECT_EQ(Module().Kill(SIGTERM), 0);
    // remove returns false when there was nothing to delete, so this also proves the key existed
    // beside the store.
    ASSERT_TRUE(std::filesystem::remove(key));
    // The snapshot is taken after the removal, so the equality check at the end shows the failed
    // start wrote no new key and changed no other file.
    const auto before = snapshot(StateDir());
    auto restarted = Module().Start();
    ASSERT_FALSE(restarted);
    EXPECT_TRUE(contains(restarted.error().message, "exited with status 1"))
        << restarted.error().message;
    // The message names both the missing key path and the existing store, which is the combination
    // that makes the module refuse to start.
    EXPECT_TRUE(contains(restarted.error().message,
                         "master key " + key.string() + " is missing but vimo-soft-0.db exists"))
        << restarted.error().message;
    EXPECT_EQ(snapshot(StateDir()), before);
}

// Whoever could read the master key or the state directory may have copied the secrets:
// the module says so, and closes them again.
TEST_F(SoftmoduleRoot, StateOpenToOthersIsReportedAndClosed)
{
    namespace fs = std::filesystem;
    const auto key = StateDir() / "master.key";
    EXPECT_EQ(Module().Kill(SIGTERM), 0);
    // The directory gets mode 0755, and the key below gets 0644.
    fs::permissions(StateDir(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
    ASSERT_TRUE(Module().Start());
    EXPECT_TRUE(contains(Module().Log(), "warning: state directory " + StateDir().string() +
                                             " was open to others (mode 0755); restricted to 0700"))
        << Module().Log();
    EXPECT_TRUE(contains(Module().Log(), "warning: master key " + key.string() +
                                             " was open to others (mode 0644); restricted to 0600"))
        << Module().Log();
    // owner_all alone is mode 0700, and owner read plus write is 0600; the module must have
    // narrowed both modes as its warnings claim.
    EXPECT_EQ(fs::status(StateDir()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(key).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SoftmoduleRoot, SecondInstanceOnTheSameStateDirectoryExitsChangingNothing)
{
    // A second bus keeps the two instances apart on the bus, so the only conflict left is the
    // shared state directory.
    PrivateBus otherBus;
    ASSERT_FALSE(otherBus.Address().empty());
    const auto before = snapshot(StateDir());
    ChildOptions options;
    options.args = {"--bus", otherBus.Address(), "--state-dir", StateDir().string()};
    const RunResult run = RunWithPipes(VIMO_SOFTMODULE_BIN, options);
    // Exit status 1 and the lock message come from the second process only; the first keeps
    // running.
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err,
                         "state directory " + StateDir().string() + " is in use by another module"))
        << run.err;
    // A snapshot taken before the run must equal one taken after it, so the refused instance
    // created or changed no file.
    EXPECT_EQ(snapshot(StateDir()), before);
    // The first instance is still reached through the test's own bus.
    EXPECT_TRUE(State()) << "the first instance stopped answering";
}

// The name is taken only once the objects are served: a module that fails on the way (here
// at the state directory's lock) never shows it to clients at all.
TEST_F(SoftmoduleRoot, ModuleThatFailsToStartNeverOwnsTheName)
{
    PrivateBus otherBus;
    ASSERT_FALSE(otherBus.Address().empty());
    auto watcher = bus::OpenBusAt(otherBus.Address());
    ASSERT_TRUE(watcher) << watcher.error().message;
    int owners = 0;
    // The callback adds one to the int it is handed as userdata for every NameOwnerChanged signal
    // the match lets through.
    const auto counted = [](sd_bus_message*, void* count, sd_bus_error*) {
        ++*static_cast<int*>(count);
        return 0;
    };
    sd_bus_slot* raw = nullptr;
    // The unary plus converts the capture-less lambda to the plain function pointer that
    // sd_bus_add_match takes. arg0 limits the match to the module's bus name.
    ASSERT_GE(sd_bus_add_match(watcher->get(), &raw,
                               "type='signal',sender='org.freedesktop.DBus',"
                               "member='NameOwnerChanged',arg0='org.tervon.KeyModule1'",
                               +counted, &owners),
              0);
    // The Slot takes ownership of the match. It is declared after owners, so it is destroyed first
    // and the callback never outlives the counter it writes to.
    const bus::Slot match(raw);
    // Locked by the running module, which is on another bus.
    ChildOptions options;
    options.args = {"--bus", otherBus.Address(), "--state-dir", StateDir().string()};
    const RunResult run = RunWithPipes(VIMO_SOFTMODULE_BIN, options);
    // This child runs against the state directory that the module on the test's bus already holds,
    // so its start is expected to fail with status 1.
    ASSERT_EQ(run.status, 1) << run.err;

    // The bus answers the ping only after every signal it sent before: a name that was
    // taken has been announced by then.
    ASSERT_GE(sd_bus_call_method(watcher->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, ""),
              0);
    // sd_bus_process returns a positive value while it handled a message, so the loop runs every
    // queued callback, including any NameOwnerChanged signal, before owners is checked.
    while (sd_bus_process(watcher->get(), nullptr) > 0) {
    }
    EXPECT_EQ(owners, 0) << "org.tervon.KeyModule1 changed owner while the module failed";
}

TEST_F(SoftmoduleRoot, SecondInstanceOnTheSameBusExitsWithAReason)
{
    // A separate state directory leaves the bus name as the only thing the two instances share.
    TempDir otherState;
    ChildOptions options;
    options.args = {"--bus", Address(), "--state-dir", otherState.Path().string()};
    const RunResult run = RunWithPipes(VIMO_SOFTMODULE_BIN, options);
    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(contains(run.err, "org.tervon.KeyModule1 is already owned")) << run.err;
    // No store file may appear in the unused directory, so the process stopped before it created
    // any device store.
    EXPECT_FALSE(std::filesystem::exists(otherState.Path() / "vimo-soft-0.db"));
    auto state = State();
    EXPECT_TRUE(state) << "the first instance stopped answering";
}

TEST_F(SoftmoduleRoot, TermSignalEndsTheModuleCleanly)
{
    // After a clean stop, the log must hold the start and stop entries and no trace of the factory
    // PIN that the session tests use.
    EXPECT_EQ(Module().Kill(SIGTERM), 0);
    const std::string log = Module().Log();
    EXPECT_TRUE(contains(log, "started")) << log;
    EXPECT_TRUE(contains(log, "stopped")) << log;
    EXPECT_FALSE(contains(log, "12345678")) << "a PIN reached the log";
}

class SoftmoduleTwoDevices : public SoftmoduleRoot {
protected:
    // Two devices are configured; the first one listed is the default, as
    // ListsDevicesAndSwitchesTheDefault shows.
    std::string Config() const override { return "devices = first, second\n"; }
};

TEST_F(SoftmoduleTwoDevices, ListsDevicesAndSwitchesTheDefault)
{
    auto names = Call<std::vector<std::string>>(bus::kRoot, "ListDevice");
    ASSERT_TRUE(names) << names.error().message;
    // The list keeps the order given in the configuration.
    EXPECT_EQ(std::get<0>(*names), (std::vector<std::string>{"first", "second"}));

    auto first = Info();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->DevInfo.Label, "first");

    // SetDefaultDevice with an unknown name gives NotFound, names the device in its message, and
    // leaves the default as it was.
    auto unknown = Call<>(bus::kRoot, "SetDefaultDevice", std::string("third"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, ErrorKind::NotFound);
    EXPECT_TRUE(contains(unknown.error().message, "third")) << unknown.error().message;
    // On failure, value_or gives an empty ModuleInfo whose empty label fails the comparison
    // instead of stopping the test.
    EXPECT_EQ(Info().value_or(ModuleInfo{}).DevInfo.Label, "first");

    ASSERT_TRUE(Call<>(bus::kRoot, "SetDefaultDevice", std::string("second")));
    auto second = Info();
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->DevInfo.Label, "second");
    // Each device has its own serial, so the switch reached a different device record.
    EXPECT_NE(second->DevInfo.SerialNumber, first->DevInfo.SerialNumber);
}

TEST_F(SoftmoduleTwoDevices, BrokenDeviceDoesNotSpoilTheOther)
{
    EXPECT_EQ(Module().Kill(SIGTERM), 0);
    // 4096 bytes of 0x01 do not start with SQLite's header, so only the second device's store is
    // unreadable.
    WriteText(StateDir() / "second.db", std::string(4096, '\x01'));
    auto restarted = Module().Start();
    ASSERT_TRUE(restarted) << restarted.error().message;

    // State reports the default device. It stays 2 while the healthy first device is the default
    // and becomes 1 only after switching to the broken one.
    EXPECT_EQ(State().value_or(0), 2u);
    ASSERT_TRUE(Info());
    ASSERT_TRUE(Call<>(bus::kRoot, "SetDefaultDevice", std::string("second")));
    EXPECT_EQ(State().value_or(0), 1u);
    auto info = Info();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind, ErrorKind::DeviceError);
    EXPECT_TRUE(contains(info.error().message, "device second is unusable"))
        << info.error().message;
}

// Start-up failures that need no running module.
TEST(SoftmoduleStart, RefusesUnusableStateDirectoryAndBadConfig)
{
    PrivateBus bus;
    ASSERT_FALSE(bus.Address().empty());
    TempDir dir;
    const auto notADirectory = dir.Path() / "plain-file";
    WriteText(notADirectory, "x");
    const auto badConfig = dir.Path() / "bad.conf";
    WriteText(badConfig, "devices = ok\nretries = 3\n");

    struct Case {
        std::vector<std::string> args;
        const char* expected;
    };
    // Each case pairs extra arguments with a piece of text that stderr must contain.
    const Case cases[] = {
        {{"--state-dir", notADirectory.string()}, "is not a directory"},
        {{"--state-dir", (notADirectory / "sub").string()}, "cannot create state directory"},
        {{"--state-dir", (dir.Path() / "state").string(), "--config", badConfig.string()},
         "line 2: unknown setting \"retries\""},
        {{"--state-dir", (dir.Path() / "state").string(), "--config",
          (dir.Path() / "missing").string()},
         "cannot read config file"},
    };
    for (const auto& c : cases) {
        ChildOptions options;
        // Every case gets the private bus address first, so a failure comes from the state
        // directory or the configuration, not from reaching the bus.
        options.args = {"--bus", bus.Address()};
        options.args.insert(options.args.end(), c.args.begin(), c.args.end());
        const RunResult run = RunWithPipes(VIMO_SOFTMODULE_BIN, options);
        EXPECT_EQ(run.status, 1) << c.expected;
        EXPECT_TRUE(contains(run.err, c.expected)) << run.err;
    }

    ChildOptions usage;
    usage.args = {"--frobnicate"};
    // An unknown option exits with status 2, which keeps usage errors apart from the status 1 of
    // start-up failures.
    EXPECT_EQ(RunWithPipes(VIMO_SOFTMODULE_BIN, usage).status, 2);
}

// An OpenSSL without SM3 (only the base provider loaded) cannot derive the sealing keys:
// the module says so in one line and exits 1, instead of running without its seal.
TEST(SoftmoduleStart, OpensslWithoutSm3EndsTheStartWithOneLine)
{
    PrivateBus bus;
    ASSERT_FALSE(bus.Address().empty());
    TempDir dir;
    {
        // A state directory with its master key, as an earlier run leaves it.
        ModuleProcess module(bus.Address(), dir.Path() / "state");
        // Starting and stopping a module once leaves a state directory with its master key, so the
        // next run needs SM3 to derive the sealing keys.
        auto started = module.Start();
        ASSERT_TRUE(started) << started.error().message;
    }
    const auto config = dir.Path() / "base-only.cnf";
    // This configuration activates only OpenSSL's base provider, which implements no digests, so
    // SM3 is unavailable in the child.
    WriteText(config,
              "openssl_conf = init\n[init]\nproviders = providers\n[providers]\nbase = base\n"
              "[base]\nactivate = 1\n");
    ChildOptions options;
    options.args = {"--bus", bus.Address(), "--state-dir", (dir.Path() / "state").string()};
    options.env = {{"OPENSSL_CONF", config.string()}};
    const RunResult run = RunWithPipes(VIMO_SOFTMODULE_BIN, options);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(contains(run.err, "SM3")) << run.err;
    // Exactly one newline on stderr means the whole failure was reported in a single line.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

TEST(SoftmoduleStart, CreatesItsStateDirectoryPrivate)
{
    PrivateBus bus;
    ASSERT_FALSE(bus.Address().empty());
    TempDir dir;
    const auto state = dir.Path() / "state";
    {
        ModuleProcess module(bus.Address(), state);
        auto started = module.Start();
        ASSERT_TRUE(started) << started.error().message;
        // The log must report creating the master key at its full path.
        EXPECT_TRUE(
            contains(module.Log(), "created a new master key " + (state / "master.key").string()))
            << module.Log();
    }
    // These checks run after the module's scope has ended, so they see the modes left on disk
    // after the process was stopped.
    EXPECT_EQ(std::filesystem::status(state).permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(state / "master.key").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(std::filesystem::exists(state / "vimo-soft-0.db"));
}

}  // namespace
}  // namespace vimo::testing
