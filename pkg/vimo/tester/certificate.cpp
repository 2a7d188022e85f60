// SPDX-License-Identifier: Apache-2.0
#include "vimo/tester/certificate.h"

#include <iostream>
#include <string_view>

#include "vimo/programs/console.h"
#include "vimo/programs/cryptographic_noninteractive.h"
#include "vimo/programs/keyfiles.h"
#include "vimo/programs/run_state.h"
#include "vimo/tester/questions.h"

namespace vimo {
namespace {

constexpr mode_t kCertificateFileMode = 0644;
constexpr std::uint32_t kRootCertificate = 1;
constexpr std::string_view kCertificateTypePrompt =
    "请输入证书类型(1 根证书(默认)，2 签名证书，3 加密证书)：";

struct CertificateChoice {
    std::uint32_t sessionId = 0;
    std::uint32_t certType = kRootCertificate;
    std::string path;
};

CertificateChoice askCertificate(std::string_view pathPrompt)
{
    CertificateChoice choice;
    choice.sessionId = AskSessionId(kWideColon);
    choice.certType = console::AskNumber<std::uint32_t>(kCertificateTypePrompt, kRootCertificate);
    console::Prompt(pathPrompt);
    console::ReadWord(choice.path);
    return choice;
}

}  // namespace

void ImportCertificate()
{
    constexpr std::string_view kLabel = "[ERR] ImportCertificate:";
    const CertificateChoice choice = askCertificate("请输入证书文件(pem)路径：");
    auto content = ReadWholeFile(choice.path);
    if (!content) return printError(kLabel, content.error().message);
    auto imported = CallCertificateImport(choice.sessionId, choice.certType, *content);
    if (!imported) return printError(kLabel, imported.error().message);
    std::cout << "ImportCertificate: success\n";
}

void ExportCertificate()
{
    constexpr std::string_view kLabel = "[ERR] ExportCertificate:";
    const CertificateChoice choice = askCertificate("请输入证书文件路径：");
    auto content = CallCertificateExport(choice.sessionId, choice.certType);
    if (!content) return printError(kLabel, content.error().message);
    auto written = WriteWholeFile(choice.path, *content, kCertificateFileMode);
    if (!written) return printError(kLabel, written.error().message);
    std::cout << "ExportCertificate: success\n";
}

}  // namespace vimo
