// SPDX-License-Identifier: Apache-2.0
// Name lookups of a channel's host, off the event loop.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vimo/core/owner.h"
#include "vimo/error.h"

namespace vimo::softmodule::channel {

struct Address {
    int family = 0;
    int type = 0;
    int protocol = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
};

/// One name lookup, shared by the channel and the thread that runs it: getaddrinfo cannot be
/// cancelled, so the thread may outlive the channel and the last of the two frees it.
struct Lookup {
    std::string host;
    std::uint16_t port = 0;
    /// Readable once `addresses` is final.
    Fd wake;
    std::atomic<bool> done{false};
    Result<std::vector<Address>> addresses = Fail("not resolved yet");
};

/// Starts resolving on a thread of its own, so that a resolver that never answers holds up
/// nobody but this channel; its connect limit ends the wait.
Result<std::shared_ptr<Lookup>> StartLookup(const std::string& host, std::uint16_t port);

}  // namespace vimo::softmodule::channel
