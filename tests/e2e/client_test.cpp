// The real vondik-client: its command line and errors, against a scripted
// server for every way a server can break the conversation, and in a real
// terminal (tmux) against the real server, as a person would use it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/beast/http/field.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "support/fake_server.hpp"
#include "support/process.hpp"
#include "support/tmux.hpp"

namespace {

using namespace vondik;
using namespace vondik::test;
using protocol::Auth;

const std::string kClient = VONDIK_CLIENT_BIN;

ProcessResult client(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(20), bool without_terminal = false) {
    args.insert(args.begin(), kClient);
    // The user's own configuration must not leak into the tests.
    for (const char* name :
         {"VONDIK_URL", "VONDIK_USERNAME", "VONDIK_PASSWORD", "VONDIK_E2EE_KEY", "VONDIK_HOST", "VONDIK_HOSTS_FILE",
          "VONDIK_PASSWORD_FILE", "VONDIK_E2EE_KEY_FILE", "VONDIK_KEEPALIVE_SECS"}) {
        env.emplace(name, kUnset);
    }
    return run_program(args, env, limit, without_terminal);
}

// ---------------------------------------------------------------------------
// Command line

TEST(ClientCli, HelpNamesTheVariablesButNeverTheSecrets) {
    const auto r = client({"--help"}, {{"VONDIK_PASSWORD", "hunter2-secret"}, {"VONDIK_E2EE_KEY", "key-secret"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("WebSocket terminal client"), std::string::npos);
    for (const char* text : {"--url", "VONDIK_URL", "ws://127.0.0.1:7681", "--username", "VONDIK_USERNAME", "admin",
                             "--password", "VONDIK_PASSWORD", "--e2ee-key", "VONDIK_E2EE_KEY"}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(r.out.find("secret"), std::string::npos);
    EXPECT_EQ(r.err.find("Password"), std::string::npos);
}

TEST(ClientCli, BadCommandLinesExitWithTwoWithoutAsking) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--bogus"}, {"--url"}, {"positional"}, {"--keepalive-secs", "2s"}, {"--keepalive-secs", "99999"}}) {
        const auto r = client(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find("Password:"), std::string::npos);
    }
}

TEST(ClientCli, ConnectFailuresAreReportedWithTheUrlAsTyped) {
    const int port = free_port();
    struct Case {
        std::string url;
        std::string cause;
    };
    for (const auto& [url, cause] : std::vector<Case>{
             {"http://127.0.0.1:1/x", "unsupported URL scheme `http`"},
             {"ws://127.0.0.1:" + std::to_string(port), "Connection refused"},
             {"not a url", "invalid URL"},
         }) {
        const auto r = client({"--url", url, "--password", "pw"});
        EXPECT_EQ(r.status, 1) << url;
        EXPECT_EQ(r.err.rfind("Error: failed to connect " + url + "\n\nCaused by:\n", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(cause), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

TEST(ClientCli, WithoutATerminalThePromptFailsBeforeConnecting) {
    bool connected = false;
    FakeServer server([&](FakeWs&) { connected = true; });
    const auto r = client({"--url", server.url()}, {}, std::chrono::seconds(10), true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: No such device or address\n");
    // Let the server's acceptor go: nothing reached it.
    EXPECT_FALSE(connected);
}

TEST(ClientCli, VersionIsOneLine) {
    const auto r = client({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("vondik-client ") + VONDIK_VERSION + "\n");
    EXPECT_TRUE(r.err.empty());
}

// ---------------------------------------------------------------------------
// Host profiles

// A directory with a hosts file and a key file, removed at the end.
class Profiles : public ::testing::Test {
protected:
    void SetUp() override { dir_ = temp_dir(); }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    std::string write(const std::string& name, const std::string& text, mode_t mode) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    std::string dir_;
};

// A server that answers the handshake with "the key", keeps the client's
// login in `login` and refuses it with "no".
FakeServer::Script take_login_and_refuse(std::optional<protocol::ClientControl>& login) {
    return [&login](FakeWs& ws) {
        auto tr = answer_handshake(ws, "the key");
        const auto packet = read_packet(ws, tr);
        login = *protocol::parse_client_control(
            std::string_view(reinterpret_cast<const char*>(packet.data()) + 1, packet.size() - 1));
        send_control(ws, tr, Auth{false, "no"});
    };
}

// The user name of the login the client sends to a server that answers the
// handshake with "the key" (so the key reached the client too), or the
// client's report when it sent none.
struct LoginSeen {
    std::optional<std::string> username;
    ProcessResult result;
};

LoginSeen login_seen(const std::function<ProcessResult(const std::string& url)>& run) {
    std::optional<protocol::ClientControl> login;
    FakeServer server(take_login_and_refuse(login));
    LoginSeen seen{std::nullopt, run(server.url())};
    server.join();
    if (login) seen.username = std::get<protocol::Login>(*login).username;
    return seen;
}

TEST_F(Profiles, TheProfileGivesUrlUserAndKeyAndOptionsWin) {
    write("the.key", "the key\n", 0600);
    const int dead = free_port();
    struct Case {
        const char* name;
        bool profile_names_the_server;  // else a port nobody listens on
        std::vector<std::string> args;
        std::map<std::string, std::string> env;  // "URL" in a value is the server's URL
        std::string want_user;
    };
    for (const auto& c : std::vector<Case>{
             {"profile alone", true, {"work"}, {}, "carol"},
             {"--username wins", true, {"--username", "bob", "work"}, {}, "bob"},
             {"VONDIK_USERNAME wins", true, {"work"}, {{"VONDIK_USERNAME", "dave"}}, "dave"},
             {"VONDIK_URL wins", false, {"work"}, {{"VONDIK_URL", "URL"}}, "carol"},
             {"VONDIK_HOST names it", true, {}, {{"VONDIK_HOST", "work"}}, "carol"},
         }) {
        const auto seen = login_seen([&](const std::string& url) {
            write("hosts.toml",
                  "[work]\nurl = \"" + (c.profile_names_the_server ? url : "ws://127.0.0.1:" + std::to_string(dead)) +
                      "\"\nusername = \"carol\"\ne2ee_key_file = \"the.key\"\n",
                  0600);
            auto env = c.env;
            for (auto& [name, value] : env) {
                if (value == "URL") value = url;
            }
            env.emplace("VONDIK_HOSTS_FILE", dir_ + "/hosts.toml");
            env.emplace("VONDIK_PASSWORD", "pw");
            return client(c.args, env, std::chrono::seconds(10), true);
        });
        EXPECT_EQ(seen.result.err, "Error: authentication failed: no\n") << c.name;
        EXPECT_EQ(seen.username, c.want_user) << c.name;
    }
}

TEST_F(Profiles, TheDefaultHostsFileIsUnderXdgConfigHome) {
    ::mkdir((dir_ + "/vondik").c_str(), 0700);
    write("vondik/the.key", "the key\n", 0600);
    const auto seen = login_seen([&](const std::string& url) {
        write("vondik/hosts.toml", "[work]\nurl = \"" + url + "\"\ne2ee_key_file = \"the.key\"\n", 0644);
        return client({"work", "--password", "pw"}, {{"XDG_CONFIG_HOME", dir_}}, std::chrono::seconds(10), true);
    });
    EXPECT_EQ(seen.result.err, "Error: authentication failed: no\n");
    EXPECT_EQ(seen.username, "admin");
}

// A listening socket that nobody accepts from: after the client has exited,
// a connection it made would be waiting in the queue.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
        }
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    [[nodiscard]] std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] bool connection_waiting() const {
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return false;
        ::close(conn);
        return true;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(Profiles, AProfileThatCannotBeUsedIsACommandLineError) {
    const Listener listener;
    const std::string good = "[work]\nurl = \"" + listener.url() + "\"\ne2ee_key_file = \"the.key\"\n";
    struct Case {
        const char* name;
        std::string hosts;  // empty: no hosts file
        mode_t hosts_mode;
        mode_t key_mode;
        std::string host;
        std::string error;  // in the report
    };
    for (const auto& c : std::vector<Case>{
             {"unknown name", good, 0600, 0600, "play", "no host named \"play\" in " + dir_ + "/hosts.toml"},
             {"no hosts file", "", 0600, 0600, "work", "cannot read hosts file " + dir_ + "/hosts.toml"},
             {"key readable by the group", good, 0600, 0640, "work",
              dir_ + "/the.key can be read by others than its owner"},
             {"key readable by all", good, 0600, 0644, "work", dir_ + "/the.key can be read by others than its owner"},
             {"hosts file writable by others", good, 0666, 0600, "work",
              dir_ + "/hosts.toml can be written by others than its owner"},
             {"syntax error", "[work\nurl = 1\n", 0600, 0600, "work", dir_ + "/hosts.toml:1:"},
             {"misspelled key", good + "usr = \"x\"\n", 0600, 0600, "work", "unknown key usr"},
         }) {
        std::filesystem::remove(dir_ + "/hosts.toml");
        if (!c.hosts.empty()) write("hosts.toml", c.hosts, c.hosts_mode);
        write("the.key", "the key\n", c.key_mode);
        // No password and no terminal: had it gone on, it would have failed
        // at the prompt with status 1.
        const auto r = client({c.host}, {{"VONDIK_HOSTS_FILE", dir_ + "/hosts.toml"}}, std::chrono::seconds(10), true);
        EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find("Password"), std::string::npos) << c.name;
        EXPECT_FALSE(listener.connection_waiting()) << c.name;
    }
    // The same key file, private, is taken: the client goes on to the prompt
    // (which fails without a terminal) and never reaches the listener
    // before it.
    write("hosts.toml", good, 0600);
    write("the.key", "the key\n", 0600);
    const auto r = client({"work"}, {{"VONDIK_HOSTS_FILE", dir_ + "/hosts.toml"}}, std::chrono::seconds(10), true);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "Error: No such device or address\n");
}

// ---------------------------------------------------------------------------
// A server that breaks the conversation before the relay

struct BrokenServerCase {
    const char* name;
    FakeServer::Script script;
    std::string error;  // the report's first line, after "Error: "
};

void PrintTo(const BrokenServerCase& c, std::ostream* os) { *os << c.name; }

class BrokenServer : public ::testing::TestWithParam<BrokenServerCase> {};

TEST_P(BrokenServer, EndsTheClientWithItsError) {
    FakeServer server(GetParam().script);
    const auto r = client({"--url", server.url(), "--password", "pw"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: " + GetParam().error) << r.err;
    EXPECT_TRUE(r.out.empty());
}

void logged_in(FakeWs& ws, crypto::TransportState& tr) { (void)read_packet(ws, tr); }

void send_raw_control(FakeWs& ws, crypto::TransportState& tr, const std::string& json) {
    crypto::Bytes packet(json.size() + 1, 1);  // kind 1, then the JSON
    std::copy(json.begin(), json.end(), packet.begin() + 1);
    send_packet(ws, tr, packet);
}

// A server that reads handshake message 1 and does `reply` instead of
// answering it.
FakeServer::Script instead_of_handshake(std::function<void(FakeWs&)> reply) {
    return [reply](FakeWs& ws) {
        boost::beast::flat_buffer b;
        ws.read(b);
        reply(ws);
    };
}

// A server that completes the handshake, reads the Login, does `reply`
// instead of a positive Auth, and waits for the client to go.
FakeServer::Script instead_of_auth(std::function<void(FakeWs&, crypto::TransportState&)> reply) {
    return [reply](FakeWs& ws) {
        auto tr = answer_handshake(ws, "pw");
        logged_in(ws, tr);
        reply(ws, tr);
        wait_until_closed(ws);
    };
}

const std::string kBrokenJson = R"({"type":"auth","ok":tru})";

INSTANTIATE_TEST_SUITE_P(
    Client, BrokenServer,
    ::testing::Values(
        BrokenServerCase{"ping_instead_of_handshake", instead_of_handshake([](FakeWs& ws) {
                             ws.ping("x");
                             wait_until_closed(ws);
                         }),
                         "server did not send Noise handshake response"},
        BrokenServerCase{"text_instead_of_handshake", instead_of_handshake([](FakeWs& ws) {
                             ws.text(true);
                             ws.write(boost::asio::buffer(std::string("hello")));
                             wait_until_closed(ws);
                         }),
                         "server did not send Noise handshake response"},
        BrokenServerCase{"close_instead_of_handshake", instead_of_handshake([](FakeWs& ws) {
                             ws.close(boost::beast::websocket::close_code::normal);
                         }),
                         "server did not send Noise handshake response"},
        // Message 1 cannot be decrypted: the server drops the connection.
        BrokenServerCase{"other_end_to_end_key", instead_of_handshake([](FakeWs&) {}),
                         "connection closed without a closing handshake"},
        BrokenServerCase{"data_before_auth", instead_of_auth([](FakeWs& ws, crypto::TransportState& tr) {
                             send_packet(ws, tr, protocol::encode_data(crypto::ByteView()));
                         }),
                         "server did not send auth response"},
        BrokenServerCase{
            "exit_before_auth", instead_of_auth([](FakeWs& ws, crypto::TransportState& tr) {
                send_control(ws, tr, protocol::Exit{"bye\n"});
            }),
            "unexpected server response: " + protocol::describe(protocol::ServerControl{protocol::Exit{"bye\n"}})},
        BrokenServerCase{
            "error_before_auth", instead_of_auth([](FakeWs& ws, crypto::TransportState& tr) {
                send_control(ws, tr, protocol::Error{"no"});
            }),
            "unexpected server response: " + protocol::describe(protocol::ServerControl{protocol::Error{"no"}})},
        BrokenServerCase{"negative_auth", instead_of_auth([](FakeWs& ws, crypto::TransportState& tr) {
                             send_control(ws, tr, Auth{false, "invalid username or password"});
                         }),
                         "authentication failed: invalid username or password"},
        BrokenServerCase{"broken_auth_json", instead_of_auth([](FakeWs& ws, crypto::TransportState& tr) {
                             send_raw_control(ws, tr, kBrokenJson);
                         }),
                         std::string(protocol::parse_server_control(kBrokenJson).error().message())},
        BrokenServerCase{"ping_before_auth", instead_of_auth([](FakeWs& ws, crypto::TransportState&) { ws.ping("x"); }),
                         "expected encrypted binary websocket frame"},
        BrokenServerCase{"unknown_packet_kind", instead_of_auth([](FakeWs& ws, crypto::TransportState& tr) {
                             send_packet(ws, tr, {7, 'x'});
                         }),
                         "unknown encrypted packet kind 7"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Client, KeepsWaitingOnASilentServer) {
    FakeServer server([](FakeWs& ws) {
        auto tr = answer_handshake(ws, "pw");
        logged_in(ws, tr);
        wait_until_closed(ws);  // no Auth, ever
    });
    // Longer than any usual default (the server's own authentication limit
    // is 10 s): the client has no timeout of its own.
    const auto r = client({"--url", server.url(), "--password", "pw"}, {}, std::chrono::seconds(11));
    EXPECT_EQ(r.status, 128 + SIGKILL);  // still waiting when the test gave up
    EXPECT_TRUE(r.err.empty());
}

TEST(Client, SendsTheLoginWithUserPasswordAndSize) {
    std::optional<protocol::ClientControl> login;
    FakeServer server(take_login_and_refuse(login));
    // No terminal and no TERM for tput: the size falls back to 80x24.
    const auto r = client({"--url", server.url(), "--username", "bob", "--e2ee-key", "the key"},
                          {{"VONDIK_PASSWORD", ""}, {"TERM", kUnset}}, std::chrono::seconds(10), true);
    EXPECT_EQ(r.err, "Error: authentication failed: no\n");
    server.join();
    ASSERT_TRUE(login);
    const auto& l = std::get<protocol::Login>(*login);
    EXPECT_EQ(l.username, "bob");
    EXPECT_EQ(l.password, "");  // an empty password is a password, not a prompt
    EXPECT_EQ(l.cols, 80);
    EXPECT_EQ(l.rows, 24);
}

// ---------------------------------------------------------------------------
// In a real terminal

// The command lines (NULs as blanks) of the running processes of `program`.
std::vector<std::string> processes_running(const std::string& program) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = read_file(entry.path().string() + "/cmdline");
        if (cmdline.rfind(program + '\0', 0) != 0) continue;
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        out.push_back(cmdline);
    }
    return out;
}

class InTerminal : public ::testing::Test {
protected:
    void SetUp() override { dir_ = temp_dir(); }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    // Types the client's command line into the terminal, between two
    // snapshots of the terminal's settings, and its status after it.
    void start_client(const std::string& args) {
        // The quotes keep the typed line itself from matching what the
        // tests wait for.
        tmux_.type("stty -a > " + dir_ + "/before; grep flags /proc/$$/fdinfo/0 > " + dir_ + "/flags-before; " +
                   kClient + " " + args + "; echo STA''TUS=$?; stty -a > " + dir_ +
                   "/after; grep flags /proc/$$/fdinfo/0 > " + dir_ + "/flags-after; echo DO''NE");
    }
    bool finished() { return tmux_.wait_for("DONE", std::chrono::seconds(15)); }
    // Every setting as before, the first line (speed and window size, which
    // a test may change) aside; and the shell's own descriptor on the
    // terminal as it was (a terminal left non-blocking breaks the programs
    // run after the client).
    bool terminal_restored() {
        const auto settings = [](const std::string& stty) { return stty.substr(stty.find('\n')); };
        const std::string before = read_file(dir_ + "/before"), after = read_file(dir_ + "/after");
        const std::string flags_before = read_file(dir_ + "/flags-before"),
                          flags_after = read_file(dir_ + "/flags-after");
        return !before.empty() && settings(before) == settings(after) && !flags_before.empty() &&
               flags_before == flags_after;
    }

    Tmux tmux_{100, 30};
    std::string dir_;
};

TEST_F(InTerminal, PasswordAndKeyFromFilesWithoutAPrompt) {
    ServerProcess server({"--shell", "sh", "--e2ee-key", "k3y"});
    std::ofstream(dir_ + "/pw") << "secret\n";
    std::ofstream(dir_ + "/key") << "k3y\n";
    start_client("--url ws://127.0.0.1:" + std::to_string(server.port()) + " --password-file " + dir_ +
                 "/pw --e2ee-key-file " + dir_ + "/key");
    tmux_.type("echo fi''les-ok");
    ASSERT_TRUE(tmux_.wait_for("files-ok", std::chrono::seconds(15))) << tmux_.screen();
    EXPECT_EQ(tmux_.screen().find("Password:"), std::string::npos) << tmux_.screen();
    tmux_.type("exit");
    ASSERT_TRUE(finished()) << tmux_.screen();
    EXPECT_NE(tmux_.screen().find("STATUS=0"), std::string::npos) << tmux_.screen();
}

TEST_F(InTerminal, ARemoteShellLikeSsh) {
    ServerProcess server({"--shell", "sh"});
    start_client("--url ws://127.0.0.1:" + std::to_string(server.port()) + " --password secret --e2ee-key=secret");
    // (The local shell's "$ " is on the screen already: the first marker
    // is what shows that the remote shell runs.)
    tmux_.type("echo hel''lo-remote");
    ASSERT_TRUE(tmux_.wait_for("hello-remote", std::chrono::seconds(15))) << tmux_.screen();

    // The secrets are gone from the client's command line.
    auto clients = processes_running(kClient);
    std::erase_if(clients,
                  [&](const std::string& c) { return c.find(std::to_string(server.port())) == std::string::npos; });
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].find("secret"), std::string::npos) << clients[0];
    EXPECT_NE(clients[0].find("--password"), std::string::npos) << clients[0];

    // The window's size, at login and after a change.
    tmux_.type("echo size=$(stty size)");
    EXPECT_TRUE(tmux_.wait_for("size=30 100")) << tmux_.screen();
    tmux_.resize(120, 40);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    tmux_.type("echo size=$(stty size)");
    EXPECT_TRUE(tmux_.wait_for("size=40 120")) << tmux_.screen();

    // Ctrl-C reaches the remote shell, not the client.
    tmux_.type("sleep 100; echo after''-sleep");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tmux_.keys("C-c");
    tmux_.type("echo still-here");
    EXPECT_TRUE(tmux_.wait_for("still-here")) << tmux_.screen();
    EXPECT_EQ(tmux_.screen().find("after-sleep"), std::string::npos);

    // A full-screen program, and back.
    tmux_.type("clear; top -d 1");
    EXPECT_TRUE(tmux_.wait_for("load average")) << tmux_.screen();
    tmux_.type("q", false);
    tmux_.type("echo top-done");
    EXPECT_TRUE(tmux_.wait_for("top-done")) << tmux_.screen();

    tmux_.type("exit");
    ASSERT_TRUE(finished()) << tmux_.screen();
    // The exit text stands on a line of its own, and what the local shell
    // prints next starts at the margin.
    const std::string screen = tmux_.screen();
    EXPECT_NE(screen.find("\nterminal exited\nSTATUS=0\n"), std::string::npos) << screen;
    EXPECT_TRUE(terminal_restored());
}

TEST_F(InTerminal, ServerKilledMidSessionRestoresTheTerminal) {
    ServerProcess server({"--shell", "sh"});
    start_client("--url ws://127.0.0.1:" + std::to_string(server.port()) + " --password secret");
    tmux_.type("echo ready''-now");
    ASSERT_TRUE(tmux_.wait_for("ready-now", std::chrono::seconds(15))) << tmux_.screen();
    server.kill_now();
    ASSERT_TRUE(finished()) << tmux_.screen();
    const std::string screen = tmux_.screen();
    EXPECT_NE(screen.find("Error: "), std::string::npos) << screen;
    EXPECT_NE(screen.find("STATUS=1"), std::string::npos) << screen;
    EXPECT_TRUE(terminal_restored());
}

TEST_F(InTerminal, TerminationBySignalRestoresTheTerminalFirst) {
    ServerProcess server({"--shell", "sh"});
    start_client("--url ws://127.0.0.1:" + std::to_string(server.port()) + " --password secret");
    tmux_.type("echo up''-and-running");
    ASSERT_TRUE(tmux_.wait_for("up-and-running", std::chrono::seconds(15))) << tmux_.screen();
    pid_t client_pid = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string cmdline = read_file(entry.path().string() + "/cmdline");
        if (cmdline.rfind(kClient + '\0', 0) == 0 && cmdline.find(std::to_string(server.port())) != std::string::npos) {
            client_pid = std::stoi(entry.path().filename().string());
        }
    }
    ASSERT_GT(client_pid, 0);
    ::kill(client_pid, SIGTERM);
    ASSERT_TRUE(finished()) << tmux_.screen();
    EXPECT_NE(tmux_.screen().find("STATUS=143"), std::string::npos) << tmux_.screen();
    EXPECT_TRUE(terminal_restored());
}

TEST_F(InTerminal, PipedInputIsForwardedAndItsEndEndsTheClient) {
    ServerProcess server({"--shell", "sh"});
    tmux_.type("printf 'echo piped-$((6*7))\\nsleep 0.3\\n' | " + kClient + " --url ws://127.0.0.1:" +
               std::to_string(server.port()) + " --password secret > " + dir_ + "/out; echo STA''TUS=$?");
    ASSERT_TRUE(tmux_.wait_for("STATUS=", std::chrono::seconds(10))) << tmux_.screen();
    EXPECT_NE(tmux_.screen().find("STATUS=0"), std::string::npos);
    // The client ends with its input: the server sees the connection go.
    EXPECT_TRUE(server.wait_for_log("client session ended")) << server.log();
}

// Input that is not the terminal: a pipe (waited on by the relay itself)
// and a regular file (which cannot be waited on, so a thread reads it). Either
// way every byte reaches the server once and in order, in data packets of at
// most 8192 bytes, and the end of the input ends the client with status 0.
struct InputSourceCase {
    const char* name;
    const char* command;  // INPUT and CLIENT are replaced
};

void PrintTo(const InputSourceCase& c, std::ostream* os) { *os << c.name; }

class InputSource : public InTerminal, public ::testing::WithParamInterface<InputSourceCase> {};

TEST_P(InputSource, EveryByteArrivesInOrderAndTheEndEndsTheClient) {
    std::string input;
    for (int i = 0; input.size() < 300000; ++i)
        input += "input line " + std::to_string(i) + " " + std::string(i % 90, 'z') + "\n";
    std::ofstream(dir_ + "/input", std::ios::binary) << input;

    std::string received;
    std::size_t largest = 0;
    std::atomic<bool> closed{false};
    FakeServer server([&](FakeWs& ws) {
        auto tr = answer_handshake(ws, "pw");
        logged_in(ws, tr);
        send_control(ws, tr, Auth{true, "authenticated"});
        try {
            for (;;) {
                const auto packet = read_packet(ws, tr);
                if (packet.empty() || packet[0] != 2) continue;  // a Resize
                received.append(packet.begin() + 1, packet.end());
                largest = std::max(largest, packet.size() - 1);
            }
        } catch (const std::exception&) {
            // the client has gone
        }
        closed = true;
    });
    std::string command = GetParam().command;
    command.replace(command.find("INPUT"), 5, dir_ + "/input");
    command.replace(command.find("CLIENT"), 6, kClient + " --url " + server.url() + " --password pw");
    tmux_.type(command + " > " + dir_ + "/out; echo STA''TUS=$?");
    ASSERT_TRUE(tmux_.wait_for("STATUS=", std::chrono::seconds(20))) << tmux_.screen();
    EXPECT_NE(tmux_.screen().find("STATUS=0"), std::string::npos) << tmux_.screen();
    ASSERT_TRUE(eventually([&] { return closed.load(); }));
    EXPECT_EQ(received.size(), input.size());
    EXPECT_TRUE(received == input) << "input reordered or changed";
    EXPECT_LE(largest, 8192u);
}

INSTANTIATE_TEST_SUITE_P(Client, InputSource,
                         ::testing::Values(InputSourceCase{"pipe", "cat INPUT | CLIENT"},
                                           InputSourceCase{"regular_file", "CLIENT < INPUT"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(InTerminal, PasswordPromptOnTheTerminalWithoutEcho) {
    ServerProcess server({"--shell", "sh", "--password", "ac"});
    // Standard input and output redirected: the prompt still uses the
    // terminal. Input at its end ends the relay right after the login.
    start_client("--url ws://127.0.0.1:" + std::to_string(server.port()) + " < /dev/null > " + dir_ + "/out 2> " +
                 dir_ + "/err");
    ASSERT_TRUE(tmux_.wait_for("Password:"));
    tmux_.type("ab", false);
    tmux_.keys("BSpace");
    tmux_.type("c", false);
    EXPECT_EQ(tmux_.screen().find("Password: a"), std::string::npos) << "echoed";
    tmux_.keys("Enter");
    ASSERT_TRUE(finished()) << tmux_.screen();
    EXPECT_NE(tmux_.screen().find("STATUS=0"), std::string::npos) << read_file(dir_ + "/err");
    EXPECT_TRUE(server.wait_for_log("authenticated")) << server.log();
    EXPECT_EQ(read_file(dir_ + "/err"), "");
    EXPECT_TRUE(terminal_restored());
}

TEST_F(InTerminal, CtrlDAtAnEmptyPromptIsAnError) {
    start_client("--url ws://127.0.0.1:1");
    ASSERT_TRUE(tmux_.wait_for("Password:"));
    tmux_.keys("C-d");
    ASSERT_TRUE(finished()) << tmux_.screen();
    EXPECT_NE(tmux_.screen().find("Error: unexpected end of file\nSTATUS=1"), std::string::npos) << tmux_.screen();
    EXPECT_TRUE(terminal_restored());
}

TEST_F(InTerminal, CtrlCAtThePromptInterruptsTheClient) {
    start_client("--url ws://127.0.0.1:1");
    ASSERT_TRUE(tmux_.wait_for("Password:"));
    tmux_.type("typed", false);
    tmux_.keys("C-c");
    // Killed by SIGINT, the shell drops the rest of the command line, as
    // after any interrupted program.
    tmux_.type("echo co''de=$?; stty -a > " + dir_ + "/after; grep flags /proc/$$/fdinfo/0 > " + dir_ + "/flags-after");
    ASSERT_TRUE(tmux_.wait_for("code=130")) << tmux_.screen();
    EXPECT_TRUE(eventually([&] { return terminal_restored(); }));
}

// The server's messages during the relay.
using RelayScript = std::function<void(FakeWs&, crypto::TransportState&)>;
struct RelayCase {
    const char* name;
    RelayScript after_auth;
    std::string screen;  // expected on the screen
    int status;
};

void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

class Relay : public InTerminal, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(Relay, EndsAsTheServerSays) {
    FakeServer server([&](FakeWs& ws) {
        auto tr = answer_handshake(ws, "pw");
        logged_in(ws, tr);
        send_control(ws, tr, Auth{true, "authenticated"});
        GetParam().after_auth(ws, tr);
    });
    start_client("--url " + server.url() + " --password pw");
    ASSERT_TRUE(finished()) << tmux_.screen();
    EXPECT_NE(tmux_.screen().find(GetParam().screen), std::string::npos) << tmux_.screen();
    EXPECT_NE(tmux_.screen().find("STATUS=" + std::to_string(GetParam().status)), std::string::npos) << tmux_.screen();
    EXPECT_TRUE(terminal_restored());
}

INSTANTIATE_TEST_SUITE_P(
    Client, Relay,
    ::testing::Values(
        RelayCase{"output_then_exit",
                  [](FakeWs& ws, crypto::TransportState& tr) {
                      const std::string out = "remote output";
                      send_packet(
                          ws, tr,
                          protocol::encode_data({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()}));
                      // Ignored: broken JSON and a late Auth.
                      send_raw_control(ws, tr, "{not json");
                      send_control(ws, tr, Auth{true, "again"});
                      send_control(ws, tr, protocol::Exit{"terminal exited"});
                      wait_until_closed(ws);
                  },
                  "remote output\nterminal exited\n", 0},
        RelayCase{"ping_is_answered_with_its_payload",
                  [](FakeWs& ws, crypto::TransportState& tr) {
                      ws.ping("payload-42");
                      // The client sends nothing else meanwhile (no input, no
                      // size change): its next frame is the pong, read raw.
                      unsigned char head[6];
                      boost::asio::read(ws.next_layer(), boost::asio::buffer(head));
                      std::string payload(head[1] & 0x7F, '\0');
                      boost::asio::read(ws.next_layer(), boost::asio::buffer(payload));
                      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= static_cast<char>(head[2 + i % 4]);
                      const auto pong = std::make_shared<std::string>((head[0] & 0x0F) == 0xA ? payload : "none");
                      send_control(ws, tr, protocol::Exit{"pong=" + *pong});
                      wait_until_closed(ws);
                  },
                  "pong=payload-42", 0},
        RelayCase{"error_message",
                  [](FakeWs& ws, crypto::TransportState& tr) {
                      send_control(ws, tr, protocol::Error{"boom"});
                      wait_until_closed(ws);
                  },
                  "Error: server error: boom\n", 1},
        RelayCase{"text_frame",
                  [](FakeWs& ws, crypto::TransportState&) {
                      ws.text(true);
                      ws.write(boost::asio::buffer(std::string("plain")));
                      wait_until_closed(ws);
                  },
                  "Error: plaintext websocket text frame received after encryption setup", 1},
        RelayCase{"close_frame",
                  [](FakeWs& ws, crypto::TransportState&) { ws.close(boost::beast::websocket::close_code::normal); },
                  "STATUS=0", 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A server that breaks the framing rules after the login: the client ends
// at once, says why, gives the terminal back, and sends no close frame.
struct ViolationCase {
    const char* name;
    std::vector<std::uint8_t> frame;  // written raw
    std::string error;
};

void PrintTo(const ViolationCase& c, std::ostream* os) { *os << c.name; }

// The opcodes of the (masked) frames in what a client sent.
std::vector<int> client_opcodes(const std::string& bytes) {
    std::vector<int> out;
    std::size_t at = 0;
    while (at + 2 <= bytes.size()) {
        const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
        out.push_back(b(0) & 0x0F);
        std::uint64_t len = b(1) & 0x7F;
        std::size_t header = 2;
        if (len == 126) {
            len = (std::uint64_t{b(2)} << 8) | b(3);
            header = 4;
        } else if (len == 127) {
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | b(2 + i);
            header = 10;
        }
        at += header + 4 + len;  // the masking key, then the payload
    }
    return out;
}

class ServerViolation : public InTerminal, public ::testing::WithParamInterface<ViolationCase> {};

TEST_P(ServerViolation, EndsTheClientAtOnceWithTheTerminalRestored) {
    auto sent = std::make_shared<std::string>();
    auto gone = std::make_shared<std::atomic<bool>>(false);
    const auto frame = GetParam().frame;
    FakeServer server([sent, gone, frame](FakeWs& ws) {
        auto tr = answer_handshake(ws, "pw");
        logged_in(ws, tr);
        send_control(ws, tr, Auth{true, "authenticated"});
        boost::asio::write(ws.next_layer(), boost::asio::buffer(frame));
        // Everything the client sends until it goes, raw; the server never
        // closes first.
        char buf[256];
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = ws.next_layer().read_some(boost::asio::buffer(buf), ec);
            sent->append(buf, n);
            if (ec) break;
        }
        *gone = true;
    });
    start_client("--url " + server.url() + " --password pw");
    ASSERT_TRUE(finished()) << tmux_.screen();
    EXPECT_NE(tmux_.screen().find("Error: " + GetParam().error), std::string::npos) << tmux_.screen();
    EXPECT_NE(tmux_.screen().find("STATUS=1"), std::string::npos) << tmux_.screen();
    EXPECT_TRUE(terminal_restored());
    ASSERT_TRUE(eventually([&] { return gone->load(); }));
    for (const int opcode : client_opcodes(*sent)) EXPECT_NE(opcode, 0x8) << "a close frame was sent";
}

INSTANTIATE_TEST_SUITE_P(
    Client, ServerViolation,
    ::testing::Values(ViolationCase{"masked", {0x82, 0x81, 1, 2, 3, 4, 'x'}, "The WebSocket frame was masked"},
                      ViolationCase{"reserved_opcode", {0x83, 0x00}, "The WebSocket frame contained an illegal opcode"},
                      ViolationCase{
                          "reserved_bit", {0xC2, 0x00}, "The WebSocket frame contained illegal reserved bits"}),
    [](const auto& row) { return std::string(row.param.name); });

// The client offers no extension and no subprotocol: a 101 that accepts one
// is refused before anything else is sent.
TEST(Client, RefusesAnUpgradeThatAcceptsWhatItDidNotOffer) {
    namespace http = boost::beast::http;
    const std::pair<http::field, std::string> rows[] = {
        {http::field::sec_websocket_extensions, "extension"},
        {http::field::sec_websocket_protocol, "subprotocol"},
    };
    for (const auto& [field, what] : rows) {
        auto reached = std::make_shared<std::atomic<bool>>(false);
        {
            FakeServer server(
                [reached](FakeWs& ws) {
                    boost::beast::flat_buffer b;
                    boost::system::error_code ec;
                    ws.read(b, ec);  // the client must not send handshake message 1
                    *reached = !ec;
                },
                [field = field](boost::beast::websocket::response_type& res) { res.set(field, "permessage-deflate"); });
            const auto r = client({"--url", server.url(), "--password", "pw"});
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_NE(r.err.find("the server accepted a WebSocket " + what + " that was not offered"),
                      std::string::npos)
                << r.err;
        }  // the server's script has ended
        EXPECT_FALSE(reached->load()) << what;
    }
}

}  // namespace
