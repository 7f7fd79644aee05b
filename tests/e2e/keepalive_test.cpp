// Keep-alive on either side, through a proxy that cuts idle connections or
// black-holes them, with the real programs; and the offer in handshake
// message 2.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "crypto/noise.hpp"
#include "support/client_terminal.hpp"
#include "support/fault_proxy.hpp"
#include "support/peer.hpp"
#include "support/process.hpp"
#include "support/process_impl.hpp"

namespace {

using namespace vondik;
using namespace vondik::test;
using namespace std::chrono_literals;

struct IdleCase {
    const char* name;
    const char* server_secs;
    const char* client_secs;
    bool survives;
};

void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }
std::string idle_case_name(const ::testing::TestParamInfo<IdleCase>& info) { return info.param.name; }

class IdleCuttingProxy : public ::testing::TestWithParam<IdleCase> {};

// A proxy that closes connections idle for 2.5 s, and a remote shell that
// says nothing for 4 s.
TEST_P(IdleCuttingProxy, KeepAliveKeepsTheSessionThroughIt) {
    const IdleCase& c = GetParam();
    ServerProcess server({"--shell", "sh", "--keepalive-secs", c.server_secs});
    FaultProxy proxy(server.port());
    proxy.close_when_idle(2500ms);
    ClientInTerminal client;
    client.start(std::string("--url ") + proxy.url() + " --keepalive-secs " + c.client_secs);
    ASSERT_TRUE(client.remote("echo rea''dy", "ready")) << client.screen();
    client.type("sleep 4; echo al''ive");
    if (c.survives) {
        EXPECT_TRUE(client.wait_for("alive", 15s)) << client.screen();
        EXPECT_EQ(proxy.closed_as_idle(), 0);
        client.type("exit");
        ASSERT_TRUE(client.finished()) << client.screen();
        EXPECT_NE(client.screen().find("STATUS=0"), std::string::npos) << client.screen();
        EXPECT_TRUE(client.terminal_restored());
    } else {
        // The proxy's rule works: without keep-alive it ends the session.
        ASSERT_TRUE(client.finished()) << client.screen();
        EXPECT_NE(client.screen().find("STATUS=1"), std::string::npos) << client.screen();
        EXPECT_EQ(proxy.closed_as_idle(), 1);
        EXPECT_TRUE(client.terminal_restored());
    }
}

INSTANTIATE_TEST_SUITE_P(KeepAlive, IdleCuttingProxy,
                         ::testing::Values(IdleCase{"ServerPings", "1", "0", true},
                                           IdleCase{"ClientPings", "0", "1", true},
                                           IdleCase{"NeitherPingsAndTheProxyCuts", "0", "0", false}),
                         idle_case_name);

// The rule itself (three silent intervals, not fewer) is checked in-process
// with short intervals (tests/integration/session_test.cpp); here the option
// reaches it, and the log line and the end of the session's shell.
TEST(KeepAlive, TheServerNoticesABlackHoledClientAndEndsTheSession) {
    ServerProcess server({"--shell", "sh", "--keepalive-secs", "1"});
    FaultProxy proxy(server.port());
    // A client that knows nothing of keep-alive: it logs in as before.
    Peer peer(proxy.port());
    ASSERT_EQ(peer.login(), (protocol::ServerControl{protocol::Auth{true, "authenticated"}}));
    peer.send_data("echo rea''dy\n");
    ASSERT_TRUE(peer.read_until("ready"));
    proxy.black_hole();
    ASSERT_TRUE(server.wait_for_log("error=connection lost: nothing received for 3 s", 10s)) << server.log();
    // The session is over: its shell has been ended and reaped.
    EXPECT_TRUE(eventually([&] { return children_of(server.pid()).empty(); })) << server.log();
}

TEST(KeepAlive, TheClientNoticesABlackHoledServerAndRestoresTheTerminal) {
    ServerProcess server({"--shell", "sh"});
    FaultProxy proxy(server.port());
    ClientInTerminal client;
    client.start(std::string("--url ") + proxy.url() + " --keepalive-secs 1");
    ASSERT_TRUE(client.remote("echo rea''dy", "ready")) << client.screen();
    proxy.black_hole();
    ASSERT_TRUE(client.wait_for("STATUS=1", 10s)) << client.screen();
    ASSERT_TRUE(client.finished()) << client.screen();
    EXPECT_NE(client.screen().find("Error: connection lost: nothing received for 3 s"), std::string::npos)
        << client.screen();
    EXPECT_TRUE(client.terminal_restored()) << client.screen();
}

// Handshake message 2 as a client that follows the base conversation reads
// it: 48 bytes from a server with nothing enabled; with keep-alive or
// resumption on, the offer inside.
// Flow control and commands (with their longest text) are offered unless
// turned off; with nothing
// offered, message 2 is the base conversation's, byte for byte.
TEST(KeepAlive, TheOfferTravelsInHandshakeMessageTwoOnlyWhenEnabled) {
    struct Case {
        std::vector<std::string> args;
        std::string payload;
    };
    for (const auto& c : std::vector<Case>{
             {{}, R"({"v":1,"flow":1,"commands":1,"commandbytes":1048576,"forward":1})"},
             {{"--no-commands"}, R"({"v":1,"flow":1,"forward":1})"},
             {{"--no-flow-control"}, R"({"v":1,"commands":1,"commandbytes":1048576,"forward":1})"},
             {{"--allow-forwarding", "local"}, R"({"v":1,"flow":1,"commands":1,"commandbytes":1048576,"forward":1})"},
             {{"--allow-forwarding", "no"}, R"({"v":1,"flow":1,"commands":1,"commandbytes":1048576})"},
             {{"--no-flow-control", "--no-commands", "--allow-forwarding", "no"}, ""},
             {{"--no-flow-control", "--no-commands", "--allow-forwarding", "no", "--keepalive-secs", "7"},
              R"({"v":1,"keepalive":7})"},
             {{"--no-flow-control", "--no-commands", "--allow-forwarding", "no", "--resume-window-secs", "60"},
              R"({"v":1,"resume":60})"},
             {{"--keepalive-secs", "7", "--resume-window-secs", "60"},
              R"({"v":1,"keepalive":7,"resume":60,"flow":1,"commands":1,"commandbytes":1048576,"forward":1})"},
         }) {
        ServerProcess server(c.args);
        Peer peer(server.port());
        peer.upgrade();
        auto handshake = crypto::build_initiator("secret");
        peer.send_binary(*handshake.write_message({}));
        const auto reply = peer.read();
        ASSERT_TRUE(std::holds_alternative<GotBinary>(reply));
        const auto& bytes = std::get<GotBinary>(reply).bytes;
        EXPECT_EQ(bytes.size(), 48 + c.payload.size());
        const auto payload = handshake.read_message(bytes);
        ASSERT_TRUE(payload) << payload.error().message();
        EXPECT_EQ(std::string(payload->begin(), payload->end()), c.payload);
    }
}

}  // namespace
