// SPDX-License-Identifier: Apache-2.0
#include "transport/tls.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

#include "vimo/core/crypto_openssl.h"

namespace vimo::softmodule {

using crypto::detail::Certificate;
using crypto::detail::Check;
using crypto::detail::DrainErrorQueue;
using crypto::detail::ErrorQueueScope;
using crypto::detail::Own;

namespace {

using SslContext = std::unique_ptr<SSL_CTX, Free<SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Free<SSL_free>>;

// The buffer is large enough for either address family. IPv4 is tried first, then IPv6.
bool isIpAddress(const std::string& host)
{
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

/// Makes the certificates of a PEM text the only trust anchors of the context.
Result<void> trustOnly(SSL_CTX* context, const std::string& pem)
{
    // The memory BIO reads straight from `pem`, so the string must outlive the loop.
    crypto::detail::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return crypto::detail::OpenSslFailure("read the trusted certificates");
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    int count = 0;
    // Each certificate read is added to the context's store. The loop ends at the first read that
    // fails.
    while (Certificate certificate{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        if (auto added =
                Check(X509_STORE_add_cert(store, certificate.get()), "trust a certificate");
            !added)
            return added;
        ++count;
    }
    // The loop ends on a "no start line" error at the end of the text; that is expected.
    ERR_clear_error();
    // Text with no certificate is rejected. In this branch the system store is never loaded, so
    // the result would otherwise trust nothing.
    if (count == 0)
        return Fail(ErrorKind::InvalidArgument, "no certificate in the trusted PEM text");
    return {};
}

Result<SslContext> clientContext(const TlsClientOptions& options)
{
    // A new context is made for each connection, with its own trust store.
    auto context = Own<SslContext>(SSL_CTX_new(TLS_client_method()), "create the TLS context");
    if (!context) return context;
    SSL_CTX* raw = context->get();
    if (auto set = Check(static_cast<int>(SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION)),
                         "require TLS 1.2");
        !set)
        return std::unexpected(set.error());
    // A server that just drops the connection has ended its data as far as a relay cares.
    SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Partial writes let Write report fewer bytes than it was given. The moving buffer mode lets a
    // retry after WANT_WRITE pass a buffer at a different address.
    SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The handshake fails on an unverified chain. Handshake then reads the verify result to give
    // the reason.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    if (options.trustedPem) {
        if (auto trusted = trustOnly(raw, *options.trustedPem); !trusted)
            return std::unexpected(trusted.error());
    } else if (auto loaded =
                   Check(SSL_CTX_set_default_verify_paths(raw), "load the system trust store");
               !loaded) {
        return std::unexpected(loaded.error());
    }
    return context;
}

Result<void> expectHost(SSL* ssl, const std::string& host)
{
    // An IP literal is checked against the certificate's IP addresses and is not sent as SNI,
    // since SNI carries only host names.
    if (isIpAddress(host))
        return Check(X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()),
                     "expect the server address");
    // SSL_set_tlsext_host_name, spelt out without the C-style cast of its macro.
    if (auto named = Check(
            static_cast<int>(SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                      const_cast<char*>(host.c_str()))),
            "name the server");
        !named)
        return named;
    // Names get both SNI and a host name check on the certificate.
    return Check(SSL_set1_host(ssl, host.c_str()), "expect the server name");
}

std::string failureReason(int error)
{
    // The OpenSSL error queue takes precedence. With SSL_ERROR_SYSCALL and errno still 0, the peer
    // closed the connection; callers reset errno beforehand so a stale value is not reported.
    std::string reasons = DrainErrorQueue();
    if (!reasons.empty()) return reasons;
    if (error == SSL_ERROR_SYSCALL)
        return errno != 0 ? std::strerror(errno) : "connection closed by the server";
    return "TLS error " + std::to_string(error);
}

