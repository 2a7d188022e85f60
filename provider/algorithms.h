// SPDX-License-Identifier: Apache-2.0
// The provider's algorithms, as dispatch tables for OpenSSL.
#pragma once

#include <openssl/core.h>

namespace vimo::provider {

/// The key type: OpenSSL's own SM2 names, so that keys of the module compare with SM2 keys
/// of certificates and files.
inline constexpr const char* kKeyTypeNames = "SM2:1.2.156.10197.1.301";
/// The signature and the asymmetric cipher go by a name of their own, which the key type
/// points OpenSSL to: no other provider's SM2 operation is ever chosen for a key of the
/// module, and this provider's operations are never chosen for another provider's keys.
inline constexpr const char* kOperationName = "VIMO-SM2";

extern const OSSL_DISPATCH kKeyManagement[];
extern const OSSL_DISPATCH kSignature[];
extern const OSSL_DISPATCH kAsymmetricCipher[];
extern const OSSL_DISPATCH kStoreLoader[];
extern const OSSL_DISPATCH kPrivateKeyEncoder[];

/// Casts a typed function to the untyped slot of an OSSL_DISPATCH entry.
template <class Function>
OSSL_DISPATCH Entry(int id, Function* function)
{
    return {id, reinterpret_cast<void (*)()>(function)};
}

}  // namespace vimo::provider
