// The real client through HTTP proxies: a real forward proxy (tinyproxy,
// started by the test on loopback with a configuration of its own) in front
// of the real server, for ws:// and wss://, with and without Basic
// authentication, the password given every way there is; a fake proxy that
// refuses, each refusal reported with what to do; NO_PROXY; the password
// kept out of argv and messages; and a resumable session reattached
// through the proxy after its tunnel broke.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/stat.h>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dial/connect.hpp"
#include "support/canned_proxy.hpp"
#include "support/client_terminal.hpp"
#include "support/fault_proxy.hpp"
#include "support/process.hpp"
#include "support/test_pki.hpp"

namespace {

using namespace vondik;
using namespace vondik::test;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// tinyproxy in the foreground on a port of its own, letting CONNECT through
// to `connect_port` only; with `password`, for the user alice only.
class Tinyproxy {
public:
    explicit Tinyproxy(int connect_port, const std::string& password = "") {
        std::ofstream conf(dir_ + "/tinyproxy.conf");
        conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 50\nLogLevel Connect\n"
             << "LogFile \"" << dir_ << "/tinyproxy.log\"\nPidFile \"" << dir_ << "/tinyproxy.pid\"\n"
             << "Allow 127.0.0.1\nDisableViaHeader Yes\nConnectPort " << connect_port << "\n";
        if (!password.empty()) conf << "BasicAuth alice " << password << "\n";
        conf.close();
        process_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"});
        if (!eventually([&] { return is_listening(port_); })) {
            throw std::runtime_error("tinyproxy did not start: " + log());
        }
    }
    ~Tinyproxy() {
        process_.reset();
        std::system(("rm -rf " + dir_).c_str());
    }
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] std::string log() const { return read_file(dir_ + "/tinyproxy.log"); }
    // CONNECT requests for `destination` (host:port) so far.
    [[nodiscard]] int connects(const std::string& destination) const {
        const std::string log_text = log();
        const std::string request = ": CONNECT " + destination + " HTTP/1.1";
        int n = 0;
        for (auto at = log_text.find(request); at != std::string::npos; at = log_text.find(request, at + 1)) ++n;
        return n;
    }

private:
    std::string dir_ = temp_dir();
    int port_ = free_port();
    std::unique_ptr<BackgroundProcess> process_;
};

// The test's own environment, without a proxy variable of the machine's.
Env environment(Env extra = {}) {
    Env env;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ws_proxy", "WS_PROXY",
                             "wss_proxy", "WSS_PROXY", "no_proxy", "NO_PROXY", "VONDIK_PROXY", "VONDIK_NO_PROXY",
                             "VONDIK_PROXY_PASSWORD", "VONDIK_PROXY_PASSWORD_FILE"}) {
        env[name] = kUnset;
    }
    for (auto& [name, value] : extra) env[name] = value;
    return env;
}

// Runs the client without a terminal, so that it ends once logged in.
ProcessResult run_client(std::vector<std::string> args, const Env& env = environment()) {
    args.insert(args.begin(), {VONDIK_CLIENT_BIN, "--password", "secret"});
    return run_program(args, env, 20s, true);
}

std::size_t logins(const ServerProcess& server) {
    const std::string log = server.log();
    std::size_t n = 0;
    for (auto at = log.find("authenticated"); at != std::string::npos; at = log.find("authenticated", at + 1)) ++n;
    return n;
}

std::string write_private(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
    return path;
}

// ---------------------------------------------------------------------------
// Through tinyproxy

