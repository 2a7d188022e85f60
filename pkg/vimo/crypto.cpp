// SPDX-License-Identifier: Apache-2.0
// The only file of vimo that includes OpenSSL.
#include "crypto.h"

#include <openssl/asn1t.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

namespace vimo {

// Overwrites the buffer through OPENSSL_cleanse, which the compiler may not drop as a dead store.
// A null pointer or a zero size does nothing, so callers can pass an empty buffer unchecked.
void WipeMemory(void* data, std::size_t size) noexcept
{
    if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace vimo

// GM/T 0009 SM2 ciphertext: SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash,
// OCTET STRING cipher }. OpenSSL keeps its own template internal, so this file has one.
extern "C" {
// The C layout of one SM2 ciphertext record. The ASN1_SEQUENCE template below, not this
// declaration, fixes the DER order of the fields. All four pointers are owned by the record and
// are released by VIMO_SM2_CIPHER_free.
typedef struct {
    ASN1_INTEGER* x;
    ASN1_INTEGER* y;
    ASN1_OCTET_STRING* hash;
    ASN1_OCTET_STRING* cipher;
} VIMO_SM2_CIPHER;
}

namespace {

// Declares new, free, d2i and i2d for the record. IMPLEMENT_ASN1_FUNCTIONS below defines them from
// the template, so VIMO_SM2_CIPHER_new allocates all four fields empty.
DECLARE_ASN1_FUNCTIONS(VIMO_SM2_CIPHER)

ASN1_SEQUENCE(VIMO_SM2_CIPHER) = {
    ASN1_SIMPLE(VIMO_SM2_CIPHER, x, ASN1_INTEGER),
    ASN1_SIMPLE(VIMO_SM2_CIPHER, y, ASN1_INTEGER),
    ASN1_SIMPLE(VIMO_SM2_CIPHER, hash, ASN1_OCTET_STRING),
    ASN1_SIMPLE(VIMO_SM2_CIPHER, cipher, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(VIMO_SM2_CIPHER)

IMPLEMENT_ASN1_FUNCTIONS(VIMO_SM2_CIPHER)

}  // namespace

namespace vimo::crypto {
namespace {

// ---- ownership of OpenSSL objects -------------------------------------------------------

template <auto Fn>
struct Free {
    // Deleter that calls the given OpenSSL free function, so each owner alias below releases its
    // object with the matching routine. Bio uses BIO_free_all, which frees a whole chain.
    void operator()(auto* p) const noexcept { Fn(p); }
};
// Deleter for buffers that OpenSSL allocates for the caller, such as i2d output and the strings
// from PEM_read_bio. These must go back through OPENSSL_free, not delete.
struct FreeOpenSslMemory {
    void operator()(void* p) const noexcept { OPENSSL_free(p); }
};

using PKey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO_free_all>>;
using BigNum = std::unique_ptr<BIGNUM, Free<BN_free>>;
using SecretBigNum = std::unique_ptr<BIGNUM, Free<BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Free<BN_CTX_free>>;
using EcGroup = std::unique_ptr<EC_GROUP, Free<EC_GROUP_free>>;
using EcPoint = std::unique_ptr<EC_POINT, Free<EC_POINT_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG_free>>;
using SpkiInfo = std::unique_ptr<X509_PUBKEY, Free<X509_PUBKEY_free>>;
using EncryptedPkcs8 = std::unique_ptr<X509_SIG, Free<X509_SIG_free>>;
using Pkcs8Info = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free<PKCS8_PRIV_KEY_INFO_free>>;
using CipherAsn1 = std::unique_ptr<VIMO_SM2_CIPHER, Free<VIMO_SM2_CIPHER_free>>;
using OpenSslText = std::unique_ptr<char, FreeOpenSslMemory>;
using OpenSslData = std::unique_ptr<unsigned char, FreeOpenSslMemory>;

// ---- errors ----------------------------------------------------------------------------

// Every queued reason, oldest first; the queue is left empty.
std::string DrainErrorQueue()
{
    // Joins the reasons with "; ". For example, two queued codes give "first reason; second
    // reason".
    std::string text;
    // ERR_get_error pops the oldest code and returns 0 once the queue is empty, which ends the
    // loop.
    while (unsigned long code = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(code);
        std::string item;
        // Some codes have no registered reason string. For those, the fully formatted error text
        // is used instead.
        if (reason != nullptr) {
            item = reason;
        } else {
            char buffer[256];
            ERR_error_string_n(code, buffer, sizeof buffer);
            item = buffer;
        }
        // A reason already present in the text is skipped, so a failure that pushes the same
        // reason at several depths is reported once.
        if (text.find(item) != std::string::npos) continue;
        if (!text.empty()) text += "; ";
        text += item;
    }
    ERR_clear_error();
    return text;
}

/// The error of a failed OpenSSL step: what was attempted, then OpenSSL's reasons.
std::unexpected<Error> OpenSslFailure(std::string_view attempted)
{
    // The result has kind Failed and reads like "SM2 signing: reason; reason". It is just the
    // attempted step when OpenSSL queued nothing.
    std::string message(attempted);
    if (std::string reasons = DrainErrorQueue(); !reasons.empty()) message += ": " + reasons;
    return Fail(ErrorKind::Failed, std::move(message));
}

/// Checks the return code of an OpenSSL call whose success is 1.
Result<void> Check(int rc, std::string_view attempted)
{
    // Only 1 counts as success. OpenSSL calls return 0 or a negative value on failure, and both
    // take the failure path.
    if (rc == 1) return {};
    return OpenSslFailure(attempted);
}

/// Checks an object returned by an OpenSSL constructor and hands it to its owner.
template <class Owner>
Result<Owner> Own(typename Owner::pointer raw, std::string_view attempted)
{
    // A null object becomes a Failed error carrying the queued reasons. Otherwise the unique_ptr
    // type Owner takes ownership, so early returns in the callers free it.
    if (raw == nullptr) return OpenSslFailure(attempted);
    return Owner(raw);
}

/// Leaves the error queue empty when an operation ends, so that reasons pushed by a
/// step that recovered never explain a later, unrelated failure.
struct ErrorQueueScope {
    // Clears on entry too, so that reasons left by an earlier call on this thread are not blamed
    // on this operation. Copying is deleted because each scope clears the queue once on each end.
    ErrorQueueScope() { ERR_clear_error(); }
    ~ErrorQueueScope() { ERR_clear_error(); }
    ErrorQueueScope(const ErrorQueueScope&) = delete;
    ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
};

// Input the caller can correct is reported as InvalidArgument. Failures inside OpenSSL are
// reported as Failed through OpenSslFailure.
std::unexpected<Error> InvalidInput(std::string text)
{
    return Fail(ErrorKind::InvalidArgument, std::move(text));
}

// ---- numbers ---------------------------------------------------------------------------

using Coordinate = std::array<std::uint8_t, kCoordinateSize>;

// Reads the bytes as an unsigned big-endian number. Leading zero bytes add nothing, and an empty
// view yields zero.
Result<BigNum> ToBigNum(ByteView bytes)
{
    return Own<BigNum>(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr),
                       "converting a number");
}

/// A non-negative number of at most 256 bits as 32 big-endian bytes.
Result<Coordinate> ToCoordinate(const BIGNUM* number, std::string_view what)
{
    // Leading zero bytes of the number do not count toward the 32-byte limit. Zero has no bytes,
    // so it encodes as 32 zero bytes.
    if (BN_is_negative(number)) return InvalidInput(std::string(what) + " is negative");
    if (BN_num_bytes(number) > static_cast<int>(kCoordinateSize))
        return InvalidInput(std::string(what) + " is longer than 32 bytes");
    Coordinate out{};
    // BN_bn2binpad left-pads to exactly 32 bytes. For example, a number that needs 31 bytes gets
    // one leading 0x00.
    if (BN_bn2binpad(number, out.data(), static_cast<int>(out.size())) < 0)
        return OpenSslFailure(std::string("converting ") + std::string(what));
    return out;
}

Result<EcGroup> Sm2Group()
{
    // Builds a fresh group object on each call, owned by the caller, so no curve state is shared
    // between operations.
    return Own<EcGroup>(EC_GROUP_new_by_curve_name(NID_sm2), "loading the SM2 curve");
}

// ---- keys ------------------------------------------------------------------------------

std::array<std::uint8_t, 1 + 2 * kCoordinateSize> UncompressedPoint(const PublicKey& key)
{
    // SEC 1 uncompressed encoding: 0x04, then x, then y, for 65 bytes in all. No check that the
    // point lies on the curve is made here.
    std::array<std::uint8_t, 1 + 2 * kCoordinateSize> point{};
    point[0] = 0x04;
    std::copy(key.x.begin(), key.x.end(), point.begin() + 1);
    std::copy(key.y.begin(), key.y.end(), point.begin() + 1 + kCoordinateSize);
    return point;
}

/// An SM2 EVP_PKEY of the public point, and of the scalar when one is given.
Result<PKey> MakeSm2Key(const PublicKey& key, const BIGNUM* scalar)
{
    // Builds an OSSL_PARAM list holding the group name "SM2", the public point and, when a scalar
    // is given, the private scalar. It then turns that list into an EVP_PKEY through the fromdata
    // interface.
    auto builder = Own<ParamBuilder>(OSSL_PARAM_BLD_new(), "preparing SM2 key parameters");
    if (!builder) return std::unexpected(builder.error());
    const auto point = UncompressedPoint(key);
    // Each push returns 1 or 0, so the bitwise AND is 1 only if every push succeeded. Unlike &&,
    // it still runs all of them.
    int pushed = OSSL_PARAM_BLD_push_utf8_string(builder->get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) &
                 OSSL_PARAM_BLD_push_octet_string(builder->get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                                  point.size());
    if (scalar != nullptr) pushed &= OSSL_PARAM_BLD_push_BN(builder->get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar);
    if (auto ok = Check(pushed, "preparing SM2 key parameters"); !ok) return std::unexpected(ok.error());

    auto params = Own<Params>(OSSL_PARAM_BLD_to_param(builder->get()), "preparing SM2 key parameters");
    if (!params) return std::unexpected(params.error());
    auto ctx = Own<PKeyCtx>(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr), "creating an SM2 key context");
    if (!ctx) return std::unexpected(ctx.error());
    if (auto ok = Check(EVP_PKEY_fromdata_init(ctx->get()), "creating an SM2 key"); !ok)
        return std::unexpected(ok.error());
    EVP_PKEY* raw = nullptr;
    // With a scalar, the key is imported as a full key pair so it can decrypt and sign. Without
    // one, only the public half is imported.
    const int selection = scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    if (auto ok = Check(EVP_PKEY_fromdata(ctx->get(), &raw, selection, params->get()), "creating an SM2 key"); !ok)
        return std::unexpected(ok.error());
    // EVP_PKEY_fromdata allocated raw on success, and ownership passes to the returned PKey here.
    return PKey(raw);
}

Result<PKey> MakePublicKey(const PublicKey& key)
{
    // The point is validated here first, so a bad point is reported as InvalidArgument before
    // OpenSSL sees it.
    if (auto ok = CheckPublicKey(key); !ok) return std::unexpected(ok.error());
    return MakeSm2Key(key, nullptr);
}

Result<PKey> MakeKeyPair(const PrivateKey& key)
{
    // d is read as big-endian. Leading zeros are accepted, and the range is not checked here.
    auto scalar = ToBigNum(key.d);
    if (!scalar) return std::unexpected(scalar.error());
    // Ownership moves into a SecretBigNum so that BN_clear_free zeroes the scalar when this
    // function returns, after MakeSm2Key has used it. Releasing the plain owner first avoids
    // freeing it twice.
    SecretBigNum secret(scalar->release());
    return MakeSm2Key(key.pub, secret.get());
}

// Reads one numeric key parameter as exactly 32 big-endian bytes. A value longer than 32 bytes or
// negative is an InvalidArgument error.
Result<Coordinate> BigNumParam(const EVP_PKEY* key, const char* name, std::string_view what)
{
    // Starting from null makes EVP_PKEY_get_bn_param allocate a new BIGNUM. It is held as secret
    // because the parameter may be the private scalar, and it is cleared when freed.
    BIGNUM* raw = nullptr;
    if (auto ok = Check(EVP_PKEY_get_bn_param(key, name, &raw), std::string("reading ") + std::string(what)); !ok)
        return std::unexpected(ok.error());
    SecretBigNum number(raw);
    return ToCoordinate(number.get(), what);
}

// Runs one SM2 public-key encryption or decryption through an EVP_PKEY context. Encryption takes
// plaintext and yields the DER record. Decryption takes that DER record and yields plaintext.
Result<Bytes> PKeyCrypt(bool encrypt, EVP_PKEY* key, ByteView input)
{
    const char* attempted = encrypt ? "SM2 encryption" : "SM2 decryption";
    auto ctx = Own<PKeyCtx>(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), attempted);
    if (!ctx) return std::unexpected(ctx.error());
    // EVP_PKEY_encrypt/decrypt and their init functions share signatures, so one code path serves
    // both directions.
    auto init = encrypt ? EVP_PKEY_encrypt_init : EVP_PKEY_decrypt_init;
    auto run = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    if (auto ok = Check(init(ctx->get()), attempted); !ok) return std::unexpected(ok.error());
    std::size_t size = 0;
    // First pass: a null output buffer makes OpenSSL report an upper bound on the output size in
    // size.
    if (auto ok = Check(run(ctx->get(), nullptr, &size, input.data(), input.size()), attempted); !ok)
        return std::unexpected(ok.error());
    Bytes out(size);
    // Second pass writes the data and sets size to the real length. The result is trimmed to that
    // length below.
    if (auto ok = Check(run(ctx->get(), out.data(), &size, input.data(), input.size()), attempted); !ok) {
        // On failure the buffer may hold partial decrypted data, so it is wiped before it is
        // freed.
        WipeMemory(out.data(), out.size());
        return std::unexpected(ok.error());
    }
    out.resize(size);
    return out;
}

// ---- SM4 -------------------------------------------------------------------------------

template <class Buffer>
Result<Buffer> Sm4Run(bool encrypt, Sm4Mode mode, ByteView key, ByteView iv, ByteView data, bool padding)
{
    // Shared SM4 driver for both directions and both modes. Buffer is SecureBytes for decryption,
    // so the recovered plaintext lands in that type.
    ErrorQueueScope queue;
    if (key.size() != kSm4KeySize) return InvalidInput("SM4 key must be 16 bytes");
    // Only CBC uses an IV. In ECB mode the iv argument is ignored whatever its size, and a null IV
    // is passed to OpenSSL.
    if (mode == Sm4Mode::Cbc && iv.size() != kSm4BlockSize) return InvalidInput("SM4-CBC IV must be 16 bytes");
    // Only padded encryption accepts any length. Unpadded input, and all ciphertext to decrypt,
    // must be whole 16-byte blocks: 30 bytes is rejected, while 32 is accepted.
    if ((!padding || !encrypt) && data.size() % kSm4BlockSize != 0)
        return InvalidInput("data length is not a multiple of the SM4 block size");
    // EVP_CipherUpdate takes int lengths, and the output buffer is one block larger than the
    // input. Both must fit in an int.
    if (data.size() > static_cast<std::size_t>(INT_MAX - kSm4BlockSize)) return InvalidInput("data too long");

    const char* attempted = encrypt ? "SM4 encryption" : "SM4 decryption";
    auto ctx = Own<CipherCtx>(EVP_CIPHER_CTX_new(), attempted);
    if (!ctx) return std::unexpected(ctx.error());
    const EVP_CIPHER* cipher = mode == Sm4Mode::Ecb ? EVP_sm4_ecb() : EVP_sm4_cbc();
    const unsigned char* ivData = mode == Sm4Mode::Cbc ? iv.data() : nullptr;
    if (auto ok = Check(EVP_CipherInit_ex(ctx->get(), cipher, nullptr, key.data(), ivData, encrypt ? 1 : 0),
                        attempted);
        !ok)
        return std::unexpected(ok.error());
    if (auto ok = Check(EVP_CIPHER_CTX_set_padding(ctx->get(), padding ? 1 : 0), attempted); !ok)
        return std::unexpected(ok.error());

    // Padded encryption adds between 1 and 16 bytes, so one extra block is always enough. For
    // example, 32 bytes in gives 48 bytes out. Decryption never grows the data.
    Buffer out(data.size() + kSm4BlockSize);
    int written = 0;
    int last = 0;
    if (auto ok = Check(EVP_CipherUpdate(ctx->get(), out.data(), &written, data.data(), static_cast<int>(data.size())),
                        attempted);
        !ok)
        return std::unexpected(ok.error());
    // Final writes after the bytes from Update. When decrypting with padding, it checks and strips
    // the padding. A wrong key or corrupted data usually fails here, which the message says.
    if (auto ok = Check(EVP_CipherFinal_ex(ctx->get(), out.data() + written, &last),
                        encrypt ? "SM4 encryption" : "SM4 decryption (bad padding or key)");
        !ok)
        return std::unexpected(ok.error());
    // Trims to the bytes actually produced. For example, 48 bytes of padded ciphertext holding a
    // 32-byte message end at 32.
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Two characters per byte, high nibble first. For example, 0x3c gives "3c", and an empty view
// gives an empty string.
std::string HexWith(const char* digits, ByteView data)
{
    std::string text;
    text.reserve(data.size() * 2);
    for (std::uint8_t byte : data) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

// Returns -1 for anything that is not a hex digit, which FromHex turns into an InvalidArgument
// error.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---- random ----------------------------------------------------------------------------

Result<Bytes> RandomBytes(std::size_t n)
{
    // RAND_bytes takes an int count, so requests above INT_MAX are refused before the buffer is
    // allocated.
    ErrorQueueScope queue;
    if (n > static_cast<std::size_t>(INT_MAX)) return InvalidInput("too many random bytes requested");
    Bytes out(n);
    if (auto ok = Check(RAND_bytes(out.data(), static_cast<int>(n)), "drawing random bytes"); !ok)
        return std::unexpected(ok.error());
    return out;
}

// Draws from OpenSSL's separate private generator, RAND_priv_bytes, into SecureBytes. This is for
// values that must stay secret, such as keys.
Result<SecureBytes> RandomSecret(std::size_t n)
{
    ErrorQueueScope queue;
    if (n > static_cast<std::size_t>(INT_MAX)) return InvalidInput("too many random bytes requested");
    SecureBytes out(n);
    if (auto ok = Check(RAND_priv_bytes(out.data(), static_cast<int>(n)), "drawing random bytes"); !ok)
        return std::unexpected(ok.error());
    return out;
}

// Builds each candidate from four random bytes, read big-endian. A candidate at or above limit is
// redrawn, so the loop ends only on an accepted value or a RandomBytes error.
Result<std::uint32_t> RandomBelow(std::uint32_t bound)
{
    if (bound == 0) return InvalidInput("random bound must be positive");
    // Rejecting the top partial range keeps every residue equally likely.
    const std::uint64_t range = std::uint64_t{1} << 32;
    // For example, with bound 3, 2^32 mod 3 is 1, so limit is 4294967295 and only that single top
    // value is redrawn. Bound 1 gives limit 2^32, accepts everything and returns 0. The 64-bit
    // type is needed because 2^32 does not fit in 32 bits.
    const std::uint64_t limit = range - range % bound;
    for (;;) {
        auto bytes = RandomBytes(sizeof(std::uint32_t));
        if (!bytes) return std::unexpected(bytes.error());
        std::uint32_t value = 0;
        for (std::uint8_t b : *bytes) value = (value << 8) | b;
        if (value < limit) return value % bound;
    }
}

// ---- SM2 -------------------------------------------------------------------------------

Result<PrivateKey> GenerateSm2Key()
{
    // EVP_PKEY_Q_keygen creates a random SM2 key pair. The scalar and both public coordinates are
    // then read back as 32-byte arrays.
    ErrorQueueScope queue;
    auto key = Own<PKey>(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), "generating an SM2 key pair");
    if (!key) return std::unexpected(key.error());
    auto d = BigNumParam(key->get(), OSSL_PKEY_PARAM_PRIV_KEY, "the private scalar");
    auto x = BigNumParam(key->get(), OSSL_PKEY_PARAM_EC_PUB_X, "the public x");
    auto y = BigNumParam(key->get(), OSSL_PKEY_PARAM_EC_PUB_Y, "the public y");
    // All three reads run before any error is returned, and an error in d is reported first.
    if (!d) return std::unexpected(d.error());
    if (!x) return std::unexpected(x.error());
    if (!y) return std::unexpected(y.error());
    PrivateKey out;
    out.d.assign(d->begin(), d->end());
    // The temporary fixed-size copy of the scalar is wiped once out.d holds it.
    WipeMemory(d->data(), d->size());
    out.pub.x = *x;
    out.pub.y = *y;
    return out;
}

// Accepts a big-endian scalar of any byte length, checks its range against the SM2 order and
// recomputes the public point from it.
Result<PrivateKey> PrivateKeyFromScalar(ByteView d)
{
    ErrorQueueScope queue;
    auto group = Sm2Group();
    if (!group) return std::unexpected(group.error());
    auto scalarOrError = ToBigNum(d);
    if (!scalarOrError) return std::unexpected(scalarOrError.error());
    SecretBigNum scalar(scalarOrError->release());

    // SM2 private keys lie in [1, n - 2].
    auto limit = Own<BigNum>(BN_dup(EC_GROUP_get0_order(group->get())), "reading the SM2 order");
    if (!limit) return std::unexpected(limit.error());
    // limit becomes n - 1, and the test below rejects d >= n - 1. So d = n - 1 is refused, d = n -
    // 2 passes, and zero is refused separately.
    if (auto ok = Check(BN_sub_word(limit->get(), 1), "reading the SM2 order"); !ok)
        return std::unexpected(ok.error());
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), limit->get()) >= 0)
        return InvalidInput("SM2 private key is out of range");

    auto ctx = Own<BnCtx>(BN_CTX_new(), "computing the SM2 public key");
    auto point = Own<EcPoint>(EC_POINT_new(group->get()), "computing the SM2 public key");
    auto x = Own<BigNum>(BN_new(), "computing the SM2 public key");
    auto y = Own<BigNum>(BN_new(), "computing the SM2 public key");
    if (!ctx) return std::unexpected(ctx.error());
    if (!point) return std::unexpected(point.error());
    if (!x) return std::unexpected(x.error());
    if (!y) return std::unexpected(y.error());
    // Passing the scalar as the generator multiplier, with no other point, computes d·G.
    if (auto ok = Check(EC_POINT_mul(group->get(), point->get(), scalar.get(), nullptr, nullptr, ctx->get()),
                        "computing the SM2 public key");
        !ok)
        return std::unexpected(ok.error());
    if (auto ok = Check(EC_POINT_get_affine_coordinates(group->get(), point->get(), x->get(), y->get(), ctx->get()),
                        "computing the SM2 public key");
        !ok)
        return std::unexpected(ok.error());

    auto px = ToCoordinate(x->get(), "the public x");
    auto py = ToCoordinate(y->get(), "the public y");
    // The scalar is re-encoded to exactly 32 bytes. For example, a 1-byte input 0x05 becomes 31
    // zero bytes and then 0x05, and a 33-byte input with a leading 0x00 loses that byte.
    auto pd = ToCoordinate(scalar.get(), "the private scalar");
    if (!px) return std::unexpected(px.error());
    if (!py) return std::unexpected(py.error());
    if (!pd) return std::unexpected(pd.error());
    PrivateKey out;
    out.d.assign(pd->begin(), pd->end());
    WipeMemory(pd->data(), pd->size());
    out.pub.x = *px;
    out.pub.y = *py;
    return out;
}

// Accepts a point only if both coordinates are below the field prime p, the point lies on the SM2
// curve, and it is not the point at infinity.
Result<void> CheckPublicKey(const PublicKey& key)
{
    ErrorQueueScope queue;
    auto group = Sm2Group();
    if (!group) return std::unexpected(group.error());
    auto ctx = Own<BnCtx>(BN_CTX_new(), "checking an SM2 public key");
    auto p = Own<BigNum>(BN_new(), "checking an SM2 public key");
    auto x = ToBigNum(key.x);
    auto y = ToBigNum(key.y);
    auto point = Own<EcPoint>(EC_POINT_new(group->get()), "checking an SM2 public key");
    if (!ctx) return std::unexpected(ctx.error());
    if (!p) return std::unexpected(p.error());
    if (!x) return std::unexpected(x.error());
    if (!y) return std::unexpected(y.error());
    if (!point) return std::unexpected(point.error());
    // Only p is read, because a and b are not needed for the range test.
    if (auto ok = Check(EC_GROUP_get_curve(group->get(), p->get(), nullptr, nullptr, ctx->get()),
                        "reading the SM2 curve");
        !ok)
        return std::unexpected(ok.error());
    // Requiring each coordinate to be below p accepts only the canonical form of each field
    // element.
    const bool inField = BN_cmp(x->get(), p->get()) < 0 && BN_cmp(y->get(), p->get()) < 0;
    // Short-circuiting means the coordinates are set only when both are in range. Every failure
    // here yields the same InvalidArgument message, and the reasons OpenSSL queued are discarded
    // when the scope ends.
    if (!inField || EC_POINT_set_affine_coordinates(group->get(), point->get(), x->get(), y->get(), ctx->get()) != 1 ||
        EC_POINT_is_on_curve(group->get(), point->get(), ctx->get()) != 1 ||
        EC_POINT_is_at_infinity(group->get(), point->get()) == 1)
        return InvalidInput("public key is not a point of the SM2 curve");
    return {};
}

// Encrypts to the raw C1 || C3 || C2 layout: 0x04, x, y, the hash, then the masked data. OpenSSL
// produces the DER record, which is decoded and laid out again here.
Result<Bytes> Sm2Encrypt(const PublicKey& key, ByteView plaintext)
{
    ErrorQueueScope queue;
    auto pkey = MakePublicKey(key);
    if (!pkey) return std::unexpected(pkey.error());
    auto der = PKeyCrypt(true, pkey->get(), plaintext);
    if (!der) return std::unexpected(der.error());
    // Decoding pads x and y back to 32 bytes each, because DER INTEGERs drop leading zero bytes.
    auto record = DecodeSm2Cipher(*der);
    if (!record) return std::unexpected(record.error());

    Bytes out;
    // With a 32-byte hash, a 10-byte message comes out as 1 + 64 + 32 + 10 = 107 bytes, because
    // the masked part is as long as the plaintext.
    out.reserve(1 + 2 * kCoordinateSize + record->hash.size() + record->cipher.size());
    out.push_back(0x04);
    out.insert(out.end(), record->x.begin(), record->x.end());
    out.insert(out.end(), record->y.begin(), record->y.end());
    out.insert(out.end(), record->hash.begin(), record->hash.end());
    out.insert(out.end(), record->cipher.begin(), record->cipher.end());
    return out;
}

Result<SecureBytes> Sm2Decrypt(const PrivateKey& key, ByteView ciphertext)
{
    ErrorQueueScope queue;
    // 1 prefix byte, 32 bytes of x, 32 of y and a 32-byte SM3 hash make 97. A ciphertext of
    // exactly 97 bytes has an empty masked part.
    constexpr std::size_t kHeader = 1 + 2 * kCoordinateSize + kSm3Size;
    if (ciphertext.size() < kHeader) return InvalidInput("SM2 ciphertext is shorter than 97 bytes");
    Sm2CipherRecord record;
    // Byte 0 is the point prefix that Sm2Encrypt writes. The copies start after it, and its value
    // is not inspected.
    std::copy_n(ciphertext.begin() + 1, kCoordinateSize, record.x.begin());
    std::copy_n(ciphertext.begin() + 1 + kCoordinateSize, kCoordinateSize, record.y.begin());
    record.hash.assign(ciphertext.begin() + 1 + 2 * kCoordinateSize, ciphertext.begin() + kHeader);
    record.cipher.assign(ciphertext.begin() + kHeader, ciphertext.end());
    // The raw layout is turned back into the DER record, since that is the form PKeyCrypt passes
    // to OpenSSL for decryption.
    auto der = EncodeSm2Cipher(record);
    if (!der) return std::unexpected(der.error());

    auto pkey = MakeKeyPair(key);
    if (!pkey) return std::unexpected(pkey.error());
    auto plain = PKeyCrypt(false, pkey->get(), *der);
    if (!plain) return std::unexpected(plain.error());
    // The plaintext moves into SecureBytes, and the ordinary vector holding it is wiped before it
    // is freed.
    SecureBytes out(plain->begin(), plain->end());
    WipeMemory(plain->data(), plain->size());
    return out;
}

// Signs a precomputed 32-byte digest e, as produced by Sm2Digest, and returns r and s as fixed
// 32-byte values rather than DER.
Result<Signature> Sm2SignDigest(const PrivateKey& key, ByteView e)
{
    ErrorQueueScope queue;
    // OpenSSL answers a digest of another length with a bare 0 and no reason.
    if (e.size() != kSm3Size) return InvalidInput("SM2 digest must be 32 bytes");
    auto pkey = MakeKeyPair(key);
    if (!pkey) return std::unexpected(pkey.error());
    auto ctx = Own<PKeyCtx>(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey->get(), nullptr), "SM2 signing");
    if (!ctx) return std::unexpected(ctx.error());
    if (auto ok = Check(EVP_PKEY_sign_init(ctx->get()), "SM2 signing"); !ok) return std::unexpected(ok.error());
    std::size_t size = 0;
    // First pass: a null buffer makes OpenSSL report the maximum DER signature size.
    if (auto ok = Check(EVP_PKEY_sign(ctx->get(), nullptr, &size, e.data(), e.size()), "SM2 signing"); !ok)
        return std::unexpected(ok.error());
    Bytes der(size);
    if (auto ok = Check(EVP_PKEY_sign(ctx->get(), der.data(), &size, e.data(), e.size()), "SM2 signing"); !ok)
        return std::unexpected(ok.error());
    // DER lengths vary with leading zeros of r and s, so the buffer is trimmed to what was written
    // before decoding.
    der.resize(size);
    return DecodeSm2Signature(der);
}

