// SPDX-License-Identifier: Apache-2.0
// The subcommands of vimo-cli that move certificates and public keys between files and
// the module. Both log in as the user; each reads all its input before it calls the
// module, prints its own failure line and returns the error; nothing is printed on success.
#pragma once

#include "vimo/error.h"

namespace vimo::cli {

/// `import`: the user PIN, a certificate type (1 root, 2 signature, 3 encryption) and a
/// certificate file, whose bytes are stored in the module as they are.
Result<void> subcmdImportCertificate();

/// `export`: the user PIN, a type (1 to 3 a certificate, 4 the signing public key, 5 the
/// encryption public key) and a path, written with permission bits 0644.
Result<void> subcmdExportCertificate();

}  // namespace vimo::cli
