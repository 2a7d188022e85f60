// SPDX-License-Identifier: Apache-2.0
// The TLCP object: channels to outside servers, relayed through a pair of named pipes.
// Create answers only once its channel is connected (or has failed), without holding up
// the calls of anybody else in the meantime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>

#include "bus/server.h"
#include "objects/context.h"

struct sd_event;

namespace vimo::softmodule {

class TlcpObject {
public:
    explicit TlcpObject(Context& context) : m_context(context) {}
    TlcpObject(const TlcpObject&) = delete;
    TlcpObject& operator=(const TlcpObject&) = delete;

    /// Registers the object; channels run on the event loop the bus is attached to.
    Result<void> Register(sd_bus* bus);
    /// Where channels make their private directories.
    void SetRuntimeDirectory(std::filesystem::path dir) { m_runtimeDir = std::move(dir); }

    /// Channel id, send pipe path and receive pipe path.
    using Created = std::tuple<std::uint32_t, std::string, std::string>;
    using CreateReply = bus::LaterReply<std::uint32_t, std::string, std::string>;
    /// Opens a channel of a logged-in session to host:port by the configured protocol;
    /// `reply` is sent the outcome exactly once, possibly before this returns.
    void Create(const bus::Caller& caller, CreateReply reply, std::uint32_t sessionId,
                const std::string& host, std::uint32_t port);
    /// Ends a channel: its connection closes and its pipes are removed.
    Result<std::tuple<>> Close(const bus::Caller&, std::uint32_t sessionId,
                               std::uint32_t channelId);

private:
    using Reply = std::function<void(Result<Created>)>;
    Result<void> start(const bus::Caller& caller, std::uint32_t sessionId, const std::string& host,
                       std::uint32_t port, const Reply& reply);

    Context& m_context;
    std::filesystem::path m_runtimeDir = "/run/vimo-softmodule";
    sd_event* m_event = nullptr;
    bus::VtableBuilder m_vtable;
    bus::Slot m_slot;
};

}  // namespace vimo::softmodule