// Returns true for a valid signature and false for one that does not verify. Any other failure,
// including a bad point or a wrong digest length, is an error.
Result<bool> Sm2VerifyDigest(const PublicKey& key, ByteView e, const Signature& sig)
{
    ErrorQueueScope queue;
    if (e.size() != kSm3Size) return InvalidInput("SM2 digest must be 32 bytes");
    auto pkey = MakePublicKey(key);
    if (!pkey) return std::unexpected(pkey.error());
    // r and s are wrapped back into the DER form that EVP_PKEY_verify expects.
    auto der = EncodeSm2Signature(sig);
    if (!der) return std::unexpected(der.error());
    auto ctx = Own<PKeyCtx>(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey->get(), nullptr), "SM2 verification");
    if (!ctx) return std::unexpected(ctx.error());
    if (auto ok = Check(EVP_PKEY_verify_init(ctx->get()), "SM2 verification"); !ok)
        return std::unexpected(ok.error());
    // EVP_PKEY_verify gives 1 for a match and 0 for a mismatch. Negative values mean the check
    // could not be carried out.
    const int rc = EVP_PKEY_verify(ctx->get(), der->data(), der->size(), e.data(), e.size());
    if (rc == 1) return true;
    if (rc == 0) return false;
    return OpenSslFailure("SM2 verification");
}

