// The real vondik-server, driven by a test peer over loopback: the protocol's
// reception rules by phase, time limits, the shell and its clean-up.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "crypto/primitives.hpp"
#include "support/peer.hpp"
#include "support/process.hpp"

namespace {

using namespace vondik;
using namespace vondik::test;
using protocol::Auth;
using protocol::ServerControl;

// The `error` field of the server's "client session ended" lines, in order.
std::vector<std::string> session_errors(const std::string& log) {
    std::vector<std::string> out;
    const std::string marker = "client session ended peer=";
    for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        const auto e = log.find(" error=", at);
        const auto nl = log.find('\n', at);
        if (e != std::string::npos && e < nl) out.push_back(log.substr(e + 7, nl - e - 7));
    }
    return out;
}

// Waits until `n` sessions have ended (an ended session logs its error, or
// at the debug level that it closed normally), then returns the errors: no
// error line can still be on its way.
std::vector<std::string> errors_once_ended(const ServerProcess& server, std::size_t n = 1) {
    const auto ended = [&] {
        const std::string log = server.log();
        std::size_t count = 0;
        for (const char* marker : {"client session ended peer=", "client session closed peer="}) {
            for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) ++count;
        }
        return count >= n;
    };
    EXPECT_TRUE(eventually(ended)) << server.log();
    return session_errors(server.log());
}

// Waits for exactly one ended session and returns its error text.
std::string ended_with(const ServerProcess& server) {
    eventually([&] { return !session_errors(server.log()).empty(); });
    const auto errors = session_errors(server.log());
    return errors.empty() ? "(no session ended)" : errors.back();
}

// A read that ended because the connection ended (not a closing handshake,
// not the read's time limit).
bool connection_closed_by(const Received& r) {
    return std::holds_alternative<GotError>(r) && std::get<GotError>(r).ec != boost::asio::error::would_block &&
           std::get<GotError>(r).ec != boost::asio::error::try_again;
}

bool connection_closed(Peer& peer) { return connection_closed_by(peer.read()); }

