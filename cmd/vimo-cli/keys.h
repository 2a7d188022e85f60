// SPDX-License-Identifier: Apache-2.0
// The subcommands of vimo-cli that make, import and use the module's key pairs. Each reads
// the files it is given before it asks for the user PIN, logs in as the user, prints its
// own failure lines ("[ERR] <step>: <error>") and returns the error.
#pragma once

#include <string>

#include "vimo/error.h"

namespace vimo::cli {

/// `keygen`: makes the signing key pair and prints its "PUBLIC KEY" PEM. Refuses when the
/// module has one already, unless `replace`; a replaced key's public half is noted.
Result<void> subcmdKeygen(bool replace);

/// `import-key FILE`: imports the key pair of a PKCS#8 file (PEM or DER; the password of an
/// encrypted one is asked after the PIN) as the encryption key pair, enveloped under the
/// signing public key, which must exist.
Result<void> subcmdImportKey(const std::string& keyFile);

/// `sign FILE -o SIG`: writes the DER signature of the file's bytes, e = SM3(Z ‖ M) with
/// the default signer ID and signed by the signing key, to `signatureFile`.
Result<void> subcmdSign(const std::string& file, const std::string& signatureFile);

/// `verify FILE SIG`: checks the DER signature with the module's signing key; true when it
/// is valid, false when it is not (with its line printed), an error when it cannot tell.
Result<bool> subcmdVerify(const std::string& file, const std::string& signatureFile);

}  // namespace vimo::cli