// Computes Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), where a, b and the generator
// come from the SM2 curve and each number is 32 bytes. The hashed input is therefore 2 + ID length
// + 192 bytes.
Result<Bytes> Sm2Z(const PublicKey& key, ByteView signerId)
{
    ErrorQueueScope queue;
    // ENTL holds the ID's length in bits in two bytes.
    if (signerId.size() > 0xffff / 8) return InvalidInput("SM2 signer ID is too long");
    auto group = Sm2Group();
    if (!group) return std::unexpected(group.error());
    auto ctx = Own<BnCtx>(BN_CTX_new(), "computing Z");
    auto a = Own<BigNum>(BN_new(), "computing Z");
    auto b = Own<BigNum>(BN_new(), "computing Z");
    auto xG = Own<BigNum>(BN_new(), "computing Z");
    auto yG = Own<BigNum>(BN_new(), "computing Z");
    if (!ctx) return std::unexpected(ctx.error());
    // When both objects failed, the first one's error is reported.
    if (!a || !b) return std::unexpected(a ? b.error() : a.error());
    if (!xG || !yG) return std::unexpected(xG ? yG.error() : xG.error());
    if (auto ok = Check(EC_GROUP_get_curve(group->get(), nullptr, a->get(), b->get(), ctx->get()), "computing Z");
        !ok)
        return std::unexpected(ok.error());
    if (auto ok = Check(EC_POINT_get_affine_coordinates(group->get(), EC_GROUP_get0_generator(group->get()),
                                                        xG->get(), yG->get(), ctx->get()),
                        "computing Z");
        !ok)
        return std::unexpected(ok.error());

    const std::size_t bits = signerId.size() * 8;
    // ENTL is big-endian. For example, a 16-byte ID has 128 bits and gives bytes 0x00, 0x80.
    Bytes input{static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits & 0xff)};
    input.insert(input.end(), signerId.begin(), signerId.end());
    for (const BIGNUM* number : {a->get(), b->get(), xG->get(), yG->get()}) {
        auto bytes = ToCoordinate(number, "a curve parameter");
        if (!bytes) return std::unexpected(bytes.error());
        input.insert(input.end(), bytes->begin(), bytes->end());
    }
    input.insert(input.end(), key.x.begin(), key.x.end());
    input.insert(input.end(), key.y.begin(), key.y.end());
    return Sm3(input);
}

