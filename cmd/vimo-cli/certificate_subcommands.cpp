// SPDX-License-Identifier: Apache-2.0
#include "certificate_subcommands.h"

#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "login.h"
#include "output.h"
#include "vimo/programs/console.h"
#include "vimo/programs/cryptographic_noninteractive.h"
#include "vimo/programs/keyfiles.h"
#include "vimo/programs/pins.h"
#include "vimo/programs/startup.h"

namespace vimo::cli {
namespace {

constexpr mode_t kExportFileMode = 0644;
constexpr std::uint32_t kLastCertificateType = 3;
constexpr std::uint32_t kSigningPublicKey = 4;
constexpr std::uint32_t kEncryptionPublicKey = 5;

/// Asks for the item type; an unreadable answer leaves it at 0, which no subcommand takes.
std::uint32_t askType(std::string_view prompt)
{
    std::uint32_t type = 0;
    ShowPrompt(prompt);
    console::ReadNumber(type);
    return type;
}

std::string askPath(std::string_view prompt)
{
    std::string path;
    ShowPrompt(prompt);
    console::ReadWord(path);
    return path;
}

Result<void> invalidType()
{
    std::cout << "[ERR] invalid ceritificate type\n";
    return Fail(ErrorKind::InvalidArgument, "invalid certificate type");
}

Result<SecretString> readUserPIN()
{
    ShowPrompt("请输入当前PIN\n");
    return readPIN(PinRoleWord(kUserPinType));
}

/// The bytes an export type names: a certificate for 1 to 3, a public key for 4 and 5.
Result<Bytes> exportItem(Session& session, std::uint32_t type)
{
    if (type == kSigningPublicKey) return CallExportPublicKey(session, true);
    if (type == kEncryptionPublicKey) return CallExportPublicKey(session, false);
    return CallCertificateExport(session, type);
}

}  // namespace

Result<void> subcmdImportCertificate()
{
    auto pin = readUserPIN();
    if (!pin) return std::unexpected(pin.error());
    const std::uint32_t type = askType("请输入证书类型(1 根证书，2 签名证书，3 加密证书)：");
    if (type < 1 || type > kLastCertificateType) return invalidType();
    const std::string path = askPath("请输入证书路径：");
    auto content = ReadWholeFile(path);
    if (!content) return PrintFailure("[ERR] read certificate file:", content.error());

    auto session = verifyPIN(kUserPinType, *pin);
    if (!session) return std::unexpected(session.error());
    auto imported = CallCertificateImport(*session, type, *content);
    if (!imported) return PrintFailure("[ERR] certificate import:", imported.error());
    return {};
}

Result<void> subcmdExportCertificate()
{
    auto pin = readUserPIN();
    if (!pin) return std::unexpected(pin.error());
    const std::uint32_t type =
        askType("请输入证书类型(1 根证书，2 签名证书，3 加密证书，4 签名公钥，5 加密公钥)：");
    if (type < 1 || type > kEncryptionPublicKey) return invalidType();
    const std::string path = askPath("请输入证书保存路径：");

    auto session = verifyPIN(kUserPinType, *pin);
    if (!session) return std::unexpected(session.error());
    auto content = exportItem(*session, type);
    if (!content) return PrintFailure("[ERR] export certificate:", content.error());
    if (auto written = WriteWholeFile(path, *content, kExportFileMode); !written)
        return PrintFailure("[ERR] write certificate file:", written.error());
    return {};
}

}  // namespace vimo::cli
