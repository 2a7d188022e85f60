// SPDX-License-Identifier: Apache-2.0
#include "sessions/streams.h"

#include <string>

#include "bus/arguments.h"

namespace vimo::softmodule {

// The length argument is checked before the size limit, so data whose length argument disagrees is
// refused as InvalidArgument even when it is also too large.
Result<void> CheckStreamData(crypto::ByteView data, std::uint32_t dataLength,
                             std::uint64_t maxBufferSize)
{
    if (auto agrees = CheckLengthArgument("data", data.size(), dataLength); !agrees) return agrees;
    // A size equal to maxBufferSize passes: with a maximum of 4096, 4096 bytes are accepted and
    // 4097 give LimitExceeded.
    if (data.size() > maxBufferSize)
        return Fail(ErrorKind::LimitExceeded,
                    "data must be at most " + std::to_string(maxBufferSize) +
                        " bytes (max_buffer_size), got " + std::to_string(data.size()));
    return {};
}

Result<bool> StreamPadding(const ECCBlockCipherParam& param)
{
    // Only 0 and 1 pass; 2 or more is InvalidArgument, and the result is true only for 1.
    if (param.PaddingType > 1)
        return Fail(ErrorKind::InvalidArgument, "PaddingType must be 0 (none) or 1 (PKCS#5), got " +
                                                    std::to_string(param.PaddingType));
    return param.PaddingType == 1;
}

Result<crypto::ByteView> StreamIv(const ECCBlockCipherParam& param, bool required)
{
    // IVLen must agree with the IV's size even when `required` is false, so an unused IV must
    // still be consistent, such as IVLen 0 with an empty IV.
    if (param.IVLen != param.IV.size())
        return Fail(ErrorKind::InvalidArgument, "IV has " + std::to_string(param.IV.size()) +
                                                    " bytes but IVLen says " +
                                                    std::to_string(param.IVLen));
    // This runs only after the agreement check: IVLen 8 with 8 bytes of IV passes above and fails
    // here when an IV is required.
    if (required && param.IV.size() != crypto::kSm4BlockSize)
        return Fail(ErrorKind::InvalidArgument,
                    "IV must be 16 bytes, got " + std::to_string(param.IV.size()));
    // The view refers to param.IV's bytes, so it stays valid only while param does.
    return crypto::ByteView(param.IV);
}

}  // namespace vimo::softmodule
