// SPDX-License-Identifier: Apache-2.0
#include "manager.h"

#include <cstdio>
#include <cstdlib>

#include "crypto.h"

namespace vimo {

SecretString randPIN(int n)
{
    static constexpr char kDigits[] = "0123456789";
    SecretString pin;
    if (n <= 0) return pin;
    pin.str().reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const auto index = crypto::RandomBelow(10);
        if (!index) {
            std::fprintf(stderr, "random source failed: %s\n", index.error().message.c_str());
            std::abort();
        }
        pin.str().push_back(kDigits[*index]);
    }
    return pin;
}

}  // namespace vimo
