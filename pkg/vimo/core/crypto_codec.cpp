// SPDX-License-Identifier: Apache-2.0
// PEM and DER over OpenSSL: public keys (SubjectPublicKeyInfo), PKCS#8 private keys and the
// GM/T 0009 SM2 ciphertext and signature records.
#include <openssl/asn1t.h>
#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "vimo/core/crypto_openssl.h"

// GM/T 0009 SM2 ciphertext: SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash,
// OCTET STRING cipher }. OpenSSL keeps its own template internal, so this file has one.
extern "C" {
// ASN1_SIMPLE finds each field by name, so the template below, not the order here, fixes the order
// of the encoded SEQUENCE.
typedef struct {
    ASN1_INTEGER* x;
    ASN1_INTEGER* y;
    ASN1_OCTET_STRING* hash;
    ASN1_OCTET_STRING* cipher;
} VIMO_SM2_CIPHER;
}

namespace {

// This declares VIMO_SM2_CIPHER_new, _free, d2i_ and i2d_ and the item. IMPLEMENT_ASN1_FUNCTIONS
// below defines them from the template, and they are used through CipherAsn1 and the encode and
// decode functions.
DECLARE_ASN1_FUNCTIONS(VIMO_SM2_CIPHER)

ASN1_SEQUENCE(VIMO_SM2_CIPHER) =
    {
        ASN1_SIMPLE(VIMO_SM2_CIPHER, x, ASN1_INTEGER),
        ASN1_SIMPLE(VIMO_SM2_CIPHER, y, ASN1_INTEGER),
        ASN1_SIMPLE(VIMO_SM2_CIPHER, hash, ASN1_OCTET_STRING),
        ASN1_SIMPLE(VIMO_SM2_CIPHER, cipher, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(VIMO_SM2_CIPHER)

        IMPLEMENT_ASN1_FUNCTIONS(VIMO_SM2_CIPHER)

}  // namespace

namespace vimo::crypto {
using namespace detail;

namespace {

using CipherAsn1 = std::unique_ptr<VIMO_SM2_CIPHER, Free<VIMO_SM2_CIPHER_free>>;
using Pbes1Params = std::unique_ptr<PBEPARAM, Free<PBEPARAM_free>>;
using Pbes2Params = std::unique_ptr<PBE2PARAM, Free<PBE2PARAM_free>>;
using Pbkdf2Params = std::unique_ptr<PBKDF2PARAM, Free<PBKDF2PARAM_free>>;
using ScryptParams = std::unique_ptr<SCRYPT_PARAMS, Free<SCRYPT_PARAMS_free>>;

/// Most key-derivation work an encrypted PKCS#8 key may ask for: PBKDF2 (or older)
/// iterations, and scrypt's N·r·p. Tools write a few thousand to about a million
/// iterations; ten million of HMAC-SM3 take some 8 s here, while 2^31 would take half an hour.
constexpr std::uint64_t kMaxKeyDerivationIterations = 10'000'000;
// This is N·r·p, refused only above the limit. For example, N = 2^20, r = 16, p = 1 is exactly
// 2^24 and passes, while N = 2^20, r = 8, p = 4 is 2^25 and is refused.
constexpr std::uint64_t kMaxScryptWork = std::uint64_t{1} << 24;

/// PBKDF2 with HMAC-SM3, as keys of the SM standards' tools are protected; OpenSSL 3.0 has
/// the digest but no name for this PRF.
constexpr const char* kHmacWithSm3Oid = "1.2.156.10197.1.401.2";

/// Lets OpenSSL's PBES2 derive keys with HMAC-SM3: names the OID and maps it to SM3, once
/// per process. An OpenSSL that knows the PRF already is left as it is.
void acceptHmacWithSm3()
{
    // A function-local static runs its initializer once, and C++ makes that thread-safe, so
    // concurrent first calls register the OID only once.
    static const bool done = [] {
        int nid = OBJ_txt2nid(kHmacWithSm3Oid);
        // OBJ_create adds the OID to OpenSSL's object table when no earlier call or library
        // already knows it.
        if (nid == NID_undef) nid = OBJ_create(kHmacWithSm3Oid, "hmacWithSM3", "hmacWithSM3");
        // A zero from EVP_PBE_find means no PRF mapping exists. The new entry maps the OID to the
        // SM3 digest with no cipher (-1), which is what PBES2's PBKDF2 needs to run HMAC-SM3.
        if (nid != NID_undef && EVP_PBE_find(EVP_PBE_TYPE_PRF, nid, nullptr, nullptr, nullptr) == 0)
            EVP_PBE_alg_add_type(EVP_PBE_TYPE_PRF, nid, -1, NID_sm3, nullptr);
        return true;
    }();
    (void)done;
}

/// The structure an AlgorithmIdentifier's parameters hold.
template <class Owner>
Result<Owner> unpackParameters(const ASN1_ITEM* item, const X509_ALGOR* algorithm)
{
    // This yields null when the parameters are absent or are not a SEQUENCE of `item`, and Own
    // turns that null into an OpenSSL failure.
    auto* raw = ASN1_TYPE_unpack_sequence(item, algorithm->parameter);
    return Own<Owner>(static_cast<typename Owner::pointer>(raw),
                      "decoding the key-derivation parameters");
}

/// Refuses more than `limit` units of work, the product of the file's own numbers; a number
/// that is negative or whose product does not fit 64 bits is more than any limit.
Result<void> checkWork(std::initializer_list<const ASN1_INTEGER*> factors, std::uint64_t limit,
                       std::string_view what)
{
    // Work starts at 1 and is multiplied by each factor. For example, scrypt with N = 16384, r = 8
    // and p = 1 gives 131072. Once `countable` is false, `&&` skips the remaining reads and
    // multiplications.
    std::uint64_t work = 1;
    bool countable = true;
    for (const ASN1_INTEGER* factor : factors) {
        std::uint64_t value = 0;
        // ASN1_INTEGER_get_uint64 fails on a negative or over-long integer. This, like a missing
        // factor or a product that overflows, sends the count to the "more than" message.
        countable = countable && factor != nullptr &&
                    ASN1_INTEGER_get_uint64(&value, factor) == 1 &&
                    !__builtin_mul_overflow(work, value, &work);
    }
    const std::string bound = std::to_string(limit);
    if (!countable)
        return Fail(ErrorKind::LimitExceeded,
                    "the encrypted key asks for more than " + bound + " " + std::string(what));
    // A count equal to the limit passes. For example, 10'000'000 iterations are accepted and
    // 10'000'001 are refused.
    if (work > limit)
        return Fail(ErrorKind::LimitExceeded, "the encrypted key asks for " + std::to_string(work) +
                                                  " " + std::string(what) + ", more than " + bound);
    return {};
}

Result<void> checkPbes2Cost(const X509_ALGOR* scheme)
{
    // The PBES2 parameters name the key derivation function in `keyfunc` and the encryption scheme
    // separately, and only the derivation's cost is checked.
    auto pbes2 = unpackParameters<Pbes2Params>(ASN1_ITEM_rptr(PBE2PARAM), scheme);
    if (!pbes2) return std::unexpected(pbes2.error());
    const X509_ALGOR* kdf = (*pbes2)->keyfunc;
    switch (OBJ_obj2nid(kdf->algorithm)) {
        case NID_id_pbkdf2: {
            auto params = unpackParameters<Pbkdf2Params>(ASN1_ITEM_rptr(PBKDF2PARAM), kdf);
            if (!params) return std::unexpected(params.error());
            // Only the iteration count matters here. The salt and key length in the PBKDF2
            // parameters do not affect the work.
            return checkWork({(*params)->iter}, kMaxKeyDerivationIterations,
                             "key-derivation iterations");
        }
        case NID_id_scrypt: {
            auto params = unpackParameters<ScryptParams>(ASN1_ITEM_rptr(SCRYPT_PARAMS), kdf);
            if (!params) return std::unexpected(params.error());
            const SCRYPT_PARAMS* p = params->get();
            // All three scrypt numbers must decode as non-negative and their product must fit 64
            // bits, otherwise the key is refused as over the limit.
            return checkWork({p->costParameter, p->blockSize, p->parallelizationParameter},
                             kMaxScryptWork, "units of scrypt work (N*r*p)");
        }
        default:
            return {};  // OpenSSL refuses a derivation it does not know.
    }
}

/// Refuses an encrypted key whose key derivation would run unreasonably long, before any of
/// it runs: PBES2 with PBKDF2 or scrypt, and the iteration count of the older schemes.
Result<void> checkDerivationCost(const X509_SIG* sealed)
{
    const X509_ALGOR* scheme = nullptr;
    // X509_SIG_get0 hands out the algorithm identifier that stays owned by `sealed`. The digest
    // output is not needed, so it is null.
    X509_SIG_get0(sealed, &scheme, nullptr);
    if (OBJ_obj2nid(scheme->algorithm) == NID_pbes2) return checkPbes2Cost(scheme);
    // Any scheme other than PBES2 is decoded as PBEPARAM (salt and iteration count). Parameters of
    // another shape fail to unpack, and the key is refused here.
    auto params = unpackParameters<Pbes1Params>(ASN1_ITEM_rptr(PBEPARAM), scheme);
    if (!params) return std::unexpected(params.error());
    return checkWork({(*params)->iter}, kMaxKeyDerivationIterations, "key-derivation iterations");
}

}  // namespace

// ---- PEM / DER -------------------------------------------------------------------------

Result<Bytes> PublicKeyToDer(const PublicKey& key)
{
    ErrorQueueScope queue;
    // MakePublicKey refuses a point that is not on the curve, so only valid SM2 points reach the
    // encoder.
    auto pkey = MakePublicKey(key);
    if (!pkey) return std::unexpected(pkey.error());
    unsigned char* raw = nullptr;
    // With a null output pointer, i2d_PUBKEY allocates the buffer itself. OpenSslData takes it so
    // it is freed after the bytes are copied.
    const int size = i2d_PUBKEY(pkey->get(), &raw);
    if (size <= 0) return OpenSslFailure("encoding the public key");
    OpenSslData der(raw);
    return Bytes(der.get(), der.get() + size);
}

Result<std::string> PublicKeyToPem(const PublicKey& key)
{
    auto der = PublicKeyToDer(key);
    if (!der) return std::unexpected(der.error());
    return ToPem("PUBLIC KEY", *der);
}

Result<PemBlock> FirstPemBlock(std::string_view text)
{
    ErrorQueueScope queue;
    // BIO_new_mem_buf takes an int length, so longer text is refused before the cast could wrap.
    // The BIO reads `text` in place, so `text` must outlive it.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return InvalidInput("PEM text too long");
    auto bio =
        Own<Bio>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), "reading PEM text");
    if (!bio) return std::unexpected(bio.error());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long size = 0;
    // PEM_read_bio skips any text before the first BEGIN line and reads only that one block.
    const int rc = PEM_read_bio(bio->get(), &name, &header, &data, &size);
    // The three owners take the outputs before `rc` is checked, so whatever PEM_read_bio allocated
    // is freed on both the failure and the success paths.
    OpenSslText ownedName(name);
    OpenSslText ownedHeader(header);
    OpenSslData ownedData(data);
    if (rc != 1) return OpenSslFailure("decoding PEM");
    // The encapsulated header text is dropped, and only the label and the decoded body are
    // returned.
    return PemBlock{std::string(name), Bytes(data, data + size)};
}

std::string ToPem(std::string_view label, ByteView der)
{
    // The Base64 body is cut into lines of 64 characters. For example, 100 bytes of DER give 136
    // characters, written as lines of 64, 64 and 8, and empty DER gives only the BEGIN and END
    // lines.
    constexpr std::size_t kLineLength = 64;
    const std::string body = Base64Encode(der);
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t at = 0; at < body.size(); at += kLineLength)
        out += body.substr(at, kLineLength) + "\n";
    out += "-----END " + std::string(label) + "-----\n";
    return out;
}

