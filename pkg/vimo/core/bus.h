// SPDX-License-Identifier: Apache-2.0
// The bus layer: owns every use of sd-bus. Typed marshalling of u t b s y ay as and
// described records, the one call convention of the client, and the adapter that turns
// plain C++ handlers into sd-bus method callbacks for the module.
#pragma once

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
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

/// A byte array of known size that its producer writes straight into the reply being
/// built, so that it is never copied: `fill` gets the reply's own `size` bytes and tells
/// whether it filled them. For replies only.
struct BytesFiller {
    std::size_t size = 0;
    std::function<bool(std::span<std::uint8_t>)> fill;
};

template <>
struct Codec<BytesFiller> {
    static std::string Signature() { return "ay"; }
    /// -EIO when `fill` fails; the reply is then not sent.
    static int Append(sd_bus_message* m, const BytesFiller& v)
    {
        void* p = nullptr;
        int r = sd_bus_message_append_array_space(m, 'y', v.size, &p);
        if (r < 0) return r;
        return v.fill({static_cast<std::uint8_t*>(p), v.size}) ? 0 : -EIO;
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

/// Sends every call before awaiting any reply, then blocks, without a time limit, until
/// each has its reply; the replies in the order of the calls. The service answers one
/// caller's calls in order, so it works on one while the next is still on its way. The
/// first error reply or failure is the result; replies still due are then dropped.
Result<std::vector<Message>> SendAllAndWait(sd_bus* bus, std::span<const Message> calls,
                                            const char* what);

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

// ---- serving ----------------------------------------------------------------------------

/// Who is calling: the unique bus name of the sender, and the call itself for the
/// rarer questions (the Unix user costs a round trip to the bus, so it is asked lazily).
struct Caller {
    std::string sender;
    sd_bus_message* message = nullptr;
    /// The Unix user when already known (or given, by tests that have no message).
    std::optional<uid_t> uid = std::nullopt;
};

Result<Caller> CallerOf(sd_bus_message* m);
/// The effective Unix user of the caller.
Result<uid_t> CallerUid(const Caller& caller);

/// Sends the error reply and tells the error-reply observer, if one is set.
int ReplyError(sd_bus_message* call, const Error& error);

/// The DeviceError that answers a call whose reply could not be built (negative errno `r`),
/// instead of the bus's bare "Invalid argument".
Error UnbuildableReply(sd_bus_message* call, int r);

/// Sends a method-return with the values; when they cannot be marshalled (a string with a
/// NUL byte or invalid UTF-8) the UnbuildableReply error instead.
int ReplyValues(sd_bus_message* call, const auto& values)
{
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_return(call, &raw);
    Message reply(raw);
    if (r >= 0)
        r = std::apply([&](const auto&... v) { return AppendAll(reply.get(), v...); }, values);
    if (r < 0) return ReplyError(call, UnbuildableReply(call, r));
    return sd_bus_send(nullptr, reply.get(), nullptr);
}

/// Told of every error reply a server sends through ReplyError, before it is sent.
using ErrorReplyObserver = void (*)(sd_bus_message* call, const Error& error);
/// Sets the observer (nullptr for none); a server sets it once before serving.
void ObserveErrorReplies(ErrorReplyObserver observer);

/// The reply of a call that its handler answers later, from the event loop. Copies share
/// the call, which stays alive until the first Send answers it; later Sends do nothing.
template <class... Out>
class LaterReply {
public:
    using Sink = std::function<void(const Result<std::tuple<Out...>>&)>;

    explicit LaterReply(sd_bus_message* call)
        : m_call(std::make_shared<Message>(sd_bus_message_ref(call)))
    {
    }
    /// For handlers called in process (tests, fuzzing): the first result goes to the sink
    /// instead of the bus.
    explicit LaterReply(Sink sink)
        : m_call(std::make_shared<Message>()), m_sink(std::make_shared<Sink>(std::move(sink)))
    {
    }
    /// Sends the values or the error reply; a negative errno when it cannot be sent.
    int Send(const Result<std::tuple<Out...>>& result) const
    {
        if (m_sink) {
            if (const Sink sink = std::exchange(*m_sink, nullptr)) sink(result);
            return 0;
        }
        if (!*m_call) return 0;
        const Message call = std::move(*m_call);
        return result ? ReplyValues(call.get(), *result) : ReplyError(call.get(), result.error());
    }

private:
    std::shared_ptr<Message> m_call;
    std::shared_ptr<Sink> m_sink;
};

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
/// A byte array read in place, or written into the reply by a filler, is still "ay".
template <>
struct WireOf<std::span<const std::uint8_t>> {
    using type = std::vector<std::uint8_t>;
};
template <>
struct WireOf<BytesFiller> {
    using type = std::vector<std::uint8_t>;
};
template <class... T>
using WireTuple = std::tuple<typename WireOf<std::remove_cvref_t<T>>::type...>;
template <class Tuple>
struct WireTupleOf;
template <class... T>
struct WireTupleOf<std::tuple<T...>> {
    using type = WireTuple<T...>;
};

template <class F>
struct HandlerTraits;
/// Handlers are member functions: Result<std::tuple<Out...>> (Self::*)(const Caller&, In...)
template <class Self, class... Out, class... In>
struct HandlerTraits<Result<std::tuple<Out...>> (Self::*)(const Caller&, In...)> {
    using SelfType = Self;
    using InTuple = std::tuple<std::remove_cvref_t<In>...>;
    using InWire = WireTuple<In...>;
    using OutWire = WireTuple<Out...>;
    static constexpr bool kRepliesLater = false;
    static std::string InSignature() { return Signature<In...>(); }
    static std::string OutSignature() { return Signature<Out...>(); }
};
/// ... or answer later: void (Self::*)(const Caller&, LaterReply<Out...>, In...)
template <class Self, class... Out, class... In>
struct HandlerTraits<void (Self::*)(const Caller&, LaterReply<Out...>, In...)> {
    using SelfType = Self;
    using InTuple = std::tuple<std::remove_cvref_t<In>...>;
    using Reply = LaterReply<Out...>;
    using InWire = WireTuple<In...>;
    using OutWire = WireTuple<Out...>;
    static constexpr bool kRepliesLater = true;
    static std::string InSignature() { return Signature<In...>(); }
    static std::string OutSignature() { return Signature<Out...>(); }
};
}  // namespace detail

/// Adapts a handler into an sd-bus method callback: reads the in-values (sd-bus has
/// already checked their signature), calls the handler and replies (or leaves the reply
/// to a handler that takes a LaterReply). No exception ever
/// unwinds into sd-bus: anything thrown becomes a Failed error reply.
template <auto Handler>
int MethodThunk(sd_bus_message* m, void* userdata, sd_bus_error*) noexcept
{
    using Traits = detail::HandlerTraits<decltype(Handler)>;
    try {
        auto* self = static_cast<typename Traits::SelfType*>(userdata);
        auto caller = CallerOf(m);
        if (!caller) return ReplyError(m, caller.error());
        typename Traits::InTuple in{};
        int r = 0;
        std::apply(
            [&](auto&... v) {
                ((r = r < 0 ? r : Codec<std::remove_cvref_t<decltype(v)>>::Read(m, v)), ...);
            },
            in);
        if (r < 0) return ReplyError(m, Error{ErrorKind::InvalidArgument, "malformed arguments"});
        if constexpr (Traits::kRepliesLater) {
            const typename Traits::Reply reply(m);
            std::apply([&](auto&... v) { (self->*Handler)(*caller, reply, std::move(v)...); }, in);
            return 1;
        } else {
            auto result = std::apply(
                [&](auto&... v) { return (self->*Handler)(*caller, std::move(v)...); }, in);
            if (!result) return ReplyError(m, result.error());
            return ReplyValues(m, *result);
        }
    } catch (const std::exception& e) {
        return ReplyError(m, Error{ErrorKind::Failed, std::string("internal error: ") + e.what()});
    } catch (...) {
        return ReplyError(m, Error{ErrorKind::Failed, "internal error"});
    }
}

/// Builds the vtable of one interface from handlers; argument names give introspection.
class VtableBuilder {
public:
    VtableBuilder();

