// SPDX-License-Identifier: Apache-2.0
// The OSSL_STORE loader of vimo: URIs. A URI with object= gives that object: a key pair as a
// key of this provider, a certificate as DER. Without object= it gives the URIs of what each
// device holds, as names. Each device is logged in to once, with the user PIN.
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/core_object.h>
#include <openssl/params.h>
#include <openssl/store.h>

#include <deque>
#include <new>
#include <variant>

#include "algorithms.h"
#include "key.h"
#include "pin.h"

namespace vimo::provider {
namespace {

// One URI and its human-readable description, produced when the URI has no object=.
struct NameEntry {
    std::string uri;
    std::string description;
};
// Owns the loaded key; `emit` passes only its raw pointer.
struct KeyEntry {
    std::unique_ptr<Key> key;
};
struct CertificateEntry {
    Bytes der;
};
using StoreEntry = std::variant<NameEntry, KeyEntry, CertificateEntry>;

// `text` keeps the URI as given, for error messages. `prepared` is set on the first load, and
// `entries` is drained one item per load.
struct StoreContext {
    const Context* context = nullptr;
    std::string text;
    Uri uri;
    /// What the application asked for (OSSL_STORE_expect), 0 for anything.
    int expected = 0;
    bool prepared = false;
    std::deque<StoreEntry> entries;
};

StoreContext* asContext(void* ctx)
{
    return static_cast<StoreContext*>(ctx);
}

// The type number `ExportCertificate` takes. Every kind other than root or signing, the encryption
// certificate included, gives 3.
std::uint32_t certificateType(ObjectKind object)
{
    switch (object) {
        case ObjectKind::RootCert:
            return 1;
        case ObjectKind::SigningCert:
            return 2;
        default:
            return 3;
    }
}

// Covers all five kinds; a value outside them returns an empty string.
std::string describe(ObjectKind object)
{
    switch (object) {
        case ObjectKind::SigningKey:
            return "the signing key pair";
        case ObjectKind::EncryptionKey:
            return "the encryption key pair";
        case ObjectKind::SigningCert:
            return "the signing certificate";
        case ObjectKind::EncryptionCert:
            return "the encryption certificate";
        case ObjectKind::RootCert:
            return "the root certificate";
    }
    return {};
}

bool isKey(ObjectKind object)
{
    return object == ObjectKind::SigningKey || object == ObjectKind::EncryptionKey;
}

// The PIN prompt names the device of the opened session, so it has a name even when `device` is
// empty. A failure at open, PIN or login is returned unchanged.
Result<std::shared_ptr<ModuleSession>> logIn(const StoreContext& c,
                                             const std::optional<std::string>& device,
                                             OSSL_PASSPHRASE_CALLBACK* pwCallback, void* pwArg)
{
    auto session = ModuleSession::Open(c.context->libctx, device);
    if (!session) return std::unexpected(session.error());
    auto pin = ObtainPin(c.uri.pinSource, "vimo:device=" + (*session)->Device(), pwCallback, pwArg);
    if (!pin) return std::unexpected(pin.error());
    if (auto in = (*session)->LogIn(*pin); !in) return std::unexpected(in.error());
    return session;
}

Result<StoreEntry> loadObject(const StoreContext& c, std::shared_ptr<ModuleSession> session,
                              ObjectKind object)
{
    // Keys come through `LoadModuleKey`, which keeps the module session.
    if (isKey(object)) {
        auto key = LoadModuleKey(*c.context, std::move(session), object);
        if (!key) return std::unexpected(key.error());
        // A program that wants a public key (-pubin) gets the public half alone, and the
        // module session ends here.
        if (c.expected == OSSL_STORE_INFO_PUBKEY) {
            key = PublicOnlyKey(*c.context, (*key)->point);
            if (!key) return std::unexpected(key.error());
        }
        return KeyEntry{std::move(*key)};
    }
    // Certificates are exported as PEM and handed on as DER.
    auto pem = session->ExportCertificate(certificateType(object));
    if (!pem) return std::unexpected(pem.error());
    auto der = CertificateDer(c.context->libctx, *pem);
    if (!der) return std::unexpected(der.error());
    return CertificateEntry{std::move(*der)};
}

// Whether the device of `session` holds `object`; NotFound means it does not.
Result<bool> holds(ModuleSession& session, ObjectKind object)
{
    // For keys, the public-key export takes true for the signing pair and false for the encryption
    // pair.
    auto found = isKey(object) ? session.ExportPublicKey(object == ObjectKind::SigningKey)
                               : session.ExportCertificate(certificateType(object));
    if (found) return true;
    if (found.error().kind == ErrorKind::NotFound) return false;
    return std::unexpected(found.error());
}

// Logs in once per device, then probes the five kinds in a fixed order, adding a name only for
// those present. Any error other than NotFound aborts the listing.
Result<void> listDevice(StoreContext& c, const std::string& device,
                        OSSL_PASSPHRASE_CALLBACK* pwCallback, void* pwArg)
{
    auto session = logIn(c, device, pwCallback, pwArg);
    if (!session) return std::unexpected(session.error());
    for (const ObjectKind object :
         {ObjectKind::SigningKey, ObjectKind::EncryptionKey, ObjectKind::SigningCert,
          ObjectKind::EncryptionCert, ObjectKind::RootCert}) {
        auto held = holds(**session, object);
        if (!held) return std::unexpected(held.error());
        if (*held)
            c.entries.emplace_back(
                NameEntry{FormatUri(device, object), describe(object) + " of device " + device});
    }
    return {};
}

// With object=, one entry is loaded from the URI's device. Without it, either the URI's device or
// every listed device is walked. The walk stops at the first device that fails.
Result<void> prepare(StoreContext& c, OSSL_PASSPHRASE_CALLBACK* pwCallback, void* pwArg)
{
    if (c.uri.object) {
        auto session = logIn(c, c.uri.device, pwCallback, pwArg);
        if (!session) return std::unexpected(session.error());
        auto entry = loadObject(c, std::move(*session), *c.uri.object);
        if (!entry) return std::unexpected(entry.error());
        c.entries.push_back(std::move(*entry));
        return {};
    }
    // A single named device is wrapped as a one-element list, so both cases share the loop.
    auto devices = c.uri.device ? Result<std::vector<std::string>>({*c.uri.device})
                                : ListDevices(c.context->libctx);
    if (!devices) return std::unexpected(devices.error());
    for (const std::string& device : *devices)
        if (auto listed = listDevice(c, device, pwCallback, pwArg); !listed) return listed;
    return {};
}

// The params point into `entry` and into locals, so they are only valid during the callback.
int emit(const StoreEntry& entry, OSSL_CALLBACK* objectCallback, void* objectArg)
{
    // `type` is overwritten in each branch before the params take its address.
    int type = OSSL_OBJECT_UNKNOWN;
    if (const auto* name = std::get_if<NameEntry>(&entry)) {
        type = OSSL_OBJECT_NAME;
        const OSSL_PARAM params[] = {
            OSSL_PARAM_int(OSSL_OBJECT_PARAM_TYPE, &type),
            OSSL_PARAM_utf8_string(OSSL_OBJECT_PARAM_DATA, const_cast<char*>(name->uri.c_str()),
                                   name->uri.size()),
            OSSL_PARAM_utf8_string(OSSL_OBJECT_PARAM_DESC,
                                   const_cast<char*>(name->description.c_str()),
                                   name->description.size()),
            OSSL_PARAM_END,
        };
        return objectCallback(params, objectArg);
    }
    if (const auto* key = std::get_if<KeyEntry>(&entry)) {
        type = OSSL_OBJECT_PKEY;
        // The reference passed is the bytes of a `KeyReference` holding the `Key` pointer.
        KeyReference reference;
        reference.key = key->key.get();
        const OSSL_PARAM params[] = {
            OSSL_PARAM_int(OSSL_OBJECT_PARAM_TYPE, &type),
            OSSL_PARAM_utf8_string(OSSL_OBJECT_PARAM_DATA_TYPE, const_cast<char*>("SM2"), 3),
            OSSL_PARAM_octet_string(OSSL_OBJECT_PARAM_REFERENCE, &reference, sizeof reference),
            OSSL_PARAM_END,
        };
        return objectCallback(params, objectArg);
    }
    const auto& certificate = std::get<CertificateEntry>(entry);
    type = OSSL_OBJECT_CERT;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_int(OSSL_OBJECT_PARAM_TYPE, &type),
        OSSL_PARAM_octet_string(OSSL_OBJECT_PARAM_DATA,
                                const_cast<std::uint8_t*>(certificate.der.data()),
                                certificate.der.size()),
        OSSL_PARAM_END,
    };
    return objectCallback(params, objectArg);
}

// The URI is parsed before anything is allocated. A bad URI raises BadUri with the URI text and
// opens nothing. The module is not contacted until the first load.
void* openStore(void* provctx, const char* uri)
{
    const auto* context = static_cast<const Context*>(provctx);
    auto parsed = ParseUri(uri);
    if (!parsed) {
        RaiseError(*context, Reason::BadUri, std::string(uri) + ": " + parsed.error().message);
        return nullptr;
    }
    auto* c = new (std::nothrow) StoreContext;
    if (c == nullptr) return nullptr;
    c->context = context;
    c->text = uri;
    c->uri = std::move(*parsed);
    return c;
}

// The first call does all the work: it logs in and loads or lists everything. `prepared` is set
// first, so a failure is not retried. A wrong PIN maps to WrongPin and every other failure to
// Module. Exceptions are caught so they never reach OpenSSL. The queue is cleared on failure, so
// `storeEof` then reports the end. Each call emits one queued entry, and an empty queue returns 0.
int loadStore(void* ctx, OSSL_CALLBACK* objectCallback, void* objectArg,
              OSSL_PASSPHRASE_CALLBACK* pwCallback, void* pwArg)
{
    StoreContext* c = asContext(ctx);
    if (c == nullptr) return 0;
    if (!c->prepared) {
        c->prepared = true;
        try {
            if (auto ready = prepare(*c, pwCallback, pwArg); !ready) {
                const Reason reason = ready.error().kind == ErrorKind::PinIncorrect
                                          ? Reason::WrongPin
                                          : Reason::Module;
                RaiseError(*c->context, reason, c->text + ": " + ready.error().message);
                c->entries.clear();
                return 0;
            }
        } catch (const std::exception& e) {
            RaiseError(*c->context, Reason::Module, c->text + ": " + e.what());
            c->entries.clear();
            return 0;
        }
    }
    if (c->entries.empty()) return 0;
    // The entry is moved out before `pop_front`, which would destroy it.
    const StoreEntry entry = std::move(c->entries.front());
    c->entries.pop_front();
    return emit(entry, objectCallback, objectArg);
}

// Before the first load this returns 0, so OpenSSL calls load, which prepares the entries; a null
// context counts as the end.
int storeEof(void* ctx)
{
    const StoreContext* c = asContext(ctx);
    return c == nullptr || (c->prepared && c->entries.empty()) ? 1 : 0;
}

// Deleting the context frees any entries not yet emitted, including owned keys.
int closeStore(void* ctx)
{
    delete asContext(ctx);
    return 1;
}

// Only the expected type is read, and other parameters are ignored. It matters only if set before
// the first load, because `loadObject` reads `expected` while preparing.
int setStoreParams(void* ctx, const OSSL_PARAM params[])
{
    StoreContext* c = asContext(ctx);
    if (c == nullptr) return 0;
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_STORE_PARAM_EXPECT);
    return p == nullptr || OSSL_PARAM_get_int(p, &c->expected) == 1 ? 1 : 0;
}

const OSSL_PARAM* settableStoreParams(void* /*provctx*/)
{
    static const OSSL_PARAM kSettable[] = {
        OSSL_PARAM_int(OSSL_STORE_PARAM_EXPECT, nullptr),
        OSSL_PARAM_END,
    };
    return kSettable;
}

}  // namespace

// The store loader's dispatch table, ending in {0, nullptr}.
const OSSL_DISPATCH kStoreLoader[] = {
    Entry(OSSL_FUNC_STORE_OPEN, &openStore),
    Entry(OSSL_FUNC_STORE_LOAD, &loadStore),
    Entry(OSSL_FUNC_STORE_EOF, &storeEof),
    Entry(OSSL_FUNC_STORE_CLOSE, &closeStore),
    Entry(OSSL_FUNC_STORE_SET_CTX_PARAMS, &setStoreParams),
    Entry(OSSL_FUNC_STORE_SETTABLE_CTX_PARAMS, &settableStoreParams),
    {0, nullptr},
};

}  // namespace vimo::provider