Result<void> CheckCertificateDer(ByteView der)
{
    ErrorQueueScope queue;
    // d2i_X509 takes a long length, so larger input is refused before the cast.
    if (der.size() > static_cast<std::size_t>(LONG_MAX))
        return InvalidInput("certificate too long");
    const unsigned char* cursor = der.data();
    auto certificate = Own<Certificate>(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())),
                                        "decoding the X.509 certificate");
    if (!certificate) return std::unexpected(certificate.error());
    // d2i_X509 advances `cursor` past the certificate it parsed, so any byte left before the end
    // means extra data followed it.
    if (cursor != der.data() + der.size())
        return InvalidInput("bytes follow the X.509 certificate");
    return {};
}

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
    // The algorithm OID and the BIT STRING's bytes are pointers into `spki`, which stays alive
    // until this function returns.
    if (auto ok =
            Check(X509_PUBKEY_get0_param(&algorithm, &bits, &bitsLength, nullptr, spki->get()),
                  "decoding the SubjectPublicKeyInfo");
        !ok)
        return std::unexpected(ok.error());
    if (OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey)
        return InvalidInput("public key algorithm is not id-ecPublicKey");
    // The check wants 65 bytes: 0x04 followed by 32 bytes of x and 32 of y. The length is tested
    // first, so `bits[0]` is read only when it exists, and compressed points (33 bytes) are
    // refused.
    if (bitsLength != 1 + 2 * static_cast<int>(kCoordinateSize) || bits[0] != 0x04)
        return InvalidInput("public key is not an uncompressed point");
    PublicKey key;
    std::copy_n(bits + 1, kCoordinateSize, key.x.begin());
    std::copy_n(bits + 1 + kCoordinateSize, kCoordinateSize, key.y.begin());
    // The curve named in the parameters was not read, so this point check is what requires the key
    // to lie on SM2.
    if (auto ok = CheckPublicKey(key); !ok) return std::unexpected(ok.error());
    return key;
}

