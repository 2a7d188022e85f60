// SPDX-License-Identifier: Apache-2.0
// The module's TLCP client against hostile servers on 127.0.0.1: servers that speak
// another protocol, announce huge messages, drip or flood. Each fails with one clear error
// within the connect limit, holds up no other caller, and leaves nothing behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/files.h"
#include "support/module_login.h"
#include "support/module_values.h"
#include "support/private_bus.h"
#include "support/raw_records.h"
#include "support/scripted_server.h"

namespace vimo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Created = std::tuple<std::uint32_t, std::string, std::string>;

// Five bytes: content type 22, version bytes 1 and 1, and a length of zero. The record carries no
// content, so a run of them never moves any handshake message forward.
const Bytes kEmptyHandshakeRecord{22, 1, 1, 0, 0};

// Each test logs in once in SetUp and makes all its Create calls on that session. The TLCP
// protocol is chosen through Config.
class HostileServerTest : public ModuleTest {
protected:
    std::string Config() const override { return "channel_protocol = tlcp\n"; }

    // RUNTIME_DIRECTORY is set before the base SetUp runs, so the module finds the temporary
    // directory in its environment. ExpectFailure later checks that this directory is empty again.
    void SetUp() override
    {
        ::setenv("RUNTIME_DIRECTORY", m_runtime.Path().c_str(), 1);
        ModuleTest::SetUp();
        m_sid = LogInOn(Client(), kUser, kFactoryPin).sid;
    }

    // The host is always the loopback address the scripted servers listen on. The port goes out as
    // the 32-bit value that Create takes.
    Result<Created> Create(std::uint16_t port)
    {
        return Call<std::uint32_t, std::string, std::string>(bus::kTlcp, "Create", m_sid,
                                                             std::string("127.0.0.1"),
                                                             static_cast<std::uint32_t>(port));
    }

    /// Creates a channel to the server, which must fail with the handshake error `reason`.
    void ExpectFailure(const ScriptedServer& server, const std::string& reason)
    {
        auto created = Create(server.Port());
        // An ASSERT here returns only from this helper, so an unexpected success skips the message
        // and directory checks.
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().message,
                  "TLCP handshake with 127.0.0.1:" + std::to_string(server.Port()) + " " + reason)
            << Module().Log();
        // An empty runtime directory shows that the failed attempt left no channel directory or
        // pipe behind.
        EXPECT_TRUE(fs::is_empty(m_runtime.Path()));
    }

private:
    TempDir m_runtime;
    // Stays 0 until SetUp logs in.
    std::uint32_t m_sid = 0;
};

