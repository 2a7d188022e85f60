// SPDX-License-Identifier: Apache-2.0
// Big-endian fields and length-prefixed vectors of TLCP messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "vimo/core/crypto.h"

namespace vimo::softmodule::tlcp {

using crypto::ByteView;

/// Appends an unsigned number of `width` bytes, most significant first.
inline void PutNumber(Bytes& out, std::uint64_t value, int width)
{
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline void PutBytes(Bytes& out, ByteView bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

/// Appends `bytes` after their length in `width` bytes.
inline void PutVector(Bytes& out, ByteView bytes, int width)
{
    PutNumber(out, bytes.size(), width);
    PutBytes(out, bytes);
}

/// Reads fields front to back. Once a read fails (empty) because the input ran short,
/// every later read fails too, so that a field after a short one is never taken from
/// the wrong place.
class Reader {
public:
    explicit Reader(ByteView in) : m_in(in) {}

    std::optional<std::uint64_t> Number(int width)
    {
        if (!has(static_cast<std::size_t>(width))) return std::nullopt;
        std::uint64_t value = 0;
        for (int i = 0; i < width; ++i) value = (value << 8) | m_in[static_cast<std::size_t>(i)];
        m_in = m_in.subspan(static_cast<std::size_t>(width));
        return value;
    }
    std::optional<ByteView> Take(std::size_t n)
    {
        if (!has(n)) return std::nullopt;
        const ByteView taken = m_in.first(n);
        m_in = m_in.subspan(n);
        return taken;
    }
    /// A vector whose length comes first in `width` bytes.
    std::optional<ByteView> Vector(int width)
    {
        const auto length = Number(width);
        if (!length) return std::nullopt;
        return Take(*length);
    }
    bool Empty() const { return m_in.empty(); }
    ByteView Rest() const { return m_in; }

private:
    bool has(std::size_t n)
    {
        m_failed = m_failed || m_in.size() < n;
        return !m_failed;
    }

    ByteView m_in;
    bool m_failed = false;
};

}  // namespace vimo::softmodule::tlcp