// Computes e = SM3(Z || message) with a fresh stream, ready for Sm2SignDigest or Sm2VerifyDigest.
Result<Bytes> Sm2Digest(const PublicKey& key, ByteView signerId, ByteView message)
{
    auto z = Sm2Z(key, signerId);
    if (!z) return std::unexpected(z.error());
    Sm3Stream digest;
    digest.Update(*z);
    digest.Update(message);
    Bytes e = digest.Final();
    // Sm3Stream::Final signals failure with an empty result, and that is turned into an error
    // here.
    if (e.size() != kSm3Size) return Fail(ErrorKind::Failed, "computing the SM2 digest");
    return e;
}

// ---- SM3 / HMAC ------------------------------------------------------------------------

Bytes Sm3(ByteView data)
{
    // Failure is reported as an empty result rather than an error, so callers check the size. On
    // success the output is resized to the length OpenSSL wrote, 32 bytes for SM3.
    ErrorQueueScope queue;
    Bytes out(kSm3Size);
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sm3(), nullptr) != 1) return {};
    out.resize(size);
    return out;
}

Bytes HmacSm3(ByteView key, ByteView data)
{
    ErrorQueueScope queue;
    // A null key would mean "keep the previous key" to OpenSSL, so an empty key needs
    // a valid address.
    static const unsigned char kNoKey = 0;
    const unsigned char* keyData = key.empty() ? &kNoKey : key.data();
    // Sized for the largest digest OpenSSL supports, then trimmed to the real length. Failure
    // returns an empty result.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (HMAC(EVP_sm3(), keyData, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &size) ==
        nullptr)
        return {};
    out.resize(size);
    return out;
}

