// SPDX-License-Identifier: Apache-2.0
// The private half of a key of the module cannot be written out: these encoders take every
// request to encode it (PEM or DER, any structure) and refuse it in words, before another
// provider's encoder would fail on a key without its private half.
#include <openssl/core_dispatch.h>

#include "algorithms.h"
#include "context.h"

namespace vimo::provider {
namespace {

void* newContext(void* provctx)
{
    return provctx;
}

void freeContext(void* /*ctx*/) {}

int doesSelection(void* /*provctx*/, int selection)
{
    return (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 ? 1 : 0;
}

int refuse(void* ctx, OSSL_CORE_BIO* /*out*/, const void* /*obj*/, const OSSL_PARAM* /*abstract*/,
           int /*selection*/, OSSL_PASSPHRASE_CALLBACK* /*cb*/, void* /*cbarg*/)
{
    RaiseError(*static_cast<const Context*>(ctx), Reason::Unsupported,
               "the private key of the key module never leaves the module; "
               "write the public key with -pubout");
    return 0;
}

}  // namespace

const OSSL_DISPATCH kPrivateKeyEncoder[] = {
    Entry(OSSL_FUNC_ENCODER_NEWCTX, &newContext),
    Entry(OSSL_FUNC_ENCODER_FREECTX, &freeContext),
    Entry(OSSL_FUNC_ENCODER_DOES_SELECTION, &doesSelection),
    Entry(OSSL_FUNC_ENCODER_ENCODE, &refuse),
    {0, nullptr},
};

}  // namespace vimo::provider
