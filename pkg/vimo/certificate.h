// SPDX-License-Identifier: Apache-2.0
// The tester's certificate procedures, and the writer of the public files (certificates,
// public keys, signatures, ciphertexts) that the programs leave in the working directory.
#pragma once

#include <sys/types.h>

#include <string>

#include "crypto.h"
#include "error.h"

namespace vimo {

/// Writes `content` to `path`, created with `mode` (less the umask) when missing and
/// truncated when present; an existing file keeps its permission bits. The error reads
/// "<action> <path>: <reason>".
Result<void> WriteWholeFile(const std::string& path, crypto::ByteView content, mode_t mode);

/// `path` under the working directory: the directory, a slash and the name.
std::string WorkingDirectoryPath(const std::string& name);

// Interactive procedures of the Certificate object: each prompts, calls, prints and returns.

/// Reads a certificate file and imports it as the certificate of the type the operator
/// names (1 root, the default; 2 signature; 3 encryption; any other number goes to the
/// module as it is).
void ImportCertificate();
/// Exports the certificate of a type to a file created with permission bits 0644.
void ExportCertificate();

}  // namespace vimo
