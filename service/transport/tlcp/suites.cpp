// SPDX-License-Identifier: Apache-2.0
#include "transport/tlcp/suites.h"

#include <algorithm>

namespace vimo::softmodule::tlcp {
namespace {

// Only spaces and tabs are trimmed. An all-blank name becomes empty.
std::string_view trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// Splits the text on commas, trims each name and looks it up in DefaultCipherSuites.
Result<std::vector<CipherSuite>> ParseCipherSuites(std::string_view text)
{
    std::vector<CipherSuite> suites;
    std::size_t start = 0;
    // The loop runs while start <= size, so empty text or a trailing comma yields an empty name.
    // That name fails as unknown, which is how an empty list is rejected.
    while (start <= text.size()) {
        // A missing comma (npos) is clamped to the end of the text.
        const auto comma = std::min(text.find(',', start), text.size());
        const auto name = trim(text.substr(start, comma - start));
        start = comma + 1;
        const auto& known = DefaultCipherSuites();
        const auto found = std::find_if(known.begin(), known.end(),
                                        [&](const CipherSuite& s) { return s.name == name; });
        if (found == known.end())
            return Fail(ErrorKind::InvalidArgument, "unknown cipher suite \"" + std::string(name) +
                                                        "\"; known: ECDHE_SM4_GCM_SM3, "
                                                        "ECC_SM4_GCM_SM3, ECDHE_SM4_CBC_SM3, "
                                                        "ECC_SM4_CBC_SM3");
        // Duplicates are detected by suite id through CipherSuite's operator==.
        if (std::find(suites.begin(), suites.end(), *found) != suites.end())
            return Fail(ErrorKind::InvalidArgument,
                        "cipher suite " + std::string(name) + " is listed twice");
        suites.push_back(*found);
    }
    return suites;
}

}  // namespace vimo::softmodule::tlcp
