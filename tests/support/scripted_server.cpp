// SPDX-License-Identifier: Apache-2.0
#include "support/scripted_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/loopback_server.h"
#include "support/pty_session.h"

namespace vimo::testing {

ScriptedServer::ScriptedServer(ServerScript script) : m_script(std::move(script))
{
    m_listener = ListenOnLoopback(m_port);
    m_thread = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer()
{
    m_stop = true;
    m_thread.join();
    ::close(m_listener);
}

void ScriptedServer::serve()
{
    while (m_accepted < m_script.connections && !m_stop) {
        if (!WaitReady(m_listener, POLLIN, Clock::now() + kDefaultTimeout)) return;
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        ++m_accepted;
        play(connection);
        ::close(connection);
    }
}

/// Sends the script once the client has spoken, then holds the connection until the
/// client closes it; a client that leaves early ends the script.
void ScriptedServer::play(int connection)
{
    const auto deadline = Clock::now() + kDefaultTimeout;
    std::uint8_t hello[4096];
    if (!WaitReady(connection, POLLIN, deadline) || ::recv(connection, hello, sizeof hello, 0) <= 0)
        return;
    const std::size_t chunk = m_script.chunk == 0 ? m_script.data.size() : m_script.chunk;
    for (std::size_t at = 0; at < m_script.data.size() && !m_stop;) {
        if (!WaitReady(connection, POLLOUT, deadline)) return;
        const std::size_t size = std::min(chunk, m_script.data.size() - at);
        const ssize_t n = ::send(connection, m_script.data.data() + at, size, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
        if (m_script.pause.count() > 0 && static_cast<std::size_t>(n) == size)
            std::this_thread::sleep_for(m_script.pause);
    }
    // What the client still sends (an alert) is read and dropped until it closes.
    while (!m_stop && WaitReady(connection, POLLIN, deadline) &&
           ::recv(connection, hello, sizeof hello, 0) > 0) {
    }
}

}  // namespace vimo::testing