// Holds the SM3 digest context. ctx is null if allocation failed, and every Sm3Stream method
// checks that and does nothing or returns empty.
struct Sm3Stream::Impl {
    MdCtx ctx{EVP_MD_CTX_new()};
    void Restart()
    {
        if (ctx) EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr);
    }
};

// Initialising at construction lets the first Update start from a fresh SM3 state without a
// separate start call.
Sm3Stream::Sm3Stream() : m_impl(std::make_unique<Impl>())
{
    m_impl->Restart();
}

// Defined here, where Impl is complete, so that unique_ptr can destroy it. A moved-from stream has
// no Impl: its Update does nothing, and its Final returns empty.
Sm3Stream::~Sm3Stream() = default;
Sm3Stream::Sm3Stream(Sm3Stream&&) noexcept = default;
Sm3Stream& Sm3Stream::operator=(Sm3Stream&&) noexcept = default;

void Sm3Stream::Update(ByteView data)
{
    // Data from successive calls is concatenated, so feeding "ab" then "c" digests the same bytes
    // as feeding "abc" once.
    if (m_impl && m_impl->ctx) EVP_DigestUpdate(m_impl->ctx.get(), data.data(), data.size());
}

Bytes Sm3Stream::Final()
{
    // A stream without a context, whether moved from or failed at allocation, yields an empty
    // digest.
    if (!m_impl || !m_impl->ctx) return {};
    Bytes out(kSm3Size);
    unsigned int size = 0;
    const int rc = EVP_DigestFinal_ex(m_impl->ctx.get(), out.data(), &size);
    // The stream starts over, so it can digest the next message.
    m_impl->Restart();
    // Final runs without an ErrorQueueScope, so it clears the queue itself and leaves no reasons
    // for later calls.
    ERR_clear_error();
    if (rc != 1) return {};
    out.resize(size);
    return out;
}