// Each way of naming the proxy and giving its password, over ws:// and
// wss://: the session logs in, and tinyproxy carried it. For wss:// the
// certificate names localhost only, while the proxy is 127.0.0.1: TLS is
// checked against the destination, through the tunnel.
TEST(ThroughTinyproxy, EveryWayOfGivingTheProxyAndItsPasswordLogsIn) {
    ServerProcess server({"--shell", "sh"});
    TestPki pki("DNS:localhost");
    const int tls_port = free_port();
    auto terminator = tls_proxy(pki, tls_port, server.port());
    const std::string ca = pki.dir + "/ca.pem";
    const std::string password_file = write_private(pki.dir + "/proxy.password", "s3cret\n");

    struct Way {
        const char* name;
        bool tls;
        bool auth;
        std::vector<std::string> args;  // PROXY stands for the proxy's address
        Env env;
        std::string profile;  // the host profile's extra lines
    };
    const std::vector<Way> ways{
        {"ws, --proxy", false, false, {"--proxy", "http://PROXY"}, {}, ""},
        {"wss, https_proxy", true, false, {}, {{"https_proxy", "http://PROXY"}}, ""},
        {"wss, HTTPS_PROXY without a scheme", true, false, {}, {{"HTTPS_PROXY", "PROXY"}}, ""},
        {"ws, http_proxy", false, false, {}, {{"http_proxy", "http://PROXY/"}}, ""},
        {"ws, credentials in --proxy", false, true, {"--proxy", "http://alice:s3cret@PROXY"}, {}, ""},
        {"wss, percent-encoded credentials", true, true, {"--proxy", "http://%61lice:s%33cret@PROXY"}, {}, ""},
        {"wss, --proxy-password-file",
         true,
         true,
         {"--proxy", "http://alice@PROXY", "--proxy-password-file", password_file},
         {},
         ""},
        {"ws, VONDIK_PROXY and VONDIK_PROXY_PASSWORD",
         false,
         true,
         {},
         {{"VONDIK_PROXY", "http://alice@PROXY"}, {"VONDIK_PROXY_PASSWORD", "s3cret"}},
         ""},
        {"wss, https_proxy and VONDIK_PROXY_PASSWORD_FILE",
         true,
         true,
         {},
         {{"https_proxy", "http://alice@PROXY"}, {"VONDIK_PROXY_PASSWORD_FILE", password_file}},
         ""},
        {"wss, host profile",
         true,
         true,
         {},
         {},
         "proxy = \"http://alice@PROXY\"\nproxy_password_file = \"proxy.password\"\n"},
    };
    const auto with_proxy = [](std::string text, const Tinyproxy& proxy) {
        for (auto at = text.find("PROXY"); at != std::string::npos; at = text.find("PROXY")) {
            text.replace(at, 5, proxy.address());
        }
        return text;
    };
    for (const Way& way : ways) {
        const int target = way.tls ? tls_port : server.port();
        Tinyproxy proxy(target, way.auth ? "s3cret" : "");
        const std::string host = way.tls ? "localhost" : "127.0.0.1";
        const std::string url = (way.tls ? "wss://" : "ws://") + host + ":" + std::to_string(target) + "/";
        std::vector<std::string> args;
        if (way.profile.empty()) {
            args = {"--url", url, "--ca-file", ca};
        } else {
            write_private(pki.dir + "/hosts.toml",
                          "[work]\nurl = \"" + url + "\"\nca_file = \"ca.pem\"\n" + with_proxy(way.profile, proxy));
            args = {"--hosts-file", pki.dir + "/hosts.toml", "work"};
        }
        for (const auto& arg : way.args) args.push_back(with_proxy(arg, proxy));
        Env env;
        for (const auto& [name, value] : way.env) env[name] = with_proxy(value, proxy);

        const std::size_t before = logins(server);
        const auto r = run_client(args, environment(env));
        EXPECT_EQ(r.err.find("failed to connect"), std::string::npos) << way.name << ": " << r.err;
        EXPECT_TRUE(eventually([&] { return logins(server) == before + 1; })) << way.name << ": " << server.log();
        EXPECT_EQ(proxy.connects(host + ":" + std::to_string(target)), 1) << way.name << ": " << proxy.log();
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << way.name << ": " << r.err;
    }
}