// A shell script in a temporary directory, for shells that must misbehave.
std::string write_script(const std::string& body) {
    const std::string path = temp_dir() + "/shell.sh";
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

// ---------------------------------------------------------------------------
// Before the login

struct PreLoginCase {
    const char* name;
    std::function<void(Peer&)> act;
    std::string error;  // the logged error; "" = starts with the peer address text
};

void PrintTo(const PreLoginCase& c, std::ostream* os) { *os << c.name; }

class PreLogin : public ::testing::TestWithParam<PreLoginCase> {};

TEST_P(PreLogin, EndsTheSessionWithItsError) {
    ServerProcess server({"--auth-timeout-secs", "1"});
    Peer peer(server.port());
    GetParam().act(peer);
    EXPECT_EQ(ended_with(server), GetParam().error);
    // Nothing is sent: the connection just closes (no Auth, no close frame).
    EXPECT_TRUE(connection_closed(peer));
}

const auto handshaken = [](Peer& p) {
    p.upgrade();
    ASSERT_TRUE(p.handshake());
};

// Each step's rules are checked in memory (tests/unit/pre_login_test.cpp)
// and its deadline in-process (tests/integration/session_test.cpp); here,
// what the real program adds: its option, its log line, a TCP close.
INSTANTIATE_TEST_SUITE_P(ServerSession, PreLogin,
                         ::testing::Values(PreLoginCase{"silent_after_upgrade", [](Peer& p) { p.upgrade(); },
                                                        "encryption handshake timed out"},
                                           PreLoginCase{"vanishes_before_login",
                                                        [](Peer& p) {
                                                            handshaken(p);
                                                            p.drop();
                                                        },
                                                        "connection closed without a closing handshake"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ServerSession, GarbageInsteadOfAnUpgradeIsAFailedHandshake) {
    ServerProcess server;
    Peer peer(server.port());
    boost::asio::write(peer.ws().next_layer(), boost::asio::buffer(std::string("\x16\x03\x01 garbage\r\n\r\n")));
    const std::string error = ended_with(server);
    EXPECT_EQ(error.rfind("failed websocket handshake from 127.0.0.1:", 0), 0u) << error;
}

TEST(ServerSession, BytesBehindTheUpgradeRequestFailTheUpgrade) {
    ServerProcess server;
    Peer peer(server.port());
    const std::string request =
        "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    boost::asio::write(peer.ws().next_layer(), boost::asio::buffer(request + "\x82\x00"));
    const std::string error = ended_with(server);
    EXPECT_EQ(error.rfind("failed websocket handshake from 127.0.0.1:", 0), 0u) << error;
}

TEST(ServerSession, TheTwoDeadlinesAreSeparate) {
    ServerProcess server({"--auth-timeout-secs", "1"});
    Peer peer(server.port());
    peer.upgrade();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(peer.handshake());
    // 0.6 + 0.6 s is more than one timeout, but each wait is within its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    peer.send_control(protocol::Login{"admin", "secret", 80, 24});
    auto reply = peer.read_packet();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"type":"auth","ok":true,"message":"authenticated"})");
}

TEST(ServerSession, WrongCredentialsGetTheNegativeReply) {
    ServerProcess server({"--e2ee-key", "shared key"});
    const std::vector<std::pair<std::string, std::string>> wrong = {
        {"admin", "wrong"},   {"root", "secret"},   {"Admin", "secret"}, {"admin", "Secret"},
        {"admin", "secret "}, {"admin ", "secret"}, {"admin", "secre"},  {"", ""}};
    for (const auto& [user, password] : wrong) {
        Peer peer(server.port());
        const auto reply = peer.login(user, password, 80, 24, "shared key");
        EXPECT_EQ(reply, (ServerControl{Auth{false, "invalid username or password"}})) << user << "/" << password;
        EXPECT_TRUE(connection_closed(peer));
    }
    eventually([&] { return session_errors(server.log()).size() == wrong.size(); });
    const auto errors = session_errors(server.log());
    ASSERT_EQ(errors.size(), wrong.size());
    EXPECT_EQ(errors[0], "authentication failed for user \"admin\"");
    EXPECT_EQ(errors[1], "authentication failed for user \"root\"");
}

// A failed guess is answered only after a pause, which bounds how fast one
// connection can guess. The rule, for the password and for the key, is
// checked in-process with a short pause (tests/integration/session_test.cpp);
// here the real server's pause is its default of a second.
TEST(ServerSession, FailedLoginsAreAnsweredAfterAPause) {
    using Clock = std::chrono::steady_clock;
    ServerProcess server({"--e2ee-key", "shared key"});
    Peer peer(server.port());
    const auto start = Clock::now();
    EXPECT_EQ(peer.login("admin", "wrong", 80, 24, "shared key"),
              (ServerControl{Auth{false, "invalid username or password"}}));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(950));
}

TEST(ServerSession, WithoutAnEndToEndKeyAWrongPasswordFailsTheHandshake) {
    ServerProcess server;
    Peer peer(server.port());
    peer.upgrade();
    EXPECT_FALSE(peer.handshake("wrong"));  // the password is the key: no message 2
    EXPECT_EQ(ended_with(server), "decrypt error");
}

