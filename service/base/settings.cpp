// SPDX-License-Identifier: Apache-2.0
#include "base/settings.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <set>

#include "base/log.h"
#include "vimo/core/pin_limits.h"

namespace vimo::softmodule {
namespace {

// dbus-daemon refuses messages over 32 MiB; the largest reply carries one buffer.
constexpr std::uint64_t kLargestBuffer = 16 * 1024 * 1024;
constexpr std::uint32_t kLargestRetries = 255;
constexpr std::uint32_t kLargestSalt = 1024;
constexpr std::uint32_t kLargestPin = kLongestPin;
constexpr std::uint32_t kLongestThrottle = 3600;
// Descriptors the module holds besides its channels: bus, event loop, signals, logs, and
// a store's database, journal and shared memory per device.
constexpr std::uint64_t kOwnDescriptors = 64;
constexpr std::uint64_t kDescriptorsPerDevice = 4;

std::string_view trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::string quoted(std::string_view text)
{
    return "\"" + std::string(text) + "\"";
}

Result<std::uint64_t> parseNumber(std::string_view value, std::uint64_t low, std::uint64_t high)
{
    std::uint64_t number = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (value.empty() || ec != std::errc{} || end != value.data() + value.size())
        return Fail(ErrorKind::InvalidArgument, "expected a decimal number, got " + quoted(value));
    if (number < low || number > high)
        return Fail(ErrorKind::InvalidArgument, "must be between " + std::to_string(low) + " and " +
                                                    std::to_string(high) + ", got " +
                                                    std::string(value));
    return number;
}

// A device name becomes a file name in the state directory, so it is kept to a plain,
// visible set of characters and may not start with a dot.
bool isDeviceName(std::string_view name)
{
    if (name.empty() || name.size() > 64 || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    });
}

Result<std::vector<std::string>> parseDevices(std::string_view value)
{
    std::vector<std::string> names;
    std::set<std::string, std::less<>> seen;
    std::size_t start = 0;
    while (start <= value.size()) {
        const auto comma = std::min(value.find(',', start), value.size());
        const auto name = trim(value.substr(start, comma - start));
        if (!isDeviceName(name))
            return Fail(
                ErrorKind::InvalidArgument,
                "device name " + quoted(name) +
                    " is not 1 to 64 letters, digits, '-', '_' or '.' (not starting with '.')");
        if (!seen.insert(std::string(name)).second)
            return Fail(ErrorKind::InvalidArgument, "device " + quoted(name) + " is listed twice");
        names.emplace_back(name);
        start = comma + 1;
    }
    return names;
}

Result<SecretString> parsePin(std::string_view value)
{
    if (value.empty() || value.size() > kLargestPin)
        return Fail(ErrorKind::InvalidArgument,
                    "a PIN must be 1 to " + std::to_string(kLargestPin) + " bytes");
    return SecretString(std::string(value));
}

Result<ChannelProtocol> parseProtocol(std::string_view value)
{
    if (value == "tlcp") return ChannelProtocol::Tlcp;
    if (value == "tls") return ChannelProtocol::Tls;
    if (value == "tcp") return ChannelProtocol::Tcp;
    return Fail(ErrorKind::InvalidArgument,
                "expected \"tlcp\", \"tls\" or \"tcp\", got " + quoted(value));
}

using Apply = std::function<Result<void>(Settings&, std::string_view)>;

/// A setting whose value `parse` reads into the dialect's `field`.
template <class Field>
Apply dialectPoint(Field tlcp::Dialect::*field, Result<Field> (*parse)(std::string_view))
{
    return [=](Settings& s, std::string_view value) -> Result<void> {
        auto parsed = parse(value);
        if (!parsed) return std::unexpected(parsed.error());
        s.tlcpDialect.*field = *parsed;
        return {};
    };
}

template <class Field>
Apply number(Field Settings::*field, std::uint64_t low, std::uint64_t high)
{
    return [=](Settings& s, std::string_view value) -> Result<void> {
        auto n = parseNumber(value, low, high);
        if (!n) return std::unexpected(n.error());
        s.*field = static_cast<Field>(*n);
        return {};
    };
}

Apply pin(SecretString Settings::*field)
{
    return [=](Settings& s, std::string_view value) -> Result<void> {
        auto p = parsePin(value);
        if (!p) return std::unexpected(p.error());
        s.*field = std::move(*p);
        return {};
    };
}

const std::vector<std::pair<std::string_view, Apply>>& settingTable()
{
    static const std::vector<std::pair<std::string_view, Apply>> table{
        {"devices",
         [](Settings& s, std::string_view value) -> Result<void> {
             auto names = parseDevices(value);
             if (!names) return std::unexpected(names.error());
             s.devices = std::move(*names);
             return {};
         }},
        {"factory_admin_pin", pin(&Settings::factoryAdminPin)},
        {"factory_user_pin", pin(&Settings::factoryUserPin)},
        {"admin_max_retries", number(&Settings::adminMaxRetries, 1, kLargestRetries)},
        {"user_max_retries", number(&Settings::userMaxRetries, 1, kLargestRetries)},
        {"min_pin_length", number(&Settings::minPinLength, 1, kLargestPin)},
        {"max_pin_length", number(&Settings::maxPinLength, 1, kLargestPin)},
        {"salt_length", number(&Settings::saltLength, 1, kLargestSalt)},
        {"session_timeout", number(&Settings::sessionTimeout, 0, UINT32_MAX)},
        {"max_buffer_size", number(&Settings::maxBufferSize, 1, kLargestBuffer)},
        {"max_ecc_buffer_size", number(&Settings::maxEccBufferSize, 1, kLargestBuffer)},
        {"max_sessions_per_peer", number(&Settings::maxSessionsPerPeer, 1, UINT32_MAX)},
        {"max_sessions", number(&Settings::maxSessions, 1, UINT32_MAX)},
        {"max_sessions_per_user", number(&Settings::maxSessionsPerUser, 1, UINT32_MAX)},
        {"max_channels_per_user", number(&Settings::maxChannelsPerUser, 1, UINT32_MAX)},
        {"max_channels", number(&Settings::maxChannels, 1, UINT32_MAX)},
        {"max_objects_per_session", number(&Settings::maxObjectsPerSession, 1, UINT32_MAX)},
        {"pin_throttle_after", number(&Settings::pinThrottleAfter, 0, UINT32_MAX)},
        {"pin_throttle_max_delay", number(&Settings::pinThrottleMaxDelay, 0, kLongestThrottle)},
        {"channel_protocol",
         [](Settings& s, std::string_view value) -> Result<void> {
             auto protocol = parseProtocol(value);
             if (!protocol) return std::unexpected(protocol.error());
             s.channelProtocol = *protocol;
             return {};
         }},
        {"tlcp_cipher_suites",
         [](Settings& s, std::string_view value) -> Result<void> {
             auto suites = tlcp::ParseCipherSuites(value);
             if (!suites) return std::unexpected(suites.error());
             s.tlcpCipherSuites = std::move(*suites);
             return {};
         }},
        {tlcp::kEcdheClientParamsSetting,
         dialectPoint(&tlcp::Dialect::ecdheClientParams, tlcp::ParseEcdheClientParams)},
        {tlcp::kCertificateVerifySetting,
         dialectPoint(&tlcp::Dialect::certificateVerify, tlcp::ParseCertificateVerifyInput)},
    };
    return table;
}

// Rules that tie settings together; checked once the whole file is read.
Result<void> checkConsistency(const Settings& s)
{
    if (s.minPinLength > s.maxPinLength)
        return Fail(ErrorKind::InvalidArgument, "min_pin_length " + std::to_string(s.minPinLength) +
                                                    " is larger than max_pin_length " +
                                                    std::to_string(s.maxPinLength));
    for (const auto* factory : {&s.factoryAdminPin, &s.factoryUserPin})
        if (factory->size() < s.minPinLength || factory->size() > s.maxPinLength)
            return Fail(ErrorKind::InvalidArgument,
                        "a factory PIN must be between min_pin_length and max_pin_length bytes");
    if (s.maxEccBufferSize > s.maxBufferSize)
        return Fail(ErrorKind::InvalidArgument,
                    "max_ecc_buffer_size " + std::to_string(s.maxEccBufferSize) +
                        " is larger than max_buffer_size " + std::to_string(s.maxBufferSize));
    if (s.maxSessionsPerPeer > s.maxSessions)
        return Fail(ErrorKind::InvalidArgument,
                    "max_sessions_per_peer " + std::to_string(s.maxSessionsPerPeer) +
                        " is larger than max_sessions " + std::to_string(s.maxSessions));
    return {};
}

Error atLine(std::size_t line, const Error& error)
{
    return Error{error.kind, "line " + std::to_string(line) + ": " + error.message};
}

}  // namespace