TEST_F(HostileServerTest, ServersThatBreakTheRecordLayerFailAtOnceWithOneClearError)
{
    // In the 16 MiB case, handshake type 2 with three length bytes of 0xff gives 16777215, the
    // number in the expected message. The record case sets the two-byte length to 0xffff, which is
    // 65535.
    const struct {
        std::string name;
        Bytes answer;
        std::string reason;
    } cases[] = {
        {"plain HTTP",
         BytesOf("HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: "
                 "11\r\n\r\nBad Request"),
         "failed: the server did not answer with TLCP: \"HTTP/1.1 400 Bad Request\""},
        {"a flood of empty handshake records", Repeated(kEmptyHandshakeRecord, 100000),
         "failed: the server sent more than 32 empty records in a row"},
        {"a handshake message of 16 MiB", RawRecord(22, {2, 0xff, 0xff, 0xff}) + Bytes(4096, 0),
         "failed: handshake message too long (16777215 bytes)"},
        {"a record too long", Bytes{22, 1, 1, 0xff, 0xff} + Bytes(4096, 0),
         "failed: record overflow: the server sent a record of 65535 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case, which sends its scripted bytes whatever the client writes.
        ScriptedServer server({.data = c.answer});
        const auto started = Clock::now();
        ExpectFailure(server, c.reason);
        // Five seconds is half the ten-second connect limit, so passing shows the error came from
        // reading the bytes and not from the timeout.
        EXPECT_LT(Clock::now() - started, 5s);
    }
}

TEST_F(HostileServerTest, AServerThatDripsTimesOutAtTheLimit)
{
    // At one byte per second, the 64-byte record and its header need over a minute, so the
    // ten-second limit must end the attempt first.
    ScriptedServer server({.data = RawRecord(22, Bytes(64, 2)), .chunk = 1, .pause = 1s});
    ExpectFailure(server, "timed out after 10 s");
}

// A flood the record layer cannot refuse: empty records in runs just short of the limit,
// each run followed by one byte of a handshake message that is never complete.
TEST_F(HostileServerTest, AFloodingServerHoldsUpNoOtherCallerAndTimesOut)
{
    // 32 empty records stay within the rule that more than 32 in a row is an error. The one-byte
    // record after them breaks the run and adds a single byte to the pending message.
    const Bytes run = Repeated(kEmptyHandshakeRecord, 32) + RawRecord(22, {0});
    // The first record starts a handshake message with the length 0x03ffff, which is 262143 bytes.
    // 200000 runs add only 200000 bytes, so the message never completes and only the timeout ends
    // the attempt.
    ScriptedServer server(
        {.data = RawRecord(22, {2, 0x03, 0xff, 0xff}) + Repeated(run, 200000), .chunk = 65536});
    // A second bus connection, so the probe's calls do not queue behind the test's own pending
    // Create.
    auto other = bus::OpenBusAt(Address());
    ASSERT_TRUE(other);
    std::atomic<bool> done{false};
    std::vector<Clock::duration> latencies;
    // Only this thread appends to latencies until it is joined, and the main thread reads the
    // vector only after join.
    std::thread prober([&] {
        while (!done) {
            const auto sent = Clock::now();
            EXPECT_TRUE(bus::CallMethod<std::uint32_t>(other->get(), bus::kRoot, "GetState"));
            latencies.push_back(Clock::now() - sent);
            std::this_thread::sleep_for(10ms);
        }
    });
    ExpectFailure(server, "timed out after 10 s");
    done = true;
    prober.join();
    // At least one GetState must have finished during the flood for the bound below to mean
    // anything.
    ASSERT_FALSE(latencies.empty());
    // Once sorted, the last entry is the worst latency and the one at size/2 is the median (the
    // upper middle for an even count).
    std::sort(latencies.begin(), latencies.end());
    const auto ms = [](Clock::duration d) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::printf("GetState during the flood: worst %lld ms, median %lld ms over %zu calls\n",
                ms(latencies.back()), ms(latencies[latencies.size() / 2]), latencies.size());
    EXPECT_LT(latencies.back(), 1s);
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer holds freed memory in quarantine; its leak check stands in for this bound.
constexpr long kMaxGrowthKiB = std::numeric_limits<long>::max();
#else
// 4096 KiB allows 4 MiB of resident growth over the 200 measured attempts.
constexpr long kMaxGrowthKiB = 4096;
#endif

// Counts the entries of /proc/PID/fd, one per open descriptor. The directory iterator leaves out
// "." and "..".
std::size_t descriptorsOf(pid_t pid)
{
    const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Reads the VmRSS line, which is given in kB. atol skips the spaces after the colon and stops at "
// kB". Returns -1 if no such line is read.
long residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

TEST_F(HostileServerTest, FailedHandshakesLeaveNothingBehind)
{
    constexpr std::size_t kWarmUp = 20;
    constexpr std::size_t kAttempts = 200;
    ScriptedServer server(
        {.data = BytesOf("HTTP/1.1 400 Bad Request\r\n\r\n"), .connections = kWarmUp + kAttempts});
    const pid_t pid = Module().Pid();
    const auto attempt = [&] {
        auto created = Create(server.Port());
        ASSERT_FALSE(created);
        ASSERT_NE(created.error().message.find("did not answer with TLCP"), std::string::npos)
            << created.error().message;
    };
    for (std::size_t i = 0; i < kWarmUp; ++i) attempt();
    // The baseline is taken only after the warm-up, so that memory and descriptors the first
    // attempts set up once are not counted as growth.
    const std::size_t descriptors = descriptorsOf(pid);
    const long resident = residentKiB(pid);
    for (std::size_t i = 0; i < kAttempts; ++i) attempt();
    // The name lookup's thread may still hold its wake-up descriptor for a moment.
    EXPECT_TRUE(Eventually([&] { return descriptorsOf(pid) <= descriptors; }))
        << descriptorsOf(pid) << " descriptors, " << descriptors << " before";
    // Only resident memory is compared. Descriptors were checked above.
    const long grown = residentKiB(pid) - resident;
    std::printf(
        "after %zu failed handshakes: %zu descriptors (%zu before), resident memory "
        "grew by %ld KiB\n",
        kAttempts, descriptorsOf(pid), descriptors, grown);
    EXPECT_LT(grown, kMaxGrowthKiB);
    // Under AddressSanitizer the leak check runs as the module exits, and fails the exit.
    EXPECT_EQ(Module().Kill(SIGTERM), 0) << Module().Log();
}

}  // namespace
}  // namespace vimo::testing
