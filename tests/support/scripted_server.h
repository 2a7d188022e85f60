// SPDX-License-Identifier: Apache-2.0
// A raw TCP server thread on 127.0.0.1 that plays a hostile TLCP server: for each
// connection it waits for the client's first bytes (its ClientHello), then sends a scripted
// byte sequence in chunks with pauses, and holds the connection until the client leaves.
// Every wait is bounded by kDefaultTimeout and the number of connections it takes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "vimo/core/crypto.h"

namespace vimo::testing {

struct ServerScript {
    Bytes data;
    /// Bytes sent at once; all of `data` when 0.
    std::size_t chunk = 0;
    std::chrono::milliseconds pause{0};
    /// Connections served one after the other before the server stops accepting.
    std::size_t connections = 1;
};

class ScriptedServer {
public:
    explicit ScriptedServer(ServerScript script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t Port() const { return m_port; }
    /// Connections accepted so far.
    std::size_t Accepted() const { return m_accepted; }

private:
    using Clock = std::chrono::steady_clock;
    void serve();
    void play(int connection);

    ServerScript m_script;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_accepted{0};
    std::thread m_thread;
};

}  // namespace vimo::testing
