// SPDX-License-Identifier: Apache-2.0
#include "certificate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <utility>

#include "client.h"
#include "console.h"
#include "cryptographic_noninteractive.h"
#include "keyfiles.h"

namespace vimo {
namespace {

constexpr mode_t kCertificateFileMode = 0644;
constexpr std::uint32_t kRootCertificate = 1;
constexpr std::string_view kCertificateTypePrompt =
    "请输入证书类型(1 根证书(默认)，2 签名证书，3 加密证书)：";

std::unexpected<Error> systemFailure(std::string_view action, const std::string& path, int error)
{
    return Fail(ErrorKind::Failed, std::string(action) + " " + path + ": " + std::strerror(error));
}

/// An open file descriptor, closed when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_fd; }
    /// Closes now, so that a late write error is seen; false with errno set on failure.
    bool Close() { return ::close(std::exchange(m_fd, -1)) == 0; }

private:
    int m_fd;
};

struct CertificateChoice {
    std::uint32_t sessionId = 0;
    std::uint32_t certType = kRootCertificate;
    std::string path;
};

CertificateChoice askCertificate(std::string_view pathPrompt)
{
    CertificateChoice choice;
    console::Prompt("请输入会话ID：");
    console::ReadNumber(choice.sessionId);
    console::Prompt(kCertificateTypePrompt);
    console::ReadNumber(choice.certType);
    console::Prompt(pathPrompt);
    console::ReadWord(choice.path);
    return choice;
}

}  // namespace

Result<void> WriteWholeFile(const std::string& path, crypto::ByteView content, mode_t mode)
{
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (file.get() < 0) return systemFailure("open", path, errno);
    while (!content.empty()) {
        const ssize_t written = ::write(file.get(), content.data(), content.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return systemFailure("write", path, errno);
        content = content.subspan(static_cast<std::size_t>(written));
    }
    if (!file.Close()) return systemFailure("close", path, errno);
    return {};
}

std::string WorkingDirectoryPath(const std::string& name)
{
    std::error_code failed;
    return std::filesystem::current_path(failed).string() + "/" + name;
}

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
