// SPDX-License-Identifier: Apache-2.0
#include "sm2.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <string>

#include "context.h"

namespace vimo::provider {
namespace {

// Calls the free function given as a template argument, so the `unique_ptr` aliases below need no
// stored function pointer.
template <auto Fn>
struct Free {
    void operator()(auto* p) const noexcept { Fn(p); }
};
using Bio = std::unique_ptr<BIO, Free<BIO_free>>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Free<EC_GROUP_free>>;
using Number = std::unique_ptr<BIGNUM, Free<BN_free>>;
using Md = std::unique_ptr<EVP_MD, Free<EVP_MD_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM_free>>;
using Certificate = std::unique_ptr<X509, Free<X509_free>>;

// Wraps `key` in a shared pointer freed with `EVP_PKEY_free`; a null `key` gives a pointer that
// tests false.
PublicKey own(EVP_PKEY* key)
{
    return PublicKey(key, EVP_PKEY_free);
}

// Builds a Failed error from the step text and the scope's `LastError` text, joined by ": ".
std::unexpected<Error> failed(const ErrorScope& scope, const std::string& step)
{
    return Fail(ErrorKind::Failed, step + ": " + scope.LastError());
}

// `BN_bn2binpad` left-pads to 32 bytes; for example, a 31-byte value gets one leading zero. A
// number that does not fit makes it return -1, which becomes an error.
Result<void> appendNumber(Bytes& out, const BIGNUM* number)
{
    std::array<std::uint8_t, kFieldSize> field{};
    if (BN_bn2binpad(number, field.data(), static_cast<int>(field.size())) < 0)
        return Fail("a curve parameter is longer than 32 bytes");
    out.insert(out.end(), field.begin(), field.end());
    return {};
}

/// a ‖ b ‖ xG ‖ yG of the SM2 curve.
Result<Bytes> curveParameters(OSSL_LIB_CTX* libctx)
{
    // The curve's prime `p` is allocated only because `EC_GROUP_get_curve` writes it. Z uses a, b
    // and the generator only, so the output is 4 × 32 = 128 bytes.
    const ErrorScope scope;
    const Group group(EC_GROUP_new_by_curve_name_ex(libctx, nullptr, NID_sm2));
    const Number p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
    if (!group || !p || !a || !b || !x || !y) return failed(scope, "cannot load the SM2 curve");
    if (EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr) != 1 ||
        EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), x.get(),
                                        y.get(), nullptr) != 1)
        return failed(scope, "cannot read the SM2 curve");
    Bytes out;
    for (const BIGNUM* number : {a.get(), b.get(), x.get(), y.get()})
        if (auto appended = appendNumber(out, number); !appended)
            return std::unexpected(appended.error());
    return out;
}

}  // namespace

// A Bio that cannot be created leads to a null key, so it is reported like unreadable text. A
// readable key that is not SM2 is refused.
Result<PublicKey> PublicKeyFromPem(OSSL_LIB_CTX* libctx, std::string_view pem)
{
    const ErrorScope scope;
    const Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PublicKey key =
        own(bio ? PEM_read_bio_PUBKEY_ex(bio.get(), nullptr, nullptr, nullptr, libctx, nullptr)
                : nullptr);
    if (!key) return Fail(ErrorKind::InvalidArgument, "the module gave no readable public key");
    if (!EVP_PKEY_is_a(key.get(), "SM2"))
        return Fail(ErrorKind::InvalidArgument, "the module's public key is no SM2 key");
    return key;
}

// The key is built from parameters: the group name "SM2" and the point octets. `EVP_PKEY_fromdata`
// refuses a point that is off the curve or badly encoded, and that is reported as InvalidArgument.
Result<PublicKey> PublicKeyFromPoint(OSSL_LIB_CTX* libctx, ByteSpan point)
{
    const ErrorScope scope;
    const ParamBuilder builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1)
        return failed(scope, "cannot build a public key");
    const Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    const PKeyContext context(EVP_PKEY_CTX_new_from_name(libctx, "SM2", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return Fail(ErrorKind::InvalidArgument, "no point of the SM2 curve");
    return own(key);
}

// The encoded point must be exactly 65 bytes and start with 0x04, the uncompressed form that
// `SignerZ` expects.
Result<Bytes> PublicPoint(const EVP_PKEY* key)
{
    const ErrorScope scope;
    Bytes point(kPointSize);
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                        point.size(), &length) != 1 ||
        length != kPointSize || point[0] != 0x04)
        return failed(scope, "cannot read the public point");
    return point;
}

