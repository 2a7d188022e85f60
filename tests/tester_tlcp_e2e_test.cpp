// SPDX-License-Identifier: Apache-2.0
// vimo-test's TLCP items end to end: a pseudo-terminal in front, the software module
// behind with plain TCP channels, and a server thread of the test on 127.0.0.1 that
// records the request it receives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/private_bus.h"
#include "support/pty_session.h"

namespace vimo::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kMenu =
    "ZARN 密码模块\n"
    "\t0.退出\t1.初始化\t2.重置\n"
    "\t3.修改PIN\t4.修改会话超时\t5.解锁用户\n"
    "\t6.获取模块信息\t7.获取模块状态\t8.获取PIN信息\n"
    "\t10.枚举设备\t11.设置默认设备\n"
    "\t12.打开会话\t13.关闭会话\t14.验证PIN\n"
    "\t15.导入证书\t16.导出证书\t17.生成随机数\n"
    "\t18.生成签名密钥对\t19.导入加密密钥对(先运行24，导出签名公钥)\n"
    "\t20.生成SM2签名\t21.验证SM2签名\t22.生成并导出会话密钥\n"
    "\t23.外部公钥加密\t24.导出公钥\t25.导入会话密钥\n"
    "\t26.加密初始化\t27.多组加密\t28.结束加密\n"
    "\t29.解密初始化\t30.多组解密\t31.结束解密\n"
    "\t32.杂凑初始化\t33.多组杂凑\t34.结束杂凑\n"
    "\t35.HMAC初始化\t36.多组HMAC\t37.结束HMAC\n"
    "\t38.连接TLCP\t39.关闭TLCP\n"
    "\t40.生成sm3样本\t41.生成sm2密钥对样本\n"
    "\t42.生成sm2加密样本\t43.生成sm2解密样本\n"
    "\t44.生成sm2签名样本\t45.生成sm2验证样本\n"
    "\t46.生成sm4-CBC加密样本\t47.生成sm4-CBC解密样本\n"
    "\t48.生成sm4-EBC加密样本\t49.生成sm4-EBC解密样本\n"
    "\t50.生成sm4-MAC样本\n"
    "\n请选择操作：";

const std::string kSessionId = "请输入会话ID：";
const std::string kUrl = "请输入Get请求url：";
const std::string kChannelId = "请输入TLCP ID：";
const std::string kVerifyType = "请输入PIN类型(0 密码主管(默认)，1 普通用户)：";
constexpr std::size_t kReceiveBufferSize = 10485760;

/// A server on 127.0.0.1 that takes one connection, records the request head, sends its
/// answer (nothing at all for an empty one) and closes.
class LoopbackServer {
public:
    explicit LoopbackServer(std::string answer) : m_answer(std::move(answer))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(m_listener, 4), 0);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~LoopbackServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    std::uint16_t Port() const { return m_port; }
    std::string Request()
    {
        std::lock_guard lock(m_mutex);
        return m_request;
    }

private:
    /// Waits a slice of time for `fd`; false when it is not ready or the server must stop.
    bool ready(int fd, short events, Clock::time_point deadline) const
    {
        if (m_stop || Clock::now() > deadline) return false;
        pollfd p{fd, events, 0};
        return ::poll(&p, 1, 100) > 0;
    }

    void serve()
    {
        const auto deadline = Clock::now() + kDefaultTimeout;
        while (!m_stop && Clock::now() < deadline && !ready(m_listener, POLLIN, deadline)) {
        }
        if (m_stop || Clock::now() >= deadline) return;
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos && !m_stop && Clock::now() < deadline) {
            if (!ready(connection, POLLIN, deadline)) continue;
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
            std::lock_guard lock(m_mutex);
            m_request = head;
        }
        std::string_view rest = m_answer;
        while (!rest.empty() && !m_stop && Clock::now() < deadline) {
            if (!ready(connection, POLLOUT, deadline)) continue;
            const ssize_t n =
                ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) break;
            if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(connection);
    }

    std::string m_answer;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::string m_request;
    std::thread m_thread;
};

struct Step {
    std::string prompt;
    std::string answer;
};

class TesterTlcpTest : public ModuleTest {
protected:
    std::string Config() const override { return "channel_protocol = tcp\n"; }

