// SPDX-License-Identifier: Apache-2.0
// The module's records in the formats other tools read and write: signatures as DER,
// public keys as PEM, and key pairs from private-key files sealed into the envelope that
// Session::ImportSM2KeyPair takes. Pure conversions: nothing here talks to the module.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vimo/error.h"
#include "vimo/records.h"
#include "vimo/secure.h"
#include "vimo/visibility.h"

namespace vimo {

/// The SM2 signer ID that applies wherever an ID is needed and none is given: in
/// Session::Digest and Session::DigestInit with an empty ID, and so in every signature made
/// as e = SM3(Z ‖ M) followed by Session::SM2SignData. Tools that sign or verify a message
/// themselves must set it explicitly (OpenSSL's own default is the empty ID), for example
/// `openssl pkeyutl -verify -rawin -digest sm3 -pkeyopt distid:1234567812345678`.
inline constexpr std::string_view kDefaultSM2SignerId = "1234567812345678";

/// The DER form of a signature, SEQUENCE { INTEGER r, INTEGER s } (GM/T 0009), as OpenSSL
/// and other tools read it. Fails (InvalidArgument) when a field holds no readable 256-bit
/// number.
VIMO_API Result<Bytes> SignatureBlobToDer(const ECCSignatureBlob& signature);

/// The blob of a DER signature SEQUENCE { INTEGER r, INTEGER s }: r and s as 64-byte number
/// fields. Bytes after the SEQUENCE are ignored. InvalidArgument for anything else.
VIMO_API Result<ECCSignatureBlob> SignatureBlobFromDer(std::span<const std::uint8_t> der);

/// The "PUBLIC KEY" PEM text (SubjectPublicKeyInfo, id-ecPublicKey on the SM2 curve) of a
/// public-key blob, as Session::ExportPublicKey gives it and `openssl pkey -pubin` reads it.
/// InvalidArgument when the blob's fields hold no point of the SM2 curve.
VIMO_API Result<std::string> PublicKeyBlobToPem(const ECCPublicKeyBlob& publicKey);

/// The blob (BitLen 256, 64-byte number fields) of the SM2 public key in the first PEM
/// block of `pem`, which must be labelled "PUBLIC KEY". InvalidArgument for another label,
/// another algorithm, or a point not on the SM2 curve.
VIMO_API Result<ECCPublicKeyBlob> PublicKeyBlobFromPem(std::string_view pem);

/// Whether the private-key file `content` needs a password: true for an "ENCRYPTED PRIVATE
/// KEY" PEM block or DER EncryptedPrivateKeyInfo, false for a "PRIVATE KEY" block or DER
/// PrivateKeyInfo. InvalidArgument for content that is neither.
VIMO_API Result<bool> PrivateKeyFileIsEncrypted(std::span<const std::uint8_t> content);

/// The envelope that imports the SM2 key pair of the private-key file `content` (PKCS#8 as
/// PEM or DER, PBES2-encrypted under `password` when PrivateKeyFileIsEncrypted says so;
/// the password is ignored otherwise) as the module's encryption key pair: the private
/// scalar encrypted under a fresh SM4 key, that key SM2-encrypted under `signingKey` (the
/// module's signing public key, which must already exist), and the pair's public key.
/// InvalidArgument for a file that holds no SM2 key pair, a wrong password, or a signing
/// key that is no point of the curve. Nothing secret is left in memory it allocated.
VIMO_API Result<EnvelopedKeyBlob> SealKeyPairForImport(std::span<const std::uint8_t> content,
                                                       const SecretString& password,
                                                       const ECCPublicKeyBlob& signingKey);

}  // namespace vimo
