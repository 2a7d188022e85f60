// SPDX-License-Identifier: Apache-2.0
#include "channel/resolver.h"

#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "vimo/core/system_error.h"

namespace vimo::softmodule::channel {
namespace {

Result<std::vector<Address>> resolve(const std::string& host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &raw);
    std::unique_ptr<addrinfo, Free<::freeaddrinfo>> list(raw);
    if (rc != 0)
        return Fail("cannot resolve host " + host + ": " +
                    (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
    std::vector<Address> addresses;
    for (const addrinfo* at = raw; at != nullptr; at = at->ai_next) {
        Address a{at->ai_family, at->ai_socktype, at->ai_protocol, {}, at->ai_addrlen};
        std::memcpy(&a.address, at->ai_addr, at->ai_addrlen);
        addresses.push_back(a);
    }
    return addresses;
}

}  // namespace

Result<std::shared_ptr<Lookup>> StartLookup(const std::string& host, std::uint16_t port)
{
    auto lookup = std::make_shared<Lookup>();
    lookup->host = host;
    lookup->port = port;
    lookup->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!lookup->wake)
        return FailSystemCall(ErrorKind::DeviceError, "cannot prepare the name lookup");
    try {
        std::thread([lookup] {
            lookup->addresses = resolve(lookup->host, lookup->port);
            lookup->done.store(true, std::memory_order_release);
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(lookup->wake.get(), &one, sizeof one);
        }).detach();
    } catch (const std::system_error& e) {
        return Fail(ErrorKind::DeviceError,
                    std::string("cannot start the name lookup: ") + e.what());
    }
    return lookup;
}

}  // namespace vimo::softmodule::channel
