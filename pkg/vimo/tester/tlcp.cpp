// SPDX-License-Identifier: Apache-2.0
#include "vimo/tester/tlcp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vimo/core/owner.h"
#include "vimo/core/system_error.h"
#include "vimo/core/url.h"
#include "vimo/programs/console.h"
#include "vimo/programs/run_state.h"
#include "vimo/tester/questions.h"

namespace vimo {
namespace {

constexpr std::uint32_t kDefaultPort = 443;
/// One exchange reads at most this much; a longer answer is cut there.
constexpr std::size_t kReceiveBufferSize = 10485760;

std::string systemText(std::string_view action, const std::string& path, int error)
{
    return SystemCallText(std::string(action) + " " + path, error);
}

/// A file of the channel, opened without creating or truncating it and closed when it
/// goes out of scope.
class ChannelFile {
public:
    static Result<ChannelFile> Open(const std::string& path, int flags)
    {
        int fd = -1;
        do fd = ::open(path.c_str(), flags | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) return Fail(systemText("open", path, errno));
        return ChannelFile(fd, path);
    }
    ChannelFile(ChannelFile&& other) noexcept = default;
    ChannelFile& operator=(ChannelFile&&) = delete;

    int Fd() const { return m_fd.get(); }
    const std::string& Path() const { return m_path; }

private:
    ChannelFile(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    vimo::Fd m_fd;
    std::string m_path;
};

/// A write into a pipe whose reader has gone raises SIGPIPE, which would end the tester
/// instead of letting it report the failed write; ignored while this lives.
class SigpipeIgnored {
public:
    SigpipeIgnored()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &m_previous);
    }
    ~SigpipeIgnored() { ::sigaction(SIGPIPE, &m_previous, nullptr); }
    SigpipeIgnored(const SigpipeIgnored&) = delete;
    SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;

private:
    struct sigaction m_previous {};
};

/// The path as written, escapes kept: decoded, "%0D%0A" or "%20" would end the request line
/// early or add header lines. The parser has refused blanks and control characters in it.
std::string requestPath(const Url& url)
{
    return url.rawPath.empty() ? "/" : url.rawPath;
}

/// Writes the whole request in one write; false after printing the failure.
bool writeRequest(const ChannelFile& recvFile, const std::string& request)
{
    SigpipeIgnored guard;
    ssize_t written = -1;
    do written = ::write(recvFile.Fd(), request.data(), request.size());
    while (written < 0 && errno == EINTR);
    if (written >= 0 && static_cast<std::size_t>(written) == request.size()) return true;
    const std::string reason = written < 0 ? systemText("write", recvFile.Path(), errno)
                                           : "write " + recvFile.Path() + ": short write";
    printError("[ERR] TLCP: open send ",
               std::to_string(written < 0 ? 0 : written) + " bytes written, " + reason);
    return false;
}

void tlcpSend(const ChannelFile& sendFile, const ChannelFile& recvFile, const Url& url)
{
    std::vector<char> buffer(kReceiveBufferSize);
    const std::string request =
        "GET " + requestPath(url) + " HTTP/1.1\r\nHost: " + url.hostPort + "\r\n\r\n";
    if (!writeRequest(recvFile, request)) return;
    std::cout << "send request " << request << '\n';
    std::cout.flush();

    ssize_t got = -1;
    do got = ::read(sendFile.Fd(), buffer.data(), buffer.size());
    while (got < 0 && errno == EINTR);
    if (got < 0) return printError("[ERR] TLCP: recv ", systemText("read", sendFile.Path(), errno));
    if (got == 0) return printError("[ERR] TLCP: recv ", "EOF");
    std::cout << "TLCP: recv len " << got << "\n\t";
    std::cout.write(buffer.data(), got);
    std::cout << '\n';
}

}  // namespace

void TLCPCreate()
{
    const std::uint32_t sessionId = AskSessionId(kWideColon);
    std::string text;
    console::Prompt("请输入Get请求url：");
    console::ReadWord(text);

    auto url = ParseUrl(text);
    if (!url) return printError("Parse url failed", url.error().message);
    const std::uint32_t port = url->PortOr(kDefaultPort);
    std::cout << "host " << url->host << "  port " << port << '\n';

    auto created = AttachedSession(sessionId).CreateChannel(url->host, port);
    if (!created) return printError("[ERR] TLCP Create:", created.error().message);
    // The channel stays open until the operator closes it by its id.
    created->Release();
    const std::string& sendPath = created->SendPath();
    const std::string& recvPath = created->ReceivePath();
    std::cout << "TLCP Create: id(" << created->Id() << "), sendFile(" << sendPath << "), recvFile("
              << recvPath << ")\n";
    // The opens below may wait for the module; what is known so far is on screen first.
    std::cout.flush();

    auto sendFile = ChannelFile::Open(sendPath, O_RDONLY);
    if (!sendFile)
        return printError("[ERR]tlcpSendAndRecv open send file", sendFile.error().message);
    auto recvFile = ChannelFile::Open(recvPath, O_WRONLY);
    if (!recvFile)
        return printError("[ERR]tlcpSendAndRecv open recv file", recvFile.error().message);
    tlcpSend(*sendFile, *recvFile, *url);
    // recvFile closes before sendFile, in reverse order of opening.
}

void TLCPClose()
{
    const auto sessionId = AskSessionId(kWideColon);
    const auto channelId = console::AskNumber<std::uint32_t>("请输入TLCP ID：");
    if (auto closed = AttachedSession(sessionId).AttachChannel(channelId).Close(); !closed)
        return printError("[ERR] TLCP Close:", closed.error().message);
    std::cout << "TLCP Close: success\n";
}

}  // namespace vimo