// tinyproxy's own refusals: no credentials (407), the wrong ones (401, as
// tinyproxy answers them), a port it does not let through (403).
TEST(ThroughTinyproxy, ItsRefusalsSayWhatToDo) {
    ServerProcess server({"--shell", "sh"});
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
    Tinyproxy proxy(server.port(), "s3cret");
    Tinyproxy open_proxy(free_port());
    struct Case {
        const char* name;
        std::string proxy_url;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"no credentials", "http://" + proxy.address(),
         "the proxy asks for credentials (HTTP/1.0 407 Proxy Authentication Required): give the user name in the "
         "proxy URL (http://USER@" +
             proxy.address() + ")"},
        {"a wrong password", "http://alice:wrong@" + proxy.address(),
         "the proxy refused the credentials of user alice (HTTP/1.0 401 Unauthorized)"},
        {"a port not let through", "http://" + open_proxy.address(),
         "the proxy refused the destination 127.0.0.1:" + std::to_string(server.port()) +
             ": HTTP/1.1 403 Access violation"},
    };
    for (const Case& c : cases) {
        const auto r = run_client({"--url", url, "--proxy", c.proxy_url});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err.rfind("Error: failed to connect " + url + "\n\nCaused by:\n", 0), 0u)
            << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find("wrong"), std::string::npos) << c.name << ": " << r.err;
    }
    EXPECT_EQ(logins(server), 0u) << server.log();
}

// An https:// proxy: tinyproxy behind socat terminating TLS with a
// certificate for localhost from a CA of its own. The client checks the
// proxy's certificate with the roots it trusts for wss:// (the --ca-file
// given), sends its credentials inside that TLS, and for wss:// speaks TLS
// with the server inside the tunnel, checked against the server's CA.
TEST(ThroughTinyproxy, AnHttpsProxyIsSpokenToInTls) {
    ServerProcess server({"--shell", "sh"});
    TestPki server_pki("DNS:localhost");
    const int tls_port = free_port();
    auto server_tls = tls_proxy(server_pki, tls_port, server.port());
    for (const bool wss : {false, true}) {
        const int target = wss ? tls_port : server.port();
        const std::string url = (wss ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(target) + "/";
        const std::string destination = (wss ? "localhost:" : "127.0.0.1:") + std::to_string(target);
        Tinyproxy proxy(target, "s3cret");
        TestPki proxy_pki("DNS:localhost");
        const int proxy_port = free_port();
        auto proxy_tls = tls_proxy(proxy_pki, proxy_port, proxy.port());
        const std::string proxy_url = "https://alice:s3cret@localhost:" + std::to_string(proxy_port);

        const std::size_t before = logins(server);
        const auto r = run_client({"--url", url, "--proxy", proxy_url, "--ca-file", proxy_pki.dir + "/ca.pem",
                                   "--ca-file", server_pki.dir + "/ca.pem"});
        EXPECT_EQ(r.err.find("failed to connect"), std::string::npos) << url << ": " << r.err;
        EXPECT_TRUE(eventually([&] { return logins(server) == before + 1; })) << url << ": " << server.log();
        EXPECT_EQ(proxy.connects(destination), 1) << url << ": " << proxy.log();

        // Without the proxy's CA the proxy is not trusted, and nothing is sent to it.
        const auto untrusted =
            run_client({"--url", url, "--proxy", proxy_url, "--ca-file", server_pki.dir + "/ca.pem"});
        EXPECT_EQ(untrusted.status, 1) << url;
        EXPECT_NE(untrusted.err.find("    1: failed TLS with the proxy\n"), std::string::npos) << untrusted.err;
        EXPECT_NE(untrusted.err.find("certificate verify failed"), std::string::npos) << untrusted.err;
        EXPECT_NE(untrusted.err.find("https://alice:***@localhost:"), std::string::npos) << untrusted.err;
        EXPECT_EQ(proxy.connects(destination), 1) << url << ": " << proxy.log();
    }
}

// ---------------------------------------------------------------------------
// Refusals, from a fake proxy

TEST(ThroughAProxy, EachRefusalIsReportedWithWhatToDo) {
    const int destination = free_port();
    const std::string url = "ws://127.0.0.1:" + std::to_string(destination) + "/";
    struct Case {
        const char* name;
        std::string answer;                 // empty: the proxy closes without a word
        std::string credentials;            // in the proxy URL
        std::vector<std::string> expected;  // texts of the error, below "failed to connect URL"
    };
    const std::vector<Case> cases{
        {"407",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
         "Content-Length: 0\r\n\r\n",
         "",
         {"the proxy asks for credentials (HTTP/1.1 407 Proxy Authentication Required)",
          "http://USER@127.0.0.1:", "--proxy-password-file or VONDIK_PROXY_PASSWORD"}},
        {"407 with credentials",
         "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
         "alice:s3cret@",
         {"the proxy refused the credentials of user alice (HTTP/1.1 407 Proxy Authentication Required)",
          "--proxy-password-file"}},
        {"403",
         "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden",
         "",
         {"the proxy refused the destination 127.0.0.1:" + std::to_string(destination) + ": HTTP/1.1 403 Forbidden"}},
        {"502",
         "HTTP/1.0 502 Bad Gateway\r\n\r\n",
         "alice:s3cret@",
         {"the proxy refused the destination 127.0.0.1:" + std::to_string(destination) + ": HTTP/1.0 502 Bad Gateway"}},
        {"closes", "", "", {"the proxy closed the connection without answering"}},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "", {"the proxy's answer is not HTTP"}},
        {"a broken header", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "", {"the proxy's answer is not HTTP"}},
    };
    for (const Case& c : cases) {
        CannedProxy proxy(c.answer);
        const std::string proxy_url = "http://" + c.credentials + "127.0.0.1:" + std::to_string(proxy.port());
        const auto r = run_client({"--url", url, "--proxy", proxy_url});
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.rfind("Error: failed to connect " + url + "\n\nCaused by:\n", 0), 0u)
            << c.name << ": " << r.err;
        for (const auto& text : c.expected) EXPECT_NE(r.err.find(text), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << c.name << ": " << r.err;
        // The one request, for the destination, with the credentials when given.
        const auto request = proxy.wait_for_request();
        ASSERT_TRUE(request) << c.name;
        const std::string authority = "127.0.0.1:" + std::to_string(destination);
        EXPECT_EQ(request->rfind("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n", 0), 0u)
            << *request;
        EXPECT_EQ(request->find("Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n") != std::string::npos,
                  !c.credentials.empty())
            << *request;
    }
}

