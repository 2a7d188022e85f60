// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/visibility.h"

namespace vimo {

using Bytes = std::vector<std::uint8_t>;

/// Overwrites memory in a way the compiler cannot drop (OPENSSL_cleanse underneath).
VIMO_API void WipeMemory(void* data, std::size_t size) noexcept;

/// Allocator that wipes every block before giving it back, so a buffer that grows
/// leaves no copy of its secret behind.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept
    {
    }
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept
    {
        WipeMemory(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept
    {
        return true;
    }
};

/// Bytes of a secret (session key, private scalar, sealing key): wiped on release.
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

/// Text of a secret (a PIN): wiped on release, including the short-string buffer that
/// a wiping allocator would never see.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string value) : m_value(std::move(value)) {}
    SecretString(const SecretString& other) : m_value(other.m_value) {}
    SecretString(SecretString&& other) noexcept : m_value(std::move(other.m_value))
    {
        other.wipe();
    }
    SecretString& operator=(SecretString other) noexcept
    {
        wipe();
        m_value.swap(other.m_value);
        return *this;
    }
    ~SecretString() { wipe(); }

    const std::string& str() const noexcept { return m_value; }
    std::string& str() noexcept { return m_value; }
    std::string_view view() const noexcept { return m_value; }
    bool empty() const noexcept { return m_value.empty(); }
    std::size_t size() const noexcept { return m_value.size(); }

private:
    void wipe() noexcept
    {
        WipeMemory(m_value.data(), m_value.capacity());
        m_value.clear();
    }
    std::string m_value;
};

}  // namespace vimo