Result<PrivateKey> PrivateKeyFromPkcs8(ByteView der, std::string_view password)
{
    ErrorQueueScope queue;
    const unsigned char* cursor = der.data();
    const long size = static_cast<long>(der.size());
    Pkcs8Info info;
    // An empty password selects the unencrypted PrivateKeyInfo form. An encrypted key given with
    // an empty password therefore fails to decode as plain.
    if (password.empty()) {
        auto plain = Own<Pkcs8Info>(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, size),
                                    "decoding the PKCS#8 key");
        if (!plain) return std::unexpected(plain.error());
        info = std::move(*plain);
    } else {
        // PKCS8_decrypt takes the password length as an int.
        if (password.size() > static_cast<std::size_t>(INT_MAX))
            return InvalidInput("password too long");
        auto sealed = Own<EncryptedPkcs8>(d2i_X509_SIG(nullptr, &cursor, size),
                                          "decoding the encrypted PKCS#8 key");
        if (!sealed) return std::unexpected(sealed.error());
        // The derivation cost is checked from the stored parameters before PKCS8_decrypt, so an
        // oversized iteration count is refused without running any of it.
        if (auto cost = checkDerivationCost(sealed->get()); !cost)
            return std::unexpected(cost.error());
        // This must precede PKCS8_decrypt so that a PBES2 key using the HMAC-SM3 PRF can be
        // derived.
        acceptHmacWithSm3();
        // A wrong password surfaces only as a padding or parse failure.
        auto opened = Own<Pkcs8Info>(
            PKCS8_decrypt(sealed->get(), password.data(), static_cast<int>(password.size())),
            "decrypting the PKCS#8 key (wrong password?)");
        if (!opened) return std::unexpected(opened.error());
        info = std::move(*opened);
    }

    auto pkey = Own<PKey>(EVP_PKCS82PKEY(info.get()), "reading the private key");
    if (!pkey) return std::unexpected(pkey.error());
    // Both an SM2-typed key and a generic EC key are accepted. The scalar is then read on its own,
    // and PrivateKeyFromScalar range-checks it against SM2's order and derives the public point on
    // SM2.
    if (EVP_PKEY_is_a(pkey->get(), "SM2") != 1 && EVP_PKEY_is_a(pkey->get(), "EC") != 1)
        return InvalidInput("private key is not an EC key");
    auto scalar = BigNumParam(pkey->get(), OSSL_PKEY_PARAM_PRIV_KEY, "the private scalar");
    if (!scalar) return std::unexpected(scalar.error());
    auto key = PrivateKeyFromScalar(*scalar);
    // The 32-byte copy of the scalar is wiped once PrivateKeyFromScalar has made its own, whether
    // or not that call succeeded.
    WipeMemory(scalar->data(), scalar->size());
    return key;
}