// What the proxy sends after its answer's header is the destination's:
// here the destination's refusal of the upgrade, in the same segment as the
// proxy's 200. The client hands it to the WebSocket layer (which reports
// the refusal) instead of swallowing it with the answer (it would then wait
// for an answer to its upgrade that never comes). Through an https://
// proxy the bytes arrive inside its TLS, and the answer is read there up to
// the end of its header too.
TEST(ThroughAProxy, BytesAfterTheAnswerBelongToTheTunnel) {
    const std::string url = "ws://127.0.0.1:" + std::to_string(free_port()) + "/";
    for (const bool tls : {false, true}) {
        CannedProxy proxy(
            "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        std::vector<std::string> args{"--url", url, "--proxy", proxy.url()};
        std::optional<TestPki> pki;
        std::unique_ptr<BackgroundProcess> terminator;
        if (tls) {
            pki.emplace("IP:127.0.0.1");
            const int port = free_port();
            terminator = tls_proxy(*pki, port, proxy.port());
            args = {"--url",     url,
                    "--proxy",   "https://127.0.0.1:" + std::to_string(port),
                    "--ca-file", pki->dir + "/ca.pem"};
        }
        const auto r = run_client(args);
        EXPECT_EQ(r.status, 1) << tls << ": " << r.err;
        EXPECT_NE(r.err.find("The WebSocket handshake was declined by the remote peer"), std::string::npos)
            << tls << ": " << r.err;
        EXPECT_EQ(r.err.find("failed to open a tunnel"), std::string::npos) << tls << ": " << r.err;
    }
}

// The limit a connection attempt is given (a reconnection's) covers the
// proxy's answer too: a proxy that never answers fails the attempt with a
// timeout, over http:// and https://.
TEST(ThroughAProxy, TheAttemptsLimitCoversTheProxysAnswer) {
    const std::string url = "ws://127.0.0.1:" + std::to_string(free_port()) + "/";
    for (const bool tls : {false, true}) {
        CannedProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n", true);
        std::optional<TestPki> pki;
        std::unique_ptr<BackgroundProcess> terminator;
        std::string proxy_url = proxy.url();
        if (tls) {
            pki.emplace("IP:127.0.0.1");
            const int port = free_port();
            terminator = tls_proxy(*pki, port, proxy.port());
            proxy_url = "https://127.0.0.1:" + std::to_string(port);
        }
        boost::asio::io_context ioc;
        std::string outcome = "not finished";
        auto task = [](std::string target, std::string roots, std::string via,
                       std::string* out) -> boost::asio::awaitable<void> {
            auto conn = co_await dial::connect(target, dial::TlsTrust{roots}, std::chrono::milliseconds(300),
                                              *dial::parse_proxy_url(via));
            *out = conn ? "connected" : format_report(conn.error());
        }(url, pki ? pki->ca_pem : "", proxy_url, &outcome);
        boost::asio::co_spawn(ioc, std::move(task), boost::asio::detached);
        ioc.run();
        EXPECT_EQ(outcome.rfind("Error: failed to connect " + url + "\n", 0), 0u) << tls << ": " << outcome;
        EXPECT_NE(outcome.find("failed to read the proxy's answer"), std::string::npos) << tls << ": " << outcome;
        EXPECT_NE(outcome.find("timeout"), std::string::npos) << tls << ": " << outcome;
        EXPECT_TRUE(proxy.wait_for_request()) << tls;
        proxy.release();
    }
}

// A proxy that cannot be reached is named, without its password, below
// the destination.
TEST(ThroughAProxy, AProxyThatIsNotThereIsNamed) {
    const std::string url = "ws://127.0.0.1:" + std::to_string(free_port()) + "/";
    const std::string proxy = "127.0.0.1:" + std::to_string(free_port());
    const auto r = run_client({"--url", url, "--proxy", "http://alice:s3cret@" + proxy});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: failed to connect " + url +
                         "\n\nCaused by:\n    0: failed to reach the proxy http://alice:***@" + proxy +
                         "\n    1: Connection refused\n");
    const auto bad = run_client({"--url", url, "--proxy", "socks5://alice:s3cret@" + proxy});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("the proxy in --proxy cannot be used"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.err.find("s3cret"), std::string::npos) << bad.err;
}

