// SPDX-License-Identifier: Apache-2.0
// The user PIN of a device: from the URI's pin-source file, else from OpenSSL's passphrase
// callback (-passin, or the prompt on the terminal). It never comes from a command line.
#pragma once

#include <openssl/core.h>

#include <optional>
#include <string>

#include "vimo/error.h"
#include "vimo/secure.h"

namespace vimo::provider {

/// The PIN for `device`: the first line of the file `pinSource` names when there is one,
/// else what `callback` answers, asked with `prompt`. InvalidArgument when neither gives
/// one or the file cannot be read.
Result<SecretString> ObtainPin(const std::optional<std::string>& pinSource,
                               const std::string& prompt, OSSL_PASSPHRASE_CALLBACK* callback,
                               void* callbackArg);

}  // namespace vimo::provider
