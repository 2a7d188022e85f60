// SPDX-License-Identifier: Apache-2.0
// Key management of SM2 keys held in the module: their public half answers OpenSSL's
// questions (size, comparison, export for the public-key formats); the private half never
// leaves the module.
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <strings.h>

#include <cstring>
#include <new>

#include "algorithms.h"
#include "key.h"

namespace vimo::provider {
namespace {

constexpr int kBits = 256;
constexpr int kSecurityBits = 128;
constexpr const char* kGroupName = "SM2";
constexpr const char* kDefaultDigest = "SM3";

Key* asKey(void* keydata)
{
    return static_cast<Key*>(keydata);
}
const Key* asKey(const void* keydata)
{
    return static_cast<const Key*>(keydata);
}

void* newKey(void* provctx)
{
    auto* key = new (std::nothrow) Key;
    if (key != nullptr) key->context = static_cast<const Context*>(provctx);
    return key;
}

void freeKey(void* keydata)
{
    delete asKey(keydata);
}

// The store hands over its key object; the key that OpenSSL keeps is a copy sharing the
// module session.
void* loadKey(const void* reference, size_t size)
{
    KeyReference from;
    if (reference == nullptr || size != sizeof from) return nullptr;
    std::memcpy(&from, reference, sizeof from);
    if (from.tag != KeyReference::kTag || from.key == nullptr) return nullptr;
    return new (std::nothrow) Key(*from.key);
}

void* dupKey(const void* keydata, int /*selection*/)
{
    return new (std::nothrow) Key(*asKey(keydata));
}

int hasKey(const void* keydata, int selection)
{
    const Key* key = asKey(keydata);
    if (key == nullptr) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && key->point.empty()) return 0;
    // The private half of a key pair of the module is there, in the module: the key is
    // loaded as a private key, and what the module cannot do with it fails in words.
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !key->session) return 0;
    return 1;
}

int matchKeys(const void* first, const void* second, int selection)
{
    if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return 1;
    const Key* a = asKey(first);
    const Key* b = asKey(second);
    return !a->point.empty() && a->point == b->point ? 1 : 0;
}

int setIntParam(OSSL_PARAM* params, const char* name, int value)
{
    OSSL_PARAM* p = OSSL_PARAM_locate(params, name);
    return p == nullptr || OSSL_PARAM_set_int(p, value) == 1 ? 1 : 0;
}

int setTextParam(OSSL_PARAM* params, const char* name, const char* value)
{
    OSSL_PARAM* p = OSSL_PARAM_locate(params, name);
    return p == nullptr || OSSL_PARAM_set_utf8_string(p, value) == 1 ? 1 : 0;
}

int setPointParam(OSSL_PARAM* params, const char* name, const Key& key)
{
    OSSL_PARAM* p = OSSL_PARAM_locate(params, name);
    if (p == nullptr) return 1;
    return !key.point.empty() &&
                   OSSL_PARAM_set_octet_string(p, key.point.data(), key.point.size()) == 1
               ? 1
               : 0;
}

int getKeyParams(void* keydata, OSSL_PARAM params[])
{
    const Key* key = asKey(keydata);
    if (key == nullptr) return 0;
    return setIntParam(params, OSSL_PKEY_PARAM_BITS, kBits) &&
           setIntParam(params, OSSL_PKEY_PARAM_SECURITY_BITS, kSecurityBits) &&
           setIntParam(params, OSSL_PKEY_PARAM_MAX_SIZE, static_cast<int>(kMaxSignatureSize)) &&
           setTextParam(params, OSSL_PKEY_PARAM_DEFAULT_DIGEST, kDefaultDigest) &&
           setTextParam(params, OSSL_PKEY_PARAM_GROUP_NAME, kGroupName) &&
           setPointParam(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, *key) &&
           setPointParam(params, OSSL_PKEY_PARAM_PUB_KEY, *key);
}

const OSSL_PARAM* gettableKeyParams(void* /*provctx*/)
{
    static const OSSL_PARAM kGettable[] = {
        OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
        OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
        OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
        OSSL_PARAM_END,
    };
    return kGettable;
}

const OSSL_PARAM* publicKeyTypes(int selection)
{
    static const OSSL_PARAM kTypes[] = {
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
        OSSL_PARAM_END,
    };
    return (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 ? kTypes : nullptr;
}

// Another provider's public key, to be compared with a key of the module; a private half
// that comes with it is not taken.
int importKey(void* keydata, int selection, const OSSL_PARAM params[])
{
    Key* key = asKey(keydata);
    if (key == nullptr || (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0) return 0;
    const OSSL_PARAM* group = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
    const char* groupName = nullptr;
    if (group != nullptr && (OSSL_PARAM_get_utf8_string_ptr(group, &groupName) != 1 ||
                             strcasecmp(groupName, kGroupName) != 0))
        return 0;
    const OSSL_PARAM* pub = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PUB_KEY);
    const void* point = nullptr;
    std::size_t length = 0;
    if (pub == nullptr || OSSL_PARAM_get_octet_string_ptr(pub, &point, &length) != 1) return 0;
    auto imported =
        PublicOnlyKey(*key->context, ByteSpan(static_cast<const std::uint8_t*>(point), length));
    if (!imported) return 0;
    *key = std::move(**imported);
    return 1;
}

int exportKey(void* keydata, int selection, OSSL_CALLBACK* callback, void* callbackArg)
{
    const Key* key = asKey(keydata);
    if (key == nullptr || key->point.empty()) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0) {
        if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0)
            RaiseError(*key->context, Reason::Unsupported,
                       "the private key of the key module never leaves the module");
        return 0;
    }
    Bytes point = key->point;
    OSSL_PARAM params[] = {
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kGroupName), 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_END,
    };
    return callback(params, callbackArg);
}

const char* operationName(int operation)
{
    return operation == OSSL_OP_SIGNATURE || operation == OSSL_OP_ASYM_CIPHER ? kOperationName
                                                                              : nullptr;
}

}  // namespace

const OSSL_DISPATCH kKeyManagement[] = {
    Entry(OSSL_FUNC_KEYMGMT_NEW, &newKey),
    Entry(OSSL_FUNC_KEYMGMT_FREE, &freeKey),
    Entry(OSSL_FUNC_KEYMGMT_LOAD, &loadKey),
    Entry(OSSL_FUNC_KEYMGMT_DUP, &dupKey),
    Entry(OSSL_FUNC_KEYMGMT_HAS, &hasKey),
    Entry(OSSL_FUNC_KEYMGMT_MATCH, &matchKeys),
    Entry(OSSL_FUNC_KEYMGMT_GET_PARAMS, &getKeyParams),
    Entry(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, &gettableKeyParams),
    Entry(OSSL_FUNC_KEYMGMT_IMPORT, &importKey),
    Entry(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, &publicKeyTypes),
    Entry(OSSL_FUNC_KEYMGMT_EXPORT, &exportKey),
    Entry(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, &publicKeyTypes),
    Entry(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, &operationName),
    {0, nullptr},
};

}  // namespace vimo::provider
