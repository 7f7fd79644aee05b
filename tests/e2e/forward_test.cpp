// Port forwarding with the real programs and real clients: curl through -L
// and through -D as a SOCKS proxy, a -R listener with a port the server
// chose, OpenSSH's ssh through -W as its ProxyCommand, the server's policy
// refusing what it should and nothing more, and malformed SOCKS requests.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "support/fault_proxy.hpp"
#include "support/process.hpp"

namespace {

using namespace vondik;
using namespace vondik::test;
using namespace std::chrono_literals;

std::string client_dir() {
    const std::string bin = VONDIK_CLIENT_BIN;
    return bin.substr(0, bin.rfind('/'));
}

void write_file(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sends `request` to 127.0.0.1:port and reads until the other side closes
// (at most `limit`): the bytes that came back.
Bytes send_and_read(int port, const Bytes& request, std::chrono::milliseconds limit = 10s) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Bytes got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return got;
    }
    (void)!::write(fd, request.data(), request.size());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        std::uint8_t buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    ::close(fd);
    return got;
}

// A server, an HTTP server on its loopback serving a directory, and a hosts
// file whose profile "box" reaches the server.
class Forwarding : public ::testing::Test {
public:
    explicit Forwarding(std::vector<std::string> server_args = {}) : server_(std::move(server_args)) {
        write_file(dir_ + "/pw", "secret\n");
        write_file(dir_ + "/hosts.toml", "[box]\nurl = \"ws://127.0.0.1:" + std::to_string(server_.port()) +
                                             "/\"\npassword_file = \"pw\"\n");
        ::mkdir((dir_ + "/www").c_str(), 0755);
        write_file(dir_ + "/www/hello.txt", "hello through the tunnel\n", 0644);
        web_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
            "/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir_ + "/www",
            std::to_string(web_port_)});
        if (!eventually([&] { return is_listening(web_port_); })) throw std::runtime_error("no HTTP server");
    }

    std::map<std::string, std::string> env() const {
        const char* path = std::getenv("PATH");
        return {{"D", dir_},
                {"PATH", client_dir() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
                {"VONDIK_HOSTS_FILE", dir_ + "/hosts.toml"},
                {"VONDIK_PASSWORD", kUnset},
                {"VONDIK_URL", kUnset},
                {"VONDIK_HOST", kUnset},
                {"http_proxy", kUnset},
                {"https_proxy", kUnset},
                {"all_proxy", kUnset},
                {"HOME", dir_}};
    }

    // `script` in sh, in the test's directory (D in its environment).
    ProcessResult sh(const std::string& script, std::chrono::milliseconds limit = 60s) const {
        return run_program({"/bin/sh", "-c", "cd \"$D\" && " + script}, env(), limit, true);
    }

    // The client in the background with `args` (forwarding only, -N), its
    // standard error in client.err; returns once `listening` listens.
    void start_client(const std::string& args, int listening) {
        client_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{"/bin/sh", "-c", "cd \"$D\" && exec vondik-client box -N " + args +
                                                          " 2> client.err < /dev/null"},
            env());
        ASSERT_TRUE(eventually([&] { return is_listening(listening); })) << read_file(dir_ + "/client.err");
    }

    [[nodiscard]] std::string client_err() const { return read_file(dir_ + "/client.err"); }

    std::string dir_ = temp_dir();
    ServerProcess server_;
    int web_port_ = free_port();
    std::unique_ptr<BackgroundProcess> web_;
    std::unique_ptr<BackgroundProcess> client_;
};

