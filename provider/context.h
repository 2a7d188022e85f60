// SPDX-License-Identifier: Apache-2.0
// What every part of the provider shares: the core's handle and error functions, and a
// library context of the provider's own in which OpenSSL's default provider does SM3, the
// curve's arithmetic and the public-key formats, whatever the application has loaded.
#pragma once

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/types.h>

#include <memory>
#include <source_location>
#include <string>

namespace vimo::provider {

/// The reasons of the provider's errors, as OpenSSL prints them before the detail.
enum class Reason : int {
    Module = 1,   ///< the key module refused or could not be reached
    BadUri,       ///< a vimo: URI that cannot be read
    WrongPin,     ///< the module did not accept the PIN
    Unsupported,  ///< an operation the module's keys cannot do
    Crypto,       ///< OpenSSL failed at a step of the provider's own
};

/// The OpenSSL items naming each Reason.
const OSSL_ITEM* ReasonStrings();

struct Context {
    const OSSL_CORE_HANDLE* handle = nullptr;
    OSSL_LIB_CTX* libctx = nullptr;
    OSSL_PROVIDER* defaultProvider = nullptr;
    OSSL_FUNC_core_new_error_fn* newError = nullptr;
    OSSL_FUNC_core_set_error_debug_fn* setErrorDebug = nullptr;
    OSSL_FUNC_core_vset_error_fn* vsetError = nullptr;

    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();
};

/// Puts an error of the provider on the calling thread's OpenSSL error queue: `reason`, then
/// `detail` as the text the application prints.
void RaiseError(const Context& context, Reason reason, const std::string& detail,
                std::source_location where = std::source_location::current());

/// Keeps the errors that OpenSSL raises inside the provider's own steps off the application's
/// error queue: what was queued after construction is dropped on destruction, so that the
/// provider reports one error of its own instead.
class ErrorScope {
public:
    ErrorScope();
    ~ErrorScope();
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;

    /// The text of the latest error queued in this scope, for a detail.
    std::string LastError() const;
};

/// Makes `libctx` this thread's default library context while it lives: libvimo does its
/// SM3 and SM4 in the default context, which in an application that loaded only this
/// provider has no default provider to do them.
class DefaultLibraryScope {
public:
    explicit DefaultLibraryScope(OSSL_LIB_CTX* libctx);
    ~DefaultLibraryScope();
    DefaultLibraryScope(const DefaultLibraryScope&) = delete;
    DefaultLibraryScope& operator=(const DefaultLibraryScope&) = delete;

private:
    OSSL_LIB_CTX* m_previous;
};

}  // namespace vimo::provider
