// SPDX-License-Identifier: Apache-2.0
// TLCP records written byte by byte, for tests that play a server the module must survive.
#pragma once

#include <cstdint>
#include <string>

#include "vimo/secure.h"

namespace vimo::testing {

/// A record of `type` with TLCP's version 0x0101 and `body` unprotected.
inline Bytes RawRecord(std::uint8_t type, const Bytes& body)
{
    Bytes out{type, 1, 1, static_cast<std::uint8_t>(body.size() >> 8),
              static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes BytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

/// `count` copies of `pattern` end to end.
inline Bytes Repeated(const Bytes& pattern, std::size_t count)
{
    Bytes out;
    out.reserve(pattern.size() * count);
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), pattern.begin(), pattern.end());
    return out;
}

inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace vimo::testing
