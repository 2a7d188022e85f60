// SPDX-License-Identifier: Apache-2.0
// The TLCP object: channels to outside servers, relayed through a pair of named pipes.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "context.h"
#include "vimo/bus.h"

namespace vimo::softmodule {

class TlcpObject {
public:
    explicit TlcpObject(Context& context) : m_context(context) {}
    TlcpObject(const TlcpObject&) = delete;
    TlcpObject& operator=(const TlcpObject&) = delete;

    Result<void> Register(sd_bus* bus);

    /// Channel id, send pipe path and receive pipe path.
    Result<std::tuple<std::uint32_t, std::string, std::string>> Create(const bus::Caller&, std::uint32_t sessionId,
                                                                       const std::string& host, std::uint32_t port);
    Result<std::tuple<>> Close(const bus::Caller&, std::uint32_t sessionId, std::uint32_t channelId);

private:
    Context& m_context;
    bus::VtableBuilder m_vtable;
    bus::Slot m_slot;
};

}  // namespace vimo::softmodule
