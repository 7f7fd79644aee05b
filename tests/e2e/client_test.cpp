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

#include "support/client_terminal.hpp"
#include "support/fake_server.hpp"
#include "support/process.hpp"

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
                         "the server closed the connection after the first handshake message: the password, or the "
                         "end-to-end key, probably differs from the server's"},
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

TEST(InTerminal, PasswordAndKeyFromFilesWithoutAPrompt) {
    ClientInTerminal client;
    ServerProcess server({"--shell", "sh", "--e2ee-key", "k3y"});
    std::ofstream(client.dir() + "/pw") << "secret\n";
    std::ofstream(client.dir() + "/key") << "k3y\n";
    client.start_as_typed("--url ws://127.0.0.1:" + std::to_string(server.port()) + " --password-file " + client.dir() +
                          "/pw --e2ee-key-file " + client.dir() + "/key");
    client.type("echo fi''les-ok");
    ASSERT_TRUE(client.wait_for("files-ok", std::chrono::seconds(15))) << client.screen();
    EXPECT_EQ(client.screen().find("Password:"), std::string::npos) << client.screen();
    client.type("exit");
    ASSERT_TRUE(client.finished()) << client.screen();
    EXPECT_NE(client.screen().find("STATUS=0"), std::string::npos) << client.screen();
}

TEST(InTerminal, ARemoteShellLikeSsh) {
    ClientInTerminal client;
    ServerProcess server({"--shell", "sh"});
    client.start("--url ws://127.0.0.1:" + std::to_string(server.port()) + " --e2ee-key=secret");
    // (The local shell's "$ " is on the screen already: the first marker
    // is what shows that the remote shell runs.)
    client.type("echo hel''lo-remote");
    ASSERT_TRUE(client.wait_for("hello-remote", std::chrono::seconds(15))) << client.screen();

    // The secrets are gone from the client's command line.
    auto clients = processes_running(kClient);
    std::erase_if(clients,
                  [&](const std::string& c) { return c.find(std::to_string(server.port())) == std::string::npos; });
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].find("secret"), std::string::npos) << clients[0];
    EXPECT_NE(clients[0].find("--password"), std::string::npos) << clients[0];

    // The window's size, at login and after a change.
    client.type("echo size=$(stty size)");
    EXPECT_TRUE(client.wait_for("size=30 100")) << client.screen();
    client.resize(120, 40);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    client.type("echo size=$(stty size)");
    EXPECT_TRUE(client.wait_for("size=40 120")) << client.screen();

    // Ctrl-C reaches the remote shell, not the client.
    client.type("sleep 100; echo after''-sleep");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client.keys("C-c");
    client.type("echo still-here");
    EXPECT_TRUE(client.wait_for("still-here")) << client.screen();
    EXPECT_EQ(client.screen().find("after-sleep"), std::string::npos);

    // A full-screen program, and back.
    client.type("clear; top -d 1");
    EXPECT_TRUE(client.wait_for("load average")) << client.screen();
    client.type("q", false);
    client.type("echo top-done");
    EXPECT_TRUE(client.wait_for("top-done")) << client.screen();

    client.type("exit");
    ASSERT_TRUE(client.finished()) << client.screen();
    // The exit text stands on a line of its own, and what the local shell
    // prints next starts at the margin.
    const std::string screen = client.screen();
    EXPECT_NE(screen.find("\nterminal exited\nSTATUS=0\n"), std::string::npos) << screen;
    EXPECT_TRUE(client.terminal_restored());
}

TEST(InTerminal, ServerKilledMidSessionRestoresTheTerminal) {
    ClientInTerminal client;
    ServerProcess server({"--shell", "sh"});
    client.start("--url ws://127.0.0.1:" + std::to_string(server.port()));
    client.type("echo ready''-now");
    ASSERT_TRUE(client.wait_for("ready-now", std::chrono::seconds(15))) << client.screen();
    server.kill_now();
    ASSERT_TRUE(client.finished()) << client.screen();
    const std::string screen = client.screen();
    EXPECT_NE(screen.find("Error: "), std::string::npos) << screen;
    EXPECT_NE(screen.find("STATUS=1"), std::string::npos) << screen;
    EXPECT_TRUE(client.terminal_restored());
}

