// SPDX-License-Identifier: Apache-2.0
// The bus layer shared by the module and the client: the connection handles, typed
// marshalling of u t b s y ay as and described records, the objects of the service and the
// one call convention of the client. The module's side of serving methods (callers,
// replies, the adapter from handlers to sd-bus callbacks) is service/bus/server.h.
#pragma once

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vimo/core/owner.h"
#include "vimo/error.h"
#include "vimo/records.h"
#include "vimo/secure.h"

namespace vimo::bus {

using Bus = std::unique_ptr<sd_bus, Free<sd_bus_flush_close_unref>>;
using Message = std::unique_ptr<sd_bus_message, Free<sd_bus_message_unref>>;
using Slot = std::unique_ptr<sd_bus_slot, Free<sd_bus_slot_unref>>;

inline constexpr const char* kServiceName = "org.tervon.KeyModule1";

/// One object of the service and the interface named after it.
struct Object {
    const char* path;
    const char* interface;
};
inline constexpr Object kRoot{"/org/tervon/KeyModule1", "org.tervon.KeyModule1"};
inline constexpr Object kSession{"/org/tervon/KeyModule1/Session", "org.tervon.KeyModule1.Session"};
inline constexpr Object kManager{"/org/tervon/KeyModule1/Manager", "org.tervon.KeyModule1.Manager"};
inline constexpr Object kCryptographic{"/org/tervon/KeyModule1/Cryptographic",
                                       "org.tervon.KeyModule1.Cryptographic"};
inline constexpr Object kCertificate{"/org/tervon/KeyModule1/Certificate",
                                     "org.tervon.KeyModule1.Certificate"};
inline constexpr Object kTlcp{"/org/tervon/KeyModule1/TLCP", "org.tervon.KeyModule1.TLCP"};

/// Error text of a negative errno returned by sd-bus, with what was attempted.
Error SystemError(const char* what, int negativeErrno);

/// Opens the system bus (honours DBUS_SYSTEM_BUS_ADDRESS); authenticated and registered.
Result<Bus> OpenSystemBus();
/// Opens the user's session bus; authenticated and registered.
Result<Bus> OpenSessionBus();
/// Opens the bus at a D-Bus address ("unix:path=..."); authenticated and registered.
Result<Bus> OpenBusAt(const std::string& address);

// ---- marshalling ----------------------------------------------------------------------

template <class T>
struct Codec;

#define VIMO_BUS_BASIC_CODEC(Type, Char, Wire)                          \
    template <>                                                         \
    struct Codec<Type> {                                                \
        static std::string Signature() { return std::string(1, Char); } \
        static int Append(sd_bus_message* m, const Type& v)             \
        {                                                               \
            Wire w = static_cast<Wire>(v);                              \
            return sd_bus_message_append_basic(m, Char, &w);            \
        }                                                               \
        static int Read(sd_bus_message* m, Type& v)                     \
        {                                                               \
            Wire w{};                                                   \
            int r = sd_bus_message_read_basic(m, Char, &w);             \
            if (r > 0) v = static_cast<Type>(w);                        \
            return r;                                                   \
        }                                                               \
    };
VIMO_BUS_BASIC_CODEC(std::uint8_t, 'y', std::uint8_t)
VIMO_BUS_BASIC_CODEC(std::uint32_t, 'u', std::uint32_t)
VIMO_BUS_BASIC_CODEC(std::uint64_t, 't', std::uint64_t)
VIMO_BUS_BASIC_CODEC(bool, 'b', int)
#undef VIMO_BUS_BASIC_CODEC

template <>
struct Codec<std::string> {
    static std::string Signature() { return "s"; }
    /// A string holding a NUL cannot travel on the bus: -EINVAL, never a cut copy.
    static int Append(sd_bus_message* m, const std::string& v)
    {
        if (v.find('\0') != std::string::npos) return -EINVAL;
        return sd_bus_message_append_basic(m, 's', v.c_str());
    }
    static int Read(sd_bus_message* m, std::string& v)
    {
        const char* s = nullptr;
        int r = sd_bus_message_read_basic(m, 's', &s);
        if (r > 0) v = s;
        return r;
    }
};

/// Byte arrays move in one piece, never byte by byte.
template <class Alloc>
struct Codec<std::vector<std::uint8_t, Alloc>> {
    static std::string Signature() { return "ay"; }
    static int Append(sd_bus_message* m, const std::vector<std::uint8_t, Alloc>& v)
    {
        return sd_bus_message_append_array(m, 'y', v.data(), v.size());
    }
    static int Read(sd_bus_message* m, std::vector<std::uint8_t, Alloc>& v)
    {
        const void* p = nullptr;
        size_t n = 0;
        int r = sd_bus_message_read_array(m, 'y', &p, &n);
        if (r >= 0) {
            const auto* bytes = static_cast<const std::uint8_t*>(p);
            v.assign(bytes, bytes + n);
            r = 1;
        }
        return r;
    }
};

/// A byte array read in place: the view points into the message, so it is valid only
/// while the message is (for a handler: until it returns). Nothing is copied.
template <>
struct Codec<std::span<const std::uint8_t>> {
    static std::string Signature() { return "ay"; }
    static int Append(sd_bus_message* m, std::span<const std::uint8_t> v)
    {
        return sd_bus_message_append_array(m, 'y', v.data(), v.size());
    }
    static int Read(sd_bus_message* m, std::span<const std::uint8_t>& v)
    {
        const void* p = nullptr;
        size_t n = 0;
        int r = sd_bus_message_read_array(m, 'y', &p, &n);
        if (r < 0) return r;
        v = {static_cast<const std::uint8_t*>(p), n};
        return 1;
    }
};

template <>
struct Codec<std::vector<std::string>> {
    static std::string Signature() { return "as"; }
    static int Append(sd_bus_message* m, const std::vector<std::string>& v)
    {
        int r = sd_bus_message_open_container(m, 'a', "s");
        for (size_t i = 0; r >= 0 && i < v.size(); ++i) r = Codec<std::string>::Append(m, v[i]);
        return r < 0 ? r : sd_bus_message_close_container(m);
    }
    static int Read(sd_bus_message* m, std::vector<std::string>& v)
    {
        char** list = nullptr;
        int r = sd_bus_message_read_strv(m, &list);
        if (r < 0) return r;
        v.clear();
        for (char** s = list; s && *s; ++s) {
            v.emplace_back(*s);
            free(*s);
        }
        free(list);
        return 1;
    }
};

/// Records travel as structures of their described fields.
template <class R>
requires DescribedRecord<R>
struct Codec<R> {
    static std::string Signature() { return "(" + Contents() + ")"; }
    /// The signature inside the parentheses, built once: records sit on hot paths.
    static const std::string& Contents()
    {
        static const std::string contents = [] {
            std::string inner;
            std::apply([&](const auto&... field) { ((inner += FieldSignature(field)), ...); },
                       R::kFields);
            return inner;
        }();
        return contents;
    }
    static int Append(sd_bus_message* m, const R& v)
    {
        int r = sd_bus_message_open_container(m, 'r', Contents().c_str());
        ForEachField(v, [&](const char*, const auto& member) {
            if (r >= 0) r = Codec<std::remove_cvref_t<decltype(member)>>::Append(m, member);
        });
        return r < 0 ? r : sd_bus_message_close_container(m);
    }
    static int Read(sd_bus_message* m, R& v)
    {
        int r = sd_bus_message_enter_container(m, 'r', Contents().c_str());
        if (r <= 0) return r < 0 ? r : -ENXIO;
        ForEachField(v, [&](const char*, auto& member) {
            if (r >= 0) r = Codec<std::remove_cvref_t<decltype(member)>>::Read(m, member);
            if (r == 0) r = -ENXIO;
        });
        return r < 0 ? r : sd_bus_message_exit_container(m);
    }

private:
    template <class F>
    static std::string FieldSignature(const F& field)
    {
        using Member = std::remove_cvref_t<decltype(std::declval<R&>().*(field.member))>;
        return Codec<Member>::Signature();
    }
};

/// The D-Bus signature of a list of types: Signature<uint32_t, Bytes>() == "uay".
template <class... T>
std::string Signature()
{
    return (std::string{} + ... + Codec<std::remove_cvref_t<T>>::Signature());
}

/// Appends each value in order; the first failure's negative errno, else 0.
template <class... T>
int AppendAll([[maybe_unused]] sd_bus_message* m, const T&... values)
{
    int r = 0;
    ((r = r < 0 ? r : Codec<std::remove_cvref_t<T>>::Append(m, values)), ...);
    return r < 0 ? r : 0;
}

/// Reads a message body whose signature must be exactly Signature<T...>() and which
/// must end after the last value.
template <class... T>
Result<std::tuple<T...>> ReadExactly(sd_bus_message* m, const char* what)
{
    // Built once per reply shape: every client call passes through here.
    static const std::string expected = Signature<T...>();
    const char* actual = sd_bus_message_get_signature(m, 1);
    if (expected != (actual ? actual : ""))
        return Fail("unexpected reply to " + std::string(what) + ": signature \"" +
                    (actual ? actual : "") + "\", expected \"" + expected + "\"");
    std::tuple<T...> values{};
    int r = 0;
    std::apply(
        [&](auto&... v) {
            ((r = r < 0 ? r : Codec<std::remove_cvref_t<decltype(v)>>::Read(m, v)), ...);
        },
        values);
    if (r < 0) return std::unexpected(SystemError(what, r));
    if (sd_bus_message_at_end(m, 1) <= 0)
        return Fail("unexpected reply to " + std::string(what) + ": extra values");
    return values;
}

// ---- the call convention ----------------------------------------------------------------

/// A method call built on the connection for one object of the service. Fresh for every
/// call: nothing is cached between calls.
Result<Message> NewMethodCall(sd_bus* bus, const Object& object, const char* member);
/// Sends the call and blocks, without a time limit, until its reply; an error reply
/// becomes the Error with the reply's message text and its kind from the error name.
Result<Message> SendAndWait(sd_bus* bus, sd_bus_message* call, const char* what);

/// Builds the index-th call of a batch.
using MakeCall = std::function<Result<Message>(std::size_t index)>;
/// Takes the index-th reply of a batch, a success reply; its error ends the batch.
using TakeReply = std::function<Result<void>(std::size_t index, sd_bus_message* reply)>;

/// Sends `count` calls in order without awaiting each reply first, and blocks, without a
/// time limit, until each sent call has its reply. `makeCall` builds a call only when fewer
/// than a few await their replies (fewer than a bus allows one connection), and each reply
/// goes to `takeReply` in call order as soon as it and those before it have arrived, so that
/// a batch holds a few calls and replies at a time however long it is. The service answers
/// one caller's calls in order, so it works on one while the next is still on its way.
/// After an error reply, or a failure of makeCall or takeReply, nothing more is sent; the
/// first error in call order is the result.
Result<void> SendEachAndTake(sd_bus* bus, std::size_t count, const MakeCall& makeCall,
                             const TakeReply& takeReply, const char* what);

/// Calls object.member with the in-values marshalled in order and returns the reply's
/// values, which must be exactly Out... in number and type.
template <class... Out, class... In>
Result<std::tuple<Out...>> CallMethod(sd_bus* bus, const Object& object, const char* member,
                                      const In&... in)
{
    auto call = NewMethodCall(bus, object, member);
    if (!call) return std::unexpected(call.error());
    if (int r = AppendAll(call->get(), in...); r < 0)
        return std::unexpected(SystemError(member, r));
    auto reply = SendAndWait(bus, call->get(), member);
    if (!reply) return std::unexpected(reply.error());
    return ReadExactly<Out...>(reply->get(), member);
}

// ---- wire types ---------------------------------------------------------------------

namespace detail {
/// The type a value has on the wire: a byte array whatever its allocator, else itself.
template <class T>
struct WireOf {
    using type = std::remove_cvref_t<T>;
};
template <class Alloc>
struct WireOf<std::vector<std::uint8_t, Alloc>> {
    using type = std::vector<std::uint8_t>;
};
/// A byte array read in place is still "ay".
template <>
struct WireOf<std::span<const std::uint8_t>> {
    using type = std::vector<std::uint8_t>;
};
}  // namespace detail

}  // namespace vimo::bus