/// What a read or write that did not succeed means: a wait, the peer's close or a failure.
Result<TlsIo> unfinishedIo(SSL* ssl)
{
    // Passing 0 as the return value fits the _ex calls, which return 0 when they fail.
    switch (const int error = SSL_get_error(ssl, 0)) {
        case SSL_ERROR_WANT_READ:
            return TlsIo{.wait = TlsWait::Read};
        case SSL_ERROR_WANT_WRITE:
            return TlsIo{.wait = TlsWait::Write};
        case SSL_ERROR_ZERO_RETURN:
            return TlsIo{.closed = true};
        default:
            return Fail(failureReason(error));
    }
}

}  // namespace

// This keeps OpenSSL types out of the header.
struct TlsConnection::Impl {
    Ssl ssl;
};

TlsConnection::TlsConnection(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
TlsConnection::TlsConnection(TlsConnection&&) noexcept = default;
TlsConnection& TlsConnection::operator=(TlsConnection&&) noexcept = default;
TlsConnection::~TlsConnection() = default;

Result<TlsConnection> TlsConnection::Client(int socket, const TlsClientOptions& options)
{
    ErrorQueueScope scope;
    auto context = clientContext(options);
    if (!context) return std::unexpected(context.error());
    // SSL_new takes its own reference to the context, so the connection stays valid after
    // `context` is freed on return.
    auto ssl = Own<Ssl>(SSL_new(context->get()), "create the TLS connection");
    if (!ssl) return std::unexpected(ssl.error());
    if (auto attached = Check(SSL_set_fd(ssl->get(), socket), "attach the socket"); !attached)
        return std::unexpected(attached.error());
    if (auto expected = expectHost(ssl->get(), options.host); !expected)
        return std::unexpected(expected.error());
    // Puts the SSL object in client mode, so the first Handshake call sends the ClientHello.
    SSL_set_connect_state(ssl->get());
    auto impl = std::make_unique<Impl>();
    impl->ssl = std::move(*ssl);
    return TlsConnection(std::move(impl));
}

// Handshake is non-blocking. The caller waits as told and calls it again until it returns None.
Result<TlsWait> TlsConnection::Handshake()
{
    ErrorQueueScope scope;
    errno = 0;
    const int rc = SSL_do_handshake(m_impl->ssl.get());
    if (rc == 1) return TlsWait::None;
    const int error = SSL_get_error(m_impl->ssl.get(), rc);
    if (error == SSL_ERROR_WANT_READ) return TlsWait::Read;
    if (error == SSL_ERROR_WANT_WRITE) return TlsWait::Write;
    // The verify result is checked before the generic error, so a rejected chain becomes
    // VerifyFailed with OpenSSL's reason text.
    if (const long verified = SSL_get_verify_result(m_impl->ssl.get()); verified != X509_V_OK)
        return Fail(ErrorKind::VerifyFailed, std::string("certificate verify failed (") +
                                                 X509_verify_cert_error_string(verified) + ")");
    return Fail(failureReason(error));
}

Result<TlsIo> TlsConnection::Read(std::span<std::uint8_t> into)
{
    ErrorQueueScope scope;
    errno = 0;
    std::size_t got = 0;
    // On success, `got` may be smaller than `into`. WANT_READ or WANT_WRITE means the caller must
    // wait and retry.
    if (SSL_read_ex(m_impl->ssl.get(), into.data(), into.size(), &got) == 1)
        return TlsIo{.bytes = got};
    return unfinishedIo(m_impl->ssl.get());
}

Result<TlsIo> TlsConnection::Write(crypto::ByteView data)
{
    ErrorQueueScope scope;
    errno = 0;
    std::size_t put = 0;
    // With partial writes enabled, `put` may be less than the data's size. The caller resends the
    // rest.
    if (SSL_write_ex(m_impl->ssl.get(), data.data(), data.size(), &put) == 1)
        return TlsIo{.bytes = put};
    return unfinishedIo(m_impl->ssl.get());
}

}  // namespace vimo::softmodule
