// SPDX-License-Identifier: Apache-2.0
// Checks of arguments that several members of the module take alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vimo/core/crypto.h"
#include "vimo/error.h"
#include "vimo/records.h"

namespace vimo::softmodule {

/// A length argument must restate the size of the byte string it comes with. InvalidArgument
/// otherwise, naming the string as `what` ("<what> has N bytes but its length argument says M").
Result<void> CheckLengthArgument(std::string_view what, std::size_t size, std::uint32_t length);

/// A public key the caller sends: read by ReadStrictPublicKey (BitLen 256, coordinate fields
/// of exactly 64 bytes with zero padding) and a point of the SM2 curve. InvalidArgument
/// otherwise, naming the key as `what` ("<what> must have BitLen 256, got N", "<what> x field
/// must be 64 bytes, got N", "<what> is not a point of the SM2 curve").
Result<crypto::PublicKey> CallerPublicKey(const ECCPublicKeyBlob& blob, std::string_view what);

}  // namespace vimo::softmodule
