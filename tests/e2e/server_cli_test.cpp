// The server's command line, start-up and exit statuses, on the real binary.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <variant>

#include "support/peer.hpp"
#include "support/process.hpp"

namespace {

using namespace vondik::test;

ProcessResult server(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), VONDIK_SERVER_BIN);
    env.emplace("VONDIK_PASSWORD", kUnset);
    return run_program(args, env, std::chrono::seconds(5));
}

TEST(ServerCli, HelpListsOptionsWithTheirVariablesButNoSecrets) {
    const auto r =
        server({"--help"}, {{"VONDIK_PASSWORD", "hunter2"}, {"VONDIK_E2EE_KEY", "k3y-value"}, {"VONDIK_SHELL", "zsh"}});
    EXPECT_EQ(r.status, 0);
    for (const char* s : {"WebSocket terminal server",
                          "vondik-server",
                          "--listen",
                          "LISTEN",
                          "VONDIK_LISTEN",
                          "127.0.0.1:7681",
                          "--username",
                          "VONDIK_USERNAME",
                          "admin",
                          "--password",
                          "VONDIK_PASSWORD",
                          "--e2ee-key",
                          "VONDIK_E2EE_KEY",
                          "--shell",
                          "VONDIK_SHELL",
                          "bash",
                          "--auth-timeout-secs",
                          "VONDIK_AUTH_TIMEOUT_SECS",
                          "10",
                          "--trusted-proxy",
                          "VONDIK_TRUSTED_PROXIES",
                          "--max-pending-logins",
                          "VONDIK_MAX_PENDING_LOGINS",
                          "128",
                          "--allow-forwarding",
                          "VONDIK_ALLOW_FORWARDING",
                          "--permit-open",
                          "VONDIK_PERMIT_OPEN",
                          "--permit-listen",
                          "VONDIK_PERMIT_LISTEN",
                          "--gateway-ports",
                          "VONDIK_GATEWAY_PORTS",
                          "clientspecified",
                          "zsh"}) {
        EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    }
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
    EXPECT_EQ(r.out.find("k3y-value"), std::string::npos);
}

