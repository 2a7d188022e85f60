// SPDX-License-Identifier: Apache-2.0
// Internal to the library: the bus under a Connection, the member-table call on it, and
// sessions and channels known only by their ids, for the programs' run (programs/,
// tester/) and the API's own calls. Not installed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vimo/connection.h"
#include "vimo/core/bus.h"
#include "vimo/core/members.h"

namespace vimo {

struct ConnectionAccess {
    /// The connection's bus; nullptr when it is not connected.
    static sd_bus* Bus(const Connection& connection);
    /// The bus of the connection state that sessions, streams and channels hold; nullptr
    /// when it is not connected.
    static sd_bus* Bus(const Connection::Impl* connection);
    /// A connection that takes over an open bus.
    static Connection Adopt(bus::Bus bus);

    /// The module session `sessionId`, opened elsewhere, to act on without owning it:
    /// destroying the object never closes the session, nor does its Close. `salt` is what
    /// Login proves the PIN under (the salt the session was opened with).
    static Session Borrow(Connection& connection, std::uint32_t sessionId, Bytes salt = {});
    /// Takes over the module session `sessionId`: the object closes it (Close or when it is
    /// destroyed).
    static Session Own(Connection& connection, std::uint32_t sessionId);

    /// Gives up the channel: it stays open in the module after the object is destroyed.
    static void Release(Channel& channel) noexcept;
    /// Takes over the channel `channelId` of session `sessionId`; its paths are unknown
    /// (empty). The object closes the channel.
    static Channel Own(Connection& connection, std::uint32_t sessionId, std::uint32_t channelId);
};

/// A Connection, or the Connection::Impl* that its sessions, streams and channels hold.
template <class Via>
concept ConnectionVia = requires(const Via& via)
{
    ConnectionAccess::Bus(via);
};

/// Calls a member of the table on the connection; a connection that is not connected
/// gives ErrorKind::Failed "<member>: not connected".
template <ConnectionVia Via, class Member, class... A>
auto CallOn(const Via& connection, const Member& member, const A&... in)
    -> decltype(bus::Call(static_cast<sd_bus*>(nullptr), member, in...))
{
    sd_bus* raw = ConnectionAccess::Bus(connection);
    if (!raw) return Fail(ErrorKind::Failed, std::string(member.name) + ": not connected");
    return bus::Call(raw, member, in...);
}

/// Stream data longer than this goes to the module in pieces of this size.
inline constexpr std::size_t kStreamPieceSize = 32 * 1024;

/// Feeds `data` to the Update member of stream `streamId` of session `sessionId`, in pieces
/// of kStreamPieceSize all sent before the first reply is awaited, so that the module works
/// on one piece while the next is on the bus; the module's replies, one per piece, in order,
/// read into Read... (types with the member's result wire types, as for CallOnAs).
/// Stream semantics make them, joined, what one Update with all of `data` gives.
template <class... Read, ConnectionVia Via, class... In, class... Out>
Result<std::vector<std::tuple<Read...>>> UpdateInPiecesAs(
    const Via& connection, const bus::Member<bus::Args<In...>, bus::Args<Out...>>& member,
    std::uint32_t sessionId, std::uint64_t streamId, std::span<const std::uint8_t> data)
{
    sd_bus* raw = ConnectionAccess::Bus(connection);
    if (!raw) return Fail(ErrorKind::Failed, std::string(member.name) + ": not connected");
    const std::size_t pieces = data.size() <= kStreamPieceSize
                                   ? 1
                                   : (data.size() + kStreamPieceSize - 1) / kStreamPieceSize;
    return bus::CallEachAs<Read...>(raw, member, pieces, [&](std::size_t index) {
        const std::size_t offset = index * kStreamPieceSize;
        const auto piece = data.subspan(offset, std::min(kStreamPieceSize, data.size() - offset));
        return std::tuple{sessionId, streamId, piece, static_cast<std::uint32_t>(piece.size())};
    });
}

/// UpdateInPiecesAs with the member's own result types.
template <ConnectionVia Via, class... In, class... Out>
Result<std::vector<std::tuple<Out...>>> UpdateInPieces(
    const Via& connection, const bus::Member<bus::Args<In...>, bus::Args<Out...>>& member,
    std::uint32_t sessionId, std::uint64_t streamId, std::span<const std::uint8_t> data)
{
    return UpdateInPiecesAs<Out...>(connection, member, sessionId, streamId, data);
}

/// CallOn that reads the reply into Out..., types with the member's result wire types
/// (SecureBytes for a plaintext that must be wiped, say), instead of the table's own.
template <class... Out, ConnectionVia Via, class... In, class... MemberOut, class... A>
requires(sizeof...(Out) == sizeof...(MemberOut) && sizeof...(A) == sizeof...(In) &&
         (bus::detail::kSameWire<Out, MemberOut> && ...) && (bus::detail::kSameWire<A, In> && ...))
    Result<std::tuple<Out...>> CallOnAs(
        const Via& connection, const bus::Member<bus::Args<In...>, bus::Args<MemberOut...>>& member,
        const A&... in)
{
    sd_bus* raw = ConnectionAccess::Bus(connection);
    if (!raw) return Fail(ErrorKind::Failed, std::string(member.name) + ": not connected");
    return bus::CallMethod<Out...>(raw, *member.object, member.name, in...);
}

}  // namespace vimo