TEST(InTerminal, TerminationBySignalRestoresTheTerminalFirst) {
    ClientInTerminal client;
    ServerProcess server({"--shell", "sh"});
    client.start("--url ws://127.0.0.1:" + std::to_string(server.port()));
    client.type("echo up''-and-running");
    ASSERT_TRUE(client.wait_for("up-and-running", std::chrono::seconds(15))) << client.screen();
    pid_t client_pid = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string cmdline = read_file(entry.path().string() + "/cmdline");
        if (cmdline.rfind(kClient + '\0', 0) == 0 && cmdline.find(std::to_string(server.port())) != std::string::npos) {
            client_pid = std::stoi(entry.path().filename().string());
        }
    }
    ASSERT_GT(client_pid, 0);
    ::kill(client_pid, SIGTERM);
    ASSERT_TRUE(client.finished()) << client.screen();
    EXPECT_NE(client.screen().find("STATUS=143"), std::string::npos) << client.screen();
    EXPECT_TRUE(client.terminal_restored());
}

TEST(InTerminal, PipedInputIsForwardedAndItsEndEndsTheClient) {
    ClientInTerminal client;
    ServerProcess server({"--shell", "sh"});
    client.start("--url ws://127.0.0.1:" + std::to_string(server.port()) + " > " + client.dir() + "/out",
                 "printf 'echo piped-$((6*7))\\nsleep 0.3\\n' | ");
    ASSERT_TRUE(client.finished(std::chrono::seconds(10))) << client.screen();
    EXPECT_TRUE(client.exited_with(0)) << client.screen();
    // The client ends with its input: the server sees the connection go.
    EXPECT_TRUE(server.wait_for_log("client session ended")) << server.log();
}

// Input that is not the terminal: a pipe (waited on by the relay itself)
// and a regular file (which cannot be waited on, so a thread reads it). Either
// way every byte reaches the server once and in order, in data packets of at
// most 8192 bytes, and the end of the input ends the client with status 0.
struct InputSourceCase {
    const char* name;
    const char* before;    // shell text before the client's command
    const char* redirect;  // after it
};

void PrintTo(const InputSourceCase& c, std::ostream* os) { *os << c.name; }

class InputSource : public ::testing::TestWithParam<InputSourceCase> {};

TEST_P(InputSource, EveryByteArrivesInOrderAndTheEndEndsTheClient) {
    ClientInTerminal client;
    std::string input;
    for (int i = 0; input.size() < 300000; ++i)
        input += "input line " + std::to_string(i) + " " + std::string(i % 90, 'z') + "\n";
    std::ofstream(client.dir() + "/input", std::ios::binary) << input;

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
    const auto input_file = [&](std::string text) {
        if (const auto at = text.find("INPUT"); at != std::string::npos) text.replace(at, 5, client.dir() + "/input");
        return text;
    };
    client.start_as_typed(
        "--url " + server.url() + " --password pw" + input_file(GetParam().redirect) + " > " + client.dir() + "/out",
        input_file(GetParam().before));
    ASSERT_TRUE(client.finished(std::chrono::seconds(20))) << client.screen();
    EXPECT_TRUE(client.exited_with(0)) << client.screen();
    ASSERT_TRUE(eventually([&] { return closed.load(); }));
    EXPECT_EQ(received.size(), input.size());
    EXPECT_TRUE(received == input) << "input reordered or changed";
    EXPECT_LE(largest, 8192u);
}