TEST(ServerCli, VersionIsOneLineAndNeedsNoPassword) {
    const auto r = server({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("vondik-server ") + VONDIK_VERSION + "\n");
    EXPECT_TRUE(r.err.empty());
}

TEST(ServerCli, BadCommandLinesExitWithTwoAndBindNothing) {
    const int port = free_port();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    struct Row {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string stderr_has;
    };
    const Row rows[] = {
        {{"--listen", listen}, {}, "--password"},
        {{"--listen", "localhost:7681", "--password", "x"}, {}, "localhost:7681"},
        {{"--listen", "127.0.0.1", "--password", "x"}, {}, "--listen"},
        {{"--listen", "::1:80", "--password", "x"}, {}, "--listen"},
        {{"--listen", listen, "--password", "x", "--auth-timeout-secs", "-1"}, {}, "-1"},
        {{"--listen", listen, "--password", "x", "--auth-timeout-secs", "ten"}, {}, "ten"},
        {{"--listen", listen, "--password", "x"}, {{"VONDIK_AUTH_TIMEOUT_SECS", "1.5"}}, "1.5"},
        {{"--listen", listen, "--password", "x", "--bogus", "1"}, {}, "--bogus"},
        {{"--listen", listen, "--password", "x", "--trusted-proxy", "proxy.example"}, {}, "proxy.example"},
        {{"--listen", listen, "--password", "x"}, {{"VONDIK_TRUSTED_PROXIES", "127.0.0.1,10.0.0.0/33"}}, "/33"},
        {{"--listen", listen, "--password", "x", "--max-pending-logins", "0"}, {}, "--max-pending-logins"},
        {{"--listen", listen, "--password", "x"}, {{"VONDIK_MAX_PENDING_LOGINS", "many"}}, "many"},
        {{"--listen", listen, "--password", "x", "--shell", "\xff\xfe"}, {}, "UTF-8"},
        {{"--listen", listen, "--password", "x", "--keepalive-secs", "86401"}, {}, "86401"},
        {{"--listen", listen, "--password", "x"}, {{"VONDIK_KEEPALIVE_SECS", "-5"}}, "--keepalive-secs"},
        {{"--listen", listen, "--password", "x", "--allow-forwarding", "both"},
         {},
         "--allow-forwarding: invalid value 'both'"},
        {{"--listen", listen, "--password", "x"}, {{"VONDIK_ALLOW_FORWARDING", "all ways"}}, "'all ways'"},
        {{"--listen", listen, "--password", "x", "--permit-open", "db.internal"},
         {},
         "--permit-open: bad entry 'db.internal'"},
        {{"--listen", listen, "--password", "x"}, {{"VONDIK_PERMIT_OPEN", "db:1,[::1:2"}}, "'[::1:2'"},
        {{"--listen", listen, "--password", "x", "--permit-listen", "*:0"}, {}, "--permit-listen: bad entry '*:0'"},
        {{"--listen", listen, "--password", "x"}, {{"VONDIK_PERMIT_LISTEN", "any 8080"}}, "--permit-listen"},
        {{"--listen", listen, "--password", "x", "--gateway-ports", "maybe"},
         {},
         "--gateway-ports: invalid value 'maybe'"},
        {{"--listen", listen, "--password", "x"}, {{"VONDIK_GATEWAY_PORTS", "client"}}, "'client'"},
    };
    for (const auto& row : rows) {
        const auto r = server(row.args, row.env);
        EXPECT_EQ(r.status, 2) << row.stderr_has << "\n" << r.err;
        EXPECT_NE(r.err.find(row.stderr_has), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("listening"), std::string::npos);
    }
}

TEST(ServerCli, AddressInUseIsAFatalBindError) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor holder(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string listen = "127.0.0.1:" + std::to_string(holder.local_endpoint().port());
    const auto r = server({"--listen", listen, "--password", "x"}, {{"VONDIK_LOG", "info"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: failed to bind " + listen + "\n\nCaused by:\n    ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("listening on ws://"), std::string::npos);
}

TEST(ServerCli, LogsOnlyErrorsByDefaultAndTheStartLineAtInfo) {
    {
        ServerProcess quiet({}, {{"VONDIK_LOG", kUnset}});
        Peer peer(quiet.port());
        // An info line (the login) and a warning (a second Login), then an
        // error in the same session: the error's line is the marker that
        // the two before it had their turn and were filtered out.
        ASSERT_TRUE(std::holds_alternative<vondik::protocol::Auth>(peer.login()));
        peer.send_control(vondik::protocol::Login{"admin", "secret", 10, 10});
        peer.send_packet({1, '{'});
        ASSERT_TRUE(quiet.wait_for_log("invalid encrypted control message"));
        const std::string log = quiet.log();
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_NE(log.find(" ERROR vondik_server: invalid encrypted control message"), std::string::npos) << log;
    }
    ServerProcess loud({}, {{"VONDIK_LOG", "warn,vondik_server=info"}});
    ASSERT_TRUE(loud.wait_for_log("listening"));
    const std::string log = loud.log();
    EXPECT_NE(log.find(" INFO vondik_server: listening on ws://127.0.0.1:" + std::to_string(loud.port()) + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("\x1b["), std::string::npos);  // NO_COLOR is set by the tests
}

TEST(ServerCli, WarnsOnStandardErrorWhenThePasswordIsTheKey) {
    for (const bool with_key : {false, true}) {
        std::vector<std::string> args = {VONDIK_SERVER_BIN, "--listen", "127.0.0.1:" + std::to_string(free_port()),
                                         "--password", "x"};
        if (with_key) args.insert(args.end(), {"--e2ee-key", "a key"});
        // Stopped after three seconds: long after it started listening,
        // even under the sanitizers on a busy machine.
        const auto r =
            run_program(args, {{"VONDIK_LOG", "info"}, {"VONDIK_E2EE_KEY", kUnset}}, std::chrono::seconds(3));
        ASSERT_NE(r.out.find("listening on ws://"), std::string::npos) << r.out;  // it started
        EXPECT_EQ(r.err.find("warning: no end-to-end key is set"), with_key ? std::string::npos : 0u) << r.err;
    }
}

// A file of the test's own, with the given mode.
std::string secret_file(const std::string& dir, const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
}

TEST(ServerCli, SecretsFromFilesAndSystemdCredentials) {
    const std::string dir = temp_dir();
    const std::string pw = secret_file(dir, "pw", "file secret\n", 0600);
    const std::string key = secret_file(dir, "key", "file key\n", 0400);
    {
        ServerProcess server({"--password-file", pw, "--e2ee-key-file", key});
        Peer peer(server.port());
        EXPECT_EQ(peer.login("admin", "file secret", 80, 24, "file key"),
                  (vondik::protocol::ServerControl{vondik::protocol::Auth{true, "authenticated"}}));
    }
    {
        const std::string creds = dir + "/credentials";
        ::mkdir(creds.c_str(), 0700);
        // As systemd grants it through an ACL: the mask shows as group bits.
        secret_file(creds, "vondik-password", "cred secret", 0440);
        ServerProcess server({}, {{"CREDENTIALS_DIRECTORY", creds}, {"VONDIK_PASSWORD", kUnset}});
        Peer peer(server.port());
        EXPECT_EQ(peer.login("admin", "cred secret", 80, 24),
                  (vondik::protocol::ServerControl{vondik::protocol::Auth{true, "authenticated"}}));
    }
    struct Row {
        std::vector<std::string> args;
        std::string stderr_has;
    };
    const std::string shared = secret_file(dir, "shared", "x\n", 0644);
    for (const Row& row :
         {Row{{"--password-file", shared}, "can be read by others than its owner"},
          Row{{"--password-file", dir + "/missing"}, "cannot read " + dir + "/missing"},
          Row{{"--password", "x", "--password-file", pw}, "cannot be given together with --password"}}) {
        const auto r = server(row.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(row.stderr_has), std::string::npos) << r.err;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
