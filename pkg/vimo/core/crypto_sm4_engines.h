// SPDX-License-Identifier: Apache-2.0
// Which SM4 engines this process uses, for the module's log. The engines (one per
// instruction set) each pass a self-test against the published vector and OpenSSL on this
// CPU before their first use; one that fails is never used, and the next one is.
#pragma once

#include <string>
#include <vector>

namespace vimo::crypto {

struct Sm4EngineRefusal {
    std::string engine;
    std::string reason;
};

/// Chooses the engines now if that is not done yet, and returns those refused (by their
/// self-test, or named in VIMO_SM4_ENGINE but not runnable here). Empty on a sound CPU.
std::vector<Sm4EngineRefusal> Sm4EngineRefusals();

/// The engines in use, as "serial gfni, bulk gfni512".
std::string Sm4EnginesInUse();

}  // namespace vimo::crypto
