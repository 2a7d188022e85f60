// SPDX-License-Identifier: Apache-2.0
// The entry point of vimo.so: OpenSSL loads it as the provider "vimo" and asks it for its
// algorithms. Everything the provider does with libcrypto itself runs in a library context
// of its own, with OpenSSL's default provider.
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <new>

#include "algorithms.h"
#include "context.h"

namespace vimo::provider {
namespace {

constexpr const char* kProperties = "provider=vimo";

const OSSL_ALGORITHM kKeyManagers[] = {
    {kKeyTypeNames, kProperties, kKeyManagement, "SM2 keys held in the vimo key module"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kSignatures[] = {
    {kOperationName, kProperties, kSignature, "SM2 with SM3 by the vimo key module"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kAsymmetricCiphers[] = {
    {kOperationName, kProperties, kAsymmetricCipher, "SM2 encryption to the vimo key module"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kStoreLoaders[] = {
    {"vimo", kProperties, kStoreLoader, "vimo: URIs of the vimo key module"},
    {nullptr, nullptr, nullptr, nullptr},
};

#define VIMO_PRIVATE_KEY_ENCODER(output, structure)                                                \
    {                                                                                              \
        kKeyTypeNames, "provider=vimo,output=" output ",structure=" structure, kPrivateKeyEncoder, \
            "refuses to write the private half of a key of the vimo key module"                    \
    }
const OSSL_ALGORITHM kEncoders[] = {
    VIMO_PRIVATE_KEY_ENCODER("pem", "PrivateKeyInfo"),
    VIMO_PRIVATE_KEY_ENCODER("pem", "EncryptedPrivateKeyInfo"),
    VIMO_PRIVATE_KEY_ENCODER("pem", "type-specific"),
    VIMO_PRIVATE_KEY_ENCODER("der", "PrivateKeyInfo"),
    VIMO_PRIVATE_KEY_ENCODER("der", "EncryptedPrivateKeyInfo"),
    VIMO_PRIVATE_KEY_ENCODER("der", "type-specific"),
    {nullptr, nullptr, nullptr, nullptr},
};
#undef VIMO_PRIVATE_KEY_ENCODER

const OSSL_ALGORITHM* queryOperation(void* /*provctx*/, int operation, int* noCache)
{
    *noCache = 0;
    switch (operation) {
        case OSSL_OP_KEYMGMT:
            return kKeyManagers;
        case OSSL_OP_SIGNATURE:
            return kSignatures;
        case OSSL_OP_ASYM_CIPHER:
            return kAsymmetricCiphers;
        case OSSL_OP_STORE:
            return kStoreLoaders;
        case OSSL_OP_ENCODER:
            return kEncoders;
        default:
            return nullptr;
    }
}

const OSSL_PARAM* gettableParams(void* /*provctx*/)
{
    static const OSSL_PARAM kGettable[] = {
        OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, nullptr, 0),
        OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_VERSION, nullptr, 0),
        OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_BUILDINFO, nullptr, 0),
        OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, nullptr),
        OSSL_PARAM_END,
    };
    return kGettable;
}

int getParams(void* /*provctx*/, OSSL_PARAM params[])
{
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME);
    if (p != nullptr && OSSL_PARAM_set_utf8_ptr(p, "vimo key module provider") != 1) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_VERSION);
    if (p != nullptr && OSSL_PARAM_set_utf8_ptr(p, VIMO_VERSION) != 1) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_BUILDINFO);
    if (p != nullptr && OSSL_PARAM_set_utf8_ptr(p, VIMO_VERSION) != 1) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS);
    if (p != nullptr && OSSL_PARAM_set_int(p, 1) != 1) return 0;
    return 1;
}

const OSSL_ITEM* reasonStrings(void* /*provctx*/)
{
    return ReasonStrings();
}

void teardown(void* provctx)
{
    delete static_cast<Context*>(provctx);
}

const OSSL_DISPATCH kProviderFunctions[] = {
    Entry(OSSL_FUNC_PROVIDER_TEARDOWN, &teardown),
    Entry(OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, &gettableParams),
    Entry(OSSL_FUNC_PROVIDER_GET_PARAMS, &getParams),
    Entry(OSSL_FUNC_PROVIDER_QUERY_OPERATION, &queryOperation),
    Entry(OSSL_FUNC_PROVIDER_GET_REASON_STRINGS, &reasonStrings),
    {0, nullptr},
};

void takeCoreFunctions(Context& context, const OSSL_DISPATCH* in)
{
    for (; in != nullptr && in->function_id != 0; ++in) {
        switch (in->function_id) {
            case OSSL_FUNC_CORE_NEW_ERROR:
                context.newError = OSSL_FUNC_core_new_error(in);
                break;
            case OSSL_FUNC_CORE_SET_ERROR_DEBUG:
                context.setErrorDebug = OSSL_FUNC_core_set_error_debug(in);
                break;
            case OSSL_FUNC_CORE_VSET_ERROR:
                context.vsetError = OSSL_FUNC_core_vset_error(in);
                break;
            default:
                break;
        }
    }
}

}  // namespace
}  // namespace vimo::provider

extern "C" __attribute__((visibility("default"))) int OSSL_provider_init(
    const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in, const OSSL_DISPATCH** out,
    void** provctx)
{
    using namespace vimo::provider;
    auto* context = new (std::nothrow) Context;
    if (context == nullptr) return 0;
    context->handle = handle;
    takeCoreFunctions(*context, in);
    context->libctx = OSSL_LIB_CTX_new();
    context->defaultProvider =
        context->libctx != nullptr ? OSSL_PROVIDER_load(context->libctx, "default") : nullptr;
    if (context->defaultProvider == nullptr) {
        delete context;
        return 0;
    }
    *out = kProviderFunctions;
    *provctx = context;
    return 1;
}
