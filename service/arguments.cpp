// SPDX-License-Identifier: Apache-2.0
#include "arguments.h"

#include <string>

namespace vimo::softmodule {

Result<void> CheckLengthArgument(std::string_view what, std::size_t size, std::uint32_t length)
{
    if (length == size) return {};
    return Fail(ErrorKind::InvalidArgument, std::string(what) + " has " + std::to_string(size) +
                                                " bytes but its length argument says " +
                                                std::to_string(length));
}

}  // namespace vimo::softmodule
