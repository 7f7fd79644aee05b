// wss:// through a real TLS-terminating proxy (socat) with a test CA: the
// program trusts its built-in roots and the CA files it is given; the
// library's connect, given the test CA, reaches the server through the
// proxy.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>

#include "net/connect.hpp"
#include "net/login.hpp"
#include "net/receive.hpp"
#include "net/send_packet.hpp"
#include "support/process.hpp"
#include "support/test_pki.hpp"

namespace {

using namespace vondik;
using namespace vondik::test;

// Connects with `roots`, logs in, runs `exit` and returns the text of the
// server's last message (or the error).
std::string session_through(const std::string& url, const std::string& roots) {
    boost::asio::io_context ioc;
    std::string outcome;
    auto task = [](std::string target, std::string trusted, std::string* out) -> boost::asio::awaitable<void> {
        auto conn = co_await net::connect(target, net::RootSet{trusted});
        if (!conn) {
            *out = format_report(conn.error());
            co_return;
        }
        auto& ws = std::get<net::TlsWs>(conn->ws);
        const net::Credentials creds{"admin", "secret", "secret"};
        auto transport = co_await net::log_in(ws, creds, 80, 24);
        if (!transport) {
            *out = format_report(transport.error());
            co_return;
        }
        (void)co_await net::send_data(ws, *transport, bytes_of("exit\n"));
        boost::beast::flat_buffer buffer;
        for (;;) {
            auto packet = co_await net::read_transport_packet(ws, *transport, buffer);
            if (!packet || !*packet) break;
            if ((*packet)->kind == protocol::PacketKind::Control) {
                *out = protocol::describe(*protocol::parse_server_control(text_of((*packet)->body())));
                break;
            }
        }
    }(url, roots, &outcome);
    boost::asio::co_spawn(ioc, std::move(task), boost::asio::detached);
    ioc.run();
    return outcome;
}

class ThroughTlsProxy : public ::testing::Test {
protected:
    ServerProcess server_{{"--shell", "sh"}};
    int port_ = free_port();
};

TEST_F(ThroughTlsProxy, TheLibraryReachesTheServerWithTheTestCa) {
    TestPki pki("DNS:localhost,IP:127.0.0.1");
    auto proxy = tls_proxy(pki, port_, server_.port());
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        const std::string outcome = session_through("wss://" + host + ":" + std::to_string(port_) + "/", pki.ca_pem);
        EXPECT_EQ(outcome, protocol::describe(protocol::ServerControl{protocol::Exit{"terminal exited"}})) << host;
    }
}

TEST_F(ThroughTlsProxy, ACertificateForAnotherHostIsRejected) {
    TestPki pki("DNS:elsewhere.example");
    auto proxy = tls_proxy(pki, port_, server_.port());
    const std::string url = "wss://localhost:" + std::to_string(port_) + "/";
    const std::string outcome = session_through(url, pki.ca_pem);
    EXPECT_EQ(outcome.rfind("Error: failed to connect " + url + "\n", 0), 0u) << outcome;
    EXPECT_NE(outcome.find("hostname mismatch"), std::string::npos) << outcome;
}

TEST_F(ThroughTlsProxy, WithoutACaFileTheProgramTrustsOnlyItsBuiltInRoots) {
    TestPki pki("DNS:localhost,IP:127.0.0.1");
    auto proxy = tls_proxy(pki, port_, server_.port());
    const std::string url = "wss://localhost:" + std::to_string(port_) + "/";
    const auto r = run_program({VONDIK_CLIENT_BIN, "--url", url, "--password", "secret"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: failed to connect " + url + "\n\nCaused by:\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("certificate verify failed"), std::string::npos) << r.err;
    // The system's store does not count either, even when pointed at.
    const auto with_env = run_program({VONDIK_CLIENT_BIN, "--url", url, "--password", "secret"},
                                      {{"SSL_CERT_FILE", pki.dir + "/ca.pem"}, {"SSL_CERT_DIR", pki.dir}});
    EXPECT_EQ(with_env.status, 1);
    EXPECT_NE(with_env.err.find("certificate verify failed"), std::string::npos) << with_env.err;
}

// A CA the user names is trusted besides the built-in roots, given as an
// option, a variable or a host profile's key; the host name is still
// checked. A file without a certificate is a bad command line.
TEST_F(ThroughTlsProxy, TheProgramTrustsTheCaFilesItIsGiven) {
    TestPki pki("DNS:localhost,IP:127.0.0.1");
    auto proxy = tls_proxy(pki, port_, server_.port());
    const std::string url = "wss://localhost:" + std::to_string(port_) + "/";
    const std::string ca = pki.dir + "/ca.pem";
    {
        std::ofstream hosts(pki.dir + "/hosts.toml");
        hosts << "[lab]\nurl = \"" << url << "\"\nca_file = [\"ca.pem\"]\n";
    }
    struct Way {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    };
    const Way ways[] = {
        {"option", {"--url", url, "--ca-file", ca}, {}},
        {"variable", {"--url", url}, {{"VONDIK_CA_FILE", ca}}},
        {"host profile", {"--hosts-file", pki.dir + "/hosts.toml", "lab"}, {}},
    };
    const auto logins = [this] {
        const std::string log = server_.log();
        std::size_t n = 0;
        for (auto at = log.find("authenticated"); at != std::string::npos; at = log.find("authenticated", at + 1)) ++n;
        return n;
    };
    for (const Way& way : ways) {
        std::vector<std::string> argv{VONDIK_CLIENT_BIN, "--password", "secret"};
        argv.insert(argv.end(), way.args.begin(), way.args.end());
        const std::size_t before = logins();
        // Without a terminal the session ends once logged in (no raw mode).
        const auto r = run_program(argv, way.env, std::chrono::seconds(20), true);
        EXPECT_EQ(r.err.find("failed to connect"), std::string::npos) << way.name << ": " << r.err;
        EXPECT_TRUE(eventually([&] { return logins() == before + 1; })) << way.name << ": " << server_.log();
    }

    // The CA of a certificate for another name: trusted, and still refused.
    TestPki mismatched("DNS:elsewhere.example");
    const int mismatched_port = free_port();
    auto mismatched_proxy = tls_proxy(mismatched, mismatched_port, server_.port());
    const std::string mismatched_url = "wss://localhost:" + std::to_string(mismatched_port) + "/";
    const auto r = run_program({VONDIK_CLIENT_BIN, "--password", "secret", "--url", mismatched_url, "--ca-file",
                                mismatched.dir + "/ca.pem"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("hostname mismatch"), std::string::npos) << r.err;

    const auto not_pem = run_program({VONDIK_CLIENT_BIN, "--password", "secret", "--url", url, "--ca-file",
                                      pki.dir + "/hosts.toml"});
    EXPECT_EQ(not_pem.status, 2);
    EXPECT_NE(not_pem.err.find("CA file " + pki.dir + "/hosts.toml holds no PEM certificate"), std::string::npos)
        << not_pem.err;
}

}  // namespace
