// SPDX-License-Identifier: Apache-2.0
#include "support/module_login.h"

#include <gtest/gtest.h>

#include <tuple>

#include "vimo/core/wire.h"
#include "vimo/records.h"

namespace vimo::testing {

std::string PinProof(const Bytes& salt, const std::string& pin)
{
    Bytes salted = salt;
    salted.insert(salted.end(), pin.begin(), pin.end());
    return crypto::ToHex(crypto::Sm3(salted).value());
}

LoggedIn LogInOn(sd_bus* client, std::uint32_t pinType, const std::string& pin)
{
    LoggedIn login;
    auto opened = bus::CallMethod<std::uint32_t, Bytes>(client, bus::kSession, "Open");
    EXPECT_TRUE(opened) << opened.error().message;
    if (!opened) return login;
    std::tie(login.sid, login.salt) = *opened;
    auto verified = bus::CallMethod<std::uint32_t, std::uint32_t>(
        client, bus::kSession, "VerifyPIN", login.sid, pinType, PinProof(login.salt, pin));
    EXPECT_TRUE(verified) << verified.error().message;
    EXPECT_EQ(std::get<1>(verified.value_or(std::tuple{0u, 1u})), 0u)
        << "login with " << pin << " failed";
    return login;
}

UnwrappedKey NewSessionKey(sd_bus* client, std::uint32_t sid, std::uint32_t algId)
{
    auto pair = crypto::GenerateSm2Key();
    EXPECT_TRUE(pair) << pair.error().message;
    if (!pair) return {};
    auto generated = bus::CallMethod<ECCCipherBlob, std::uint64_t>(
        client, bus::kCryptographic, "GenerateAndExportSessionKey", sid, algId,
        publicKey2Blob(pair->pub));
    EXPECT_TRUE(generated) << generated.error().message;
    if (!generated) return {};
    auto value = crypto::Sm2Decrypt(*pair, *cipherBlob2Ciphertext(std::get<0>(*generated)));
    EXPECT_TRUE(value) << value.error().message;
    return {std::get<1>(*generated), value ? Bytes(value->begin(), value->end()) : Bytes{}};
}

}  // namespace vimo::testing
