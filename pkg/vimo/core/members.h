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

/// One member of one object, with its in- and out-types and the names of its arguments
/// and results in the interface description, in the same order.
template <class In, class Out>
struct Member;
template <class... In, class... Out>
struct Member<Args<In...>, Args<Out...>> {
    const Object* object;
    const char* name;
    std::array<const char*, sizeof...(In)> inNames;
    std::array<const char*, sizeof...(Out)> outNames;
    using InTuple = std::tuple<In...>;
    using OutTuple = std::tuple<Out...>;
};

/// One argument or result of a member: its type beside its name.
template <class T>
struct Arg {
    const char* name;
};

/// The arguments of a member, each with its name: In(Arg<U>{"session_id"}, ...).
template <class... T>
struct In {
    constexpr explicit In(Arg<T>... args) : names{args.name...} {}
    std::array<const char*, sizeof...(T)> names;
};
template <class... T>
In(Arg<T>...) -> In<T...>;

/// The results of a member, each with its name.
template <class... T>
struct Out {
    constexpr explicit Out(Arg<T>... args) : names{args.name...} {}
    std::array<const char*, sizeof...(T)> names;
};
template <class... T>
Out(Arg<T>...) -> Out<T...>;

/// A member of `object` from its arguments and results, so that each type stands beside
/// its name and neither list can run out of step with the other.
template <class... I, class... O>
consteval Member<Args<I...>, Args<O...>> MakeMember(const Object& object, const char* name,
                                                    In<I...> in, Out<O...> out)
{
    return {&object, name, in.names, out.names};
}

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

/// The members, by object. Names and types are those of data/dbus/org.tervon.KeyModule1.xml;
/// the module registers each member with the argument names given here.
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

inline constexpr auto kGetInfo = MakeMember(kRoot, "GetInfo", In(), Out(Arg<ModuleInfo>{"info"}));
inline constexpr auto kGetState = MakeMember(kRoot, "GetState", In(), Out(Arg<U>{"state"}));
inline constexpr auto kGetPINInfo =
    MakeMember(kRoot, "GetPINInfo", In(Arg<U>{"pin_type"}),
               Out(Arg<U>{"salt_length"}, Arg<U>{"max_retries"}, Arg<U>{"remaining_retries"},
                   Arg<bool>{"is_default_pin"}));
inline constexpr auto kListDevice =
    MakeMember(kRoot, "ListDevice", In(), Out(Arg<Strings>{"names"}));
inline constexpr auto kSetDefaultDevice =
    MakeMember(kRoot, "SetDefaultDevice", In(Arg<S>{"name"}), Out());

inline constexpr auto kOpen =
    MakeMember(kSession, "Open", In(), Out(Arg<U>{"session_id"}, Arg<B>{"salt"}));
inline constexpr auto kClose = MakeMember(kSession, "Close", In(Arg<U>{"session_id"}), Out());
inline constexpr auto kVerifyPIN = MakeMember(
    kSession, "VerifyPIN", In(Arg<U>{"session_id"}, Arg<U>{"pin_type"}, Arg<S>{"pin_proof"}),
    Out(Arg<U>{"remaining_retries"}, Arg<U>{"result"}));

inline constexpr auto kInitialize = MakeMember(
    kManager, "Initialize",
    In(Arg<U>{"session_id"}, Arg<bool>{"reset"}, Arg<B>{"admin_pin"}, Arg<U>{"admin_pin_length"},
       Arg<B>{"new_admin_pin"}, Arg<U>{"new_admin_pin_length"}, Arg<B>{"new_user_pin"},
       Arg<U>{"new_user_pin_length"}),
    Out());
inline constexpr auto kChangePIN =
    MakeMember(kManager, "ChangePIN",
               In(Arg<U>{"session_id"}, Arg<U>{"pin_type"}, Arg<B>{"old_pin"}, Arg<B>{"new_pin"},
                  Arg<U>{"old_pin_length"}, Arg<U>{"new_pin_length"}),
               Out(Arg<U>{"remaining_retries"}, Arg<U>{"result"}));
