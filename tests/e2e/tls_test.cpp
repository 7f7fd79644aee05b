// wss:// through a real TLS-terminating proxy (socat) with a test CA: the
// program trusts its built-in roots and the CA files it is given; the
// library's connect, given the test CA, reaches the server through the
// proxy.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <initializer_list>
#include <map>
#include <utility>

#include "dial/connect.hpp"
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
        auto conn = co_await dial::connect(target, dial::TlsTrust{trusted});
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
    // The logins the server has logged so far.
    std::size_t logins() const {
        const std::string log = server_.log();
        std::size_t n = 0;
        for (auto at = log.find("authenticated"); at != std::string::npos; at = log.find("authenticated", at + 1)) ++n;
        return n;
    }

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
    const auto r = run_program(
        {VONDIK_CLIENT_BIN, "--password", "secret", "--url", mismatched_url, "--ca-file", mismatched.dir + "/ca.pem"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("hostname mismatch"), std::string::npos) << r.err;

    const auto not_pem =
        run_program({VONDIK_CLIENT_BIN, "--password", "secret", "--url", url, "--ca-file", pki.dir + "/hosts.toml"});
    EXPECT_EQ(not_pem.status, 2);
    EXPECT_NE(not_pem.err.find("CA file " + pki.dir + "/hosts.toml holds no PEM certificate"), std::string::npos)
        << not_pem.err;
    const auto bad_pin = run_program({VONDIK_CLIENT_BIN, "--password", "secret", "--url", url, "--pin", "sha1//AAAA"});
    EXPECT_EQ(bad_pin.status, 2);
    EXPECT_NE(bad_pin.err.find("pin `sha1//AAAA` does not start with sha256//"), std::string::npos) << bad_pin.err;
}

// Another key's pin, valid in form.
constexpr const char* kOtherPin = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// What the client is given, and what it makes of the server's certificate.
// In args, env and the error's texts, {pin} stands for the certificate's
// pin, {ca} for its CA's file and {dir} for the directory of both.
struct TrustCase {
    const char* name;
    CertShape cert;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool logs_in;
    std::vector<std::string> error_says{};
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class Trust : public ThroughTlsProxy, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(Trust, TheClientTrustsWhatItIsToldAndSaysWhatWouldFixARefusal) {
    const TrustCase& c = GetParam();
    TestPki pki(c.cert);
    auto proxy = tls_proxy(pki, port_, server_.port());
    const std::string url = "wss://localhost:" + std::to_string(port_) + "/";
    const auto fill = [&](std::string text) {
        for (const auto& [mark, value] : std::initializer_list<std::pair<std::string, std::string>>{
                 {"{pin}", pki.pin}, {"{ca}", pki.dir + "/ca.pem"}, {"{dir}", pki.dir}}) {
            for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
                text.replace(at, mark.size(), value);
                at += value.size();
            }
        }
        return text;
    };
    std::ofstream(pki.dir + "/hosts.toml") << "[pinned]\nurl = \"" << url << "\"\npin = [\"" << kOtherPin << "\", \""
                                           << pki.pin << "\"]\n[store]\nurl = \"" << url << "\"\nsystem_roots = true\n";
    std::vector<std::string> argv{VONDIK_CLIENT_BIN, "--password", "secret"};
    for (const std::string& arg : c.args) argv.push_back(fill(arg));
    if (std::find(c.args.begin(), c.args.end(), "--hosts-file") == c.args.end()) {
        argv.insert(argv.end(), {"--url", url});
    }
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : c.env) env[name] = fill(value);

    const std::size_t before = logins();
    // Without a terminal a session that stands ends once logged in.
    const auto r = run_program(argv, env, std::chrono::seconds(20), true);
    if (c.logs_in) {
        EXPECT_EQ(r.err.find("failed to connect"), std::string::npos) << r.err;
        EXPECT_TRUE(eventually([&] { return logins() == before + 1; })) << server_.log();
        return;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("Error: failed to connect " + url + "\n", 0), 0u) << r.err;
    for (const std::string& text : c.error_says)
        EXPECT_NE(r.err.find(fill(text)), std::string::npos) << text << "\n" << r.err;
    EXPECT_EQ(logins(), before);
}

const CertShape kSelfSigned{"DNS:localhost", true};
const CertShape kSigned{"DNS:localhost"};
const CertShape kOtherName{"DNS:elsewhere.example, IP:192.0.2.7"};
const CertShape kExpired{"DNS:localhost", false, true};

INSTANTIATE_TEST_SUITE_P(
    ThroughTlsProxy, Trust,
    ::testing::Values(
        TrustCase{"self_signed_and_nothing_given",
                  kSelfSigned,
                  {},
                  {},
                  false,
                  {"self-signed certificate", "not signed by an authority this client trusts", "--ca-file",
                   "--system-roots", "--pin {pin}"}},
        TrustCase{"self_signed_and_its_pin", kSelfSigned, {"--pin", "{pin}"}, {}, true},
        TrustCase{"self_signed_and_another_pin",
                  kSelfSigned,
                  {"--pin", kOtherPin},
                  {},
                  false,
                  {"matches none of the pins given with --pin: it presents {pin}"}},
        TrustCase{"pins_from_the_variable", kSelfSigned, {}, {{"VONDIK_PIN", std::string(kOtherPin) + ";{pin}"}}, true},
        TrustCase{"pins_from_the_host_profile", kSelfSigned, {"--hosts-file", "{dir}/hosts.toml", "pinned"}, {}, true},
        TrustCase{"its_ca_given_and_another_pin",
                  kSigned,
                  {"--ca-file", "{ca}", "--pin", kOtherPin},
                  {},
                  false,
                  {"matches none of the pins given with --pin: it presents {pin}"}},
        TrustCase{"its_ca_given_and_its_pin_among_others",
                  kSigned,
                  {"--ca-file", "{ca}", "--pin", kOtherPin, "--pin", "{pin}"},
                  {},
                  true},
        TrustCase{"another_name_and_its_ca_given",
                  kOtherName,
                  {"--ca-file", "{ca}"},
                  {},
                  false,
                  {"hostname mismatch", "is for DNS:elsewhere.example, IP:192.0.2.7, not localhost", "--pin {pin}"}},
        TrustCase{"another_name_and_its_pin", kOtherName, {"--pin", "{pin}"}, {}, true},
        TrustCase{"expired_and_its_ca_given",
                  kExpired,
                  {"--ca-file", "{ca}"},
                  {},
                  false,
                  {"certificate has expired", "CN=server was valid from ", " until "}},
        TrustCase{"expired_and_its_pin", kExpired, {"--pin", "{pin}"}, {}, false, {"certificate has expired"}},
        TrustCase{"the_machines_store_asked_for", kSigned, {"--system-roots"}, {{"SSL_CERT_FILE", "{ca}"}}, true},
        TrustCase{"the_machines_store_from_the_variable",
                  kSigned,
                  {},
                  {{"VONDIK_SYSTEM_ROOTS", "true"}, {"SSL_CERT_FILE", "{ca}"}},
                  true},
        TrustCase{"the_machines_store_from_the_host_profile",
                  kSigned,
                  {"--hosts-file", "{dir}/hosts.toml", "store"},
                  {{"SSL_CERT_FILE", "{ca}"}},
                  true},
        TrustCase{"the_machines_store_not_asked_for",
                  kSigned,
                  {},
                  {{"SSL_CERT_FILE", "{ca}"}},
                  false,
                  {"unable to get local issuer certificate", "--system-roots"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
