// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vimo/visibility.h"

namespace vimo {

/// What went wrong, in the one vocabulary shared by the library, the module and the tests.
/// Each kind maps to one D-Bus error name of the module (see ErrorName).
enum class ErrorKind {
    InvalidArgument,
    NotLoggedIn,
    PermissionDenied,
    NotFound,
    NotSupported,
    LimitExceeded,
    VerifyFailed,
    PinIncorrect,
    DeviceError,
    Failed,
};

/// An error value: its kind and the text a caller prints after its failure label.
struct Error {
    ErrorKind kind = ErrorKind::Failed;
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

/// Builds the unexpected value of a Result in one call: `return Fail(ErrorKind::NotFound, "...")`.
inline std::unexpected<Error> Fail(ErrorKind kind, std::string message)
{
    return std::unexpected(Error{kind, std::move(message)});
}

inline std::unexpected<Error> Fail(std::string message)
{
    return Fail(ErrorKind::Failed, std::move(message));
}

/// The kind's name as written in the enumeration ("InvalidArgument", "PinIncorrect", ...),
/// the last part of its D-Bus error name.
VIMO_API std::string_view ToString(ErrorKind kind);

/// "org.tervon.KeyModule1.Error.<Kind>".
VIMO_API const char* ErrorName(ErrorKind kind);

/// The kind of a D-Bus error name; Failed for names outside the module's table.
VIMO_API ErrorKind ErrorKindFromName(std::string_view name);

}  // namespace vimo
