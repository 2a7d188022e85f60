// SPDX-License-Identifier: Apache-2.0
#include "uri.h"

#include <array>
#include <cctype>
#include <utility>

namespace vimo::provider {
namespace {

constexpr std::string_view kScheme = "vimo:";

constexpr std::array<std::pair<std::string_view, ObjectKind>, 5> kObjects{{
    {"sign", ObjectKind::SigningKey},
    {"encrypt", ObjectKind::EncryptionKey},
    {"sign-cert", ObjectKind::SigningCert},
    {"encrypt-cert", ObjectKind::EncryptionCert},
    {"root-cert", ObjectKind::RootCert},
}};

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Result<std::string> percentDecode(std::string_view attribute, std::string_view value)
{
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        const bool complete = i + 2 < value.size();
        const int high = complete ? hexValue(value[i + 1]) : -1;
        const int low = complete ? hexValue(value[i + 2]) : -1;
        if (high < 0 || low < 0)
            return Fail(ErrorKind::InvalidArgument,
                        "bad percent escape in the value of \"" + std::string(attribute) + "\"");
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (out.empty())
        return Fail(ErrorKind::InvalidArgument,
                    "empty value of \"" + std::string(attribute) + "\"");
    if (out.find('\0') != std::string::npos)
        return Fail(ErrorKind::InvalidArgument,
                    "NUL byte in the value of \"" + std::string(attribute) + "\"");
    return out;
}

Result<ObjectKind> objectKind(const std::string& value)
{
    for (const auto& [name, kind] : kObjects)
        if (name == value) return kind;
    return Fail(ErrorKind::InvalidArgument,
                "unknown object \"" + value +
                    "\" (expected sign, encrypt, sign-cert, encrypt-cert or root-cert)");
}

Result<void> setOnce(std::optional<std::string>& slot, std::string_view attribute,
                     std::string value)
{
    if (slot)
        return Fail(ErrorKind::InvalidArgument,
                    "attribute \"" + std::string(attribute) + "\" given twice");
    slot = std::move(value);
    return {};
}

bool startsWithScheme(std::string_view text)
{
    if (text.size() < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != kScheme[i]) return false;
    return true;
}

bool unreserved(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
           c == '~';
}

}  // namespace

Result<Uri> ParseUri(std::string_view text)
{
    if (!startsWithScheme(text)) return Fail(ErrorKind::InvalidArgument, "not a vimo: URI");
    Uri uri;
    std::optional<std::string> object;
    std::string_view rest = text.substr(kScheme.size());
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        const std::string_view pair = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos)
            return Fail(ErrorKind::InvalidArgument,
                        "\"" + std::string(pair) + "\" is no attribute=value pair");
        const std::string_view attribute = pair.substr(0, equals);
        auto value = percentDecode(attribute, pair.substr(equals + 1));
        if (!value) return std::unexpected(value.error());
        std::optional<std::string>* slot = attribute == "device"       ? &uri.device
                                           : attribute == "object"     ? &object
                                           : attribute == "pin-source" ? &uri.pinSource
                                                                       : nullptr;
        if (slot == nullptr)
            return Fail(ErrorKind::InvalidArgument,
                        "unknown attribute \"" + std::string(attribute) +
                            "\" (expected device, object or pin-source)");
        if (auto set = setOnce(*slot, attribute, std::move(*value)); !set)
            return std::unexpected(set.error());
    }
    if (object) {
        auto kind = objectKind(*object);
        if (!kind) return std::unexpected(kind.error());
        uri.object = *kind;
    }
    return uri;
}

std::string_view ObjectName(ObjectKind object)
{
    for (const auto& [name, kind] : kObjects)
        if (kind == object) return name;
    return {};
}

std::string FormatUri(const std::string& device, ObjectKind object)
{
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string uri = "vimo:device=";
    for (const char c : device) {
        if (unreserved(c)) {
            uri += c;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        uri += '%';
        uri += kHex[byte >> 4];
        uri += kHex[byte & 0x0F];
    }
    return uri + ";object=" + std::string(ObjectName(object));
}

std::string PinSourcePath(const std::string& pinSource)
{
    constexpr std::string_view kFileScheme = "file:";
    if (pinSource.starts_with(kFileScheme)) return pinSource.substr(kFileScheme.size());
    return pinSource;
}

}  // namespace vimo::provider
