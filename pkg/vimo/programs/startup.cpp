// SPDX-License-Identifier: Apache-2.0
#include "vimo/programs/startup.h"

#include <cstdlib>
#include <iostream>

#include "vimo/core/wire.h"
#include "vimo/programs/comma_form.h"
#include "vimo/programs/console.h"
#include "vimo/programs/render.h"
#include "vimo/programs/run_state.h"

namespace vimo {

Connection _conn;
std::optional<crypto::PrivateKey> _privKey;
std::optional<crypto::PublicKey> _pubKey;
std::map<std::uint32_t, std::string> sessionSalt;
std::map<std::uint64_t, SecureBytes> sessKeyMap;
std::map<std::uint32_t, std::string> _devIdMap;
std::optional<std::string> _chosenDevice;

namespace {

constexpr const char* kTempKeyRule = "-------------- temp test public ----------------\n";

void printTemporaryPublicKey(const crypto::PublicKey& key)
{
    std::cout << kTempKeyRule << "Public Key: \n\tmodulu: 256\n";
    std::cout << "\tXCoordinate: ";
    printBytes(NumberField(key.x));
    std::cout << "\tYCoordinate: ";
    printBytes(NumberField(key.y));
    std::cout << kTempKeyRule;
}

}  // namespace

void printError(std::string_view label, std::string_view text)
{
    std::cout << label << ' ' << text << '\n';
}

std::unexpected<Error> PrintFailure(std::string_view label, const Error& error)
{
    printError(label, error.message);
    return std::unexpected(error);
}

void PrintErrorText(const Error& error)
{
    std::cout << error.message << '\n';
}

void Startup()
{
    sessionSalt.clear();
    sessKeyMap.clear();
    _devIdMap.clear();
    auto connection = Connection::ConnectSystemBus();
    if (!connection) {
        std::cerr << connection.error().message << '\n';
        std::exit(2);
    }
    _conn = std::move(*connection);
}

Result<void> GenSM2Key(bool print)
{
    auto key = crypto::GenerateSm2Key();
    if (!key) return std::unexpected(key.error());
    _privKey = std::move(*key);
    if (!print) return {};
    _pubKey = _privKey->pub;
    printTemporaryPublicKey(*_pubKey);
    return {};
}

const crypto::PrivateKey& TemporaryKey()
{
    return *_privKey;
}

ECCPublicKeyBlob GetDefaultPublicKey()
{
    return SM2PublibKeyToECCPublicKey(TemporaryKey().pub);
}

}  // namespace vimo