// ---------------------------------------------------------------------------
// NO_PROXY and --no-proxy, against a proxy that is not there: a login shows
// the client went directly.

TEST(ThroughAProxy, NoProxyAndTheOptionDecideWhatGoesDirectly) {
    ServerProcess server({"--shell", "sh"});
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
    const std::string dead = "http://127.0.0.1:" + std::to_string(free_port());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Env env;
        bool direct;
    };
    const std::vector<Case> cases{
        {"NO_PROXY names the address", {}, {{"http_proxy", dead}, {"NO_PROXY", "example.com, 127.0.0.1"}}, true},
        {"no_proxy holds its range", {}, {{"http_proxy", dead}, {"no_proxy", "127.0.0.0/8"}}, true},
        {"NO_PROXY *", {"--proxy", dead}, {{"NO_PROXY", "*"}}, true},
        {"NO_PROXY names others", {}, {{"http_proxy", dead}, {"NO_PROXY", "localhost,10.0.0.0/8,.example.com"}}, false},
        {"--no-proxy", {"--no-proxy", "--proxy", dead}, {{"http_proxy", dead}}, true},
        {"VONDIK_NO_PROXY", {}, {{"http_proxy", dead}, {"VONDIK_NO_PROXY", "1"}}, true},
        {"an empty --proxy", {"--proxy", ""}, {{"http_proxy", dead}}, true},
        {"HTTP_PROXY is not read", {}, {{"HTTP_PROXY", dead}}, true},
        {"https_proxy is for wss://", {}, {{"https_proxy", dead}}, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--url", url};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::size_t before = logins(server);
        const auto r = run_client(args, environment(c.env));
        if (c.direct) {
            EXPECT_TRUE(eventually([&] { return logins(server) == before + 1; })) << c.name << ": " << r.err;
        } else {
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_NE(r.err.find("failed to reach the proxy " + dead), std::string::npos) << c.name << ": " << r.err;
        }
    }
}

// ---------------------------------------------------------------------------
// The password and the terminal while the proxy has not answered yet

