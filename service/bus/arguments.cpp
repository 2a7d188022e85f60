// SPDX-License-Identifier: Apache-2.0
#include "bus/arguments.h"

#include <string>

#include "vimo/core/wire.h"

namespace vimo::softmodule {

Result<void> CheckLengthArgument(std::string_view what, std::size_t size, std::uint32_t length)
{
    if (length == size) return {};
    return Fail(ErrorKind::InvalidArgument, std::string(what) + " has " + std::to_string(size) +
                                                " bytes but its length argument says " +
                                                std::to_string(length));
}

Result<crypto::PublicKey> CallerPublicKey(const ECCPublicKeyBlob& blob, std::string_view what)
{
    auto key = ReadStrictPublicKey(blob, what);
    if (!key) return key;
    if (auto onCurve = crypto::CheckPublicKey(*key); !onCurve)
        return Fail(ErrorKind::InvalidArgument,
                    std::string(what) + " is not a point of the SM2 curve");
    return key;
}

}  // namespace vimo::softmodule
