// SPDX-License-Identifier: Apache-2.0
// The comma form of bytes ("0x61,0x62"), in which an operator types an IV and the
// programs print decrypted data.
#pragma once

#include <string>

#include "vimo/secure.h"

namespace vimo::testing {

/// The bytes as an operator types them: "0x61,0x62", no comma after the last.
std::string CommaForm(const Bytes& bytes);
/// The bytes of the printed form "0x61,0x62,", each item ended by its comma; an item that
/// does not start with "0x" fails the test.
std::string ParseCommaForm(const std::string& text);

}  // namespace vimo::testing