inline constexpr auto kUnlockUser =
    MakeMember(kManager, "UnlockUser",
               In(Arg<U>{"session_id"}, Arg<B>{"admin_pin"}, Arg<B>{"new_user_pin"},
                  Arg<U>{"admin_pin_length"}, Arg<U>{"new_user_pin_length"}),
               Out(Arg<U>{"remaining_retries"}, Arg<U>{"result"}));
inline constexpr auto kChangeSessionTimeout = MakeMember(
    kManager, "ChangeSessionTimeout", In(Arg<U>{"session_id"}, Arg<U>{"timeout"}), Out());

inline constexpr auto kGenerateAndExportSessionKey =
    MakeMember(kCryptographic, "GenerateAndExportSessionKey",
               In(Arg<U>{"session_id"}, Arg<U>{"alg_id"}, Arg<Key>{"wrapping_key"}),
               Out(Arg<Cipher>{"wrapped_key"}, Arg<T>{"key_id"}));
inline constexpr auto kImportSessionKey = MakeMember(
    kCryptographic, "ImportSessionKey",
    In(Arg<U>{"session_id"}, Arg<U>{"alg_id"}, Arg<B>{"wrapped_key"}, Arg<U>{"wrapped_key_length"}),
    Out(Arg<T>{"key_id"}));
inline constexpr auto kGenSM2KeyPair =
    MakeMember(kCryptographic, "GenSM2KeyPair", In(Arg<U>{"session_id"}, Arg<U>{"key_type"}),
               Out(Arg<Key>{"public_key"}));
inline constexpr auto kImportSM2KeyPair =
    MakeMember(kCryptographic, "ImportSM2KeyPair",
               In(Arg<U>{"session_id"}, Arg<EnvelopedKeyBlob>{"envelope"}), Out());
inline constexpr auto kExportPublicKey =
    MakeMember(kCryptographic, "ExportPublicKey", In(Arg<U>{"session_id"}, Arg<bool>{"signing"}),
               Out(Arg<B>{"pem"}, Arg<U>{"pem_length"}));
inline constexpr auto kGenRandom = MakeMember(
    kCryptographic, "GenRandom", In(Arg<U>{"session_id"}, Arg<U>{"length"}), Out(Arg<B>{"random"}));
inline constexpr auto kSM2SignData =
    MakeMember(kCryptographic, "SM2SignData",
               In(Arg<U>{"session_id"}, Arg<B>{"digest"}, Arg<U>{"digest_length"}),
               Out(Arg<Sig>{"signature"}));
inline constexpr auto kSM2Verify =
    MakeMember(kCryptographic, "SM2Verify",
               In(Arg<U>{"session_id"}, Arg<Key>{"public_key"}, Arg<B>{"digest"},
                  Arg<U>{"digest_length"}, Arg<Sig>{"signature"}),
               Out());
inline constexpr auto kExtEncrypt = MakeMember(kCryptographic, "ExtEncrypt",
                                               In(Arg<U>{"session_id"}, Arg<Key>{"public_key"},
                                                  Arg<B>{"plaintext"}, Arg<U>{"plaintext_length"}),
                                               Out(Arg<Cipher>{"ciphertext"}));
inline constexpr auto kEncryptInit =
    MakeMember(kCryptographic, "EncryptInit",
               In(Arg<U>{"session_id"}, Arg<T>{"key_id"}, Arg<Param>{"param"}), Out());
inline constexpr auto kEncryptUpdate =
    MakeMember(kCryptographic, "EncryptUpdate",
               In(Arg<U>{"session_id"}, Arg<T>{"key_id"}, Arg<B>{"data"}, Arg<U>{"data_length"}),
               Out(Arg<B>{"output"}, Arg<U>{"output_length"}));
inline constexpr auto kEncryptFinal =
    MakeMember(kCryptographic, "EncryptFinal", In(Arg<U>{"session_id"}, Arg<T>{"key_id"}),
               Out(Arg<B>{"output"}, Arg<U>{"output_length"}));
