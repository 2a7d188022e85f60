// SPDX-License-Identifier: Apache-2.0
// The module's side of the bus: who is calling, error and value replies, replies sent later,
// and the adapter that turns plain C++ handlers into sd-bus method callbacks registered
// through the typed member table. Only the module serves methods, so none of this is part
// of the library the client links.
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

#include "vimo/core/bus.h"
#include "vimo/error.h"

namespace vimo::bus {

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

namespace detail {
/// A byte array written into the reply by a filler is still "ay".
template <>
struct WireOf<BytesFiller> {
    using type = std::vector<std::uint8_t>;
};
}  // namespace detail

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

    /// Adds a method by its name alone, for services outside the interface (the tests' fake
    /// services); the module's objects use the typed overload below.
    template <auto Handler>
    VtableBuilder& Method(const char* member, const std::vector<const char*>& inNames,
                          const std::vector<const char*>& outNames)
    {
        using Traits = detail::HandlerTraits<decltype(Handler)>;
        addMethod(member, Traits::InSignature(), Traits::OutSignature(), inNames, outNames,
                  &MethodThunk<Handler>);
        return *this;
    }
    /// The same for a member of the typed table (members.h), under the argument names of the
    /// table: the handler's argument and result types must be the member's, or this does not
    /// compile.
    template <auto Handler, class TableMember>
    VtableBuilder& Method(const TableMember& member)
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
        return Method<Handler>(
            member.name, std::vector<const char*>(member.inNames.begin(), member.inNames.end()),
            std::vector<const char*>(member.outNames.begin(), member.outNames.end()));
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