Result<Settings> ParseSettings(std::string_view text)
{
    Settings settings;
    std::set<std::string_view> seen;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;

        const auto equals = line.find('=');
        if (equals == std::string_view::npos)
            return std::unexpected(
                atLine(lineNumber, Error{ErrorKind::InvalidArgument, "expected \"key = value\""}));
        const auto key = trim(line.substr(0, equals));
        const auto value = trim(line.substr(equals + 1));
        const auto& table = settingTable();
        const auto entry =
            std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == key; });
        if (entry == table.end())
            return std::unexpected(atLine(
                lineNumber, Error{ErrorKind::InvalidArgument, "unknown setting " + quoted(key)}));
        if (!seen.insert(entry->first).second)
            return std::unexpected(atLine(
                lineNumber, Error{ErrorKind::InvalidArgument, quoted(key) + " is set twice"}));
        if (auto applied = entry->second(settings, value); !applied)
            return std::unexpected(
                atLine(lineNumber, Error{ErrorKind::InvalidArgument,
                                         std::string(key) + ": " + applied.error().message}));
    }
    if (auto consistent = checkConsistency(settings); !consistent)
        return std::unexpected(consistent.error());
    return settings;
}

Result<Settings> LoadSettings(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) return Fail(ErrorKind::InvalidArgument, "cannot read config file " + file.string());
    // The file may hold factory PINs, so its text lives in a wiped buffer.
    SecretString content;
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
        content.str().append(chunk, static_cast<std::size_t>(in.gcount()));
    WipeMemory(chunk, sizeof chunk);
    if (in.bad())
        return Fail(ErrorKind::InvalidArgument, "cannot read config file " + file.string());
    auto settings = ParseSettings(content.view());
    if (!settings)
        return Fail(ErrorKind::InvalidArgument,
                    "config file " + file.string() + ", " + settings.error().message);
    return settings;
}

void FitChannelsToDescriptorLimit(Settings& settings)
{
    const std::uint64_t needed = kOwnDescriptors + kDescriptorsPerDevice * settings.devices.size() +
                                 kDescriptorsPerChannel * settings.maxChannels;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        rlimit raised = limit;
        raised.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? needed : std::min<rlim_t>(needed, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return;
    const std::uint64_t spare = kOwnDescriptors + kDescriptorsPerDevice * settings.devices.size();
    const std::uint64_t fits =
        limit.rlim_cur > spare ? (limit.rlim_cur - spare) / kDescriptorsPerChannel : 0;
    const auto lowered = static_cast<std::uint32_t>(std::max<std::uint64_t>(fits, 1));
    LogWarning("max_channels " + std::to_string(settings.maxChannels) + " needs " +
               std::to_string(needed) + " file descriptors but the limit is " +
               std::to_string(limit.rlim_cur) + "; lowered to " + std::to_string(lowered) +
               " channels");
    settings.maxChannels = lowered;
    settings.maxChannelsPerUser = std::min(settings.maxChannelsPerUser, lowered);
}

}  // namespace vimo::softmodule