// ---- SM4 -------------------------------------------------------------------------------

Result<Bytes> Sm4Encrypt(Sm4Mode mode, ByteView key, ByteView iv, ByteView data, bool padding)
{
    // Ciphertext is returned in plain Bytes, while Sm4Decrypt returns plaintext in SecureBytes.
    return Sm4Run<Bytes>(true, mode, key, iv, data, padding);
}

Result<SecureBytes> Sm4Decrypt(Sm4Mode mode, ByteView key, ByteView iv, ByteView data, bool padding)
{
    return Sm4Run<SecureBytes>(false, mode, key, iv, data, padding);
}

// ---- encodings -------------------------------------------------------------------------

std::string ToHex(ByteView data)
{
    return HexWith(kHexLower, data);
}

std::string ToHexUpper(ByteView data)
{
    return HexWith(kHexUpper, data);
}

// Accepts upper, lower and mixed case but no whitespace or prefix. For example, "0aF3" gives
// {0x0a, 0xf3}, and empty text gives no bytes.
Result<Bytes> FromHex(std::string_view text)
{
    if (text.size() % 2 != 0) return InvalidInput("hex text has an odd length");
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = HexValue(text[i]);
        const int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0) return InvalidInput("hex text holds a non-hex character");
        // The first character of each pair is the high nibble.
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

// Produces one unbroken line of standard Base64 with '=' padding.
std::string Base64Encode(ByteView data)
{
    if (data.empty()) return {};
    // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a NUL. For example, 5 bytes
    // need 8 characters and a 9-byte buffer, and the resize drops the NUL.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                     static_cast<int>(data.size()));
    out.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return out;
}

