// SPDX-License-Identifier: Apache-2.0
// The tester's interactive readers of key and signature files, and the printers of the
// blobs the module returns. Everything is written to standard output.
#pragma once

#include <string>

#include "crypto.h"
#include "error.h"
#include "records.h"
#include "secure.h"

namespace vimo {

/// The whole content of a file; the error names the path and the system's reason.
Result<Bytes> ReadWholeFile(const std::string& path);

/// Asks for a PEM file and returns the SM2 public key of its first block, which must be
/// labelled "PUBLIC KEY". Prints its own failure line before returning the error.
Result<crypto::PublicKey> ReadPublicKeyFromPemFile();

/// Asks for a PEM file and its password and returns the PKCS#8 SM2 key pair of its first
/// block (unencrypted when the password answer is empty, PBES2 otherwise); the public
/// point is computed from the scalar. Prints its own failure line before returning the error.
Result<crypto::PrivateKey> readPrivateKeyForPemFile();

/// Asks for a DER sm2SignData file and returns its (r, s) as number fields. Prints its
/// own failure line; the error carries no further meaning for the caller than "stop".
Result<ECCSignatureBlob> readSignDataForFile();

void printEccPublicKeyBlob(const ECCPublicKeyBlob& blob);
void printEccCipherBlob(const ECCCipherBlob& blob);
void printEccSignatureBlob(const ECCSignatureBlob& blob);

}  // namespace vimo
