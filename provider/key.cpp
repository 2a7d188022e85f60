// SPDX-License-Identifier: Apache-2.0
#include "key.h"

namespace vimo::provider {

Result<std::unique_ptr<Key>> LoadModuleKey(const Context& context,
                                           std::shared_ptr<ModuleSession> session,
                                           ObjectKind object)
{
    auto pem = session->ExportPublicKey(object == ObjectKind::SigningKey);
    if (!pem) return std::unexpected(pem.error());
    auto publicKey = PublicKeyFromPem(context.libctx, *pem);
    if (!publicKey) return std::unexpected(publicKey.error());
    auto point = PublicPoint(publicKey->get());
    if (!point) return std::unexpected(point.error());
    auto key = std::make_unique<Key>();
    key->context = &context;
    key->session = std::move(session);
    key->object = object;
    key->publicKey = std::move(*publicKey);
    key->point = std::move(*point);
    return key;
}

Result<std::unique_ptr<Key>> PublicOnlyKey(const Context& context, ByteSpan point)
{
    auto publicKey = PublicKeyFromPoint(context.libctx, point);
    if (!publicKey) return std::unexpected(publicKey.error());
    auto key = std::make_unique<Key>();
    key->context = &context;
    key->publicKey = std::move(*publicKey);
    key->point.assign(point.begin(), point.end());
    return key;
}

}  // namespace vimo::provider