TEST(ServerSession, PeerTextInTheLogCannotForgeLines) {
    ServerProcess server({"--e2ee-key", "k"});
    Peer peer(server.port());
    const auto reply = peer.login("ad\"min\n2026-01-01T00:00:00Z  INFO vondik_server: authenticated", "x", 80, 24, "k");
    EXPECT_EQ(std::get<Auth>(reply).ok, false);
    EXPECT_EQ(ended_with(server),
              R"(authentication failed for user "ad\"min\n2026-01-01T00:00:00Z  INFO vondik_server: authenticated")");
    EXPECT_EQ(server.log().find("\n2026-01-01"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Frames that break the framing rules

struct ViolationCase {
    const char* name;
    std::vector<std::uint8_t> frame;  // written raw; masked with a zero key where masked
    std::string error;                // the session's logged error
};

void PrintTo(const ViolationCase& c, std::ostream* os) { *os << c.name; }

// The server ends the connection and sends nothing more, no close frame in
// particular. Read raw from the socket: the WebSocket layer of the test peer
// would answer a close frame and hide it. Nothing may be buffered in that
// layer by then (the peer has read whole messages up to a silent moment).
bool dropped_without_a_close_frame(Peer& peer) {
    std::string after;
    char buf[256];
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = peer.ws().next_layer().read_some(boost::asio::buffer(buf), ec);
        after.append(buf, n);
        if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) {
            EXPECT_EQ(after, "") << "the server sent more before it closed";
            return after.empty();
        }
        if (ec) return false;  // the time limit of the read: still open
    }
}

class FramingViolation : public ::testing::TestWithParam<ViolationCase> {};

// Before the login the same frames are checked in memory
// (tests/unit/pre_login_test.cpp); after it, the shell must end too.
TEST_P(FramingViolation, AfterTheLoginEndsTheSessionAndTheShellAtOnce) {
    // A shell that says it runs and is silent from then on.
    ServerProcess server({"--shell", write_script("echo shell-up\nexec sleep 1000\n"), "--auth-timeout-secs", "120"});
    Peer peer(server.port());
    ASSERT_EQ(peer.login(), (ServerControl{Auth{true, "authenticated"}}));
    ASSERT_TRUE(peer.read_until("shell-up"));
    ASSERT_FALSE(children_of(server.pid()).empty());
    peer.send_raw(GetParam().frame);
    EXPECT_TRUE(dropped_without_a_close_frame(peer));
    EXPECT_EQ(ended_with(server), GetParam().error);
    EXPECT_TRUE(eventually([&] { return children_of(server.pid()).empty(); }, std::chrono::seconds(2)));
}

INSTANTIATE_TEST_SUITE_P(
    ServerSession, FramingViolation,
    ::testing::Values(
        ViolationCase{"unmasked", {0x82, 0x01, 'x'}, "The WebSocket frame was unmasked"},
        ViolationCase{"reserved_opcode", {0x83, 0x80, 0, 0, 0, 0}, "The WebSocket frame contained an illegal opcode"},
        ViolationCase{"reserved_bit", {0xC2, 0x80, 0, 0, 0, 0}, "The WebSocket frame contained illegal reserved bits"},
        ViolationCase{
            "continuation_without_start", {0x80, 0x80, 0, 0, 0, 0}, "The WebSocket continuation frame was unexpected"},
        ViolationCase{"one_byte_close_payload",
                      {0x88, 0x81, 0, 0, 0, 0, 0x03},
                      "The WebSocket close frame payload size was invalid"},
        ViolationCase{
            "text_not_utf8", {0x81, 0x81, 0, 0, 0, 0, 0xFF}, "The WebSocket frame payload was not valid utf8"}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// Resource shortages

// What each open descriptor of a process is: "socket", "pipe", "eventfd",
// "pty master" (the multiplexer, /dev/ptmx or /dev/pts/ptmx), another
// anonymous inode's name, or the path of a file.
std::multiset<std::string> descriptor_kinds(pid_t pid) {
    namespace fs = std::filesystem;
    std::multiset<std::string> kinds;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (ec) continue;  // closed in the meantime
        if (target.rfind("socket:", 0) == 0) {
            kinds.insert("socket");
        } else if (target.rfind("pipe:", 0) == 0) {
            kinds.insert("pipe");
        } else if (target.rfind("anon_inode:", 0) == 0) {
            const std::string name = target.substr(11);
            kinds.insert(name == "[eventfd]" ? "eventfd" : name);
        } else if (target.size() >= 4 && target.compare(target.size() - 4, 4, "ptmx") == 0) {
            kinds.insert("pty master");
        } else {
            kinds.insert(target);
        }
    }
    return kinds;
}

// The kinds in `now` beyond those in `before`, for failure messages.
std::string added_kinds(const std::multiset<std::string>& before, const std::multiset<std::string>& now) {
    std::vector<std::string> added;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
    std::string out;
    for (const auto& k : added) out += (out.empty() ? "" : ", ") + k;
    return "[" + out + "]";
}

// The soft and hard limits on open descriptors, from /proc/PID/limits.
std::pair<rlim_t, rlim_t> descriptor_limits(pid_t pid) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream values(line.substr(14));
        unsigned long long soft = 0, hard = 0;
        values >> soft >> hard;
        return {soft, hard};
    }
    return {0, 0};
}

