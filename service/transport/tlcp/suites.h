// SPDX-License-Identifier: Apache-2.0
// The cipher suites of TLCP (GB/T 38636) that the module speaks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/error.h"

namespace vimo::softmodule::tlcp {

enum class KeyExchange { Ecc, Ecdhe };
enum class BulkCipher { Sm4Cbc, Sm4Gcm };

struct CipherSuite {
    std::uint16_t id = 0;
    std::string_view name;
    KeyExchange exchange = KeyExchange::Ecc;
    BulkCipher cipher = BulkCipher::Sm4Cbc;
    bool operator==(const CipherSuite& other) const { return id == other.id; }
};

inline constexpr CipherSuite kEcdheSm4GcmSm3{0xE051, "ECDHE_SM4_GCM_SM3", KeyExchange::Ecdhe,
                                             BulkCipher::Sm4Gcm};
inline constexpr CipherSuite kEccSm4GcmSm3{0xE053, "ECC_SM4_GCM_SM3", KeyExchange::Ecc,
                                           BulkCipher::Sm4Gcm};
inline constexpr CipherSuite kEcdheSm4CbcSm3{0xE011, "ECDHE_SM4_CBC_SM3", KeyExchange::Ecdhe,
                                             BulkCipher::Sm4Cbc};
inline constexpr CipherSuite kEccSm4CbcSm3{0xE013, "ECC_SM4_CBC_SM3", KeyExchange::Ecc,
                                           BulkCipher::Sm4Cbc};

/// Every suite, in the default order of preference: GCM before CBC, ECDHE before ECC.
inline const std::vector<CipherSuite>& DefaultCipherSuites()
{
    static const std::vector<CipherSuite> suites{kEcdheSm4GcmSm3, kEccSm4GcmSm3, kEcdheSm4CbcSm3,
                                                 kEccSm4CbcSm3};
    return suites;
}

/// A comma-separated list of suite names, in preference order; an unknown or repeated
/// name or an empty list is an InvalidArgument error.
Result<std::vector<CipherSuite>> ParseCipherSuites(std::string_view text);

}  // namespace vimo::softmodule::tlcp
