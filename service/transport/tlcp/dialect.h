// SPDX-License-Identifier: Apache-2.0
// The points of the TLCP handshake where independent servers read the standard differently,
// and the setting names that choose between their readings. The defaults are the readings
// of the standard's own structures.
#pragma once

#include <string_view>

#include "vimo/error.h"

namespace vimo::softmodule::tlcp {

/// How the ECDHE ClientKeyExchange carries the client's ECParameters and point.
enum class EcdheClientParams {
    Bare,            ///< as they are, which most servers read ("bare")
    LengthPrefixed,  ///< after the 2-byte length of opaque ClientECDHEParams<1..2^16-1>
};

/// What the client's CertificateVerify signs as the message of an SM2 signature.
enum class CertificateVerifyInput {
    Sm3Digest,  ///< SM3 of the handshake messages, the standard's sm3_hash[32] ("sm3-digest")
    Messages,   ///< the handshake messages themselves ("messages")
};

struct Dialect {
    EcdheClientParams ecdheClientParams = EcdheClientParams::Bare;
    CertificateVerifyInput certificateVerify = CertificateVerifyInput::Sm3Digest;
};

inline constexpr std::string_view kEcdheClientParamsSetting = "tlcp_ecdhe_client_params";
inline constexpr std::string_view kCertificateVerifySetting = "tlcp_certificate_verify";

/// The setting's value for each reading: "bare", "length-prefixed", "sm3-digest", "messages".
std::string_view SettingValue(EcdheClientParams value);
std::string_view SettingValue(CertificateVerifyInput value);

/// The reading a setting's value names; InvalidArgument naming the accepted values otherwise.
Result<EcdheClientParams> ParseEcdheClientParams(std::string_view value);
Result<CertificateVerifyInput> ParseCertificateVerifyInput(std::string_view value);

}  // namespace vimo::softmodule::tlcp