// Decodes one padded Base64 string. Whitespace is stripped only at the two ends, and empty or
// all-whitespace text yields no bytes.
Result<Bytes> Base64Decode(std::string_view text)
{
    ErrorQueueScope queue;
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    if (text.empty()) return Bytes{};
    if (text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(INT_MAX))
        return InvalidInput("base64 text has a bad length");
    // Each 4 characters decode to at most 3 bytes, so this buffer is always large enough.
    Bytes out(text.size() / 4 * 3);
    const int size = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
    if (size < 0) return InvalidInput("base64 text holds a bad character");
    // EVP_DecodeBlock counts the '=' padding as decoded bytes.
    std::size_t padding = 0;
    // For example, "QUI=" makes EVP_DecodeBlock report 3 bytes. One '=' brings the result down to
    // 2 bytes, and "QQ==" gives 1 byte.
    if (text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    out.resize(static_cast<std::size_t>(size) - padding);
    return out;
}

// Time depends on the length alone, not on where the bytes differ. Different lengths return false
// at once, without comparing.
bool ConstantTimeEqual(ByteView a, ByteView b)
{
    if (a.size() != b.size()) return false;
    // Two empty views are equal, and CRYPTO_memcmp is never given their possibly null pointers.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- PEM / DER -------------------------------------------------------------------------

Result<Bytes> PublicKeyToDer(const PublicKey& key)
{
    // Encodes a validated point as a DER SubjectPublicKeyInfo.
    ErrorQueueScope queue;
    auto pkey = MakePublicKey(key);
    if (!pkey) return std::unexpected(pkey.error());
    unsigned char* raw = nullptr;
    // A null output pointer makes i2d_PUBKEY allocate the buffer. OpenSslData frees it once the
    // bytes are copied out.
    const int size = i2d_PUBKEY(pkey->get(), &raw);
    if (size <= 0) return OpenSslFailure("encoding the public key");
    OpenSslData der(raw);
    return Bytes(der.get(), der.get() + size);
}

// Wraps the DER in a PEM block labelled "PUBLIC KEY".
Result<std::string> PublicKeyToPem(const PublicKey& key)
{
    auto der = PublicKeyToDer(key);
    if (!der) return std::unexpected(der.error());
    return ToPem("PUBLIC KEY", *der);
}

// Returns the label and decoded body of the first PEM block in the text. Any text before it is
// skipped, and any header lines are discarded.
Result<PemBlock> FirstPemBlock(std::string_view text)
{
    ErrorQueueScope queue;
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return InvalidInput("PEM text too long");
    // BIO_new_mem_buf reads the caller's text in place, which is fine because the BIO does not
    // outlive this call.
    auto bio = Own<Bio>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), "reading PEM text");
    if (!bio) return std::unexpected(bio.error());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long size = 0;
    const int rc = PEM_read_bio(bio->get(), &name, &header, &data, &size);
    // The outputs are owned right away, so they are freed on the failure path as well as on
    // success.
    OpenSslText ownedName(name);
    OpenSslText ownedHeader(header);
    OpenSslData ownedData(data);
    if (rc != 1) return OpenSslFailure("decoding PEM");
    return PemBlock{std::string(name), Bytes(data, data + size)};
}

// The body is split into 64-character lines and each line ends in "\n". Empty DER gives only the
// BEGIN and END lines.
std::string ToPem(std::string_view label, ByteView der)
{
    constexpr std::size_t kLineLength = 64;
    const std::string body = Base64Encode(der);
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t at = 0; at < body.size(); at += kLineLength) out += body.substr(at, kLineLength) + "\n";
    out += "-----END " + std::string(label) + "-----\n";
    return out;
}

// Returns the point from a SubjectPublicKeyInfo. The algorithm must be id-ecPublicKey, the key
// bits must be a 65-byte uncompressed point, and that point must pass CheckPublicKey on the SM2
// curve.
Result<PublicKey> PublicKeyFromSpki(ByteView der)
{
    ErrorQueueScope queue;
    // The key is taken apart by hand rather than decoded by OpenSSL, which would
    // insist on the curve named in the parameters.
    const unsigned char* cursor = der.data();
    auto spki = Own<SpkiInfo>(d2i_X509_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())),
                              "decoding the SubjectPublicKeyInfo");
    if (!spki) return std::unexpected(spki.error());
    ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* bits = nullptr;
    int bitsLength = 0;
    if (auto ok = Check(X509_PUBKEY_get0_param(&algorithm, &bits, &bitsLength, nullptr, spki->get()),
                        "decoding the SubjectPublicKeyInfo");
        !ok)
        return std::unexpected(ok.error());
    if (OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey)
        return InvalidInput("public key algorithm is not id-ecPublicKey");
    // Compressed points, which are 33 bytes with prefix 0x02 or 0x03, and any other length are
    // rejected.
    if (bitsLength != 1 + 2 * static_cast<int>(kCoordinateSize) || bits[0] != 0x04)
        return InvalidInput("public key is not an uncompressed point");
    PublicKey key;
    std::copy_n(bits + 1, kCoordinateSize, key.x.begin());
    std::copy_n(bits + 1 + kCoordinateSize, kCoordinateSize, key.y.begin());
    if (auto ok = CheckPublicKey(key); !ok) return std::unexpected(ok.error());
    return key;
}

// An empty password means plain PrivateKeyInfo DER. Any other password means
// EncryptedPrivateKeyInfo, read as an X509_SIG and decrypted with PKCS8_decrypt.
Result<PrivateKey> PrivateKeyFromPkcs8(ByteView der, std::string_view password)
{
    ErrorQueueScope queue;
    const unsigned char* cursor = der.data();
    const long size = static_cast<long>(der.size());
    Pkcs8Info info;
    if (password.empty()) {
        auto plain = Own<Pkcs8Info>(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, size), "decoding the PKCS#8 key");
        if (!plain) return std::unexpected(plain.error());
        info = std::move(*plain);
    } else {
        if (password.size() > static_cast<std::size_t>(INT_MAX)) return InvalidInput("password too long");
        auto sealed = Own<EncryptedPkcs8>(d2i_X509_SIG(nullptr, &cursor, size), "decoding the encrypted PKCS#8 key");
        if (!sealed) return std::unexpected(sealed.error());
        // A wrong password surfaces only as a padding or parse failure.
        auto opened = Own<Pkcs8Info>(
            PKCS8_decrypt(sealed->get(), password.data(), static_cast<int>(password.size())),
            "decrypting the PKCS#8 key (wrong password?)");
        if (!opened) return std::unexpected(opened.error());
        info = std::move(*opened);
    }

    auto pkey = Own<PKey>(EVP_PKCS82PKEY(info.get()), "reading the private key");
    if (!pkey) return std::unexpected(pkey.error());
    // Both "SM2" and generic "EC" key types are accepted. Only the scalar is read out.
    if (EVP_PKEY_is_a(pkey->get(), "SM2") != 1 && EVP_PKEY_is_a(pkey->get(), "EC") != 1)
        return InvalidInput("private key is not an EC key");
    auto scalar = BigNumParam(pkey->get(), OSSL_PKEY_PARAM_PRIV_KEY, "the private scalar");
    if (!scalar) return std::unexpected(scalar.error());
    // The public point is recomputed on the SM2 curve from the scalar alone, and the scalar must
    // be in SM2's range. A public key or curve stored in the PKCS#8 data is not used.
    auto key = PrivateKeyFromScalar(*scalar);
    WipeMemory(scalar->data(), scalar->size());
    return key;
}

