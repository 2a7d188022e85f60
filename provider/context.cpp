// SPDX-License-Identifier: Apache-2.0
#include "context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <array>
#include <cstdarg>

namespace vimo::provider {
namespace {

constexpr unsigned long reasonCode(Reason reason)
{
    return static_cast<unsigned long>(reason);
}

const std::array<OSSL_ITEM, 6> kReasonStrings{{
    {reasonCode(Reason::Module), const_cast<char*>("key module error")},
    {reasonCode(Reason::BadUri), const_cast<char*>("bad vimo URI")},
    {reasonCode(Reason::WrongPin), const_cast<char*>("PIN not accepted")},
    {reasonCode(Reason::Unsupported), const_cast<char*>("operation not supported")},
    {reasonCode(Reason::Crypto), const_cast<char*>("OpenSSL failure")},
    {0, nullptr},
}};

// The core takes a va_list; this is the one place that makes one.
void setError(const Context& context, Reason reason, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    context.vsetError(context.handle, static_cast<std::uint32_t>(reason), format, args);
    va_end(args);
}

}  // namespace

const OSSL_ITEM* ReasonStrings()
{
    return kReasonStrings.data();
}

Context::~Context()
{
    if (defaultProvider != nullptr) OSSL_PROVIDER_unload(defaultProvider);
    if (libctx != nullptr) OSSL_LIB_CTX_free(libctx);
}

void RaiseError(const Context& context, Reason reason, const std::string& detail,
                std::source_location where)
{
    if (context.newError == nullptr || context.vsetError == nullptr) return;
    context.newError(context.handle);
    if (context.setErrorDebug != nullptr) {
        const std::string_view file = where.file_name();
        const std::size_t slash = file.rfind('/');
        const std::string name(slash == std::string_view::npos ? file : file.substr(slash + 1));
        context.setErrorDebug(context.handle, name.c_str(), static_cast<int>(where.line()), "");
    }
    setError(context, reason, "%s", detail.c_str());
}

DefaultLibraryScope::DefaultLibraryScope(OSSL_LIB_CTX* libctx)
    : m_previous(OSSL_LIB_CTX_set0_default(libctx))
{
}

DefaultLibraryScope::~DefaultLibraryScope()
{
    OSSL_LIB_CTX_set0_default(m_previous);
}

ErrorScope::ErrorScope()
{
    ERR_set_mark();
}

ErrorScope::~ErrorScope()
{
    ERR_pop_to_mark();
}

std::string ErrorScope::LastError() const
{
    const unsigned long code = ERR_peek_last_error();
    if (code == 0) return "no reason given";
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

}  // namespace vimo::provider