// -L, -D and -R of one client beside each other, each with the real curl:
// bytes arrive whole both ways, and the server logs each stream at its end.
TEST_F(Forwarding, LocalDynamicAndRemoteForwardsCarryHttp) {
    const int local = free_port();
    const int socks = free_port();
    ASSERT_EQ(sh("head -c 3000000 /dev/urandom > www/big.bin").status, 0);
    const std::string web = std::to_string(web_port_);
    start_client("-L " + std::to_string(local) + ":127.0.0.1:" + web + " -D " + std::to_string(socks) +
                     " -R 0:127.0.0.1:" + web,
                 socks);
    ASSERT_TRUE(eventually([&] { return client_err().find("Allocated port ") != std::string::npos; }))
        << client_err();
    const std::string err = client_err();
    const std::string remote = err.substr(err.find("Allocated port ") + 15);
    const int remote_port = std::stoi(remote);
    EXPECT_NE(remote.find(" for remote forward to 127.0.0.1:" + web), std::string::npos) << err;

    for (const std::string& proxy : std::vector<std::string>{"", "--socks5-hostname 127.0.0.1:" + std::to_string(socks),
                                     "--socks4a 127.0.0.1:" + std::to_string(socks),
                                     "--socks5 127.0.0.1:" + std::to_string(socks)}) {
        // Through a proxy the host is named (resolved on the server's side);
        // without, -L's own port.
        const std::string url = proxy.empty() ? "http://127.0.0.1:" + std::to_string(local)
                                              : "http://localhost:" + web;
        const auto r = sh("curl -sS --max-time 20 " + proxy + " " + url + "/hello.txt && curl -sS --max-time 20 " +
                          proxy + " " + url + "/big.bin | cmp - www/big.bin && echo same");
        EXPECT_EQ(r.status, 0) << proxy << ": " << r.err;
        EXPECT_EQ(r.out, "hello through the tunnel\nsame\n") << proxy;
    }
    const auto through_remote =
        sh("curl -sS --max-time 20 http://127.0.0.1:" + std::to_string(remote_port) + "/big.bin | cmp - www/big.bin");
    EXPECT_EQ(through_remote.status, 0) << through_remote.err;


    ASSERT_TRUE(server_.wait_for_log("forwarded stream ended"));
    ASSERT_TRUE(server_.wait_for_log("bytes_to_client=3000"));
    const std::string log = server_.log();
    EXPECT_NE(log.find("target=127.0.0.1:" + web), std::string::npos) << log;
    EXPECT_NE(log.find("target=localhost:" + web), std::string::npos) << log;
    EXPECT_NE(log.find("from listener " + std::to_string(remote_port)), std::string::npos) << log;
}

// Bytes both ways through one stream, and each half closed on its own: an
// echo server's copy comes back whole after the sender shut its half.
TEST_F(Forwarding, BothHalvesCloseOnTheirOwn) {
    const int echo_port = free_port();
    const int local = free_port();
    BackgroundProcess echo({"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(echo_port) + ",bind=127.0.0.1,fork,reuseaddr",
                            "EXEC:/bin/cat"});
    ASSERT_TRUE(eventually([&] { return is_listening(echo_port); }));
    start_client("-L " + std::to_string(local) + ":127.0.0.1:" + std::to_string(echo_port), local);
    const auto r = sh("head -c 5000000 /dev/urandom > in.bin && socat -t 30 - TCP:127.0.0.1:" +
                      std::to_string(local) + " < in.bin > back.bin && cmp in.bin back.bin && echo same");
    EXPECT_EQ(r.out, "same\n") << r.err;
}

