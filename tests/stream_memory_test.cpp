// SPDX-License-Identifier: Apache-2.0
// What a long stream Update costs the client in memory: its pieces are built as the pipeline
// has room for them and its replies taken as they arrive, so the peak stays near the
// pipeline's size, not the data's. Measured as the growth of this process's peak resident
// size (VmHWM, reset through /proc/self/clear_refs), the module running in a process of its
// own.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "support/module_values.h"
#include "support/private_bus.h"
#include "vimo/connection.h"
#include "vimo/core/crypto.h"

namespace vimo::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer holds freed memory in quarantine instead of reusing it, so the peak
// would measure its quarantine, not the pipeline.
constexpr bool kFreedMemoryIsReused = false;
#else
constexpr bool kFreedMemoryIsReused = true;
#endif

constexpr std::size_t kDataSize = std::size_t{64} << 20;
constexpr long kMostGrowthKiB = 8 * 1024;

/// A "Vm...:" line of /proc/self/status in KiB; nullopt when it cannot be read.
std::optional<long> statusKiB(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return std::nullopt;
}

/// Sets the peak resident size back to the present one; false where the kernel does not let.
bool resetPeak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return bool(clear);
}

class StreamMemory : public ModuleTest {
protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        auto connection = Connection::ConnectTo(Address());
        ASSERT_TRUE(connection) << connection.error().message;
        m_connection = std::move(*connection);
        const SecretString factory(kFactoryPin);
        Session admin = m_connection.OpenSession().value();
        ASSERT_EQ(admin.Login(kAdminPin, factory).value().result, 0u);
        ASSERT_TRUE(admin.Initialize(factory, factory, factory, false));
        m_session.emplace(m_connection.OpenSession().value());
        ASSERT_EQ(m_session->Login(kUserPin, factory).value().result, 0u);
    }

    Connection m_connection;
    std::optional<Session> m_session;
};

TEST_F(StreamMemory, LongUpdateKeepsNearThePipelinesSize)
{
    if (!kFreedMemoryIsReused)
        GTEST_SKIP() << "under AddressSanitizer freed memory is held back, not reused";
    // Every page of the data resident before the peak is reset.
    const Bytes data(kDataSize, 0x5a);
    const Bytes expected = crypto::Sm3(data).value();
    DigestStream digest = m_session->DigestInit(ECCPublicKeyBlob{}, {}).value();
    if (!resetPeak()) GTEST_SKIP() << "the peak resident size cannot be reset here";
    const std::optional<long> before = statusKiB("VmHWM");
    ASSERT_TRUE(before);

    const auto fed = digest.Update(data);
    ASSERT_TRUE(fed) << fed.error().message;
    const long growth = statusKiB("VmHWM").value_or(0) - *before;

    RecordProperty("peak_growth_kib", std::to_string(growth));
    EXPECT_EQ(digest.Final().value(), expected);
    EXPECT_LT(growth, kMostGrowthKiB)
        << "a " << kDataSize / 1024 << " KiB Update raised the peak by " << growth << " KiB";
}

}  // namespace
}  // namespace vimo::testing
