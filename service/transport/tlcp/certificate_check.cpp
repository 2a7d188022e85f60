// SPDX-License-Identifier: Apache-2.0
#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "transport/tlcp/primitives.h"
#include "vimo/core/crypto_openssl.h"

namespace vimo::softmodule::tlcp {

using crypto::PublicKeyFromSpki;
using crypto::detail::Certificate;
using crypto::detail::Check;
using crypto::detail::ErrorQueueScope;
using crypto::detail::Own;

namespace {

using Store = std::unique_ptr<X509_STORE, Free<X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX_free>>;
using CertificateStack =
    std::unique_ptr<STACK_OF(X509),
                    Free<[](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }>>;
using OctetString = std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING_free>>;

/// Real SM2 certificates are signed with the default ID; OpenSSL 3.0 would assume none.
Result<void> useDefaultId(X509* certificate)
{
    auto id = Own<OctetString>(ASN1_OCTET_STRING_new(), "set the SM2 ID");
    if (!id) return std::unexpected(id.error());
    if (auto ok = Check(
            ASN1_OCTET_STRING_set(
                id->get(), reinterpret_cast<const unsigned char*>(crypto::kDefaultSignerId.data()),
                static_cast<int>(crypto::kDefaultSignerId.size())),
            "set the SM2 ID");
        !ok)
        return ok;
    X509_set0_distinguishing_id(certificate, id->release());
    return {};
}

Result<Certificate> parse(ByteView der)
{
    const unsigned char* at = der.data();
    Certificate certificate(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
    if (!certificate || at != der.data() + der.size())
        return Fail(ErrorKind::VerifyFailed, "certificate verify failed (not one DER certificate)");
    if (auto ok = useDefaultId(certificate.get()); !ok) return std::unexpected(ok.error());
    return certificate;
}

Result<Store> trustStore(const std::optional<std::string>& pem)
{
    auto store = Own<Store>(X509_STORE_new(), "create the trust store");
    if (!store) return store;
    if (!pem) {
        if (auto ok =
                Check(X509_STORE_set_default_paths(store->get()), "load the system trust store");
            !ok)
            return std::unexpected(ok.error());
        return store;
    }
    crypto::detail::Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    if (!bio) return crypto::detail::OpenSslFailure("read the trusted certificates");
    int count = 0;
    while (Certificate anchor{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        if (auto ok = useDefaultId(anchor.get()); !ok) return std::unexpected(ok.error());
        if (auto ok = Check(X509_STORE_add_cert(store->get(), anchor.get()), "trust a certificate");
            !ok)
            return std::unexpected(ok.error());
        ++count;
    }
    ERR_clear_error();  // the end of the text reads as "no start line"
    if (count == 0)
        return Fail(ErrorKind::InvalidArgument, "no certificate in the trusted PEM text");
    return store;
}

Result<void> expectHost(X509_VERIFY_PARAM* param, const std::string& host)
{
    if (host.empty()) return {};
    unsigned char address[sizeof(in6_addr)];
    const bool ip = ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
                    ::inet_pton(AF_INET6, host.c_str(), address) == 1;
    if (ip) return Check(X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()), "expect the address");
    return Check(X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()), "expect the name");
}

Result<void> verifyChain(X509* leaf, std::span<const Bytes> intermediates, const PeerCheck& check)
{
    auto store = trustStore(check.trustedPem);
    if (!store) return std::unexpected(store.error());
    CertificateStack untrusted(sk_X509_new_null());
    if (!untrusted) return crypto::detail::OpenSslFailure("collect the chain");
    for (const Bytes& der : intermediates) {
        auto certificate = parse(der);
        if (!certificate) return std::unexpected(certificate.error());
        if (sk_X509_push(untrusted.get(), certificate->get()) <= 0)
            return crypto::detail::OpenSslFailure("collect the chain");
        (void)certificate->release();
    }
    auto ctx = Own<StoreCtx>(X509_STORE_CTX_new(), "create the verification");
    if (!ctx) return std::unexpected(ctx.error());
    if (auto ok = Check(X509_STORE_CTX_init(ctx->get(), store->get(), leaf, untrusted.get()),
                        "start the verification");
        !ok)
        return ok;
    if (auto ok = expectHost(X509_STORE_CTX_get0_param(ctx->get()), check.host); !ok) return ok;
    if (X509_verify_cert(ctx->get()) == 1) return {};
    return Fail(ErrorKind::VerifyFailed,
                std::string("certificate verify failed (") +
                    X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx->get())) + ")");
}

Result<void> checkUsage(X509* certificate, CertificateRole role)
{
    // Without a keyUsage extension every usage is allowed (X509_get_key_usage says so).
    const std::uint32_t usage = X509_get_key_usage(certificate);
    if (role == CertificateRole::Signing && (usage & KU_DIGITAL_SIGNATURE) == 0)
        return Fail(ErrorKind::VerifyFailed,
                    "the signing certificate does not allow digitalSignature");
    if (role == CertificateRole::Encryption &&
        (usage & (KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT)) == 0)
        return Fail(ErrorKind::VerifyFailed,
                    "the encryption certificate allows neither keyEncipherment nor keyAgreement");
    return {};
}

Result<PublicKey> publicKeyOf(X509* certificate)
{
    X509_PUBKEY* spki = X509_get_X509_PUBKEY(certificate);
    unsigned char* der = nullptr;
    const int length = i2d_X509_PUBKEY(spki, &der);
    if (length <= 0) return crypto::detail::OpenSslFailure("read the certificate's key");
    crypto::detail::OpenSslData owned(der);
    auto key = PublicKeyFromSpki(ByteView(der, static_cast<std::size_t>(length)));
    if (!key)
        return Fail(ErrorKind::VerifyFailed,
                    "the certificate's key is not SM2: " + key.error().message);
    return key;
}

}  // namespace

Result<PublicKey> VerifyPeerCertificate(ByteView der, std::span<const Bytes> intermediates,
                                        const PeerCheck& check, CertificateRole role)
{
    ErrorQueueScope queue;
    auto leaf = parse(der);
    if (!leaf) return std::unexpected(leaf.error());
    if (auto ok = verifyChain(leaf->get(), intermediates, check); !ok)
        return std::unexpected(ok.error());
    if (auto ok = checkUsage(leaf->get(), role); !ok) return std::unexpected(ok.error());
    return publicKeyOf(leaf->get());
}

Result<PublicKey> CertificatePublicKey(ByteView der)
{
    ErrorQueueScope queue;
    auto certificate = parse(der);
    if (!certificate) return std::unexpected(certificate.error());
    return publicKeyOf(certificate->get());
}

}  // namespace vimo::softmodule::tlcp