// A connection refused at the target, and a name that does not resolve,
// reach the SOCKS client as the reply codes for them.
TEST_F(Forwarding, SocksRepliesSayWhyAConnectionFailed) {
    const int socks = free_port();
    start_client("-D " + std::to_string(socks), socks);
    const int closed = free_port();  // nobody listens there
    const Bytes greeting{0x05, 0x01, 0x00};
    auto request = [](std::uint8_t type, const Bytes& address, int port) {
        Bytes r{0x05, 0x01, 0x00, type};
        r.insert(r.end(), address.begin(), address.end());
        r.push_back(static_cast<std::uint8_t>(port >> 8));
        r.push_back(static_cast<std::uint8_t>(port & 0xff));
        return r;
    };
    const Bytes name{9, 'n', 'o', '.', 'i', 'n', 'v', 'a', 'l', 'i'};
    struct Row {
        const char* what;
        Bytes request;
        std::uint8_t reply;
    };
    for (const auto& row : std::vector<Row>{
             {"refused", request(0x01, {127, 0, 0, 1}, closed), 0x05},
             {"unresolved", request(0x03, name, 80), 0x04},
         }) {
        Bytes sent = greeting;
        sent.insert(sent.end(), row.request.begin(), row.request.end());
        const Bytes got = send_and_read(socks, sent);
        ASSERT_GE(got.size(), 4u) << row.what;
        EXPECT_EQ(got[0], 0x05) << row.what;
        EXPECT_EQ(got[1], 0x00) << row.what;  // the method
        EXPECT_EQ(got[3], row.reply) << row.what;
    }
}