// This process's limit on open descriptors for as long as it lives, and so
// the limit a program started meanwhile inherits.
class OwnDescriptorLimit {
public:
    explicit OwnDescriptorLimit(rlimit limit) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);
    }
    ~OwnDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    OwnDescriptorLimit(const OwnDescriptorLimit&) = delete;
    OwnDescriptorLimit& operator=(const OwnDescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

struct LimitCase {
    const char* name;
    bool below_hard;  // started with a soft limit below the hard one
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class DescriptorLimit : public ::testing::TestWithParam<LimitCase> {};

// The server raises its soft limit to the hard one at start-up, and says so
// only when it had to.
TEST_P(DescriptorLimit, SoftLimitIsTheHardLimitAfterStart) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GT(own.rlim_max, 64u);
    const rlim_t hard = own.rlim_max;
    const rlim_t soft = GetParam().below_hard ? std::min<rlim_t>(256, hard - 1) : hard;
    std::optional<ServerProcess> server;
    {
        const OwnDescriptorLimit started_with(rlimit{soft, hard});
        server.emplace();
    }
    // The limit is raised before the server listens: once it says that it
    // does, the limit is final and the log holds every line about it.
    ASSERT_TRUE(server->wait_for_log("listening on")) << server->log();
    EXPECT_EQ(descriptor_limits(server->pid()), std::make_pair(hard, hard));
    const std::string log = server->log();
    if (GetParam().below_hard) {
        const std::string raised =
            "raised the limit of open files from=" + std::to_string(soft) + " to=" + std::to_string(hard) + "\n";
        EXPECT_NE(log.find(raised), std::string::npos) << log;
    } else {
        EXPECT_EQ(log.find("limit of open files"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(ServerSession, DescriptorLimit,
                         ::testing::Values(LimitCase{"soft_below_hard", true}, LimitCase{"soft_at_hard", false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ServerSession, OutlivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime needs descriptors of its own (it checks a
    // pointer's memory through a pipe) and reports false errors without them.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    ServerProcess server({"--shell", "sh"});
    Peer first(server.port());
    ASSERT_EQ(first.login(), (ServerControl{Auth{true, "authenticated"}}));
    first.send_data("echo fir''st-up\n");
    ASSERT_TRUE(first.read_until("first-up"));

    // A few descriptors to spare, then more connections than that.
    const rlimit low{static_cast<rlim_t>(count_fds(server.pid()) + 4),
                     static_cast<rlim_t>(count_fds(server.pid()) + 4)};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    std::vector<std::unique_ptr<Peer>> idle;
    for (int i = 0; i < 12; ++i) idle.push_back(std::make_unique<Peer>(server.port()));
    ASSERT_TRUE(server.wait_for_log("failed to accept a connection, retrying")) << server.log();
    EXPECT_NE(server.log().find("Too many open files"), std::string::npos) << server.log();

    // The running session goes on.
    first.send_data("echo still''-here\n");
    EXPECT_TRUE(first.read_until("still-here"));

    // Once descriptors are free again, a new client gets in.
    idle.clear();
    Peer next(server.port());
    EXPECT_EQ(next.login(), (ServerControl{Auth{true, "authenticated"}}));
    EXPECT_TRUE(server.wait_for_log("accepting connections again")) << server.log();
    EXPECT_TRUE(process_exists(server.pid()));
}

// ---------------------------------------------------------------------------
// The terminal phase

class Terminal : public ::testing::Test {
protected:
    void start(std::vector<std::string> args = {"--shell", "sh"}, std::map<std::string, std::string> env = {}) {
        server_.emplace(std::move(args), std::move(env));
    }
    Peer& connect(std::uint16_t cols = 80, std::uint16_t rows = 24) {
        peers_.push_back(std::make_unique<Peer>(server_->port()));
        const auto reply = peers_.back()->login("admin", "secret", cols, rows);
        EXPECT_EQ(reply, (ServerControl{Auth{true, "authenticated"}}));
        return *peers_.back();
    }
    // Runs a command and returns what it printed between two markers.
    std::string run(Peer& peer, const std::string& command) {
        const std::string tag = "M" + std::to_string(++n_);
        // The quotes keep the terminal's echo of the line from matching.
        peer.send_data("echo " + tag + "''A; " + command + "; echo " + tag + "''B\n");
        const std::size_t from = peer.output().size();
        EXPECT_TRUE(peer.read_until(tag + "B\r\n")) << peer.output();
        const std::string out = peer.output().substr(from);
        const auto a = out.rfind(tag + "A\r\n");
        const auto b = out.rfind(tag + "B\r\n");
        if (a == std::string::npos || b == std::string::npos || b < a) return out;
        return out.substr(a + tag.size() + 3, b - a - tag.size() - 3);
    }

    std::optional<ServerProcess> server_;
    std::vector<std::unique_ptr<Peer>> peers_;
    int n_ = 0;
};

TEST_F(Terminal, ShellEnvironmentAndSecretsKeptOut) {
    const std::string home = temp_dir();
    start({"--shell", "sh", "--password", "s3cret-arg"}, {{"HOME", home},
                                                          {"TERM", "dumb"},
                                                          {"SHELL", kUnset},
                                                          {"VONDIK_E2EE_KEY", "s3cret-env"},
                                                          {"VONDIK_PASSWORD", "s3cret-overridden"}});
    Peer peer(server_->port());
    ASSERT_EQ(peer.login("admin", "s3cret-arg", 80, 24, "s3cret-env"), (ServerControl{Auth{true, "authenticated"}}));
    EXPECT_EQ(run(peer, "echo $TERM"), "xterm-256color\r\n");
    EXPECT_EQ(run(peer, "pwd"), home + "\r\n");
    EXPECT_NE(run(peer, "echo $SHELL"), "\r\n");  // filled in from the user database
    // The rest of the server's environment is inherited; its secrets are not.
    EXPECT_EQ(run(peer, "env | grep -c -e VONDIK_PASSWORD -e VONDIK_E2EE_KEY -e s3cret"), "0\r\n");
    EXPECT_EQ(run(peer, "echo $VONDIK_LOG"), "info\r\n");
    EXPECT_EQ(run(peer, "cat /proc/$PPID/cmdline | tr '\\0' ' ' | grep -c s3cret"), "0\r\n");
    EXPECT_NE(server_->log().find("authenticated peer=127.0.0.1:"), std::string::npos);
    EXPECT_NE(server_->log().find(" user=admin shell=sh\n"), std::string::npos) << server_->log();
}

TEST_F(Terminal, CommandLineWinsOverEnvironment) {
    start({"--shell", "sh"}, {{"VONDIK_SHELL", "zsh-that-does-not-exist"}});
    Peer& peer = connect();
    EXPECT_EQ(run(peer, "echo ok"), "ok\r\n");
}

TEST_F(Terminal, SizeFromLoginAndResizeNormalised) {
    start();
    Peer& peer = connect(0, 0);
    EXPECT_EQ(run(peer, "stty size"), "1 1\r\n");
    peer.send_control(protocol::Resize{120, 40});
    EXPECT_EQ(run(peer, "stty size"), "40 120\r\n");
    peer.send_control(protocol::Resize{0, 50});
    EXPECT_EQ(run(peer, "stty size"), "50 1\r\n");
}

TEST_F(Terminal, ExitAfterAllOutput) {
    start({"--shell", "sh"}, {{"VONDIK_LOG", "debug"}});  // a normal end is logged too
    Peer& peer = connect();
    peer.send_data("head -c 20000 /dev/zero | tr '\\0' x; exit\n");
    std::string xs;
    std::optional<ServerControl> last;
    for (;;) {
        auto p = peer.read_packet();
        ASSERT_TRUE(p);
        if (p->kind == protocol::PacketKind::Control) {
            last = *protocol::parse_server_control(p->body);
            break;
        }
        EXPECT_LE(p->body.size(), 8192u);
        xs += p->body;
    }
    EXPECT_EQ(last, (ServerControl{protocol::Exit{"terminal exited"}}));
    // Every x in order, none lost: 20000 of them after the echoed command.
    const auto first = xs.find("xxxx");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(xs.substr(first, 20000), std::string(20000, 'x'));
    EXPECT_TRUE(connection_closed(peer));
    EXPECT_TRUE(errors_once_ended(*server_).empty()) << server_->log();
}

TEST_F(Terminal, ControlMessagesThatDoNotEndTheSession) {
    start();
    Peer& peer = connect();
    peer.send_control(protocol::Login{"admin", "secret", 10, 10});
    peer.send_packet({1, '{', '"', 't', 'y', 'p', 'e', '"', ':', '"', 'x', '"', '}'});
    // Forwarding was not offered: its messages are as unknown as any.
    peer.send_control(protocol::Open{1, "127.0.0.1", 22});
    peer.send_ping("are you there");
    EXPECT_EQ(run(peer, "echo alive"), "alive\r\n");
    EXPECT_EQ(peer.last_pong(), std::optional<std::string>("are you there"));
    peer.send_pong("unasked");
    EXPECT_EQ(run(peer, "stty size"), "24 80\r\n");  // the second login changed nothing
    const std::string log = server_->log();
    EXPECT_NE(log.find(" WARN vondik_server: ignored duplicate login control message\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR vondik_server: invalid encrypted control message error=unknown variant `x`, expected "
                       "`login` or `resize` at line 1 column 11\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ERROR vondik_server: invalid encrypted control message error=a forwarding message, and "
                       "forwarding was not agreed\n"),
              std::string::npos)
        << log;
}

// Peak resident memory of a process, in KiB.
long peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// A peer that sends far faster than its shell reads (the shell sleeps
// first): the server holds it back instead of buffering it, and every byte
// still reaches the terminal, in order.
TEST_F(Terminal, AFastWriterIsHeldBackAndEveryByteArrives) {
    start();
    Peer& peer = connect();
    constexpr std::size_t kTotal = 64 * 1024 * 1024;
    std::string data(kTotal, '\0');
    std::uint32_t x = 12345;
    for (char& c : data) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    std::uint8_t digest[crypto::kHashLen];
    crypto::sha256(bytes_of(data), {}, digest);
    std::string hex;
    for (const std::uint8_t b : digest) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];

    peer.send_data("stty raw -echo; echo rea''dy; sleep 2; head -c " + std::to_string(kTotal) + " | sha256sum\n");
    ASSERT_TRUE(peer.read_until("ready"));
    const long before = peak_rss_kib(server_->pid());
    for (std::size_t at = 0; at < kTotal; at += 8192) peer.send_data(data.substr(at, 8192));
    ASSERT_TRUE(peer.read_until(hex, std::chrono::seconds(120))) << peer.output().substr(0, 200);
    const long growth_kib = peak_rss_kib(server_->pid()) - before;
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer keeps freed memory in quarantine
    EXPECT_LT(growth_kib, 16 * 1024) << "the server buffered what its shell did not read";
#else
    (void)growth_kib;
#endif
}

struct EndCase {
    const char* name;
    std::function<void(Peer&)> act;
    std::string error;  // "" = a normal end, not logged
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class TerminalEnds : public Terminal, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TerminalEnds, ShellIsTerminatedAndReaped) {
    // A shell that ignores SIGHUP must still go, by SIGKILL.
    start({"--shell", write_script("trap '' HUP\necho pid=$$\nwhile :; do sleep 1; done\n")},
          {{"VONDIK_LOG", "debug"}});  // a normal end is logged too
    Peer& peer = connect();
    ASSERT_TRUE(peer.read_until("\n"));
    const pid_t shell = std::stoi(peer.output().substr(peer.output().find("pid=") + 4));
    ASSERT_TRUE(process_exists(shell));
    GetParam().act(peer);
    EXPECT_TRUE(eventually([&] { return !process_exists(shell); }, std::chrono::seconds(5)));
    EXPECT_TRUE(eventually([&] { return children_of(server_->pid()).empty(); }, std::chrono::seconds(5)));
    const auto errors = errors_once_ended(*server_);
    if (GetParam().error.empty()) {
        EXPECT_TRUE(errors.empty()) << server_->log();
    } else {
        ASSERT_EQ(errors.size(), 1u) << server_->log();
        EXPECT_EQ(errors[0], GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ServerSession, TerminalEnds,
    ::testing::Values(EndCase{"close_frame", [](Peer& p) { p.send_close(); }, ""},
                      EndCase{"connection_dropped", [](Peer& p) { p.drop(); },
                              "connection closed without a closing handshake"},
                      EndCase{"text_frame", [](Peer& p) { p.send_text("ls"); },
                              "plaintext websocket text frame received after encryption setup"},
                      EndCase{"undecryptable", [](Peer& p) { p.send_binary(crypto::Bytes(30, 1)); }, "decrypt error"},
                      EndCase{"unknown_kind", [](Peer& p) { p.send_packet({5}); }, "unknown encrypted packet kind 5"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Terminal, ShellThatCannotStartEndsOnlyItsSession) {
    start({"--shell", "sh -l"});
    Peer& peer = connect();  // the Auth reply comes first
    EXPECT_TRUE(connection_closed(peer));
    EXPECT_EQ(ended_with(*server_), "failed to start shell \"sh -l\": No such file or directory");
    start({"--shell", "/"});
    Peer& again = connect();
    EXPECT_TRUE(connection_closed(again));
    EXPECT_EQ(ended_with(*server_), "failed to start shell \"/\": Permission denied");
}

TEST_F(Terminal, NoLeaksAfterManySessions) {
    start();
    // Warm up one session so lazily created runtime state is in place.
    {
        Peer& first = connect();
        first.send_data("exit\n");
        first.read_until("never");
    }
    const pid_t pid = server_->pid();
    ASSERT_TRUE(eventually([&] { return children_of(pid).empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int fds = count_fds(pid);
    const int threads = count_threads(pid);
    for (int i = 0; i < 8; ++i) {
        Peer& p = connect();
        EXPECT_EQ(run(p, "echo " + std::to_string(i)), std::to_string(i) + "\r\n");
        if (i % 2 == 0) {
            p.drop();  // a client that vanishes
        } else {
            p.send_data("sleep 100 &\nexit\n");  // a background job keeps the terminal open
            p.send_close();
        }
    }
    EXPECT_TRUE(eventually([&] { return children_of(pid).empty(); }));
    EXPECT_TRUE(eventually([&] { return count_fds(pid) == fds && count_threads(pid) == threads; }))
        << "fds " << count_fds(pid) << " vs " << fds << ", threads " << count_threads(pid) << " vs " << threads;
}

// A session holds two descriptors: its connection and the pty master. Both
// are closed once it has ended, however it ends.
constexpr std::size_t kDescriptorsPerSession = 2;

struct SessionEndCase {
    const char* name;
    std::function<void(Peer&)> end;
};

void PrintTo(const SessionEndCase& c, std::ostream* os) { *os << c.name; }

class SessionDescriptors : public Terminal, public ::testing::WithParamInterface<SessionEndCase> {};

TEST_P(SessionDescriptors, ASessionHoldsTwoAndLeavesNone) {
    start();
    const pid_t pid = server_->pid();
    // Each worker's io_context opens its own descriptors with the first
    // connection placed on it, and connections go to the workers in turn:
    // one connection per worker first, so that those are in the idle count.
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
        Peer warm_up(server_->port());
        warm_up.upgrade();
        warm_up.drop();
    }
    // Idle: the listening socket is the only one left.
    ASSERT_TRUE(eventually([&] { return descriptor_kinds(pid).count("socket") == 1; })) << server_->log();
    const auto idle = descriptor_kinds(pid);

    Peer& peer = connect();
    ASSERT_EQ(run(peer, "echo up"), "up\r\n");
    const auto during = descriptor_kinds(pid);
    EXPECT_LE(during.size(), idle.size() + kDescriptorsPerSession) << "added: " << added_kinds(idle, during);

    GetParam().end(peer);
    EXPECT_TRUE(eventually([&] { return descriptor_kinds(pid) == idle; }, std::chrono::seconds(20)))
        << "left open: " << added_kinds(idle, descriptor_kinds(pid)) << "\n"
        << server_->log();
}

INSTANTIATE_TEST_SUITE_P(ServerSession, SessionDescriptors,
                         ::testing::Values(SessionEndCase{"shell_exits",
                                                          [](Peer& p) {
                                                              // As a client does: it closes once the
                                                              // server has (after the Exit).
                                                              p.send_data("exit\n");
                                                              for (int i = 0; i < 100; ++i) {
                                                                  if (connection_closed(p)) break;
                                                              }
                                                              p.drop();
                                                          }},
                                           SessionEndCase{"client_vanishes", [](Peer& p) { p.drop(); }}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Terminal, InputIsQueuedWhileTheShellDoesNotRead) {
    start();
    Peer& peer = connect();
    // The shell sleeps while 300 lines (17 KB, far more than the terminal
    // takes at once) arrive; none may be lost, cut or reordered.
    peer.send_data(
        "stty -echo; sleep 1; cat > /tmp/vondik-input-$$; "
        "awk '$2 != NR - 1 || length($3) != 50 { bad++ } END { print NR \" lines, \" bad + 0 \" out of place\" }' "
        "/tmp/vondik-input-$$; rm /tmp/vondik-input-$$\n");
    for (int i = 0; i < 300; ++i) peer.send_data("line " + std::to_string(i) + " " + std::string(50, 'y') + "\n");
    peer.send_data("\x04");
    EXPECT_TRUE(peer.read_until("300 lines, 0 out of place\r\n", std::chrono::seconds(20))) << peer.output();
}

TEST(ServerSessionMany, FiftyConcurrentSessionsStayIndependent) {
    ServerProcess server({"--shell", "sh"});
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 50; ++i) {
        peers.push_back(std::make_unique<Peer>(server.port()));
        ASSERT_EQ(peers.back()->login(), (ServerControl{Auth{true, "authenticated"}}));
    }
    for (int i = 0; i < 50; ++i) peers[i]->send_data("echo session-$((" + std::to_string(i) + " * 3))\n");
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(peers[i]->read_until("session-" + std::to_string(i * 3) + "\r\n")) << i;
        EXPECT_EQ(peers[i]->output().find("session-" + std::to_string(((i + 1) % 50) * 3) + "\r\n"), std::string::npos);
    }
    // One session failing leaves the others alone.
    peers[0]->send_text("boom");
    for (int i = 1; i < 50; ++i) peers[i]->send_data("echo still-$((" + std::to_string(i) + " + 1000))\n");
    for (int i = 1; i < 50; ++i) EXPECT_TRUE(peers[i]->read_until("still-" + std::to_string(i + 1000))) << i;
}

TEST(ServerSessionV6, ListensOnIpv6Loopback) {
    ServerProcess server({"--shell", "sh"}, {}, true);
    Peer peer(server.port(), true);
    ASSERT_EQ(peer.login(), (ServerControl{Auth{true, "authenticated"}}));
    peer.send_data("echo v6-ok\n");
    EXPECT_TRUE(peer.read_until("v6-ok\r\n"));
    EXPECT_NE(server.log().find("authenticated peer=[::1]:"), std::string::npos) << server.log();
}

}  // namespace