Result<Bytes> EncodeSm2Cipher(const Sm2CipherRecord& record)
{
    ErrorQueueScope queue;
    // ASN1_OCTET_STRING_set takes int lengths, so longer parts are refused before the casts.
    if (record.hash.size() > static_cast<std::size_t>(INT_MAX) ||
        record.cipher.size() > static_cast<std::size_t>(INT_MAX))
        return InvalidInput("SM2 ciphertext too long");
    // A fresh record comes with empty x, y, hash and cipher objects, and the calls below fill
    // those in place.
    auto asn1 = Own<CipherAsn1>(VIMO_SM2_CIPHER_new(), "encoding the SM2 ciphertext");
    if (!asn1) return std::unexpected(asn1.error());
    // The raw x and y are read as unsigned big-endian numbers. Both are converted before either
    // result is checked.
    auto x = ToBigNum(record.x);
    auto y = ToBigNum(record.y);
    if (!x) return std::unexpected(x.error());
    if (!y) return std::unexpected(y.error());
    VIMO_SM2_CIPHER* fields = asn1->get();
    if (BN_to_ASN1_INTEGER(x->get(), fields->x) == nullptr ||
        BN_to_ASN1_INTEGER(y->get(), fields->y) == nullptr)
        return OpenSslFailure("encoding the SM2 ciphertext");
    // The single `&` runs both setters, and `filled` is 1 only when both return 1.
    const int filled = ASN1_OCTET_STRING_set(fields->hash, record.hash.data(),
                                             static_cast<int>(record.hash.size())) &
                       ASN1_OCTET_STRING_set(fields->cipher, record.cipher.data(),
                                             static_cast<int>(record.cipher.size()));
    if (auto ok = Check(filled, "encoding the SM2 ciphertext"); !ok)
        return std::unexpected(ok.error());

    // The first call with a null pointer only measures the length. The second call writes into the
    // sized buffer and must produce exactly that many bytes.
    const int size = i2d_VIMO_SM2_CIPHER(fields, nullptr);
    if (size <= 0) return OpenSslFailure("encoding the SM2 ciphertext");
    Bytes der(static_cast<std::size_t>(size));
    unsigned char* cursor = der.data();
    if (i2d_VIMO_SM2_CIPHER(fields, &cursor) != size)
        return OpenSslFailure("encoding the SM2 ciphertext");
    return der;
}

