// SPDX-License-Identifier: Apache-2.0
#include "support/openssl_cli.h"

#include <cstdlib>

namespace vimo::testing {

bool RunOpenssl(const std::filesystem::path& dir, const std::string& arguments)
{
    const std::string command =
        "cd '" + dir.string() + "' && openssl " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

}  // namespace vimo::testing
