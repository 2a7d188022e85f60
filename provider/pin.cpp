// SPDX-License-Identifier: Apache-2.0
#include "pin.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>
#include <fstream>

#include "uri.h"

namespace vimo::provider {
namespace {

constexpr std::size_t kMaxPinBytes = 256;

Result<SecretString> pinFromFile(const std::string& pinSource)
{
    const std::string path = PinSourcePath(pinSource);
    std::ifstream file(path);
    SecretString pin;
    pin.str().reserve(kMaxPinBytes);  // no reallocation leaves a copy behind
    if (!file || !std::getline(file, pin.str()))
        return Fail(ErrorKind::InvalidArgument, "cannot read the PIN from " + path);
    if (!pin.str().empty() && pin.str().back() == '\r') pin.str().pop_back();
    return pin;
}

Result<SecretString> pinFromCallback(const std::string& prompt, OSSL_PASSPHRASE_CALLBACK* callback,
                                     void* callbackArg)
{
    SecureBytes buffer(kMaxPinBytes);
    std::size_t length = 0;
    std::string info = prompt;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_utf8_string(OSSL_PASSPHRASE_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_END,
    };
    if (callback(reinterpret_cast<char*>(buffer.data()), buffer.size(), &length, params,
                 callbackArg) != 1)
        return Fail(ErrorKind::InvalidArgument, "no PIN was given for " + prompt);
    SecretString pin;
    pin.str().assign(reinterpret_cast<const char*>(buffer.data()), std::min(length, buffer.size()));
    return pin;
}

}  // namespace

Result<SecretString> ObtainPin(const std::optional<std::string>& pinSource,
                               const std::string& prompt, OSSL_PASSPHRASE_CALLBACK* callback,
                               void* callbackArg)
{
    if (pinSource) return pinFromFile(*pinSource);
    if (callback == nullptr)
        return Fail(ErrorKind::InvalidArgument,
                    "no PIN for " + prompt + ": give pin-source= or a passphrase (-passin)");
    return pinFromCallback(prompt, callback, callbackArg);
}

}  // namespace vimo::provider