Result<Sm2CipherRecord> SplitSm2Ciphertext(ByteView ciphertext)
{
    // The header is 0x04, x and y (32 bytes each), then the 32-byte SM3 hash: 97 bytes. The rest
    // is the encrypted text, so a 107-byte input holds 10 bytes of cipher, and a 97-byte input
    // gives an empty cipher.
    constexpr std::size_t kHeader = 1 + 2 * kCoordinateSize + kSm3Size;
    if (ciphertext.size() < kHeader) return InvalidInput("SM2 ciphertext is shorter than 97 bytes");
    Sm2CipherRecord record;
    // The layout is C1 ‖ C3 ‖ C2. x starts after the one-byte point prefix, and the hash starts at
    // offset 65.
    std::copy_n(ciphertext.begin() + 1, kCoordinateSize, record.x.begin());
    std::copy_n(ciphertext.begin() + 1 + kCoordinateSize, kCoordinateSize, record.y.begin());
    record.hash.assign(ciphertext.begin() + 1 + 2 * kCoordinateSize, ciphertext.begin() + kHeader);
    record.cipher.assign(ciphertext.begin() + kHeader, ciphertext.end());
    return record;
}

Bytes JoinSm2Ciphertext(const Sm2CipherRecord& record)
{
    Bytes out;
    // The reserve covers the exact total, which is 97 plus the cipher length when the hash is 32
    // bytes.
    out.reserve(1 + 2 * kCoordinateSize + record.hash.size() + record.cipher.size());
    // This undoes SplitSm2Ciphertext by writing the uncompressed-point prefix that the split
    // skips.
    out.push_back(0x04);
    out.insert(out.end(), record.x.begin(), record.x.end());
    out.insert(out.end(), record.y.begin(), record.y.end());
    out.insert(out.end(), record.hash.begin(), record.hash.end());
    out.insert(out.end(), record.cipher.begin(), record.cipher.end());
    return out;
}