Result<Bytes> SignerZ(OSSL_LIB_CTX* libctx, ByteSpan id, ByteSpan point)
{
    // ENTL is the ID length in bits in two bytes, so at most 8191 bytes (65528 bits) fit.
    constexpr std::size_t kMaxIdBytes = 0xFFFF / 8;
    if (id.size() > kMaxIdBytes)
        return Fail(ErrorKind::InvalidArgument, "the signer ID is longer than 8191 bytes");
    if (point.size() != kPointSize) return Fail(ErrorKind::InvalidArgument, "bad public point");
    auto curve = curveParameters(libctx);
    if (!curve) return std::unexpected(curve.error());
    // For example, a 16-byte ID gives 128 bits, so ENTL is {0x00, 0x80}.
    const std::size_t bits = id.size() * 8;
    const std::array<std::uint8_t, 2> entl{static_cast<std::uint8_t>(bits >> 8),
                                           static_cast<std::uint8_t>(bits & 0xFF)};
    auto sm3 = Sm3::Start(libctx);
    if (!sm3) return std::unexpected(sm3.error());
    // `subspan(1)` drops the 0x04 prefix, leaving xA ‖ yA as Z requires.
    for (const ByteSpan part : {ByteSpan(entl), id, ByteSpan(*curve), point.subspan(1)})
        if (auto updated = sm3->Update(part); !updated) return std::unexpected(updated.error());
    return sm3->Final();
}

Result<bool> VerifyDigest(OSSL_LIB_CTX* libctx, EVP_PKEY* key, ByteSpan e, ByteSpan signature)
{
    const ErrorScope scope;
    const PKeyContext context(EVP_PKEY_CTX_new_from_pkey(libctx, key, nullptr));
    if (!context || EVP_PKEY_verify_init(context.get()) != 1)
        return failed(scope, "cannot start a verification");
    // Any result other than 1 is false, including a malformed signature; only a failed setup is an
    // error.
    return EVP_PKEY_verify(context.get(), signature.data(), signature.size(), e.data(), e.size()) ==
           1;
}

// The encryption is called twice: first with a null output to learn the maximum length, then to
// encrypt. The output is then shrunk to the length actually written.
Result<Bytes> EncryptTo(OSSL_LIB_CTX* libctx, EVP_PKEY* key, ByteSpan plaintext)
{
    const ErrorScope scope;
    const PKeyContext context(EVP_PKEY_CTX_new_from_pkey(libctx, key, nullptr));
    std::size_t length = 0;
    if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
        EVP_PKEY_encrypt(context.get(), nullptr, &length, plaintext.data(), plaintext.size()) != 1)
        return failed(scope, "cannot start an encryption");
    Bytes out(length);
    if (EVP_PKEY_encrypt(context.get(), out.data(), &length, plaintext.data(), plaintext.size()) !=
        1)
        return failed(scope, "SM2 encryption failed");
    out.resize(length);
    return out;
}

Result<Bytes> CertificateDer(OSSL_LIB_CTX* libctx, std::string_view pem)
{
    const ErrorScope scope;
    const Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // The certificate object is created in `libctx` and read into in place. Only the first
    // certificate of the text is read.
    Certificate certificate(X509_new_ex(libctx, nullptr));
    X509* read = certificate ? certificate.get() : nullptr;
    if (!bio || read == nullptr || PEM_read_bio_X509(bio.get(), &read, nullptr, nullptr) == nullptr)
        return Fail(ErrorKind::InvalidArgument, "the module's certificate cannot be read");
    unsigned char* der = nullptr;
    // `i2d_X509` allocates `der` itself, so the bytes are copied out and then freed with
    // `OPENSSL_free`.
    const int length = i2d_X509(certificate.get(), &der);
    if (length <= 0) return failed(scope, "cannot encode the certificate");
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

Result<Sm3> Sm3::Start(OSSL_LIB_CTX* libctx)
{
    const ErrorScope scope;
    const Md md(EVP_MD_fetch(libctx, "SM3", nullptr));
    // The digest context is allocated before the fetch result is checked; if either step failed,
    // the error names both as "cannot start SM3".
    Sm3 digest(EVP_MD_CTX_new());
    if (!md || !digest.m_context ||
        EVP_DigestInit_ex2(digest.m_context.get(), md.get(), nullptr) != 1)
        return failed(scope, "cannot start SM3");
    return digest;
}

// On a failed allocation or copy, the new object is left empty, so its `operator bool` reports
// false and `Update`/`Final` fail.
Sm3::Sm3(const Sm3& other) : m_context(EVP_MD_CTX_new())
{
    if (m_context &&
        (!other.m_context || EVP_MD_CTX_copy_ex(m_context.get(), other.m_context.get()) != 1))
        m_context.reset();
}

Result<void> Sm3::Update(ByteSpan data)
{
    const ErrorScope scope;
    if (!m_context || EVP_DigestUpdate(m_context.get(), data.data(), data.size()) != 1)
        return failed(scope, "SM3 failed");
    return {};
}

Result<Bytes> Sm3::Final()
{
    const ErrorScope scope;
    // SM3 must write exactly 32 bytes; any other length is an error.
    Bytes digest(kFieldSize);
    unsigned int length = 0;
    if (!m_context || EVP_DigestFinal_ex(m_context.get(), digest.data(), &length) != 1 ||
        length != kFieldSize)
        return failed(scope, "SM3 failed");
    return digest;
}

}  // namespace vimo::provider
