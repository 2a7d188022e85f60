// SPDX-License-Identifier: Apache-2.0
// The software module's TLCP channels over a private bus: plain TCP to a server thread of
// the test, TLS to `openssl s_server`, and TLCP to the TLCP server of the tests, all with
// certificates made by the openssl command line.
// Every server listens on 127.0.0.1 only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/files.h"
#include "support/loopback_server.h"
#include "support/module_login.h"
#include "support/module_values.h"
#include "support/openssl_cli.h"
#include "support/private_bus.h"
#include "support/pty_session.h"
#include "support/tlcp_server.h"
#include "vimo/core/crypto.h"
#include "vimo/core/wire.h"

namespace vimo::testing {
namespace {

namespace fs = std::filesystem;
using Created = std::tuple<std::uint32_t, std::string, std::string>;
using Clock = std::chrono::steady_clock;

// Certificate type for the trust root in Certificate.Import. The TLCP tests use types 2 and 3 for
// the device's signing and encryption certificates.
constexpr std::uint32_t kRootCertificate = 1;
// Every exchange writes this request. The TLCP server reports what it received, and tests compare
// that with this string.
const std::string kRequest = "GET /a/b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

/// A port on 127.0.0.1 where nobody listens.
std::uint16_t closedPort()
{
    // Binding to port 0 lets the kernel pick a free port, and getsockname reads it back. The
    // socket is closed without listening, so a connect to that port is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

/// One exchange as a client of the channel does it: the request into the receive pipe,
/// then everything from the send pipe until the module ends it.
std::string exchange(const std::string& sendPath, const std::string& receivePath,
                     const std::string& request)
{
    // Non-blocking opens: a module that did not hold its ends would fail the test instead
    // of hanging it. Opening for writing finds a reader only if the module holds one.
    const int from = ::open(sendPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Opening a FIFO for writing with O_NONBLOCK fails with ENXIO when no reader holds it open, so
    // this open fails unless the module holds the receive pipe.
    const int to = ::open(receivePath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(from, 0) << std::strerror(errno);
    EXPECT_GE(to, 0) << std::strerror(errno);
    std::string answer;
    if (from >= 0 && to >= 0) {
        // The write end is closed right after the request, so the module gets nothing more on its
        // receive pipe from this side.
        EXPECT_EQ(::write(to, request.data(), request.size()),
                  static_cast<ssize_t>(request.size()));
        ::close(to);
        // The deadline bounds the whole read, so a module that never closes its end fails the test
        // instead of hanging it.
        const auto deadline = Clock::now() + kDefaultTimeout;
        std::vector<char> buffer(65536);
        while (WaitReady(from, POLLIN, deadline)) {
            const ssize_t n = ::read(from, buffer.data(), buffer.size());
            // A read of 0 means every writer has closed, which ends the answer. EAGAIN only means
            // no data yet, so the loop waits again. Any other error stops.
            if (n == 0 || (n < 0 && errno != EAGAIN)) break;
            if (n > 0) answer.append(buffer.data(), static_cast<std::size_t>(n));
        }
    } else if (to >= 0) {
        ::close(to);
    }
    if (from >= 0) ::close(from);
    return answer;
}

class ChannelTest : public ModuleTest {
protected:
    void SetUp() override
    {
        // The module takes its runtime directory from the service manager's variable.
        ::setenv("RUNTIME_DIRECTORY", m_runtime.Path().c_str(), 1);
        ModuleTest::SetUp();
    }

    /// A new session logged in as user with the factory PIN.
    std::uint32_t LogIn() { return LogInOn(Client(), kUser, kFactoryPin).sid; }
    // Opens a session without logging in. The NotLoggedIn case needs such a session. Returns 0 if
    // the call fails.
    std::uint32_t OpenSession()
    {
        auto opened = Call<std::uint32_t, Bytes>(bus::kSession, "Open");
        EXPECT_TRUE(opened) << opened.error().message;
        return opened ? std::get<0>(*opened) : 0;
    }

    // The port is a 32-bit value, so tests can pass 0 and 65536 and see the module reject them.
    // The result holds the channel id, the send pipe path and the receive pipe path, in that
    // order.
    Result<Created> Create(std::uint32_t sid, const std::string& host, std::uint32_t port)
    {
        return Call<std::uint32_t, std::string, std::string>(bus::kTlcp, "Create", sid, host, port);
    }
    Result<std::tuple<>> Close(std::uint32_t sid, std::uint32_t channelId)
    {
        return Call<>(bus::kTlcp, "Close", sid, channelId);
    }

    const fs::path& Runtime() const { return m_runtime.Path(); }

private:
    TempDir m_runtime;
};

class TcpChannelTest : public ChannelTest {
protected:
    std::string Config() const override { return "channel_protocol = tcp\n"; }
};

// Checks the layout a channel must have: its own directory under the runtime directory with mode
// 0700, and two distinct FIFOs with mode 0600, all owned by the test's user. Then one exchange,
// and closing removes everything.
TEST_F(TcpChannelTest, RelaysAnExchangeThroughPrivatePipes)
{
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    LoopbackServer server(answer);
    const std::uint32_t sid = LogIn();
    auto created = Create(sid, "127.0.0.1", server.Port());
    ASSERT_TRUE(created) << created.error().message << Module().Log();
    const auto& [id, sendPath, receivePath] = *created;

    const fs::path dir = fs::path(sendPath).parent_path();
    EXPECT_EQ(dir.parent_path(), Runtime());
    EXPECT_EQ(fs::path(receivePath).parent_path(), dir);
    EXPECT_NE(sendPath, receivePath);
    for (const auto& [path, mode] :
         {std::pair{dir.string(), 0700u}, {sendPath, 0600u}, {receivePath, 0600u}}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
        EXPECT_EQ(st.st_uid, ::getuid()) << path;
        // The directory is checked for mode and owner only, since it is not a FIFO.
        if (path != dir.string()) {
            EXPECT_TRUE(S_ISFIFO(st.st_mode)) << path;
        }
    }

    EXPECT_EQ(exchange(sendPath, receivePath, kRequest), answer);
    EXPECT_EQ(server.Request(), kRequest);

    ASSERT_TRUE(Close(sid, id));
    EXPECT_FALSE(fs::exists(dir));
    // A second Close of the same id must report NotFound, with a message that names both the
    // channel and the session.
    auto again = Close(sid, id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(again.error().message,
              "no TLCP channel " + std::to_string(id) + " in session " + std::to_string(sid));
}

TEST_F(TcpChannelTest, RelaysALargeAnswerWhole)
{
    // 3 MiB plus 17 bytes is far more than a pipe holds at once, so the answer must be relayed in
    // many pieces. A period of 23 does not divide any power of two, so a repeated or dropped block
    // breaks the pattern.
    std::string answer(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>('a' + i % 23);
    LoopbackServer server(answer);
    const std::uint32_t sid = LogIn();
    // "localhost" makes the module resolve a name instead of taking an address.
    auto created = Create(sid, "localhost", server.Port());
    ASSERT_TRUE(created) << created.error().message;
    const std::string got = exchange(std::get<1>(*created), std::get<2>(*created), kRequest);
    EXPECT_EQ(got.size(), answer.size());
    // Compared with EXPECT_TRUE so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(got == answer);
}

TEST_F(TcpChannelTest, ChannelsEndWithTheirSessionAndWithTheModule)
{
    LoopbackServer first(std::nullopt);
    LoopbackServer second(std::nullopt);
    LoopbackServer third(std::nullopt);
    const std::uint32_t sid = LogIn();
    const std::uint32_t other = LogIn();
    auto a = Create(sid, "127.0.0.1", first.Port());
    auto b = Create(sid, "127.0.0.1", second.Port());
    auto c = Create(other, "127.0.0.1", third.Port());
    ASSERT_TRUE(a && b && c) << Module().Log();
    EXPECT_NE(std::get<0>(*a), std::get<0>(*b));
    const auto dirOf = [](const Result<Created>& created) {
        return fs::path(std::get<1>(*created)).parent_path();
    };

    // Closing a session ends both of its channels and leaves the other session's channel alone.
    ASSERT_TRUE(Call<>(bus::kSession, "Close", sid));
    EXPECT_FALSE(fs::exists(dirOf(a)));
    EXPECT_FALSE(fs::exists(dirOf(b)));
    EXPECT_TRUE(fs::exists(dirOf(c)));

    // Module exit ends the remaining channel, after which the runtime directory must be empty.
    EXPECT_EQ(Module().Kill(SIGTERM), 0);
    EXPECT_FALSE(fs::exists(dirOf(c)));
    EXPECT_TRUE(fs::is_empty(Runtime()));
}

class TcpChannelLimits : public ChannelTest {
protected:
    std::string Config() const override
    {
        // One channel per user, counted over all of the user's sessions.
        return "channel_protocol = tcp\nmax_channels_per_user = 1\n";
    }
};

// Channels hold descriptors: a user's channels are limited over all the user's sessions,
// and a closed channel makes room again.
TEST_F(TcpChannelLimits, ChannelsAreLimitedPerUserOverSessions)
{
    LoopbackServer first(std::nullopt);
    LoopbackServer second(std::nullopt);
    const std::uint32_t sid = LogIn();
    const std::uint32_t other = LogIn();
    auto a = Create(sid, "127.0.0.1", first.Port());
    ASSERT_TRUE(a) << a.error().message;
    // A second session of the same user is refused, since the limit counts users and not sessions.
    auto refused = Create(other, "127.0.0.1", second.Port());
    ASSERT_FALSE(refused) << "a second session made room for more channels";
    EXPECT_EQ(refused.error().kind, ErrorKind::LimitExceeded) << refused.error().message;

    ASSERT_TRUE(Close(sid, std::get<0>(*a)));
    // Closing the first channel frees the slot, so the same request now succeeds.
    auto b = Create(other, "127.0.0.1", second.Port());
    EXPECT_TRUE(b) << b.error().message;
}

TEST_F(TcpChannelTest, RefusesBadRequests)
{
    const std::uint32_t sid = LogIn();
    const std::uint32_t anonymous = OpenSession();
    // Taken before the cases are built, so the refused case names the port it will actually
    // connect to.
    const std::uint16_t refused = closedPort();
    const struct {
        std::uint32_t sid;
        std::string host;
        std::uint32_t port;
        ErrorKind kind;
        std::string message;
    } cases[] = {
        {anonymous, "127.0.0.1", 443, ErrorKind::NotLoggedIn,
         "session " + std::to_string(anonymous) + " is not logged in"},
        {sid + 1, "127.0.0.1", 443, ErrorKind::NotFound,
         "no open session with id " + std::to_string(sid + 1)},
        {sid, "", 443, ErrorKind::InvalidArgument, "host must not be empty"},
        {sid, "127.0.0.1", 0, ErrorKind::InvalidArgument, "port must be 1 to 65535, got 0"},
        {sid, "127.0.0.1", 65536, ErrorKind::InvalidArgument, "port must be 1 to 65535, got 65536"},
        {sid, "127.0.0.1", refused, ErrorKind::Failed,
         "connect to 127.0.0.1:" + std::to_string(refused) + " failed: Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto created = Create(c.sid, c.host, c.port);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().kind, c.kind);
        EXPECT_EQ(created.error().message, c.message);
    }
    // None of the refused requests may leave a directory or pipe behind.
    EXPECT_TRUE(fs::is_empty(Runtime()));

    // Close of an id that was never created reports it like a closed one.
    auto unknown = Close(sid, 99);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "no TLCP channel 99 in session " + std::to_string(sid));
}

TEST_F(TcpChannelTest, AChannelIsItsOwnersOnly)
{
    LoopbackServer server(std::nullopt);
    const std::uint32_t sid = LogIn();
    auto created = Create(sid, "127.0.0.1", server.Port());
    ASSERT_TRUE(created) << created.error().message;
    const auto& [id, sendPath, receivePath] = *created;

    // A second connection to the bus. The module answers it as if the test's session did not
    // exist, so a session id alone gives no access to another caller's channels.
    auto stranger = bus::OpenBusAt(Address());
    ASSERT_TRUE(stranger) << stranger.error().message;
    auto closed = bus::CallMethod<>(stranger->get(), bus::kTlcp, "Close", sid, id);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, "no open session with id " + std::to_string(sid));
    auto opened = bus::CallMethod<std::uint32_t, std::string, std::string>(
        stranger->get(), bus::kTlcp, "Create", sid, std::string("127.0.0.1"), std::uint32_t{443});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "no open session with id " + std::to_string(sid));
    EXPECT_TRUE(fs::exists(sendPath));

    // Another Unix user cannot open the pipes either.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is dropped before the user, because an unprivileged process can no longer
        // change its group. Exit code 2 means the drop failed, and 1 means a pipe opened or failed
        // with something other than EACCES.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        for (const auto& path : {sendPath, receivePath}) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
            if (fd >= 0 || errno != EACCES) ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(ExitStatus(status), 0);
}

// The default protocol verifies TLS, so a silent server keeps the Create waiting.
TEST_F(ChannelTest, TermSignalAnswersAPendingCreate)
{
    LoopbackServer silent(std::nullopt);
    const std::uint32_t sid = LogIn();
    Result<Created> created = Fail("not answered");
    // The call runs on its own thread because it only returns once the module answers, which here
    // happens at SIGTERM.
    std::thread creator([&] { created = Create(sid, "127.0.0.1", silent.Port()); });
    const auto deadline = Clock::now() + kDefaultTimeout;
    while (!silent.Accepted() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(silent.Accepted());
    EXPECT_EQ(Module().Kill(SIGTERM), 0);
    creator.join();
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, ErrorKind::Failed);
    // The pending call must get an answer of its own rather than a broken connection.
    EXPECT_EQ(created.error().message, "channel closed before it was ready") << Module().Log();
    EXPECT_TRUE(fs::is_empty(Runtime()));
}

// ---- TLS ---------------------------------------------------------------------------------

/// `openssl s_server -www` on 127.0.0.1 for one connection, with a certificate and key.
class TlsServer {
public:
    TlsServer(const fs::path& dir, const std::string& certificate, const std::string& key)
    {
        int out[2];
        // The child's stdout goes into this pipe so the parent can read the port openssl reports.
        // If the pipe cannot be made, the port stays 0.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 onto stdout clears close-on-exec for the child's copy, so only that copy survives
        // the exec.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const std::string cert = (dir / certificate).string();
        const std::string keyFile = (dir / key).string();
        std::vector<std::string> args{"openssl", "s_server", "-accept", "127.0.0.1:0",
                                      "-cert",   cert,       "-key",    keyFile,
                                      "-www",    "-naccept", "1"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // If the spawn fails, m_pid becomes -1, the destructor does nothing, and the port stays 0.
        if (::posix_spawnp(&m_pid, "openssl", &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // It tells the port it took: "ACCEPT 127.0.0.1:PORT".
        std::string said;
        const auto deadline = Clock::now() + kDefaultTimeout;
        char buffer[256];
        // Reads until a newline follows "ACCEPT". While "ACCEPT" has not arrived, find returns
        // npos, so the search for the newline also fails and reading goes on.
        while (said.find('\n', said.find("ACCEPT")) == std::string::npos &&
               WaitReady(out[0], POLLIN, deadline)) {
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            said.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        const auto colon = said.find(':', said.find("ACCEPT"));
        if (colon != std::string::npos)
            m_port = static_cast<std::uint16_t>(std::atoi(said.c_str() + colon + 1));
        EXPECT_NE(m_port, 0) << said;
    }
    ~TlsServer()
    {
        // Kills and reaps the server. waitpid also collects a server that already exited after its
        // one connection.
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    std::uint16_t Port() const { return m_port; }

private:
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
};

class TlsChannelTest : public ChannelTest {
protected:
    std::string Config() const override { return "channel_protocol = tls\n"; }

    void SetUp() override
    {
        // The base SetUp runs first so the module is up before the certificates are made.
        ChannelTest::SetUp();
        const fs::path dir = m_pki.Path();
        std::ofstream(dir / "ip.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
        std::ofstream(dir / "wrong.cnf") << "subjectAltName=DNS:wrong.example\n";
        const std::string newKey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        // Two self-signed P-256 roots with unencrypted keys, valid for two days. Only "ca" signs
        // the leaf certificates.
        for (const std::string ca : {"ca", "other-ca"})
            ASSERT_TRUE(RunOpenssl(dir, "req -x509 " + newKey + " -keyout " + ca + ".key -out " +
                                            ca + ".pem -subj /CN=" + ca + " -days 2"));
        for (const std::string name : {"ip", "wrong"}) {
            ASSERT_TRUE(RunOpenssl(dir, "req " + newKey + " -keyout " + name + ".key -out " + name +
                                            ".csr -subj /CN=" + name));
            ASSERT_TRUE(
                RunOpenssl(dir, "x509 -req -in " + name +
                                    ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " +
                                    name + ".pem -extfile " + name + ".cnf"));
        }
    }

    void ImportRoot(std::uint32_t sid, const std::string& file)
    {
        const std::string pem = ReadText(m_pki.Path() / file);
        // The PEM text goes with its byte length as the last argument.
        auto imported = Call<>(bus::kCertificate, "Import", sid, kRootCertificate, pem,
                               static_cast<std::uint32_t>(pem.size()));
        ASSERT_TRUE(imported) << imported.error().message;
    }

    const fs::path& Pki() const { return m_pki.Path(); }

private:
    TempDir m_pki;
};

TEST_F(TlsChannelTest, RelaysThroughAServerThatVerifies)
{
    const std::uint32_t sid = LogIn();
    ImportRoot(sid, "ca.pem");
    // A new server per host, since each serves only one connection. The single certificate covers
    // both names through its subjectAltName.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        TlsServer server(Pki(), "ip.pem", "ip.key");
        auto created = Create(sid, host, server.Port());
        ASSERT_TRUE(created) << created.error().message << Module().Log();
        const std::string answer = exchange(std::get<1>(*created), std::get<2>(*created), kRequest);
        // This status line is what "openssl s_server -www" answers with.
        EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 ok\r\n")) << answer;
        EXPECT_TRUE(Close(sid, std::get<0>(*created)));
    }
}

TEST_F(TlsChannelTest, RefusesServersThatDoNotVerify)
{
    // In this order: a stored root cannot be removed again, only replaced.
    const struct {
        std::optional<std::string> root;
        std::string certificate;
        std::string reason;
    } cases[] = {
        // Without a stored root the system's trust store decides, and it knows no test CA.
        {std::nullopt, "ip", "unable to get local issuer certificate"},
        {"other-ca.pem", "ip", "unable to get local issuer certificate"},
        {"ca.pem", "wrong", "IP address mismatch"},
    };
    const std::uint32_t sid = LogIn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // A case without a root imports nothing. Later cases replace the stored root, so the case
        // without one has to come first.
        if (c.root) ImportRoot(sid, *c.root);
        TlsServer server(Pki(), c.certificate + ".pem", c.certificate + ".key");
        auto created = Create(sid, "127.0.0.1", server.Port());
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().kind, ErrorKind::VerifyFailed);
        EXPECT_EQ(created.error().message,
                  "TLS handshake with 127.0.0.1:" + std::to_string(server.Port()) +
                      " failed: certificate verify failed (" + c.reason + ")");
        // A failed verification must also leave nothing in the runtime directory.
        EXPECT_TRUE(fs::is_empty(Runtime()));
    }
}

TEST_F(TlsChannelTest, AWaitingCreateHoldsUpNobody)
{
    LoopbackServer silent(std::nullopt);
    const std::uint32_t sid = LogIn();
    std::atomic<bool> answered{false};
    Result<Created> created = Fail("not answered");
    // The session belongs to the test's own connection, which only this thread uses
    // until it is joined.
    std::thread creator([&] {
        // Made on the test's own connection from the second thread. The main thread then uses only
        // the separate connection opened below.
        created = Call<std::uint32_t, std::string, std::string>(
            bus::kTlcp, "Create", sid, std::string("127.0.0.1"),
            static_cast<std::uint32_t>(silent.Port()));
        answered = true;
    });
    // Once the server has the connection, the Create waits in its handshake.
    const auto deadline = Clock::now() + kDefaultTimeout;
    while (!silent.Accepted() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(silent.Accepted());
    auto other = bus::OpenBusAt(Address());
    ASSERT_TRUE(other);
    // A call from another connection is answered while the Create is still waiting, and answered
    // stays false throughout, so the Create blocks nobody else.
    auto opened = bus::CallMethod<std::uint32_t, Bytes>(other->get(), bus::kSession, "Open");
    EXPECT_TRUE(opened) << opened.error().message;
    EXPECT_FALSE(answered);
    // The join waits until the handshake times out.
    creator.join();
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message, "TLS handshake with 127.0.0.1:" +
                                           std::to_string(silent.Port()) + " timed out after 10 s");
    EXPECT_TRUE(fs::is_empty(Runtime()));
}

// ---- TLCP --------------------------------------------------------------------------------

constexpr std::uint32_t kSignatureCertificate = 2;
// The certificate type for the device's encryption certificate, after the root (1) and the signing
// certificate (2).
constexpr std::uint32_t kEncryptionCertificate = 3;
// SM2 signatures with the SM3 digest and this distinguishing id. Issue passes the same id to
// -vfyopt, which checks the request's signature.
const std::string kSm2Signing = "-sm3 -sigopt distid:1234567812345678";
// The module checks these usages: the signing certificate needs digitalSignature, and the
// encryption certificate needs keyEncipherment or keyAgreement.
const std::string kSigningUsage = "keyUsage=critical,digitalSignature\n";
const std::string kEncryptionUsage = "keyUsage=critical,keyEncipherment,keyAgreement\n";
// Covers both hosts the tests connect to.
const std::string kServerNames = "subjectAltName=IP:127.0.0.1,DNS:localhost\n";

/// The default suites in the default order, as the client offers them.
const std::vector<std::uint16_t> kAllSuites{0xE051, 0xE053, 0xE011, 0xE013};

class TlcpChannelTest : public ChannelTest {
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        // Two SM2 roots. "ca" issues the trusted pairs, and "other-ca" issues pairs that a store
        // holding only "ca" cannot verify.
        for (const std::string ca : {"ca", "other-ca"})
            ASSERT_TRUE(RunOpenssl(Pki(), "req -x509 -newkey sm2 -nodes " + kSm2Signing +
                                              " -keyout " + ca + ".key -out " + ca +
                                              ".pem -subj /CN=" + ca + " -days 2"));
        // Server pairs under the right CA, for the wrong name and under another CA; the
        // device's encryption pair.
        const struct {
            std::string name, ca, extensions;
        } issued[] = {
            {"sign", "ca", kServerNames + kSigningUsage},
            {"enc", "ca", kServerNames + kEncryptionUsage},
            {"wrong-sign", "ca", "subjectAltName=DNS:wrong.example\n" + kSigningUsage},
            {"wrong-enc", "ca", "subjectAltName=DNS:wrong.example\n" + kEncryptionUsage},
            {"other-sign", "other-ca", kServerNames + kSigningUsage},
            {"other-enc", "other-ca", kServerNames + kEncryptionUsage},
            {"device-enc", "ca", kEncryptionUsage},
        };
        // Each entry writes its extension file, a key and a request, and is then signed by its CA
        // with those extensions.
        for (const auto& c : issued) {
            std::ofstream(Pki() / (c.name + ".cnf")) << c.extensions;
            ASSERT_TRUE(RunOpenssl(Pki(), "req -newkey sm2 -nodes " + kSm2Signing + " -keyout " +
                                              c.name + ".key -out " + c.name +
                                              ".csr -subj /CN=" + c.name));
            ASSERT_TRUE(Issue(c.name, c.ca, ""));
        }
    }

    /// Signs NAME.csr (or, with `publicKey`, that key file under NAME.csr's name) by the CA.
    bool Issue(const std::string& name, const std::string& ca, const std::string& publicKey)
    {
        // Without publicKey, the certificate takes the key in NAME.csr. With it, -force_pubkey
        // puts that file's key into the certificate in place of the one in the request.
        return RunOpenssl(Pki(), "x509 -req -in " + name + ".csr " +
                                     (publicKey.empty() ? "" : "-force_pubkey " + publicKey + " ") +
                                     "-CA " + ca + ".pem -CAkey " + ca + ".key " + kSm2Signing +
                                     " -vfyopt distid:1234567812345678 -CAcreateserial -days 2"
                                     " -extfile " +
                                     name + ".cnf -out " + name + ".pem");
    }

    Bytes Der(const std::string& file)
    {
        // Only the first PEM block is used. An empty byte string comes back if there is none.
        auto block = crypto::FirstPemBlock(ReadText(Pki() / file));
        EXPECT_TRUE(block) << file;
        return block ? block->der : Bytes{};
    }
    crypto::PrivateKey Key(const std::string& file)
    {
        // The keys were written with -nodes, so they are unencrypted PKCS#8 and the password is
        // empty. A failed read gives a default PrivateKey.
        auto pair = crypto::PrivateKeyFromPkcs8(Der(file), "");
        EXPECT_TRUE(pair) << file;
        return pair.value_or(crypto::PrivateKey{});
    }

    /// A server with the signing pair `sign` and the encryption pair `enc`.
    TlcpServerSetup Server(const std::string& sign = "sign", const std::string& enc = "enc")
    {
        // Both private keys and both certificates come from the PKI directory. Suites and the
        // other options keep TlcpServerSetup's values.
        TlcpServerSetup setup;
        setup.signingKey = Key(sign + ".key");
        setup.signingCertificate = Der(sign + ".pem");
        setup.encryptionKey = Key(enc + ".key");
        setup.encryptionCertificate = Der(enc + ".pem");
        return setup;
    }

    void Import(std::uint32_t sid, std::uint32_t type, const std::string& file)
    {
        const std::string pem = ReadText(Pki() / file);
        auto imported = Call<>(bus::kCertificate, "Import", sid, type, pem,
                               static_cast<std::uint32_t>(pem.size()));
        ASSERT_TRUE(imported) << imported.error().message;
    }

    /// Gives the device a signing pair of its own and the encryption pair "device-enc",
    /// each with a certificate of the CA.
    void ProvideIdentity(std::uint32_t sid)
    {
        // The module generates the signing pair itself and only exports its public key.
        ASSERT_TRUE(Call<ECCPublicKeyBlob>(bus::kCryptographic, "GenSM2KeyPair", sid, 0u));
        auto signingPem =
            Call<Bytes, std::uint32_t>(bus::kCryptographic, "ExportPublicKey", sid, true);
        ASSERT_TRUE(signingPem) << signingPem.error().message;
        const Bytes& pem = std::get<0>(*signingPem);
        WriteBytes(Pki() / "device-sign.pub", pem);
        std::ofstream(Pki() / "device-sign.cnf") << kSigningUsage;
        // The private signing key never leaves the module, so the request is signed with the CA's
        // key instead. Issue then puts the exported public key into the certificate with
        // -force_pubkey.
        ASSERT_TRUE(RunOpenssl(Pki(), "req -new -key ca.key " + kSm2Signing +
                                          " -subj /CN=device-sign -out device-sign.csr"));
        ASSERT_TRUE(Issue("device-sign", "ca", "device-sign.pub"));

        auto block = crypto::FirstPemBlock(std::string(pem.begin(), pem.end()));
        ASSERT_TRUE(block);
        auto signingKey = crypto::PublicKeyFromSpki(block->der);
        ASSERT_TRUE(signingKey);
        const crypto::PrivateKey pair = Key("device-enc.key");
        auto envelopeKey = crypto::RandomBytes(crypto::kSm4KeySize);
        // The encryption pair made outside is sealed under a random SM4 key and the device's
        // signing public key. So the signing pair must exist before ImportSM2KeyPair.
        auto envelope = SealEnvelope(pair.d, pair.pub, *signingKey, *envelopeKey);
        ASSERT_TRUE(envelope) << envelope.error().message;
        ASSERT_TRUE(Call<>(bus::kCryptographic, "ImportSM2KeyPair", sid, *envelope));
        // Both certificates are imported last, after both key pairs are in place.
        Import(sid, kSignatureCertificate, "device-sign.pem");
        Import(sid, kEncryptionCertificate, "device-enc.pem");
    }

    const fs::path& Pki() const { return m_pki.Path(); }

private:
    TempDir m_pki;
};

/// How a server reads the points where independent servers differ, and the module's
/// settings for such a server.
struct Dialect {
    std::string name;
    std::string config;
    // Whether the server reads the client's ECDHE parameters with a length in front.
    bool lengthPrefixedEcdhe = false;
    // Whether the server checks CertificateVerify over the handshake messages.
    bool verifyOverMessages = false;
    // Whether the server refuses a client that sends a signing certificate without an encryption
    // one.
    bool bothCertificatesOrNone = false;
};
/// The standard's structures, read as one independent server does: the defaults.
const Dialect kStandardDialect{"standard", "", false, false, false};
/// Another independent server: the ECDHE parameters with their length, CertificateVerify
/// over the messages, and no lone signing certificate.
const Dialect kOtherDialect{"other",
                            "tlcp_ecdhe_client_params = length-prefixed\n"
                            "tlcp_certificate_verify = messages\n",
                            true, true, true};

// gtest prints this name for a parameter instead of its raw bytes.
void PrintTo(const Dialect& dialect, std::ostream* out)
{
    *out << dialect.name;
}

class TlcpDialectTest : public TlcpChannelTest, public ::testing::WithParamInterface<Dialect> {
protected:
    // Each run of the suite starts the module with its dialect's settings.
    std::string Config() const override { return GetParam().config; }

    /// A server of `dialect` for the one suite.
    TlcpServerSetup ServerOf(const Dialect& dialect, std::uint16_t suite)
    {
        TlcpServerSetup setup = Server();
        // The server knows only this suite, so the handshake can succeed only with it.
        setup.suites = {suite};
        setup.lengthPrefixedEcdhe = dialect.lengthPrefixedEcdhe;
        setup.verifyOverMessages = dialect.verifyOverMessages;
        setup.bothCertificatesOrNone = dialect.bothCertificatesOrNone;
        return setup;
    }

    /// A device with a root, both key pairs and both certificates, logged in.
    std::uint32_t ProvidedSession()
    {
        const std::uint32_t sid = LogIn();
        Import(sid, kRootCertificate, "ca.pem");
        ProvideIdentity(sid);
        return sid;
    }

    /// One channel through `server`, which must carry the request and its answer.
    void ExpectExchange(std::uint32_t sid, TlcpServer& server)
    {
        auto created = Create(sid, "127.0.0.1", server.Port());
        ASSERT_TRUE(created) << created.error().message << Module().Log();
        EXPECT_EQ(exchange(std::get<1>(*created), std::get<2>(*created), kRequest),
                  "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
        EXPECT_TRUE(Close(sid, std::get<0>(*created)));
    }
};

// Runs every TEST_P once per dialect, named by the dialect.
INSTANTIATE_TEST_SUITE_P(Servers, TlcpDialectTest,
                         ::testing::Values(kStandardDialect, kOtherDialect),
                         [](const auto& tested) { return tested.param.name; });

TEST_P(TlcpDialectTest, HandshakesEverySuiteWithAndWithoutClientAuthentication)
{
    const std::uint32_t sid = ProvidedSession();
    for (const std::uint16_t suite : kAllSuites) {
        // The tests treat 0xE051 and 0xE011 as the ECDHE suites.
        const bool ecdhe = suite == 0xE051 || suite == 0xE011;
        for (const bool askForCertificate : {false, true}) {
            // The ECDHE key agreement always needs the client's certificates.
            if (ecdhe && !askForCertificate) continue;
            SCOPED_TRACE(std::to_string(suite) + (askForCertificate ? " with" : " without") +
                         " client authentication");
            TlcpServerSetup setup = ServerOf(GetParam(), suite);
            setup.requestCertificate = askForCertificate;
            TlcpServer server(std::move(setup));
            ExpectExchange(sid, server);
            const TlcpServerOutcome outcome = server.Outcome();
            EXPECT_TRUE(outcome.handshakeDone) << outcome.error;
            // Whichever suite the server takes, the client offers the full default list in its
            // order.
            EXPECT_EQ(outcome.offered, kAllSuites);
            EXPECT_EQ(outcome.suite, suite);
            EXPECT_EQ(outcome.request, kRequest);
            // Both of the device's certificates, in every suite.
            EXPECT_EQ(outcome.clientCertificates, askForCertificate ? 2u : 0u);
            EXPECT_EQ(outcome.clientVerified, askForCertificate);
            EXPECT_TRUE(outcome.clientClosed);
        }
    }
}

// A server that reads one point the other way refuses the client's flight; the error names
// the step and the setting to try, and the module goes on serving channels.
TEST_P(TlcpDialectTest, AServerOfTheOtherReadingNamesTheSettingToTry)
{
    const Dialect& mine = GetParam();
    // The standard dialect is the one with an empty config.
    const bool standard = mine.config.empty();
    const std::string paramsHint = " (after ClientKeyExchange; try tlcp_ecdhe_client_params = " +
                                   std::string(standard ? "length-prefixed" : "bare") + ")";
    const std::string verifyHint = " (after CertificateVerify; try tlcp_certificate_verify = " +
                                   std::string(standard ? "messages" : "sm3-digest") + ")";
    const struct {
        std::string name;
        std::uint16_t suite;
        bool flipFraming;
        std::string reason;
    } cases[] = {
        {"ECDHE parameters", 0xE051, true, "alert received: decode_error" + paramsHint},
        {"ECDHE parameters over CBC", 0xE011, true, "alert received: decode_error" + paramsHint},
        // A server that verifies over the messages drops the connection without an alert.
        {"certificate verify", 0xE053, false,
         (standard ? "the server closed the connection" : "alert received: decrypt_error") +
             verifyHint},
    };
    const std::uint32_t sid = ProvidedSession();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dialect theirs = mine;
        // Each case flips one point of the server's reading and keeps the other the same as the
        // module's.
        if (c.flipFraming)
            theirs.lengthPrefixedEcdhe = !theirs.lengthPrefixedEcdhe;
        else
            theirs.verifyOverMessages = !theirs.verifyOverMessages;
        TlcpServerSetup setup = ServerOf(theirs, c.suite);
        setup.requestCertificate = true;
        TlcpServer refusing(std::move(setup));
        const auto started = Clock::now();
        auto refused = Create(sid, "127.0.0.1", refusing.Port());
        ASSERT_FALSE(refused);
        // Even a refusal without an alert must end before the connect limit.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));  // the channel's limit
        EXPECT_EQ(refused.error().message,
                  "TLCP handshake with 127.0.0.1:" + std::to_string(refusing.Port()) +
                      " failed: " + c.reason);
        EXPECT_FALSE(refusing.Outcome().handshakeDone);

        // A server that reads like the module must then complete an exchange, showing the module
        // goes on serving channels.
        TlcpServer next(ServerOf(mine, c.suite));
        ExpectExchange(sid, next);
    }
}

TEST_F(TlcpChannelTest, ADeviceWithoutCertificatesAnswersWithAnEmptyList)
{
    const std::uint32_t sid = LogIn();
    // Only the root is imported, so the device has no key pairs or certificates.
    Import(sid, kRootCertificate, "ca.pem");
    TlcpServerSetup setup = Server();
    setup.suites = {0xE053};
    setup.requestCertificate = true;
    // A large answer crosses several records.
    setup.answer = std::string(100000, 'x');
    TlcpServer server(std::move(setup));
    auto created = Create(sid, "localhost", server.Port());
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_EQ(exchange(std::get<1>(*created), std::get<2>(*created), kRequest).size(), 100000u);
    const TlcpServerOutcome outcome = server.Outcome();
    EXPECT_TRUE(outcome.handshakeDone) << outcome.error;
    // Asked for certificates, the device answers with an empty list and the handshake still
    // completes.
    EXPECT_EQ(outcome.clientCertificates, 0u);

    // ECDHE cannot go on without the device's encryption pair.
    TlcpServerSetup ecdhe = Server();
    ecdhe.suites = {0xE051};
    TlcpServer refusing(std::move(ecdhe));
    auto refused = Create(sid, "127.0.0.1", refusing.Port());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "TLCP handshake with 127.0.0.1:" + std::to_string(refusing.Port()) +
                  " failed: client key exchange: ECDHE needs the device's encryption key pair "
                  "and certificate, and a server that asks for them");
}

TEST_F(TlcpChannelTest, EveryHandshakeFailureIsOneClearError)
{
    // Setups are built lazily through these lambdas, so each case reads its keys and certificates
    // only when it runs.
    const auto usingSetup = [this](const std::string& sign, const std::string& enc) {
        return [=, this] { return Server(sign, enc); };
    };
    const struct {
        std::string name;
        std::function<TlcpServerSetup()> setup;
        bool storeRoot;
        ErrorKind kind;
        std::string reason;
    } cases[] = {
        // Without a stored root the system's trust store decides, and it knows no test CA.
        {"no root", usingSetup("sign", "enc"), false, ErrorKind::VerifyFailed,
         "server signing certificate: certificate verify failed (unable to get local issuer "
         "certificate)"},
        {"untrusted chain", usingSetup("other-sign", "other-enc"), true, ErrorKind::VerifyFailed,
         "server signing certificate: certificate verify failed (unable to get local issuer "
         "certificate)"},
        {"wrong host", usingSetup("wrong-sign", "wrong-enc"), true, ErrorKind::VerifyFailed,
         "server signing certificate: certificate verify failed (IP address mismatch)"},
        {"signing certificate used for encryption", usingSetup("sign", "sign"), true,
         ErrorKind::VerifyFailed,
         "server encryption certificate: the encryption certificate allows neither "
         "keyEncipherment nor keyAgreement"},
        {"encryption certificate used for signing", usingSetup("enc", "enc"), true,
         ErrorKind::VerifyFailed,
         "server signing certificate: the signing certificate does not allow digitalSignature"},
        {"bad signature",
         [this] {
             // Signing with the encryption key makes ServerKeyExchange fail against the signing
             // certificate.
             TlcpServerSetup setup = Server();
             setup.signingKey = Key("enc.key");
             return setup;
         },
         true, ErrorKind::VerifyFailed, "server key exchange: bad signature"},
        {"no common suite",
         [this] {
             TlcpServerSetup setup = Server();
             // A suite the client does not offer, so the server gives up with an alert.
             setup.suites = {0x00FF};
             return setup;
         },
         true, ErrorKind::Failed, "alert received: handshake_failure"},
        {"a chain 100 certificates deep",
         [this] {
             TlcpServerSetup setup = Server();
             // 100 copies of the CA certificate exceed the limit of 10 certificates.
             setup.chain.assign(100, Der("ca.pem"));
             return setup;
         },
         true, ErrorKind::VerifyFailed, "server certificate: more than 10 certificates"},
        {"a server hello done with a body",
         [this] {
             TlcpServerSetup setup = Server();
             // A single byte in a message that must have no body.
             setup.helloDoneBody = {0};
             return setup;
         },
         true, ErrorKind::Failed, "server hello done: malformed"},
        {"unknown suite",
         [this] {
             TlcpServerSetup setup = Server();
             // The server answers with a suite the client never offered.
             setup.forcedSuite = 0x0035;
             return setup;
         },
         true, ErrorKind::Failed, "server hello: unknown cipher suite 0x0035 (not offered)"},
    };
    const std::uint32_t sid = LogIn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Importing again replaces the root. Only the first case runs without one, so it comes
        // first.
        if (c.storeRoot) Import(sid, kRootCertificate, "ca.pem");
        // A new server per case, built from that case's setup.
        TlcpServer server(c.setup());
        auto created = Create(sid, "127.0.0.1", server.Port());
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().kind, c.kind);
        const std::string message =
            "TLCP handshake with 127.0.0.1:" + std::to_string(server.Port()) +
            " failed: " + c.reason;
        // The message prefix is the same whatever step failed.
        EXPECT_EQ(created.error().message, message);
        // Certificate failures too: they are the server's, not the caller's.
        EXPECT_NE(Module().Log().find("org.tervon.KeyModule1.TLCP.Create failed: " + message),
                  std::string::npos);
        EXPECT_FALSE(server.Outcome().handshakeDone);
        EXPECT_TRUE(fs::is_empty(Runtime()));
    }
}

TEST_F(TlcpChannelTest, ASilentServerTimesOutWithinTheLimit)
{
    LoopbackServer silent(std::nullopt);
    const std::uint32_t sid = LogIn();
    auto created = Create(sid, "127.0.0.1", silent.Port());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message, "TLCP handshake with 127.0.0.1:" +
                                           std::to_string(silent.Port()) + " timed out after 10 s");
    EXPECT_TRUE(fs::is_empty(Runtime()));
}

class TlcpConfiguredSuitesTest : public TlcpChannelTest {
protected:
    std::string Config() const override
    {
        // CBC is named first, so it is offered first.
        return "tlcp_cipher_suites = ECC_SM4_CBC_SM3, ECC_SM4_GCM_SM3\n";
    }
};

TEST_F(TlcpConfiguredSuitesTest, OffersTheConfiguredSuitesInTheirOrder)
{
    const std::uint32_t sid = LogIn();
    Import(sid, kRootCertificate, "ca.pem");
    TlcpServer server(Server());
    auto created = Create(sid, "127.0.0.1", server.Port());
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_FALSE(exchange(std::get<1>(*created), std::get<2>(*created), kRequest).empty());
    const TlcpServerOutcome outcome = server.Outcome();
    // The configured order holds: 0xE013 comes before 0xE053, matching the names in the config.
    EXPECT_EQ(outcome.offered, (std::vector<std::uint16_t>{0xE013, 0xE053}));
    // The server takes the suite the client offered first.
    EXPECT_EQ(outcome.suite, 0xE013);
}

}  // namespace
}  // namespace vimo::testing
