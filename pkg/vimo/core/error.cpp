// SPDX-License-Identifier: Apache-2.0
#include "vimo/error.h"

#include <array>
#include <utility>

namespace vimo {
namespace {

constexpr std::array<std::pair<ErrorKind, const char*>, 10> kErrorNames{{
    {ErrorKind::InvalidArgument, "org.tervon.KeyModule1.Error.InvalidArgument"},
    {ErrorKind::NotLoggedIn, "org.tervon.KeyModule1.Error.NotLoggedIn"},
    {ErrorKind::PermissionDenied, "org.tervon.KeyModule1.Error.PermissionDenied"},
    {ErrorKind::NotFound, "org.tervon.KeyModule1.Error.NotFound"},
    {ErrorKind::NotSupported, "org.tervon.KeyModule1.Error.NotSupported"},
    {ErrorKind::LimitExceeded, "org.tervon.KeyModule1.Error.LimitExceeded"},
    {ErrorKind::VerifyFailed, "org.tervon.KeyModule1.Error.VerifyFailed"},
    {ErrorKind::PinIncorrect, "org.tervon.KeyModule1.Error.PinIncorrect"},
    {ErrorKind::DeviceError, "org.tervon.KeyModule1.Error.DeviceError"},
    {ErrorKind::Failed, "org.tervon.KeyModule1.Error.Failed"},
}};

}  // namespace

const char* ErrorName(ErrorKind kind)
{
    for (const auto& [k, name] : kErrorNames)
        if (k == kind) return name;
    return "org.tervon.KeyModule1.Error.Failed";
}

std::string_view ToString(ErrorKind kind)
{
    constexpr std::string_view kPrefix = "org.tervon.KeyModule1.Error.";
    return std::string_view(ErrorName(kind)).substr(kPrefix.size());
}

ErrorKind ErrorKindFromName(std::string_view name)
{
    for (const auto& [k, n] : kErrorNames)
        if (name == n) return k;
    return ErrorKind::Failed;
}

}  // namespace vimo