INSTANTIATE_TEST_SUITE_P(Client, InputSource,
                         ::testing::Values(InputSourceCase{"pipe", "cat INPUT | ", ""},
                                           InputSourceCase{"regular_file", "", " < INPUT"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(InTerminal, PasswordPromptOnTheTerminalWithoutEcho) {
    ClientInTerminal client;
    ServerProcess server({"--shell", "sh", "--password", "ac"});
    // Standard input and output redirected: the prompt still uses the
    // terminal. Input at its end ends the relay right after the login.
    client.start_as_typed("--url ws://127.0.0.1:" + std::to_string(server.port()) + " < /dev/null > " + client.dir() +
                          "/out 2> " + client.dir() + "/err");
    ASSERT_TRUE(client.wait_for("Password:"));
    client.type("ab", false);
    client.keys("BSpace");
    client.type("c", false);
    EXPECT_EQ(client.screen().find("Password: a"), std::string::npos) << "echoed";
    client.keys("Enter");
    ASSERT_TRUE(client.finished()) << client.screen();
    EXPECT_NE(client.screen().find("STATUS=0"), std::string::npos) << read_file(client.dir() + "/err");
    EXPECT_TRUE(server.wait_for_log("authenticated")) << server.log();
    EXPECT_EQ(read_file(client.dir() + "/err"), "");
    EXPECT_TRUE(client.terminal_restored());
}

TEST(InTerminal, CtrlDAtAnEmptyPromptIsAnError) {
    ClientInTerminal client;
    client.start_as_typed("--url ws://127.0.0.1:1");
    ASSERT_TRUE(client.wait_for("Password:"));
    client.keys("C-d");
    ASSERT_TRUE(client.finished()) << client.screen();
    EXPECT_NE(client.screen().find("Error: unexpected end of file\nSTATUS=1"), std::string::npos) << client.screen();
    EXPECT_TRUE(client.terminal_restored());
}

TEST(InTerminal, CtrlCAtThePromptInterruptsTheClient) {
    ClientInTerminal client;
    client.start_as_typed("--url ws://127.0.0.1:1");
    ASSERT_TRUE(client.wait_for("Password:"));
    client.type("typed", false);
    client.keys("C-c");
    // Killed by SIGINT, the shell drops the rest of the command line, as
    // after any interrupted program.
    client.type("echo co''de=$?; " + client.take_settings_after());
    ASSERT_TRUE(client.wait_for("code=130")) << client.screen();
    EXPECT_TRUE(eventually([&] { return client.terminal_restored(); }));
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

class Relay : public ::testing::TestWithParam<RelayCase> {};

TEST_P(Relay, EndsAsTheServerSays) {
    ClientInTerminal client;
    FakeServer server([&](FakeWs& ws) {
        auto tr = answer_handshake(ws, "pw");
        logged_in(ws, tr);
        send_control(ws, tr, Auth{true, "authenticated"});
        GetParam().after_auth(ws, tr);
    });
    client.start_as_typed("--url " + server.url() + " --password pw");
    ASSERT_TRUE(client.finished()) << client.screen();
    EXPECT_NE(client.screen().find(GetParam().screen), std::string::npos) << client.screen();
    EXPECT_NE(client.screen().find("STATUS=" + std::to_string(GetParam().status)), std::string::npos)
        << client.screen();
    EXPECT_TRUE(client.terminal_restored());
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

class ServerViolation : public ::testing::TestWithParam<ViolationCase> {};

TEST_P(ServerViolation, EndsTheClientAtOnceWithTheTerminalRestored) {
    ClientInTerminal client;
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
    client.start_as_typed("--url " + server.url() + " --password pw");
    ASSERT_TRUE(client.finished()) << client.screen();
    EXPECT_NE(client.screen().find("Error: " + GetParam().error), std::string::npos) << client.screen();
    EXPECT_NE(client.screen().find("STATUS=1"), std::string::npos) << client.screen();
    EXPECT_TRUE(client.terminal_restored());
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
