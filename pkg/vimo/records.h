// SPDX-License-Identifier: Apache-2.0
// The records that cross the bus. Each describes its fields once (name and member, in
// declaration order); the bus layer derives the D-Bus structure and the JSON printer
// derives the object from that one list.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

#include "vimo/secure.h"

namespace vimo {

/// One described field of a record.
template <class Record, class Member>
struct Field {
    const char* name;
    Member Record::*member;
};
// Spelled out for compilers without deduction for aggregates (clang before 17, used for fuzzing).
template <class Record, class Member>
Field(const char*, Member Record::*) -> Field<Record, Member>;

/// A type whose fields are described by a static `kFields` tuple of Field.
template <class T>
concept DescribedRecord = requires
{
    std::tuple_size<decltype(T::kFields)>::value;
};

/// Calls fn(name, member-of-record) for each field, in declaration order.
template <class R, class Fn>
requires DescribedRecord<std::remove_cvref_t<R>>
void ForEachField(R& record, Fn&& fn)
{
    std::apply([&](const auto&... field) { (fn(field.name, record.*(field.member)), ...); },
               std::remove_cvref_t<R>::kFields);
}

/// An SM2 public key; coordinates are 64-byte number fields.
struct ECCPublicKeyBlob {
    std::uint32_t BitLen = 0;
    Bytes XCoordinate;
    Bytes YCoordinate;
    static constexpr std::tuple kFields{
        Field{"BitLen", &ECCPublicKeyBlob::BitLen},
        Field{"XCoordinate", &ECCPublicKeyBlob::XCoordinate},
        Field{"YCoordinate", &ECCPublicKeyBlob::YCoordinate},
    };
};

/// An SM2 ciphertext: C1 as two number fields, C3 as Hash, C2 as Cipher.
struct ECCCipherBlob {
    Bytes XCoordinate;
    Bytes YCoordinate;
    Bytes Hash;
    std::uint32_t CipherLen = 0;
    Bytes Cipher;
    static constexpr std::tuple kFields{
        Field{"XCoordinate", &ECCCipherBlob::XCoordinate},
        Field{"YCoordinate", &ECCCipherBlob::YCoordinate},
        Field{"Hash", &ECCCipherBlob::Hash},
        Field{"CipherLen", &ECCCipherBlob::CipherLen},
        Field{"Cipher", &ECCCipherBlob::Cipher},
    };
};

/// An SM2 signature; R and S are 64-byte number fields.
struct ECCSignatureBlob {
    Bytes R;
    Bytes S;
    static constexpr std::tuple kFields{
        Field{"R", &ECCSignatureBlob::R},
        Field{"S", &ECCSignatureBlob::S},
    };
};

/// An SM2 key pair wrapped for import into the module.
struct EnvelopedKeyBlob {
    std::uint32_t Version = 0;
    std::uint32_t SymmAlgId = 0;
    std::uint32_t Len = 0;
    Bytes CipherPrivKey;
    ECCPublicKeyBlob Pubkey;
    ECCCipherBlob CipherBlob;
    static constexpr std::tuple kFields{
        Field{"Version", &EnvelopedKeyBlob::Version},
        Field{"SymmAlgId", &EnvelopedKeyBlob::SymmAlgId},
        Field{"Len", &EnvelopedKeyBlob::Len},
        Field{"CipherPrivKey", &EnvelopedKeyBlob::CipherPrivKey},
        Field{"Pubkey", &EnvelopedKeyBlob::Pubkey},
        Field{"CipherBlob", &EnvelopedKeyBlob::CipherBlob},
    };
};

/// Padding types of ECCBlockCipherParam::PaddingType.
inline constexpr std::uint32_t kPaddingNone = 0;   ///< whole blocks only
inline constexpr std::uint32_t kPaddingPkcs7 = 1;  ///< PKCS#7 (PKCS#5 for 16-byte blocks)

/// Parameters of a block-cipher or MAC stream; PaddingType is kPaddingNone or kPaddingPkcs7.
struct ECCBlockCipherParam {
    Bytes IV;
    std::uint32_t IVLen = 0;
    std::uint32_t PaddingType = 0;
    std::uint32_t FeedBitLen = 0;
    static constexpr std::tuple kFields{
        Field{"IV", &ECCBlockCipherParam::IV},
        Field{"IVLen", &ECCBlockCipherParam::IVLen},
        Field{"PaddingType", &ECCBlockCipherParam::PaddingType},
        Field{"FeedBitLen", &ECCBlockCipherParam::FeedBitLen},
    };
};

struct VersionInfo {
    std::uint8_t Major = 0;
    std::uint8_t Minor = 0;
    static constexpr std::tuple kFields{
        Field{"Major", &VersionInfo::Major},
        Field{"Minor", &VersionInfo::Minor},
    };
};

struct DeviceInfo {
    VersionInfo Version;
    std::string Manufacturer;
    std::string Issuer;
    std::string Label;
    std::string SerialNumber;
    VersionInfo HWVersion;
    VersionInfo FirmwareVersion;
    std::uint64_t AlgSymCap = 0;
    std::uint64_t AlgAsymCap = 0;
    std::uint64_t AlgHashCap = 0;
    std::uint64_t DevAuthAlgId = 0;
    std::uint64_t TotalSpace = 0;
    std::uint64_t FreeSpace = 0;
    std::uint64_t MaxECCBufferSize = 0;
    std::uint64_t MaxBufferSize = 0;
    Bytes Reserved;
    static constexpr std::tuple kFields{
        Field{"Version", &DeviceInfo::Version},
        Field{"Manufacturer", &DeviceInfo::Manufacturer},
        Field{"Issuer", &DeviceInfo::Issuer},
        Field{"Label", &DeviceInfo::Label},
        Field{"SerialNumber", &DeviceInfo::SerialNumber},
        Field{"HWVersion", &DeviceInfo::HWVersion},
        Field{"FirmwareVersion", &DeviceInfo::FirmwareVersion},
        Field{"AlgSymCap", &DeviceInfo::AlgSymCap},
        Field{"AlgAsymCap", &DeviceInfo::AlgAsymCap},
        Field{"AlgHashCap", &DeviceInfo::AlgHashCap},
        Field{"DevAuthAlgId", &DeviceInfo::DevAuthAlgId},
        Field{"TotalSpace", &DeviceInfo::TotalSpace},
        Field{"FreeSpace", &DeviceInfo::FreeSpace},
        Field{"MaxECCBufferSize", &DeviceInfo::MaxECCBufferSize},
        Field{"MaxBufferSize", &DeviceInfo::MaxBufferSize},
        Field{"Reserved", &DeviceInfo::Reserved},
    };
};

struct ModuleInfo {
    VersionInfo Version;
    std::uint32_t ModVersion = 0;
    std::uint64_t AlgSymCap = 0;
    std::uint64_t AlgAsymCap = 0;
    std::uint64_t AlgHashCap = 0;
    DeviceInfo DevInfo;
    static constexpr std::tuple kFields{
        Field{"Version", &ModuleInfo::Version},       Field{"ModVersion", &ModuleInfo::ModVersion},
        Field{"AlgSymCap", &ModuleInfo::AlgSymCap},   Field{"AlgAsymCap", &ModuleInfo::AlgAsymCap},
        Field{"AlgHashCap", &ModuleInfo::AlgHashCap}, Field{"DevInfo", &ModuleInfo::DevInfo},
    };
};

/// Symmetric algorithm ids (GM/T 0006).
inline constexpr std::uint32_t kAlgSm1Ecb = 257;
inline constexpr std::uint32_t kAlgSm4Ecb = 1025;
inline constexpr std::uint32_t kAlgSm4Cbc = 1026;

}  // namespace vimo
