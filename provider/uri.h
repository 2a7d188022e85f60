// SPDX-License-Identifier: Apache-2.0
// vimo: URIs, after RFC 7512's PKCS#11 URIs: "vimo:" then ';'-separated attribute=value
// pairs with percent-encoded values. Attributes: device=NAME, object=sign|encrypt|sign-cert|
// encrypt-cert|root-cert, pin-source=FILE (or file:FILE). Without object= the URI names
// everything the device holds (every device without device=).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vimo/error.h"

namespace vimo::provider {

enum class ObjectKind { SigningKey, EncryptionKey, SigningCert, EncryptionCert, RootCert };

struct Uri {
    std::optional<std::string> device;
    std::optional<ObjectKind> object;
    std::optional<std::string> pinSource;
};

/// The URI's attributes. InvalidArgument, naming the part at fault, for another scheme, a
/// pair without '=', an unknown or repeated attribute, an empty value, a bad percent escape
/// or an unknown object.
Result<Uri> ParseUri(std::string_view text);

/// The URI of one object, values percent-encoded where they need it.
std::string FormatUri(const std::string& device, ObjectKind object);

/// The object= value of a kind ("sign", "encrypt-cert", ...).
std::string_view ObjectName(ObjectKind object);

/// The file a pin-source value names: "file:PATH" or a plain PATH.
std::string PinSourcePath(const std::string& pinSource);

}  // namespace vimo::provider