// While the client waits for a held proxy, /proc/PID/cmdline shows no
// password, however it was given; the report afterwards shows none either.
TEST(ThroughAProxy, ThePasswordIsNotInArgvWhileConnecting) {
    const std::string url = "ws://127.0.0.1:" + std::to_string(free_port()) + "/";
    const auto err_file = temp_dir() + "/err";
    for (const auto& [name, proxy_args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"--proxy URL", {"--proxy", "http://alice:s3cret@PROXY"}},
             {"--proxy=URL", {"--proxy=http://alice:s3cret@PROXY"}},
             {"--proxy-password", {"--proxy", "http://alice@PROXY", "--proxy-password", "s3cret"}},
         }) {
        CannedProxy proxy("HTTP/1.1 403 Forbidden\r\n\r\n", true);
        std::vector<std::string> argv{"/bin/sh",         "-c",         "exec \"$0\" \"$@\" 2>" + err_file,
                                      VONDIK_CLIENT_BIN, "--password", "secret",
                                      "--url",           url};
        for (std::string arg : proxy_args) {
            if (const auto at = arg.find("PROXY"); at != std::string::npos) {
                arg.replace(at, 5, "127.0.0.1:" + std::to_string(proxy.port()));
            }
            argv.push_back(arg);
        }
        BackgroundProcess client(argv, environment());
        ASSERT_TRUE(proxy.wait_for_request()) << name;
        const std::string cmdline = read_file("/proc/" + std::to_string(client.pid()) + "/cmdline");
        EXPECT_NE(cmdline.find("--url"), std::string::npos) << name << ": " << cmdline;  // the client's own
        EXPECT_EQ(cmdline.find("s3cret"), std::string::npos) << name << ": " << cmdline;
        proxy.release();
        ASSERT_TRUE(eventually([&] { return !process_exists(client.pid()); })) << name;
        const std::string err = read_file(err_file);
        EXPECT_NE(err.find("HTTP/1.1 403 Forbidden"), std::string::npos) << name << ": " << err;
        EXPECT_EQ(err.find("s3cret"), std::string::npos) << name << ": " << err;
    }
}

// Until the connection stands the terminal is as the shell left it: what
// is typed meanwhile is echoed by the terminal itself.
TEST(ThroughAProxyInTerminal, TheTerminalIsUntouchedWhileTheProxyDelays) {
    CannedProxy proxy("HTTP/1.1 502 Bad Gateway\r\n\r\n", true);
    ClientInTerminal client;
    client.start("--url ws://127.0.0.1:" + std::to_string(free_port()) + "/ --proxy " + proxy.url());
    ASSERT_TRUE(proxy.wait_for_request()) << client.screen();
    client.type("typed-while-connecting", false);
    EXPECT_TRUE(client.wait_for("typed-while-connecting")) << client.screen();
    proxy.release();
    ASSERT_TRUE(client.finished()) << client.screen();
    EXPECT_TRUE(client.exited_with(1)) << client.screen();
    EXPECT_TRUE(client.wait_for("HTTP/1.1 502 Bad Gateway")) << client.screen();
    EXPECT_TRUE(client.terminal_restored());
}

// ---------------------------------------------------------------------------
// Resumption through the proxy

// The tunnel breaks (between tinyproxy and the server); the client
// reattaches through tinyproxy again, with a second CONNECT, and the
// session goes on.
TEST(ThroughAProxyInTerminal, ABrokenTunnelIsReattachedThroughTheProxy) {
    ServerProcess server({"--shell", "sh", "--resume-window-secs", "30"});
    FaultProxy breaker(server.port());
    Tinyproxy proxy(breaker.port());
    const std::string destination = "127.0.0.1:" + std::to_string(breaker.port());
    ClientInTerminal client;
    client.start("--url ws://" + destination + "/ --proxy http://" + proxy.address());
    ASSERT_TRUE(client.remote("echo rea''dy", "ready")) << client.screen();
    EXPECT_EQ(proxy.connects(destination), 1);
    breaker.reset();
    ASSERT_TRUE(client.remote("echo aga''in", "again", 30s)) << client.screen() << server.log();
    EXPECT_GE(proxy.connects(destination), 2) << proxy.log();
    EXPECT_GE(breaker.accepted(), 2);
    client.type("exit");
    ASSERT_TRUE(client.finished()) << client.screen();
    EXPECT_TRUE(client.exited_with(0)) << client.screen();
}

}  // namespace
