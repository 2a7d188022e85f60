// SPDX-License-Identifier: Apache-2.0
// Sealed values as the store reads them: raw bytes from the database, and sealed values
// with one byte changed, which must never open.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <string>

#include "store/seal.h"
#include "support/check.h"

namespace {

using namespace vimo;

const softmodule::Sealer& sealer()
{
    static const softmodule::Sealer instance = [] {
        std::array<std::uint8_t, softmodule::Sealer::kMasterKeySize> key{};
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
        auto made = softmodule::Sealer::FromMasterKey(key);
        fuzz::Require(made.has_value(), "a sealer over a fixed key");
        return std::move(*made);
    }();
    return instance;
}

void sealThenTamper(FuzzedDataProvider& input)
{
    const std::string context = input.ConsumeRandomLengthString(32);
    const std::size_t flipAt = input.ConsumeIntegral<std::size_t>();
    const std::uint8_t flip = input.ConsumeIntegralInRange<std::uint8_t>(1, 255);
    const Bytes secret = input.ConsumeRemainingBytes<std::uint8_t>();
    auto sealed = sealer().Seal(context, secret);
    fuzz::Require(sealed.has_value(), "a secret seals");
    auto opened = sealer().Unseal(context, *sealed);
    fuzz::Require(opened && Bytes(opened->begin(), opened->end()) == secret,
                  "a sealed secret opens");
    fuzz::Require(!sealer().Unseal(context + "x", *sealed),
                  "a sealed value opens only in its context");
    (*sealed)[flipAt % sealed->size()] ^= flip;
    fuzz::Require(!sealer().Unseal(context, *sealed), "a changed sealed value does not open");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    if (input.ConsumeBool()) {
        sealThenTamper(input);
    } else {
        const Bytes raw = input.ConsumeRemainingBytes<std::uint8_t>();
        (void)sealer().Unseal("pin.admin", raw);
    }
    return 0;
}