Result<Sm2CipherRecord> DecodeSm2Cipher(ByteView der)
{
    ErrorQueueScope queue;
    const unsigned char* cursor = der.data();
    auto asn1 =
        Own<CipherAsn1>(d2i_VIMO_SM2_CIPHER(nullptr, &cursor, static_cast<long>(der.size())),
                        "decoding the SM2 ciphertext");
    if (!asn1) return std::unexpected(asn1.error());
    const VIMO_SM2_CIPHER* fields = asn1->get();
    // ASN1_INTEGER_to_BN returns null on failure, and Own turns that into an error.
    auto x = Own<BigNum>(ASN1_INTEGER_to_BN(fields->x, nullptr), "decoding the SM2 ciphertext");
    auto y = Own<BigNum>(ASN1_INTEGER_to_BN(fields->y, nullptr), "decoding the SM2 ciphertext");
    if (!x) return std::unexpected(x.error());
    if (!y) return std::unexpected(y.error());
    // ToCoordinate refuses a negative or over-256-bit number. It left-pads shorter ones, so an x
    // whose DER dropped leading zero bytes still gives 32 bytes.
    auto xBytes = ToCoordinate(x->get(), "the ciphertext's x");
    auto yBytes = ToCoordinate(y->get(), "the ciphertext's y");
    if (!xBytes) return std::unexpected(xBytes.error());
    if (!yBytes) return std::unexpected(yBytes.error());

    // The hash and cipher are copied out as they stand. Their lengths are not checked against the
    // 32-byte SM3 size.
    const auto octets = [](const ASN1_OCTET_STRING* s) {
        const unsigned char* data = ASN1_STRING_get0_data(s);
        return Bytes(data, data + ASN1_STRING_length(s));
    };
    return Sm2CipherRecord{*xBytes, *yBytes, octets(fields->hash), octets(fields->cipher)};
}

Result<Bytes> EncodeSm2Signature(const Signature& sig)
{
    ErrorQueueScope queue;
    auto asn1 = Own<EcdsaSig>(ECDSA_SIG_new(), "encoding the SM2 signature");
    if (!asn1) return std::unexpected(asn1.error());
    auto r = ToBigNum(sig.r);
    auto s = ToBigNum(sig.s);
    if (!r) return std::unexpected(r.error());
    if (!s) return std::unexpected(s.error());
    // ECDSA_SIG_set0 takes ownership of `r` and `s` only when it succeeds, so on failure the
    // owners still free them.
    if (auto ok =
            Check(ECDSA_SIG_set0(asn1->get(), r->get(), s->get()), "encoding the SM2 signature");
        !ok)
        return std::unexpected(ok.error());
    // The signature object owns both numbers now.
    r->release();
    s->release();

    // The same two-pass encoding as the ciphertext: measure with a null pointer, then write into a
    // buffer of exactly that size.
    const int size = i2d_ECDSA_SIG(asn1->get(), nullptr);
    if (size <= 0) return OpenSslFailure("encoding the SM2 signature");
    Bytes der(static_cast<std::size_t>(size));
    unsigned char* cursor = der.data();
    if (i2d_ECDSA_SIG(asn1->get(), &cursor) != size)
        return OpenSslFailure("encoding the SM2 signature");
    return der;
}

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
    // `r` and `s` stay owned by `asn1`, which outlives their use below.
    ECDSA_SIG_get0(asn1->get(), &r, &s);
    // Each number is padded to 32 bytes, and a value over 256 bits or a negative one is refused.
    auto rBytes = ToCoordinate(r, "the signature's r");
    auto sBytes = ToCoordinate(s, "the signature's s");
    if (!rBytes) return std::unexpected(rBytes.error());
    if (!sBytes) return std::unexpected(sBytes.error());
    return Signature{*rBytes, *sBytes};
}

}  // namespace vimo::crypto