    void SetUp() override
    {
        ::setenv("RUNTIME_DIRECTORY", m_runtime.Path().c_str(), 1);
        ModuleTest::SetUp();
        m_tester = std::make_unique<PtySession>(
            VIMO_TEST_BIN, ChildOptions{.args = {}, .env = {}, .cwd = m_work.Path().string()});
        ASSERT_TRUE(m_tester->WaitFor(kMenu)) << m_tester->Output();
        m_consumed = m_tester->Output().size();
        m_sid = LogIn();
    }
    void TearDown() override
    {
        if (m_tester) {
            m_tester->Send("0\n");
            EXPECT_EQ(m_tester->Wait(), 0);
        }
        ModuleTest::TearDown();
    }

    /// Selects a menu item and types each answer once its prompt is shown; returns what
    /// the tester printed up to its next menu, without the empty line before the menu.
    std::string Run(const std::string& item, const std::vector<Step>& steps = {})
    {
        m_tester->Send(item + "\n");
        for (const auto& [prompt, answer] : steps) {
            EXPECT_TRUE(m_tester->WaitFor(prompt)) << "waiting for " << prompt << "\n"
                                                   << m_tester->Output();
            m_tester->Send(answer + "\n");
        }
        EXPECT_TRUE(m_tester->WaitFor(kMenu)) << m_tester->Output();
        const std::string output = m_tester->Output();
        std::string answer = output.substr(m_consumed, output.size() - kMenu.size() - m_consumed);
        m_consumed = output.size();
        if (answer.ends_with("\n")) answer.pop_back();
        return answer;
    }

    /// Opens a session from the menu and logs the administrator in with the factory PIN.
    std::string LogIn()
    {
        std::smatch match;
        const std::string opened = Run("12");
        EXPECT_TRUE(std::regex_match(
            opened, match,
            std::regex("Session Open: sid\\(([0-9]+)\\), salt\\([0-9a-f]{32}\\)\n\n")))
            << opened;
        const std::string sid = match.empty() ? std::string() : std::string(match[1]);
        const std::string verified =
            Run("14", {{kSessionId, sid}, {kVerifyType, "0"}, {"PIN:", "12345678"}});
        EXPECT_TRUE(verified.ends_with("\nSession VerifyPIN: success\nRemain retry count: 10\n"))
            << verified;
        return sid;
    }

    std::string Create(const std::string& url)
    {
        return Run("38", {{kSessionId, m_sid}, {kUrl, url}});
    }
    std::string Close(const std::string& channelId)
    {
        return Run("39", {{kSessionId, m_sid}, {kChannelId, channelId}});
    }

    /// The channel id, send and receive paths of a "TLCP Create:" line in the output.
    std::vector<std::string> CreatedChannel(const std::string& output)
    {
        const std::string dir = m_runtime.Path().string() + "/channel-[A-Za-z0-9]{6}";
        std::smatch match;
        EXPECT_TRUE(
            std::regex_search(output, match,
                              std::regex("TLCP Create: id\\(([0-9]+)\\), sendFile\\((" + dir +
                                         "/send)\\), recvFile\\((" + dir + "/receive)\\)\n")))
            << output;
        if (match.empty()) return {"", "", ""};
        return {match[1], match[2], match[3]};
    }

    std::string Sid() const { return m_sid; }
    const fs::path& Runtime() const { return m_runtime.Path(); }

private:
    TempDir m_runtime;
    TempDir m_work;
    std::unique_ptr<PtySession> m_tester;
    std::size_t m_consumed = 0;
    std::string m_sid;
};