    template <auto Handler>
    VtableBuilder& Method(const char* member, const std::vector<const char*>& inNames,
                          const std::vector<const char*>& outNames)
    {
        using Traits = detail::HandlerTraits<decltype(Handler)>;
        addMethod(member, Traits::InSignature(), Traits::OutSignature(), inNames, outNames,
                  &MethodThunk<Handler>);
        return *this;
    }
    /// The same for a member of the typed table (members.h): the handler's argument and
    /// result types must be the member's, or this does not compile.
    template <auto Handler, class TableMember>
    VtableBuilder& Method(const TableMember& member, const std::vector<const char*>& inNames,
                          const std::vector<const char*>& outNames)
    {
        using Traits = detail::HandlerTraits<decltype(Handler)>;
        static_assert(
            std::is_same_v<typename Traits::InWire,
                           typename detail::WireTupleOf<typename TableMember::InTuple>::type>,
            "handler arguments differ from the member's in the table");
        static_assert(
            std::is_same_v<typename Traits::OutWire,
                           typename detail::WireTupleOf<typename TableMember::OutTuple>::type>,
            "handler results differ from the member's in the table");
        return Method<Handler>(member.name, inNames, outNames);
    }
    /// The finished table; valid while the builder lives.
    const sd_bus_vtable* Table();

private:
    void addMethod(const char* member, std::string in, std::string out,
                   const std::vector<const char*>& inNames,
                   const std::vector<const char*>& outNames, sd_bus_message_handler_t handler);
    const char* keep(std::string text);

    std::vector<sd_bus_vtable> m_entries;
    std::deque<std::string> m_strings;
    bool m_finished = false;
};

}  // namespace vimo::bus