// Requests the SOCKS proxy does not serve get the protocol's reply and the
// connection is closed; the session goes on.
TEST_F(Forwarding, MalformedSocksRequestsAreRefused) {
    const int socks = free_port();
    start_client("-D " + std::to_string(socks), socks);
    const Bytes greeted{0x05, 0x00};
    const Bytes v5_unsupported{0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    const Bytes v4_rejected{0x00, 0x5b, 0, 0, 0, 0, 0, 0};
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    struct Row {
        const char* what;
        Bytes request;
        Bytes reply;
    };
    for (const auto& row : std::vector<Row>{
             {"not SOCKS (a TLS hello)", {0x16, 0x03, 0x01, 0x00}, {}},
             {"no acceptable method", {0x05, 0x01, 0x02}, {0x05, 0xff}},
             {"SOCKS 5 BIND", join({{0x05, 0x01, 0x00}, {0x05, 0x02, 0x00, 0x01, 127, 0, 0, 1, 0, 80}}),
              join({greeted, v5_unsupported})},
             {"SOCKS 5 UDP ASSOCIATE", join({{0x05, 0x01, 0x00}, {0x05, 0x03, 0x00, 0x01, 127, 0, 0, 1, 0, 53}}),
              join({greeted, v5_unsupported})},
             {"SOCKS 5 unknown address type", join({{0x05, 0x01, 0x00}, {0x05, 0x01, 0x00, 0x02}}),
              join({greeted, {0x05, 0x08, 0x00, 0x01, 0, 0, 0, 0, 0, 0}})},
             {"SOCKS 4 BIND", {0x04, 0x02, 0x00, 0x50, 127, 0, 0, 1, 0x00}, v4_rejected},
         }) {
        EXPECT_EQ(send_and_read(socks, row.request), row.reply) << row.what;
    }
    // The proxy still serves.
    const auto r = sh("curl -sS --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(socks) +
                      " http://localhost:" + std::to_string(web_port_) + "/hello.txt");
    EXPECT_EQ(r.out, "hello through the tunnel\n") << r.err;
}

// OpenSSH's ssh reaches an sshd on the server's loopback with the client
// as its ProxyCommand.
TEST_F(Forwarding, StdioForwardIsSshsProxyCommand) {
    if (::access("/usr/sbin/sshd", X_OK) != 0) GTEST_SKIP() << "no sshd (openssh-server) on this machine";
    const int ssh_port = free_port();
    ASSERT_EQ(sh("ssh-keygen -q -t ed25519 -N '' -f host && ssh-keygen -q -t ed25519 -N '' -f user && "
                 "cp user.pub authorized_keys && mkdir -p /run/sshd")
                  .status,
              0);
    write_file(dir_ + "/sshd_config",
               "Port " + std::to_string(ssh_port) + "\nListenAddress 127.0.0.1\nHostKey " + dir_ +
                   "/host\nPidFile " + dir_ + "/sshd.pid\nAuthorizedKeysFile " + dir_ +
                   "/authorized_keys\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                   "StrictModes no\nPermitRootLogin prohibit-password\n");
    BackgroundProcess sshd({"/usr/sbin/sshd", "-D", "-e", "-f", dir_ + "/sshd_config"});
    ASSERT_TRUE(eventually([&] { return is_listening(ssh_port); }));
    const auto r = sh("ssh -F none -i user -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                      "-o LogLevel=ERROR -o BatchMode=yes -o ProxyCommand='vondik-client box -W %h:%p' -p " +
                      std::to_string(ssh_port) + " $(id -un)@127.0.0.1 'echo through; head -c 2000000 /dev/zero | wc -c'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "through\n2000000\n") << r.err;

    // A target nobody listens on: -W fails as ssh's would, with 255.
    const auto refused = sh("vondik-client box -W 127.0.0.1:" + std::to_string(free_port()) + " < /dev/null");
    EXPECT_EQ(refused.status, 255);
    EXPECT_NE(refused.err.find("cannot forward to 127.0.0.1:"), std::string::npos) << refused.err;
}

// A listener that cannot be made is an error naming the address; with
// ExitOnForwardFailure it ends the client with 255. (The first -L holds the
// port on both loopback addresses; one of them free would be a warning.)
TEST_F(Forwarding, ALocalListenerThatCannotBeMade) {
    const std::string port = std::to_string(free_port());
    const auto r = sh("vondik-client box -N -o ExitOnForwardFailure=yes -L " + port + ":127.0.0.1:1 -L " + port +
                      ":127.0.0.1:1 < /dev/null");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("cannot listen on 127.0.0.1:" + port), std::string::npos) << r.err;
}

// The server's policy: each option refuses what it names, with a reason the
// client sees or the server logs, and lets the rest through.
struct PolicyCase {
    const char* name;
    std::vector<std::string> server;
    bool local_allowed;   // -L to the HTTP server
    bool remote_allowed;  // -R with a port the server chooses
    const char* reason;   // in the server's log, for what was refused
};

class Policy : public ::testing::TestWithParam<PolicyCase> {};

class PolicyForwarding : public Forwarding {
public:
    explicit PolicyForwarding(std::vector<std::string> args) : Forwarding(std::move(args)) {}
    void TestBody() override {}
};

TEST_P(Policy, RefusesWhatItNamesAndNothingMore) {
    const auto& c = GetParam();
    PolicyForwarding f(c.server);
    const int local = free_port();
    const std::string web = std::to_string(f.web_port_);
    f.start_client("-L " + std::to_string(local) + ":127.0.0.1:" + web + " -R 0:127.0.0.1:" + web, local);
    const auto got = f.sh("curl -sS --max-time 20 http://127.0.0.1:" + std::to_string(local) + "/hello.txt");
    if (c.local_allowed) {
        EXPECT_EQ(got.out, "hello through the tunnel\n") << got.err;
    } else {
        EXPECT_NE(got.status, 0);
        EXPECT_TRUE(f.server_.wait_for_log("forwarding refused")) << f.server_.log();
    }
    if (c.remote_allowed) {
        ASSERT_TRUE(eventually([&] { return f.client_err().find("Allocated port ") != std::string::npos; }))
            << f.client_err();
    } else {
        ASSERT_TRUE(eventually([&] { return f.client_err().find("remote port forwarding failed") != std::string::npos; }))
            << f.client_err();
        EXPECT_NE(f.client_err().find(c.reason), std::string::npos) << f.client_err();
    }
    if (!c.local_allowed) {
        EXPECT_NE(f.server_.log().find(c.reason), std::string::npos) << f.server_.log();
    }
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, Policy,
    ::testing::Values(PolicyCase{"defaults", {}, true, true, ""},
                      PolicyCase{"local only", {"--allow-forwarding", "local"}, true, false, "--allow-forwarding"},
                      PolicyCase{"remote only", {"--allow-forwarding", "remote"}, false, true, "--allow-forwarding"},
                      PolicyCase{"no open", {"--permit-open", "none"}, false, true, "--permit-open"},
                      PolicyCase{"another port open", {"--permit-open", "127.0.0.1:1"}, false, true, "--permit-open"},
                      PolicyCase{"no listen", {"--permit-listen", "none"}, true, false, "--permit-listen"}),
    [](const auto& param_info) {
        std::string name = param_info.param.name;
        for (auto& ch : name) {
            if (ch == ' ') ch = '_';
        }
        return name;
    });

// A resumable session keeps its streams through connection resets: an
// echo server's copy of 12 MB comes back whole, each byte once, though the
// connection was reset twice on the way.
TEST(ForwardingResumed, StreamsKeepEveryByteThroughResets) {
    ServerProcess server({"--resume-window-secs", "60"});
    FaultProxy proxy(server.port());
    const std::string dir = temp_dir();
    write_file(dir + "/pw", "secret\n");
    write_file(dir + "/hosts.toml", "[box]\nurl = \"" + proxy.url() + "\"\npassword_file = \"pw\"\n");
    const int echo_port = free_port();
    const int local = free_port();
    BackgroundProcess echo({"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(echo_port) + ",bind=127.0.0.1,fork,reuseaddr",
                            "EXEC:/bin/cat"});
    ASSERT_TRUE(eventually([&] { return is_listening(echo_port); }));
    const char* path = std::getenv("PATH");
    const std::map<std::string, std::string> env{
        {"D", dir},
        {"PATH", client_dir() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
        {"VONDIK_HOSTS_FILE", dir + "/hosts.toml"},
        {"VONDIK_PASSWORD", kUnset},
        {"VONDIK_URL", kUnset},
        {"HOME", dir}};
    BackgroundProcess client({"/bin/sh", "-c",
                              "cd \"$D\" && exec vondik-client box -N -L " + std::to_string(local) + ":127.0.0.1:" +
                                  std::to_string(echo_port) + " 2> client.err < /dev/null"},
                             env);
    ASSERT_TRUE(eventually([&] { return is_listening(local); })) << read_file(dir + "/client.err");
    ASSERT_EQ(run_program({"/bin/sh", "-c", "head -c 12000000 /dev/urandom > \"$D/in.bin\""}, env).status, 0);
    BackgroundProcess copy({"/bin/sh", "-c",
                            "cd \"$D\" && socat -t 60 - TCP:127.0.0.1:" + std::to_string(local) +
                                " < in.bin > back.bin && echo done > done"},
                           env);
    for (const std::size_t at : {3000000u, 8000000u}) {
        const int before = proxy.accepted();
        ASSERT_TRUE(eventually([&] { return proxy.received(FaultProxy::Direction::ToServer) >= at; }, 60s));
        proxy.reset();
        // The client comes back on a new connection.
        ASSERT_TRUE(eventually([&] { return proxy.accepted() > before; }, 30s))
            << read_file(dir + "/client.err") << server.log();
    }
    ASSERT_TRUE(eventually([&] { return !read_file(dir + "/done").empty(); }, 60s)) << read_file(dir + "/client.err");
    EXPECT_EQ(run_program({"/usr/bin/cmp", dir + "/in.bin", dir + "/back.bin"}).status, 0);
    EXPECT_TRUE(server.wait_for_log("session resumed"));
}

// A server that forwards nothing offers no forwarding: the client says so.
TEST(ForwardingOff, TheClientSaysTheServerDoesNotForward) {
    ServerProcess server({"--allow-forwarding", "no"});
    const std::string dir = temp_dir();
    write_file(dir + "/pw", "secret\n");
    const auto r = run_program({VONDIK_CLIENT_BIN, "--url", "ws://127.0.0.1:" + std::to_string(server.port()) + "/",
                                "--password-file", dir + "/pw", "-N", "-L", std::to_string(free_port()) + ":h:1"},
                               {{"VONDIK_HOSTS_FILE", dir + "/none.toml"}}, 30s, true);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("the server does not forward ports"), std::string::npos) << r.err;
}

}  // namespace
