// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>

#include "base/settings.h"
#include "support/private_bus.h"

namespace vimo::softmodule {
namespace {

// Empty text has no lines to read, so the parser must return the complete set of built-in defaults
// checked below.
TEST(SoftmoduleSettings, EmptyTextGivesEveryDefault)
{
    auto s = ParseSettings("");
    // ASSERT rather than EXPECT because every check below dereferences s, which is only valid on
    // success; streaming the error message shows why parsing failed.
    ASSERT_TRUE(s) << s.error().message;
    // With no devices key the list holds exactly one default device name, not an empty list.
    EXPECT_EQ(s->devices, std::vector<std::string>{"vimo-soft-0"});
    EXPECT_EQ(s->factoryAdminPin.str(), "12345678");
    EXPECT_EQ(s->factoryUserPin.str(), "12345678");
    EXPECT_EQ(s->adminMaxRetries, 10u);
    EXPECT_EQ(s->userMaxRetries, 10u);
    EXPECT_EQ(s->minPinLength, 6u);
    EXPECT_EQ(s->maxPinLength, 64u);
    EXPECT_EQ(s->saltLength, 16u);
    EXPECT_EQ(s->sessionTimeout, 300u);
    EXPECT_EQ(s->maxBufferSize, 4194304u);
    EXPECT_EQ(s->maxEccBufferSize, 1048576u);
    EXPECT_EQ(s->maxSessionsPerPeer, 64u);
    EXPECT_EQ(s->maxSessions, 1024u);
    EXPECT_EQ(s->maxObjectsPerSession, 4096u);
    EXPECT_EQ(s->maxSessionsPerUser, 256u);
    EXPECT_EQ(s->maxChannelsPerUser, 64u);
    EXPECT_EQ(s->maxChannels, 256u);
    EXPECT_EQ(s->pinThrottleAfter, 3u);
    EXPECT_EQ(s->pinThrottleMaxDelay, 30u);
    EXPECT_EQ(s->channelProtocol, ChannelProtocol::Tlcp);
    EXPECT_EQ(s->tlcpCipherSuites, tlcp::DefaultCipherSuites());
    EXPECT_EQ(s->tlcpDialect.ecdheClientParams, tlcp::EcdheClientParams::Bare);
    EXPECT_EQ(s->tlcpDialect.certificateVerify, tlcp::CertificateVerifyInput::Sm3Digest);
}

// The text mixes the forms the parser must accept: a whole-line comment, spaces on either side of
// '=' or none, a trailing comment, a blank line, padded list items and one CRLF line ending.
TEST(SoftmoduleSettings, EverySettingIsRead)
{
    auto s = ParseSettings(
        "# a full file\n"
        "devices = alpha, beta.2 ,gamma_3\n"
        "factory_admin_pin = adminpin1\n"
        "factory_user_pin=userpin22   # trailing comment\n"
        "\n"
        "admin_max_retries = 3\n"
        "user_max_retries = 5\n"
        "min_pin_length = 8\n"
        "max_pin_length = 32\n"
        "salt_length = 32\n"
        "session_timeout = 0\n"
        "max_buffer_size = 65536\n"
        "max_ecc_buffer_size = 1024\n"
        "max_sessions_per_peer = 2\n"
        "max_sessions = 10\n"
        "max_objects_per_session = 7\n"
        "max_sessions_per_user = 4\n"
        "max_channels_per_user = 3\n"
        "max_channels = 9\n"
        "pin_throttle_after = 0\n"
        "pin_throttle_max_delay = 0\n"
        "channel_protocol = tcp\r\n"
        "tlcp_cipher_suites = ECC_SM4_CBC_SM3,ECDHE_SM4_GCM_SM3\n"
        "tlcp_ecdhe_client_params = length-prefixed\n"
        "tlcp_certificate_verify = messages\n");
    ASSERT_TRUE(s) << s.error().message;
    // List items are trimmed ("beta.2 " becomes "beta.2"), and names with dots and underscores
    // pass the device-name check that refuses ".hidden" and "../etc".
    EXPECT_EQ(s->devices, (std::vector<std::string>{"alpha", "beta.2", "gamma_3"}));
    EXPECT_EQ(s->factoryAdminPin.str(), "adminpin1");
    // The trailing "# trailing comment" and the spaces before it are stripped, so the PIN is
    // exactly "userpin22".
    EXPECT_EQ(s->factoryUserPin.str(), "userpin22");
    EXPECT_EQ(s->adminMaxRetries, 3u);
    EXPECT_EQ(s->userMaxRetries, 5u);
    EXPECT_EQ(s->minPinLength, 8u);
    EXPECT_EQ(s->maxPinLength, 32u);
    EXPECT_EQ(s->saltLength, 32u);
    // A zero is accepted for session_timeout and both pin_throttle keys, while keys such as
    // salt_length and admin_max_retries refuse 0 (see the refusal cases).
    EXPECT_EQ(s->sessionTimeout, 0u);
    EXPECT_EQ(s->maxBufferSize, 65536u);
    EXPECT_EQ(s->maxEccBufferSize, 1024u);
    EXPECT_EQ(s->maxSessionsPerPeer, 2u);
    EXPECT_EQ(s->maxSessions, 10u);
    EXPECT_EQ(s->maxObjectsPerSession, 7u);
    EXPECT_EQ(s->maxSessionsPerUser, 4u);
    EXPECT_EQ(s->maxChannelsPerUser, 3u);
    EXPECT_EQ(s->maxChannels, 9u);
    EXPECT_EQ(s->pinThrottleAfter, 0u);
    EXPECT_EQ(s->pinThrottleMaxDelay, 0u);
    // The value was written as "tcp\r\n", so the carriage return is trimmed before the protocol
    // name is matched.
    EXPECT_EQ(s->channelProtocol, ChannelProtocol::Tcp);
    // Cipher suites keep the order in which they were written.
    EXPECT_EQ(s->tlcpCipherSuites,
              (std::vector<tlcp::CipherSuite>{tlcp::kEccSm4CbcSm3, tlcp::kEcdheSm4GcmSm3}));
    EXPECT_EQ(s->tlcpDialect.ecdheClientParams, tlcp::EcdheClientParams::LengthPrefixed);
    EXPECT_EQ(s->tlcpDialect.certificateVerify, tlcp::CertificateVerifyInput::Messages);
}

TEST(SoftmoduleSettings, EveryChannelProtocolIsKnown)
{
    // Each accepted spelling of channel_protocol must map to its own enum value; an unknown one
    // like "udp" is refused in the next test.
    for (const auto& [text, protocol] : {std::pair{"tlcp", ChannelProtocol::Tlcp},
                                         {"tls", ChannelProtocol::Tls},
                                         {"tcp", ChannelProtocol::Tcp}}) {
        // std::string is needed here because text is a const char*, and two pointers cannot be
        // joined with +.
        auto s = ParseSettings(std::string("channel_protocol = ") + text + "\n");
        ASSERT_TRUE(s) << s.error().message;
        EXPECT_EQ(s->channelProtocol, protocol);
    }
}

// Each case must be refused with InvalidArgument, and its message must contain the expected
// fragment, so the wording of errors is part of what is tested.
TEST(SoftmoduleSettings, BadTextIsRefusedWithItsLineAndReason)
{
    struct Case {
        const char* text;
        const char* expected;  // a part of the error text
    };
    const Case cases[] = {
        {"colour = blue\n", "line 1: unknown setting \"colour\""},
        {"\n# x\nsalt_length 16\n", "line 3: expected \"key = value\""},
        {"salt_length = 16\nsalt_length = 8\n", "line 2: \"salt_length\" is set twice"},
        {"salt_length = sixteen\n", "salt_length: expected a decimal number, got \"sixteen\""},
        {"salt_length = -1\n", "expected a decimal number"},
        {"salt_length = 16k\n", "expected a decimal number"},
        {"salt_length =\n", "expected a decimal number"},
        {"salt_length = 0\n", "salt_length: must be between 1 and"},
        {"admin_max_retries = 0\n", "admin_max_retries: must be between 1"},
        {"session_timeout = 4294967296\n", "session_timeout: must be between 0 and 4294967295"},
        {"max_buffer_size = 99999999999\n", "max_buffer_size: must be between"},
        {"channel_protocol = udp\n", "expected \"tlcp\", \"tls\" or \"tcp\", got \"udp\""},
        {"tlcp_cipher_suites = ECC_SM4_CBC_SHA256\n",
         "unknown cipher suite \"ECC_SM4_CBC_SHA256\""},
        {"tlcp_cipher_suites =\n", "unknown cipher suite \"\""},
        {"tlcp_cipher_suites = ECC_SM4_GCM_SM3, ECC_SM4_GCM_SM3\n",
         "cipher suite ECC_SM4_GCM_SM3 is listed twice"},
        {"tlcp_ecdhe_client_params = prefixed\n",
         "expected \"bare\" or \"length-prefixed\", got \"prefixed\""},
        {"tlcp_certificate_verify = sm3\n", "expected \"sm3-digest\" or \"messages\", got \"sm3\""},
        {"max_channels = 0\n", "max_channels: must be between 1"},
        {"pin_throttle_max_delay = 3601\n", "pin_throttle_max_delay: must be between 0 and 3600"},
        {"devices =\n", "device name \"\""},
        {"devices = a,,b\n", "device name \"\""},
        {"devices = ../etc\n", "device name \"../etc\""},
        {"devices = .hidden\n", "device name \".hidden\""},
        {"devices = a b\n", "device name \"a b\""},
        {"devices = a, a\n", "device \"a\" is listed twice"},
        {"factory_user_pin =\n", "a PIN must be 1 to"},
        {"min_pin_length = 10\nmax_pin_length = 8\n",
         "min_pin_length 10 is larger than max_pin_length 8"},
        {"factory_admin_pin = 12345\n", "a factory PIN must be between"},
        {"max_buffer_size = 100\nmax_ecc_buffer_size = 200\n", "max_ecc_buffer_size 200 is larger"},
        {"max_sessions = 5\nmax_sessions_per_peer = 6\n", "max_sessions_per_peer 6 is larger"},
    };
    for (const auto& c : cases) {
        auto s = ParseSettings(c.text);
        // ASSERT_FALSE ends the test here, before s.error() is read on a success; streaming c.text
        // names the failing case.
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error().kind, ErrorKind::InvalidArgument) << c.text;
        // A substring search, not equality, lets messages carry more context, such as a file name
        // or the allowed range, than the fragment names.
        EXPECT_NE(s.error().message.find(c.expected), std::string::npos)
            << c.text << "gave: " << s.error().message;
    }
}

// In a child of the test: 0 when the default max_channels is lowered to what a hard limit of
// 200 descriptors holds (less the module's own and one device's, at 3 per channel).
[[noreturn]] void fitUnderASmallHardLimit()
{
    // Lowering the hard limit cannot be undone by an unprivileged process, which is why this runs
    // in the death test's child and not in the test process.
    rlimit small{};
    small.rlim_cur = small.rlim_max = 200;
    // Exit code 2 keeps a setup failure apart from a wrong result, which exits with 1.
    if (::setrlimit(RLIMIT_NOFILE, &small) != 0) std::_Exit(2);
    // Default settings give max_channels 256 and max_channels_per_user 64.
    Settings settings;
    FitChannelsToDescriptorLimit(settings);
    // By the accounting the next test checks (64 for the module, 4 for one device, 3 per channel),
    // (200 - 64 - 4) / 3 = 44. The per-user limit of 64 is then cut to the new total of 44.
    std::_Exit(settings.maxChannels == 44 && settings.maxChannelsPerUser == 44 ? 0 : 1);
}

// Each channel holds descriptors: a total that cannot fit under the process's hard limit
// is lowered, with a log line, rather than failing channels later at random.
TEST(SoftmoduleSettingsDeathTest, ChannelsAreLoweredToWhatTheDescriptorLimitHolds)
{
    // The regular expression is matched against the child's stderr, so the lowering must be logged
    // there and must name both the configured and the lowered count.
    EXPECT_EXIT(fitUnderASmallHardLimit(), ::testing::ExitedWithCode(0),
                "max_channels 256 needs .* lowered to 44 channels");
}

// When the soft limit is too small but the hard limit has room, the soft limit is raised and the
// configured channel count stays as it is.
TEST(SoftmoduleSettings, SoftDescriptorLimitIsRaisedForTheChannels)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The check below needs 64 + 4 + 3 * 256 = 836 descriptors, so a hard limit under 1024 could
    // force lowering and make the test fail for the wrong reason.
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 1024)
        GTEST_SKIP() << "hard limit too low";
    rlimit lowered = saved;
    // Only the soft limit is lowered, which any process may undo, so the test can restore it
    // afterwards without a child process.
    lowered.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    Settings settings;
    FitChannelsToDescriptorLimit(settings);
    // The limit is read before the saved one is restored, so that the check sees what
    // FitChannelsToDescriptorLimit set; the restore keeps later tests from running under the
    // changed limit.
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(settings.maxChannels, 256u) << "lowered although the hard limit had room";
    // 64 + 4 + 3 * 256 = 836 descriptors must fit under the raised soft limit.
    EXPECT_GE(now.rlim_cur, 64 + 4 + 3 * 256u);
}

// LoadSettings parses a file like ParseSettings, adds the file's path to parse errors and reports
// a file that cannot be read.
TEST(SoftmoduleSettings, FileIsReadAndNamedInItsErrors)
{
    testing::TempDir dir;
    const auto good = dir.Path() / "good.conf";
    // The temporary stream is flushed and closed at the end of this statement, before LoadSettings
    // reads the file.
    std::ofstream(good) << "devices = one, two\nsession_timeout = 60\n";
    auto s = LoadSettings(good);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->devices, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(s->sessionTimeout, 60u);

    const auto bad = dir.Path() / "bad.conf";
    std::ofstream(bad) << "session_timeout = 60\nbogus = 1\n";
    auto refused = LoadSettings(bad);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find(bad.string()), std::string::npos)
        << refused.error().message;
    EXPECT_NE(refused.error().message.find("line 2"), std::string::npos) << refused.error().message;

    // A missing file is refused as unreadable, not treated as an empty file of defaults.
    auto missing = LoadSettings(dir.Path() / "missing.conf");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("cannot read config file"), std::string::npos);
}

}  // namespace
}  // namespace vimo::softmodule
