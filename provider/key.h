// SPDX-License-Identifier: Apache-2.0
// The provider's SM2 key object: the public half as the module exported it, and for a key
// of the module the session that reaches the private half.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "context.h"
#include "module_session.h"
#include "sm2.h"
#include "uri.h"

namespace vimo::provider {

struct Key {
    const Context* context = nullptr;
    /// The module's session; none for a public key that came from elsewhere.
    std::shared_ptr<ModuleSession> session;
    /// SigningKey or EncryptionKey for a key of the module.
    std::optional<ObjectKind> object;
    PublicKey publicKey;
    /// 04 ‖ x ‖ y.
    Bytes point;

    /// Whether the module can sign with this key's private half.
    bool CanSign() const noexcept { return session && object == ObjectKind::SigningKey; }
};

/// What the store hands to the key management to load a key: the store's key object, with
/// a tag that a reference from elsewhere does not carry.
struct KeyReference {
    static constexpr std::uint64_t kTag = 0x76696d6f2d6b6579;  // "vimo-key"
    std::uint64_t tag = kTag;
    const Key* key = nullptr;
};

/// The key pair `object` (SigningKey or EncryptionKey) of the logged-in `session`, its
/// public half exported once.
Result<std::unique_ptr<Key>> LoadModuleKey(const Context& context,
                                           std::shared_ptr<ModuleSession> session,
                                           ObjectKind object);

/// A public key alone, from its point.
Result<std::unique_ptr<Key>> PublicOnlyKey(const Context& context, ByteSpan point);

}  // namespace vimo::provider
