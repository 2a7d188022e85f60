// SPDX-License-Identifier: Apache-2.0
// Internal to the crypto layer, not for programs: the OpenSSL ownership aliases, error
// helpers and number/key helpers shared by the crypto_*.cpp files and by the module's TLS
// and TLCP code (service/transport/), which build on them. With those files it is the only
// place of vimo that includes OpenSSL.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vimo/core/crypto.h"
#include "vimo/core/owner.h"

namespace vimo::crypto::detail {

// ---- ownership of OpenSSL objects -------------------------------------------------------

struct FreeOpenSslMemory {
    void operator()(void* p) const noexcept { OPENSSL_free(p); }
};

using PKey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Free<EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Free<EVP_KDF_CTX_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO_free_all>>;
using BigNum = std::unique_ptr<BIGNUM, Free<BN_free>>;
using SecretBigNum = std::unique_ptr<BIGNUM, Free<BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Free<BN_CTX_free>>;
using EcGroup = std::unique_ptr<EC_GROUP, Free<EC_GROUP_free>>;
using EcPoint = std::unique_ptr<EC_POINT, Free<EC_POINT_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG_free>>;
using Certificate = std::unique_ptr<X509, Free<X509_free>>;
using SpkiInfo = std::unique_ptr<X509_PUBKEY, Free<X509_PUBKEY_free>>;
using EncryptedPkcs8 = std::unique_ptr<X509_SIG, Free<X509_SIG_free>>;
using Pkcs8Info = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free<PKCS8_PRIV_KEY_INFO_free>>;
using OpenSslText = std::unique_ptr<char, FreeOpenSslMemory>;
using OpenSslData = std::unique_ptr<unsigned char, FreeOpenSslMemory>;

// ---- errors ----------------------------------------------------------------------------

/// Every queued reason, oldest first; the queue is left empty.
std::string DrainErrorQueue();

/// The error of a failed OpenSSL step: what was attempted, then OpenSSL's reasons.
std::unexpected<Error> OpenSslFailure(std::string_view attempted);

/// Checks the return code of an OpenSSL call whose success is 1.
Result<void> Check(int rc, std::string_view attempted);

/// Checks an object returned by an OpenSSL constructor and hands it to its owner.
template <class Owner>
Result<Owner> Own(typename Owner::pointer raw, std::string_view attempted)
{
    if (raw == nullptr) return OpenSslFailure(attempted);
    return Owner(raw);
}

/// Leaves the error queue empty when an operation ends, so that reasons pushed by a
/// step that recovered never explain a later, unrelated failure.
struct ErrorQueueScope {
    ErrorQueueScope() { ERR_clear_error(); }
    ~ErrorQueueScope() { ERR_clear_error(); }
    ErrorQueueScope(const ErrorQueueScope&) = delete;
    ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
};

std::unexpected<Error> InvalidInput(std::string text);

// ---- numbers ---------------------------------------------------------------------------

using Coordinate = std::array<std::uint8_t, kCoordinateSize>;

Result<BigNum> ToBigNum(ByteView bytes);

/// A non-negative number of at most 256 bits as 32 big-endian bytes.
Result<Coordinate> ToCoordinate(const BIGNUM* number, std::string_view what);

// ---- keys ------------------------------------------------------------------------------

/// An SM2 EVP_PKEY of the public point, and of the scalar when one is given.
Result<PKey> MakeSm2Key(const PublicKey& key, const BIGNUM* scalar);
/// The public point as an EVP_PKEY, refused when it is not on the curve.
Result<PKey> MakePublicKey(const PublicKey& key);
/// A number parameter of `key` as 32 big-endian bytes; `what` names it in errors.
Result<Coordinate> BigNumParam(const EVP_PKEY* key, const char* name, std::string_view what);

}  // namespace vimo::crypto::detail
