// SPDX-License-Identifier: Apache-2.0
#include "transport/tlcp/dialect.h"

#include <string>

namespace vimo::softmodule::tlcp {
namespace {

// Matches the text exactly, case included, against SettingValue of each of the two values, so
// parsing is the inverse of SettingValue. For example, "Bare" with a capital letter fails with:
// expected "bare" or "length-prefixed", got "Bare".
template <class Value>
Result<Value> parseEither(std::string_view text, Value first, Value second)
{
    if (text == SettingValue(first)) return first;
    if (text == SettingValue(second)) return second;
    return Fail(ErrorKind::InvalidArgument, "expected \"" + std::string(SettingValue(first)) +
                                                "\" or \"" + std::string(SettingValue(second)) +
                                                "\", got \"" + std::string(text) + "\"");
}

}  // namespace

// Every value other than Bare is named "length-prefixed", so each of the two readings has one
// setting name that ParseEcdheClientParams accepts back.
std::string_view SettingValue(EcdheClientParams value)
{
    return value == EcdheClientParams::Bare ? "bare" : "length-prefixed";
}

std::string_view SettingValue(CertificateVerifyInput value)
{
    return value == CertificateVerifyInput::Sm3Digest ? "sm3-digest" : "messages";
}

Result<EcdheClientParams> ParseEcdheClientParams(std::string_view value)
{
    return parseEither(value, EcdheClientParams::Bare, EcdheClientParams::LengthPrefixed);
}

Result<CertificateVerifyInput> ParseCertificateVerifyInput(std::string_view value)
{
    return parseEither(value, CertificateVerifyInput::Sm3Digest, CertificateVerifyInput::Messages);
}

}  // namespace vimo::softmodule::tlcp