inline constexpr auto kDecryptInit =
    MakeMember(kCryptographic, "DecryptInit",
               In(Arg<U>{"session_id"}, Arg<T>{"key_id"}, Arg<Param>{"param"}), Out());
inline constexpr auto kDecryptUpdate =
    MakeMember(kCryptographic, "DecryptUpdate",
               In(Arg<U>{"session_id"}, Arg<T>{"key_id"}, Arg<B>{"data"}, Arg<U>{"data_length"}),
               Out(Arg<B>{"output"}, Arg<U>{"output_length"}));
inline constexpr auto kDecryptFinal =
    MakeMember(kCryptographic, "DecryptFinal", In(Arg<U>{"session_id"}, Arg<T>{"key_id"}),
               Out(Arg<B>{"output"}, Arg<U>{"output_length"}));
inline constexpr auto kDigestInit =
    MakeMember(kCryptographic, "DigestInit",
               In(Arg<U>{"session_id"}, Arg<U>{"reserved"}, Arg<Key>{"public_key"},
                  Arg<B>{"signer_id"}, Arg<U>{"signer_id_length"}),
               Out(Arg<T>{"hash_id"}));
inline constexpr auto kDigestUpdate = MakeMember(
    kCryptographic, "DigestUpdate",
    In(Arg<U>{"session_id"}, Arg<T>{"hash_id"}, Arg<B>{"data"}, Arg<U>{"data_length"}), Out());
inline constexpr auto kDigestFinal =
    MakeMember(kCryptographic, "DigestFinal", In(Arg<U>{"session_id"}, Arg<T>{"hash_id"}),
               Out(Arg<B>{"digest"}, Arg<U>{"digest_length"}));
inline constexpr auto kMacInit = MakeMember(
    kCryptographic, "MacInit", In(Arg<U>{"session_id"}, Arg<T>{"key_id"}, Arg<Param>{"param"}),
    Out(Arg<T>{"mac_id"}));
inline constexpr auto kMacUpdate = MakeMember(
    kCryptographic, "MacUpdate",
    In(Arg<U>{"session_id"}, Arg<T>{"mac_id"}, Arg<B>{"data"}, Arg<U>{"data_length"}), Out());
inline constexpr auto kMacFinal =
    MakeMember(kCryptographic, "MacFinal", In(Arg<U>{"session_id"}, Arg<T>{"mac_id"}),
               Out(Arg<B>{"mac"}, Arg<U>{"mac_length"}));

inline constexpr auto kCertificateImport = MakeMember(
    kCertificate, "Import",
    In(Arg<U>{"session_id"}, Arg<U>{"cert_type"}, Arg<S>{"content"}, Arg<U>{"content_length"}),
    Out());
inline constexpr auto kCertificateExport =
    MakeMember(kCertificate, "Export", In(Arg<U>{"session_id"}, Arg<U>{"cert_type"}),
               Out(Arg<S>{"content"}, Arg<U>{"content_length"}));

inline constexpr auto kTlcpCreate =
    MakeMember(kTlcp, "Create", In(Arg<U>{"session_id"}, Arg<S>{"host"}, Arg<U>{"port"}),
               Out(Arg<U>{"channel_id"}, Arg<S>{"send_path"}, Arg<S>{"receive_path"}));
inline constexpr auto kTlcpClose =
    MakeMember(kTlcp, "Close", In(Arg<U>{"session_id"}, Arg<U>{"channel_id"}), Out());
}  // namespace members

/// What a test compares with the interface description: one row per member.
struct MemberRow {
    std::string interface;
    std::string path;
    std::string member;
    std::string in;
    std::string out;
    std::vector<std::string> inNames;
    std::vector<std::string> outNames;
};

template <class... In, class... Out>
MemberRow RowOf(const Member<Args<In...>, Args<Out...>>& member)
{
    return {member.object->interface,
            member.object->path,
            member.name,
            Signature<In...>(),
            Signature<Out...>(),
            {member.inNames.begin(), member.inNames.end()},
            {member.outNames.begin(), member.outNames.end()}};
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
