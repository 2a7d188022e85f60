// SPDX-License-Identifier: Apache-2.0
#include <openssl/x509.h>

#include <ctime>

#include "crypto_openssl.h"

namespace vimo::crypto {

using detail::Bio;
using detail::Certificate;
using detail::ErrorQueueScope;
using detail::Own;

namespace {

/// The name in RFC 2253 form, "CN=vimo-root,O=Example", as `openssl x509 -nameopt RFC2253`.
Result<std::string> nameText(const X509_NAME* name)
{
    // The memory BIO collects the printed name in memory; Own turns a null BIO into an error that
    // names the step.
    auto bio = Own<Bio>(BIO_new(BIO_s_mem()), "describe the certificate");
    if (!bio) return std::unexpected(bio.error());
    // X509_NAME_print_ex signals failure with a negative count, so a name that prints zero
    // characters still passes and gives an empty string.
    if (X509_NAME_print_ex(bio->get(), name, 0, XN_FLAG_RFC2253) < 0)
        return detail::OpenSslFailure("print the certificate's subject");
    char* text = nullptr;
    // BIO_get_mem_data points into the BIO's own buffer, so the text is copied into the string
    // before the BIO is freed on return.
    const long size = BIO_get_mem_data(bio->get(), &text);
    return std::string(text, static_cast<std::size_t>(size));
}

/// A validity time as ISO 8601 UTC, "2026-01-31T12:00:00Z".
Result<std::string> timeText(const ASN1_TIME* time)
{
    std::tm parts{};
    // ASN1_TIME_to_tm fills the broken-down UTC time; a null time or one it cannot parse becomes
    // InvalidInput.
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1)
        return detail::InvalidInput("certificate validity time is unreadable");
    // The pattern holds 21 bytes with its terminator, and 8 more leave room for a year longer than
    // four digits.
    char text[sizeof "9999-12-31T23:59:59Z" + 8] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text);
}

}  // namespace

Result<CertificateSummary> DescribeCertificate(ByteView der)
{
    ErrorQueueScope queue;
    const unsigned char* cursor = der.data();
    auto certificate = Own<Certificate>(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())),
                                        "read the certificate");
    // A parse failure is reported as InvalidInput with OpenSSL's message. The subject, notBefore
    // and notAfter are then read in that order, and the first of them to fail is returned.
    if (!certificate) return detail::InvalidInput(certificate.error().message);
    auto subject = nameText(X509_get_subject_name(certificate->get()));
    if (!subject) return std::unexpected(subject.error());
    auto notBefore = timeText(X509_get0_notBefore(certificate->get()));
    if (!notBefore) return std::unexpected(notBefore.error());
    auto notAfter = timeText(X509_get0_notAfter(certificate->get()));
    if (!notAfter) return std::unexpected(notAfter.error());
    return CertificateSummary{std::move(*subject), std::move(*notBefore), std::move(*notAfter)};
}

}  // namespace vimo::crypto