TEST_F(TesterTlcpTest, SendsOneRequestAndPrintsTheAnswer)
{
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    struct Case {
        std::string url;  // PORT stands for the server's port
        std::string requestLine;
        std::string hostHeader;
    };
    for (const auto& c :
         {Case{"http://127.0.0.1:PORT/a/b?x=1&y=2#frag", "GET /a/b HTTP/1.1", "127.0.0.1:PORT"},
          Case{"https://127.0.0.1:PORT", "GET / HTTP/1.1", "127.0.0.1:PORT"},
          Case{"https://localhost:PORT/a%20b/c", "GET /a b/c HTTP/1.1", "localhost:PORT"}}) {
        LoopbackServer server(answer);
        const std::string port = std::to_string(server.Port());
        const auto withPort = [&](std::string text) {
            return std::regex_replace(text, std::regex("PORT"), port);
        };
        SCOPED_TRACE(withPort(c.url));
        const std::string host = withPort(c.hostHeader).substr(0, withPort(c.hostHeader).find(':'));

        const std::string output = Create(withPort(c.url));
        const auto channel = CreatedChannel(output);
        const std::string request =
            c.requestLine + "\r\nHost: " + withPort(c.hostHeader) + "\r\n\r\n";
        EXPECT_EQ(output, kSessionId + kUrl + "host " + host + "  port " + port + "\n" +
                              "TLCP Create: id(" + channel[0] + "), sendFile(" + channel[1] +
                              "), recvFile(" + channel[2] + ")\n" + "send request " + request +
                              "\n" + "TLCP: recv len " + std::to_string(answer.size()) + "\n\t" +
                              answer + "\n");
        EXPECT_EQ(server.Request(), request);

        // The channel stays open until it is closed, and then its pipes are gone.
        EXPECT_TRUE(fs::exists(channel[1]));
        EXPECT_EQ(Close(channel[0]), kSessionId + kChannelId + "TLCP Close: success\n");
        EXPECT_FALSE(fs::exists(fs::path(channel[1]).parent_path()));
    }
}

TEST_F(TesterTlcpTest, CutsALongAnswerAtOneRead)
{
    std::string answer(kReceiveBufferSize + 1024 * 1024, '\0');
    for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>('a' + i % 26);
    LoopbackServer server(answer);
    const std::string output = Create("http://127.0.0.1:" + std::to_string(server.Port()) + "/big");
    const auto channel = CreatedChannel(output);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(output, match, std::regex("TLCP: recv len ([0-9]+)\n\t")))
        << output.substr(0, 600);
    const std::size_t length = std::stoul(match[1]);
    EXPECT_GT(length, 0u);
    EXPECT_LE(length, kReceiveBufferSize);
    const std::string printed =
        output.substr(static_cast<std::size_t>(match.position(0) + match.length(0)));
    EXPECT_EQ(printed, answer.substr(0, length) + "\n");
    EXPECT_EQ(Close(channel[0]), kSessionId + kChannelId + "TLCP Close: success\n");
}

TEST_F(TesterTlcpTest, ReportsAServerThatAnswersNothing)
{
    LoopbackServer server("");
    const std::string port = std::to_string(server.Port());
    const std::string output = Create("http://127.0.0.1:" + port + "/");
    EXPECT_TRUE(output.ends_with("send request GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                 "\r\n\r\n\n[ERR] TLCP: recv EOF\n"))
        << output;
    EXPECT_EQ(Close(CreatedChannel(output)[0]), kSessionId + kChannelId + "TLCP Close: success\n");
}

TEST_F(TesterTlcpTest, ReportsRefusalsAndBadUrls)
{
    const std::string sid = Sid();
    // No port: 443, where nobody listens on the loopback address.
    EXPECT_TRUE(
        std::regex_match(Create("https://127.0.0.1/a/b?q=1"),
                         std::regex(kSessionId + kUrl +
                                    "host 127\\.0\\.0\\.1  port 443\n\\[ERR\\] TLCP Create: "
                                    "connect to 127\\.0\\.0\\.1:443 failed: .+\n")));
    // Without the two slashes the host part is empty, and it is sent all the same.
    EXPECT_EQ(Create("http:127.0.0.1/a"),
              kSessionId + kUrl + "host   port 443\n[ERR] TLCP Create: host must not be empty\n");
    EXPECT_EQ(Create("http://h:x/"),
              kSessionId + kUrl +
                  "Parse url failed parse \"http://h:x/\": invalid port \":x\" after host\n");
    EXPECT_EQ(Create("http://h/%zz"),
              kSessionId + kUrl +
                  "Parse url failed parse \"http://h/%zz\": invalid URL escape \"%zz\"\n");
    EXPECT_EQ(Close("77"), kSessionId + kChannelId +
                               "[ERR] TLCP Close: no TLCP channel 77 in session " + sid + "\n");
    EXPECT_TRUE(fs::is_empty(Runtime()));
}

}  // namespace
}  // namespace vimo::testing