// Builds the DER record SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING cipher }
// from a raw record.
Result<Bytes> EncodeSm2Cipher(const Sm2CipherRecord& record)
{
    ErrorQueueScope queue;
    if (record.hash.size() > static_cast<std::size_t>(INT_MAX) ||
        record.cipher.size() > static_cast<std::size_t>(INT_MAX))
        return InvalidInput("SM2 ciphertext too long");
    auto asn1 = Own<CipherAsn1>(VIMO_SM2_CIPHER_new(), "encoding the SM2 ciphertext");
    if (!asn1) return std::unexpected(asn1.error());
    auto x = ToBigNum(record.x);
    auto y = ToBigNum(record.y);
    if (!x) return std::unexpected(x.error());
    if (!y) return std::unexpected(y.error());
    VIMO_SM2_CIPHER* fields = asn1->get();
    // The fields were allocated by VIMO_SM2_CIPHER_new, so BN_to_ASN1_INTEGER writes into them in
    // place rather than returning new objects.
    if (BN_to_ASN1_INTEGER(x->get(), fields->x) == nullptr || BN_to_ASN1_INTEGER(y->get(), fields->y) == nullptr)
        return OpenSslFailure("encoding the SM2 ciphertext");
    const int filled =
        ASN1_OCTET_STRING_set(fields->hash, record.hash.data(), static_cast<int>(record.hash.size())) &
        ASN1_OCTET_STRING_set(fields->cipher, record.cipher.data(), static_cast<int>(record.cipher.size()));
    if (auto ok = Check(filled, "encoding the SM2 ciphertext"); !ok) return std::unexpected(ok.error());

    // Two passes: a null output first returns the encoded length, then the second call writes into
    // the buffer and advances cursor.
    const int size = i2d_VIMO_SM2_CIPHER(fields, nullptr);
    if (size <= 0) return OpenSslFailure("encoding the SM2 ciphertext");
    Bytes der(static_cast<std::size_t>(size));
    unsigned char* cursor = der.data();
    if (i2d_VIMO_SM2_CIPHER(fields, &cursor) != size) return OpenSslFailure("encoding the SM2 ciphertext");
    return der;
}

// Parses a DER record. x and y are padded to 32 bytes, so negative values or values over 32 bytes
// are rejected, while hash and cipher are copied with whatever length they have.
Result<Sm2CipherRecord> DecodeSm2Cipher(ByteView der)
{
    ErrorQueueScope queue;
    const unsigned char* cursor = der.data();
    auto asn1 = Own<CipherAsn1>(d2i_VIMO_SM2_CIPHER(nullptr, &cursor, static_cast<long>(der.size())),
                                "decoding the SM2 ciphertext");
    if (!asn1) return std::unexpected(asn1.error());
    const VIMO_SM2_CIPHER* fields = asn1->get();
    auto x = Own<BigNum>(ASN1_INTEGER_to_BN(fields->x, nullptr), "decoding the SM2 ciphertext");
    auto y = Own<BigNum>(ASN1_INTEGER_to_BN(fields->y, nullptr), "decoding the SM2 ciphertext");
    if (!x) return std::unexpected(x.error());
    if (!y) return std::unexpected(y.error());
    auto xBytes = ToCoordinate(x->get(), "the ciphertext's x");
    auto yBytes = ToCoordinate(y->get(), "the ciphertext's y");
    if (!xBytes) return std::unexpected(xBytes.error());
    if (!yBytes) return std::unexpected(yBytes.error());

    const auto octets = [](const ASN1_OCTET_STRING* s) {
        const unsigned char* data = ASN1_STRING_get0_data(s);
        return Bytes(data, data + ASN1_STRING_length(s));
    };
    return Sm2CipherRecord{*xBytes, *yBytes, octets(fields->hash), octets(fields->cipher)};
}

// Converts r and s, read as big-endian, into a DER ECDSA-Sig-Value SEQUENCE of two INTEGERs.
Result<Bytes> EncodeSm2Signature(const Signature& sig)
{
    ErrorQueueScope queue;
    auto asn1 = Own<EcdsaSig>(ECDSA_SIG_new(), "encoding the SM2 signature");
    if (!asn1) return std::unexpected(asn1.error());
    auto r = ToBigNum(sig.r);
    auto s = ToBigNum(sig.s);
    if (!r) return std::unexpected(r.error());
    if (!s) return std::unexpected(s.error());
    // ECDSA_SIG_set0 takes ownership only when it succeeds. The releases therefore come after
    // Check, and on failure r and s are still freed by their owners.
    if (auto ok = Check(ECDSA_SIG_set0(asn1->get(), r->get(), s->get()), "encoding the SM2 signature"); !ok)
        return std::unexpected(ok.error());
    // The signature object owns both numbers now.
    r->release();
    s->release();

    const int size = i2d_ECDSA_SIG(asn1->get(), nullptr);
    if (size <= 0) return OpenSslFailure("encoding the SM2 signature");
    Bytes der(static_cast<std::size_t>(size));
    unsigned char* cursor = der.data();
    if (i2d_ECDSA_SIG(asn1->get(), &cursor) != size) return OpenSslFailure("encoding the SM2 signature");
    return der;
}

// Parses a DER signature into fixed 32-byte r and s. A value that is negative or longer than 32
// bytes is an InvalidArgument error.
Result<Signature> DecodeSm2Signature(ByteView der)
{
    ErrorQueueScope queue;
    const unsigned char* cursor = der.data();
    // OpenSSL's signature decoder queues no reason, so the message carries the expectation.
    auto asn1 = Own<EcdsaSig>(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())),
                              "decoding the SM2 signature: not a DER SEQUENCE of two INTEGERs");
    if (!asn1) return std::unexpected(asn1.error());
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s are borrowed and stay owned by the signature object, which outlives their use here.
    ECDSA_SIG_get0(asn1->get(), &r, &s);
    auto rBytes = ToCoordinate(r, "the signature's r");
    auto sBytes = ToCoordinate(s, "the signature's s");
    if (!rBytes) return std::unexpected(rBytes.error());
    if (!sBytes) return std::unexpected(sBytes.error());
    return Signature{*rBytes, *sBytes};
}

}  // namespace vimo::crypto
