// SPDX-License-Identifier: Apache-2.0
// The members of the key-module interface in one typed table: object, member name, the
// in-argument types and the result types. Client calls and the module's registration both
// go through it, so a misspelt member or a wrong argument or result type is a compile error.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vimo/core/bus.h"
#include "vimo/records.h"
#include "vimo/secure.h"

namespace vimo::bus {

/// A list of wire types.
template <class... T>
struct Args {
};

/// One member of one object, with its in- and out-types.
template <class In, class Out>
struct Member;
template <class... In, class... Out>
struct Member<Args<In...>, Args<Out...>> {
    const Object* object;
    const char* name;
    using InTuple = std::tuple<In...>;
    using OutTuple = std::tuple<Out...>;
};

namespace detail {
template <class A, class B>
inline constexpr bool kSameWire =
    std::is_same_v<typename WireOf<A>::type, typename WireOf<B>::type>;
}  // namespace detail

/// Calls the member with arguments whose wire types are exactly the member's in-types.
template <class... In, class... Out, class... A>
requires(sizeof...(A) == sizeof...(In) &&
         (detail::kSameWire<A, In> &&
          ...)) Result<std::tuple<Out...>> Call(sd_bus* bus,
                                                const Member<Args<In...>, Args<Out...>>& member,
                                                const A&... in)
{
    return CallMethod<Out...>(bus, *member.object, member.name, in...);
}

/// Calls the member once for each of `count` argument tuples, `argumentsOf(i)` giving the
/// i-th, sent without awaiting each reply first (SendEachAndTake): a call is built only when
/// the pipeline has room for it, and each reply, read into Read... (types with the member's
/// result wire types: SecureBytes for a plaintext that must be wiped, say), goes to
/// `takeReply(i, values)` in call order as it arrives, so that memory stays near the
/// pipeline's size however many calls there are. The first error (an error reply, or what
/// takeReply returns) is the result.
template <class... Read, class... In, class... Out, class ArgumentsOf, class TakeValues>
requires(sizeof...(Read) == sizeof...(Out) && (detail::kSameWire<Read, Out> && ...))
    Result<void> CallEachAs(sd_bus* bus, const Member<Args<In...>, Args<Out...>>& member,
                            std::size_t count, ArgumentsOf argumentsOf, TakeValues takeReply)
{
    const MakeCall makeCall = [&](std::size_t index) -> Result<Message> {
        auto call = NewMethodCall(bus, *member.object, member.name);
        if (!call) return std::unexpected(call.error());
        const int r = std::apply(
            [&]<class... A>(const A&... in) {
                static_assert(sizeof...(A) == sizeof...(In) && (detail::kSameWire<A, In> && ...),
                              "arguments must have the member's wire types");
                return AppendAll(call->get(), in...);
            },
            argumentsOf(index));
        if (r < 0) return std::unexpected(SystemError(member.name, r));
        return call;
    };
    const TakeReply take = [&](std::size_t index, sd_bus_message* reply) -> Result<void> {
        auto values = ReadExactly<Read...>(reply, member.name);
        if (!values) return std::unexpected(values.error());
        return takeReply(index, std::move(*values));
    };
    return SendEachAndTake(bus, count, makeCall, take, member.name);
}

/// The members, by object. Names and types are those of data/dbus/org.tervon.KeyModule1.xml.
namespace members {
using U = std::uint32_t;
using T = std::uint64_t;
using S = std::string;
using B = Bytes;
using Strings = std::vector<std::string>;
using Key = ECCPublicKeyBlob;
using Cipher = ECCCipherBlob;
using Sig = ECCSignatureBlob;
using Param = ECCBlockCipherParam;

inline constexpr Member<Args<>, Args<ModuleInfo>> kGetInfo{&kRoot, "GetInfo"};
inline constexpr Member<Args<>, Args<U>> kGetState{&kRoot, "GetState"};
inline constexpr Member<Args<U>, Args<U, U, U, bool>> kGetPINInfo{&kRoot, "GetPINInfo"};
inline constexpr Member<Args<>, Args<Strings>> kListDevice{&kRoot, "ListDevice"};
inline constexpr Member<Args<S>, Args<>> kSetDefaultDevice{&kRoot, "SetDefaultDevice"};

inline constexpr Member<Args<>, Args<U, B>> kOpen{&kSession, "Open"};
inline constexpr Member<Args<U>, Args<>> kClose{&kSession, "Close"};
inline constexpr Member<Args<U, U, S>, Args<U, U>> kVerifyPIN{&kSession, "VerifyPIN"};

inline constexpr Member<Args<U, bool, B, U, B, U, B, U>, Args<>> kInitialize{&kManager,
                                                                             "Initialize"};
inline constexpr Member<Args<U, U, B, B, U, U>, Args<U, U>> kChangePIN{&kManager, "ChangePIN"};
inline constexpr Member<Args<U, B, B, U, U>, Args<U, U>> kUnlockUser{&kManager, "UnlockUser"};
inline constexpr Member<Args<U, U>, Args<>> kChangeSessionTimeout{&kManager,
                                                                  "ChangeSessionTimeout"};

inline constexpr Member<Args<U, U, Key>, Args<Cipher, T>> kGenerateAndExportSessionKey{
    &kCryptographic, "GenerateAndExportSessionKey"};
inline constexpr Member<Args<U, U, B, U>, Args<T>> kImportSessionKey{&kCryptographic,
                                                                     "ImportSessionKey"};
inline constexpr Member<Args<U, U>, Args<Key>> kGenSM2KeyPair{&kCryptographic, "GenSM2KeyPair"};
inline constexpr Member<Args<U, EnvelopedKeyBlob>, Args<>> kImportSM2KeyPair{&kCryptographic,
                                                                             "ImportSM2KeyPair"};
inline constexpr Member<Args<U, bool>, Args<B, U>> kExportPublicKey{&kCryptographic,
                                                                    "ExportPublicKey"};
inline constexpr Member<Args<U, U>, Args<B>> kGenRandom{&kCryptographic, "GenRandom"};
inline constexpr Member<Args<U, B, U>, Args<Sig>> kSM2SignData{&kCryptographic, "SM2SignData"};
inline constexpr Member<Args<U, Key, B, U, Sig>, Args<>> kSM2Verify{&kCryptographic, "SM2Verify"};
inline constexpr Member<Args<U, Key, B, U>, Args<Cipher>> kExtEncrypt{&kCryptographic,
                                                                      "ExtEncrypt"};
inline constexpr Member<Args<U, T, Param>, Args<>> kEncryptInit{&kCryptographic, "EncryptInit"};
inline constexpr Member<Args<U, T, B, U>, Args<B, U>> kEncryptUpdate{&kCryptographic,
                                                                     "EncryptUpdate"};
inline constexpr Member<Args<U, T>, Args<B, U>> kEncryptFinal{&kCryptographic, "EncryptFinal"};
inline constexpr Member<Args<U, T, Param>, Args<>> kDecryptInit{&kCryptographic, "DecryptInit"};
inline constexpr Member<Args<U, T, B, U>, Args<B, U>> kDecryptUpdate{&kCryptographic,
                                                                     "DecryptUpdate"};
inline constexpr Member<Args<U, T>, Args<B, U>> kDecryptFinal{&kCryptographic, "DecryptFinal"};
inline constexpr Member<Args<U, U, Key, B, U>, Args<T>> kDigestInit{&kCryptographic, "DigestInit"};
inline constexpr Member<Args<U, T, B, U>, Args<>> kDigestUpdate{&kCryptographic, "DigestUpdate"};
inline constexpr Member<Args<U, T>, Args<B, U>> kDigestFinal{&kCryptographic, "DigestFinal"};
inline constexpr Member<Args<U, T, Param>, Args<T>> kMacInit{&kCryptographic, "MacInit"};
inline constexpr Member<Args<U, T, B, U>, Args<>> kMacUpdate{&kCryptographic, "MacUpdate"};
inline constexpr Member<Args<U, T>, Args<B, U>> kMacFinal{&kCryptographic, "MacFinal"};

inline constexpr Member<Args<U, U, S, U>, Args<>> kCertificateImport{&kCertificate, "Import"};
inline constexpr Member<Args<U, U>, Args<S, U>> kCertificateExport{&kCertificate, "Export"};

inline constexpr Member<Args<U, S, U>, Args<U, S, S>> kTlcpCreate{&kTlcp, "Create"};
inline constexpr Member<Args<U, U>, Args<>> kTlcpClose{&kTlcp, "Close"};
}  // namespace members

/// What a test compares with the interface description: one row per member.
struct MemberRow {
    std::string interface;
    std::string path;
    std::string member;
    std::string in;
    std::string out;
};

template <class... In, class... Out>
MemberRow RowOf(const Member<Args<In...>, Args<Out...>>& member)
{
    return {member.object->interface, member.object->path, member.name, Signature<In...>(),
            Signature<Out...>()};
}

/// Every member of the table, in interface order.
inline std::vector<MemberRow> AllMembers()
{
    using namespace members;
    return std::apply(
        [](const auto&... m) { return std::vector<MemberRow>{RowOf(m)...}; },
        std::tie(kGetInfo, kGetState, kGetPINInfo, kListDevice, kSetDefaultDevice, kOpen, kClose,
                 kVerifyPIN, kInitialize, kChangePIN, kUnlockUser, kChangeSessionTimeout,
                 kGenerateAndExportSessionKey, kImportSessionKey, kGenSM2KeyPair, kImportSM2KeyPair,
                 kExportPublicKey, kGenRandom, kSM2SignData, kSM2Verify, kExtEncrypt, kEncryptInit,
                 kEncryptUpdate, kEncryptFinal, kDecryptInit, kDecryptUpdate, kDecryptFinal,
                 kDigestInit, kDigestUpdate, kDigestFinal, kMacInit, kMacUpdate, kMacFinal,
                 kCertificateImport, kCertificateExport, kTlcpCreate, kTlcpClose));
}

}  // namespace vimo::bus
