// Resumable sessions with the real programs: reattaching step by step as a
// client, the client's reconnection through a proxy that breaks the
// connection, and the base conversation untouched for peers that know
// nothing of it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "crypto/noise.hpp"
#include "protocol/control.hpp"
#include "support/client_terminal.hpp"
#include "support/fake_server.hpp"
#include "support/fault_proxy.hpp"
#include "support/link_emulator.hpp"
#include "support/peer.hpp"
#include "support/process.hpp"

namespace {

using namespace vondik;
using namespace vondik::test;
using namespace std::chrono_literals;

// The server with resumable sessions (and `extra`), on `sh`.
std::vector<std::string> resumable(const std::string& window_secs = "30", std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--shell", "sh", "--resume-window-secs", window_secs};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Upgrade, handshake and a Login that asks for a resumable session (an
// empty token) or to reattach; the server's reply.
protocol::ServerControl log_in(Peer& peer, const std::string& token, std::uint64_t received,
                               const std::string& password = "secret") {
    peer.upgrade();
    if (!peer.handshake()) return protocol::Error{"no handshake message 2"};
    peer.send_control(
        protocol::Login{"admin", SecretString(password), 80, 24, protocol::Resume{SecretString(token), received}});
    const auto packet = peer.read_packet();
    if (!packet) return protocol::Error{"no reply"};
    auto reply = protocol::parse_server_control(packet->body);
    if (!reply) return protocol::Error{std::string(reply.error().message())};
    return *reply;
}

// The resumption members of a positive Auth; none for anything else.
std::optional<protocol::Resume> granted(const protocol::ServerControl& reply) {
    const auto* auth = std::get_if<protocol::Auth>(&reply);
    if (auth == nullptr || !auth->ok) return std::nullopt;
    return auth->resume;
}

const protocol::ServerControl kEnded = protocol::Auth{false, "the session has ended"};

TEST(Resume, AReattachedClientGetsTheOutputItLacksAndANewToken) {
    ServerProcess server(resumable());
    Peer first(server.port());
    const auto start = granted(log_in(first, "", 0));
    ASSERT_TRUE(start);
    EXPECT_EQ(start->token.view().size(), 64u);
    EXPECT_EQ(start->received, 0u);
    const std::string typed = "echo o''ne\n";
    first.send_data(typed);
    ASSERT_TRUE(first.read_until("one"));
    first.drop();
    ASSERT_TRUE(server.wait_for_log("session detached")) << server.log();

    // Claiming nothing received: the whole output again, byte for byte.
    Peer second(server.port());
    const auto again = granted(log_in(second, std::string(start->token.view()), 0));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->received, typed.size());  // every byte typed reached the session
    EXPECT_NE(again->token, start->token);
    ASSERT_TRUE(second.read_until("one"));
    EXPECT_EQ(second.output().substr(0, first.output().size()), first.output());
    EXPECT_TRUE(server.wait_for_log("session resumed")) << server.log();
    second.send_data("echo t''wo\n");
    EXPECT_TRUE(second.read_until("two"));

    // The token used is void once the client was heard with its new one.
    Peer third(server.port());
    EXPECT_EQ(log_in(third, std::string(start->token.view()), 0), kEnded);
}

// A reattachment whose connection breaks before the client has its new
// token (its Auth lost on the way) does not lock the client out: the token
// it came with works until the session hears from it over a connection.
TEST(Resume, ABreakDuringTheReattachmentItselfLeavesTheTokenGood) {
    ServerProcess server(resumable());
    Peer first(server.port());
    const auto start = granted(log_in(first, "", 0));
    ASSERT_TRUE(start);
    first.drop();
    Peer lost_auth(server.port());
    ASSERT_TRUE(granted(log_in(lost_auth, std::string(start->token.view()), 0)));
    lost_auth.drop();  // as if its Auth had never arrived
    Peer again(server.port());
    const auto resumed = granted(log_in(again, std::string(start->token.view()), 0));
    ASSERT_TRUE(resumed);
    again.send_data("echo st''ill-here\n");
    EXPECT_TRUE(again.read_until("still-here"));
}

// Beyond the bound on detached sessions the one detached longest ends, its
// shell with it; a connected session is never chosen.
TEST(Resume, BeyondTheBoundTheSessionDetachedLongestEnds) {
    ServerProcess server(resumable("60", {"--max-detached-sessions", "1"}));
    Peer first(server.port()), second(server.port()), connected(server.port());
    const auto token_first = granted(log_in(first, "", 0));
    const auto token_second = granted(log_in(second, "", 0));
    ASSERT_TRUE(token_first && token_second && granted(log_in(connected, "", 0)));
    ASSERT_TRUE(eventually([&] { return children_of(server.pid()).size() == 3; }));

    first.drop();
    ASSERT_TRUE(server.wait_for_log("session detached")) << server.log();
    second.drop();
    ASSERT_TRUE(server.wait_for_log("detached session ended: too many detached sessions")) << server.log();
    EXPECT_TRUE(eventually([&] { return children_of(server.pid()).size() == 2; })) << server.log();

    Peer late(server.port());
    EXPECT_EQ(log_in(late, std::string(token_first->token.view()), 0), kEnded);
    Peer back(server.port());
    ASSERT_TRUE(granted(log_in(back, std::string(token_second->token.view()), 0)));
    connected.send_data("echo sti''ll-connected\n");
    EXPECT_TRUE(connected.read_until("still-connected"));
}

TEST(Resume, ATokenIsUselessWithoutTheCredentialsAndNamesOnlyItsSession) {
    ServerProcess server(resumable());
    Peer a(server.port()), b(server.port());
    const auto token_a = granted(log_in(a, "", 0));
    const auto token_b = granted(log_in(b, "", 0));
    ASSERT_TRUE(token_a && token_b);
    a.send_data("echo sess''ion-a\n");
    ASSERT_TRUE(a.read_until("session-a"));
    a.drop();
    b.drop();

    // A wrong password with a valid token: the usual refusal, and the
    // token still works afterwards.
    Peer guess(server.port());
    EXPECT_EQ(log_in(guess, std::string(token_a->token.view()), 0, "wrong"),
              (protocol::ServerControl{protocol::Auth{false, "invalid username or password"}}));
    // A token that names no session.
    Peer stranger(server.port());
    EXPECT_EQ(log_in(stranger, std::string(64, 'a'), 0), kEnded);

    // B's token resumes B, which was never typed into; A's resumes A.
    Peer back_b(server.port());
    const auto resumed_b = granted(log_in(back_b, std::string(token_b->token.view()), 0));
    ASSERT_TRUE(resumed_b);
    EXPECT_EQ(resumed_b->received, 0u);
    Peer back_a(server.port());
    const auto resumed_a = granted(log_in(back_a, std::string(token_a->token.view()), 0));
    ASSERT_TRUE(resumed_a);
    EXPECT_EQ(resumed_a->received, std::string("echo sess''ion-a\n").size());
    EXPECT_TRUE(back_a.read_until("session-a"));
}

TEST(Resume, AReattachmentTakesOverFromAConnectionThatStillLooksAlive) {
    ServerProcess server(resumable());
    Peer old_connection(server.port());
    const auto start = granted(log_in(old_connection, "", 0));
    ASSERT_TRUE(start);
    old_connection.send_data("echo rea''dy\n");
    ASSERT_TRUE(old_connection.read_until("ready"));

    Peer newcomer(server.port());
    const auto taken = granted(log_in(newcomer, std::string(start->token.view()), 0));
    ASSERT_TRUE(taken);
    // The older connection is closed by the server.
    ASSERT_TRUE(server.wait_for_log("session taken over")) << server.log();
    for (;;) {
        const auto r = old_connection.read();
        if (std::holds_alternative<GotError>(r) || std::holds_alternative<GotClosed>(r)) break;
    }
    newcomer.send_data("echo ta''ken\n");
    EXPECT_TRUE(newcomer.read_until("taken"));
}

TEST(Resume, AtTheEndOfTheWindowTheShellIsEndedAndTheTokenRefused) {
    ServerProcess server(resumable("1"));
    Peer peer(server.port());
    const auto start = granted(log_in(peer, "", 0));
    ASSERT_TRUE(start);
    peer.send_data("echo rea''dy\n");
    ASSERT_TRUE(peer.read_until("ready"));
    ASSERT_FALSE(children_of(server.pid()).empty());
    peer.drop();
    ASSERT_TRUE(server.wait_for_log("detached session ended: not resumed in time")) << server.log();
    EXPECT_TRUE(eventually([&] { return children_of(server.pid()).empty(); })) << server.log();
    Peer late(server.port());
    EXPECT_EQ(log_in(late, std::string(start->token.view()), 0), kEnded);
}

// A client that knows nothing of resumption or keep-alive meets a server
// with both on: the conversation it knows, and its shell's end as always.
TEST(Resume, ABaseClientSeesTheBaseConversationWithEverythingOn) {
    ServerProcess server(resumable("30", {"--keepalive-secs", "5"}));
    Peer peer(server.port());
    EXPECT_EQ(peer.login(), (protocol::ServerControl{protocol::Auth{true, "authenticated"}}));
    peer.send_data("exit\n");
    EXPECT_FALSE(peer.read_until("never printed"));
    ASSERT_TRUE(peer.last_control());
    EXPECT_EQ(*peer.last_control(), (protocol::ServerControl{protocol::Exit{"terminal exited"}}));
    EXPECT_TRUE(eventually([&] { return children_of(server.pid()).empty(); })) << server.log();
}

// The exact Login text the real client sends, for the payload of message 2.
std::string login_sent(const std::string& offer, std::vector<std::string> extra = {}) {
    std::string text;
    FakeServer server([&](FakeWs& ws) {
        auto transport = answer_handshake(ws, "secret", offer);
        const auto packet = read_packet(ws, transport);
        text.assign(packet.begin() + 1, packet.end());
        send_control(ws, transport, protocol::Auth{false, "no"});
    });
    std::vector<std::string> argv{VONDIK_CLIENT_BIN, "--url", server.url(), "--password", "secret"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto r = run_program(argv, {{"TERM", kUnset}, {"VONDIK_NO_RESUME", kUnset}}, 10s, true);
    server.join();
    return text;
}

TEST(Resume, TheClientAsksForResumptionOnlyWhereOffered) {
    const std::string base = R"({"type":"login","username":"admin","password":"secret","cols":80,"rows":24)";
    EXPECT_EQ(login_sent(""), base + "}");
    EXPECT_EQ(login_sent(R"({"v":1,"keepalive":5})"), base + "}");
    EXPECT_EQ(login_sent(R"({"v":2,"resume":60})"), base + "}");  // an offer of a version it does not know
    EXPECT_EQ(login_sent(R"({"v":1,"resume":60})"), base + R"(,"resume":"","received":0})");
    EXPECT_EQ(login_sent(R"({"v":1,"resume":60})", {"--no-resume"}), base + "}");
}

// ---------------------------------------------------------------------------
// The real client, through a proxy that breaks the connection

// A long deterministic output survives breaks at random moments: every
// line once, in order.
class ResumeAcrossBreaks : public ::testing::TestWithParam<bool> {};

TEST_P(ResumeAcrossBreaks, OutputSurvivesRepeatedBreaksWithNoGapAndNoDuplicate) {
    ServerProcess server(resumable());
    // Through a slow link the flow window is full at each break, with output
    // on its way and unconfirmed.
    std::optional<LinkEmulator> link;
    if (GetParam()) link.emplace(server.port(), symmetric_link(10'000'000, 20ms));
    FaultProxy proxy(link ? link->port() : server.port());
    ClientInTerminal client;
    const std::string out = client.dir() + "/out";
    client.start("--url " + proxy.url() + " > " + out);
    // Nothing of the remote shell is on the screen: its output is in the file.
    client.type("echo rea''dy");
    ASSERT_TRUE(eventually([&] { return read_file(out).find("ready") != std::string::npos; })) << client.screen();
    client.type("seq 1 2000000; exit");
    std::mt19937 random(std::random_device{}());
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 600)(random)));
        if (i % 2 == 0) {
            proxy.reset();
        } else {
            proxy.close();
        }
    }
    ASSERT_TRUE(client.finished(60s)) << client.screen() << server.log() << read_file(out).size() << " bytes shown; "
                                      << (link ? format_stats(link->stats()) : "");
    EXPECT_TRUE(client.exited_with(0)) << client.screen();
    EXPECT_GE(proxy.accepted(), 2);
    std::string expected;
    for (int n = 1; n <= 2000000; ++n) expected += std::to_string(n) + "\r\n";
    const std::string got = read_file(out);
    const auto at = got.find("\r\n1\r\n2\r\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(got.compare(at + 2, expected.size(), expected) == 0) << "the sequence differs";
    EXPECT_EQ(got.substr(at + 2 + expected.size()), "\r\nterminal exited\n");
    EXPECT_TRUE(client.terminal_restored());
}

INSTANTIATE_TEST_SUITE_P(ResumeInTerminal, ResumeAcrossBreaks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ThroughASlowLink" : "Loopback"; });

// Input in flight when the connection breaks arrives once, after the
// reattachment: whether the server never got it (it went into a black
// hole) or got it and its confirmation was lost (the way back was cut).
TEST(ResumeInTerminal, TextTypedJustBeforeABreakArrivesExactlyOnce) {
    ServerProcess server(resumable());
    FaultProxy proxy(server.port());
    ClientInTerminal client;
    client.start("--url " + proxy.url());
    ASSERT_TRUE(client.remote("echo rea''dy", "ready")) << client.screen();
    const std::string file = client.dir() + "/lines";

    // Each line with its Enter in one piece, read by the client at once;
    // the break comes once the proxy has the line (and drops it).
    proxy.black_hole();
    const auto sent_before = proxy.received(FaultProxy::Direction::ToServer);
    const std::string line = "echo lost-on-the-way >> " + file + "; echo fi''rst\r";
    client.type(line, false);
    ASSERT_TRUE(eventually([&] {
        return proxy.received(FaultProxy::Direction::ToServer) >= sent_before + line.size();
    })) << client.screen();
    proxy.reset();
    ASSERT_TRUE(client.wait_for("first", 20s)) << client.screen() << server.log();

    proxy.cut_after(FaultProxy::Direction::ToClient, 10);
    client.type("echo answer-lost >> " + file + "; echo sec''ond\r", false);
    ASSERT_TRUE(client.wait_for("second", 20s)) << client.screen() << server.log();

    EXPECT_EQ(read_file(file), "lost-on-the-way\nanswer-lost\n");
    EXPECT_GE(proxy.accepted(), 3);
    client.type("exit");
    ASSERT_TRUE(client.finished()) << client.screen();
    EXPECT_TRUE(client.exited_with(0)) << client.screen();
}

// While the network is gone, a notice says so; afterwards a full-screen
// program goes on, at the size the window was given meanwhile.
TEST(ResumeInTerminal, AfterABlackHoleTheSessionGoesOnAtTheCurrentSize) {
    ServerProcess server(resumable("30", {"--keepalive-secs", "1"}));
    FaultProxy proxy(server.port());
    ClientInTerminal client(100, 30);
    client.start("--url " + proxy.url());
    ASSERT_TRUE(client.remote("stty size", "30 100")) << client.screen();
    client.type("top -d 1");
    ASSERT_TRUE(client.wait_for("load average", 10s)) << client.screen();
    // The network goes away: the open connection and any new one.
    proxy.set_offline(true);
    proxy.black_hole();
    ASSERT_TRUE(client.wait_for("reconnecting", 10s)) << client.screen() << server.log();
    EXPECT_NE(client.screen().find("vondik: connection lost"), std::string::npos) << client.screen();
    client.resize(90, 25);
    proxy.set_offline(false);
    ASSERT_TRUE(eventually([&] { return client.screen().find("reconnecting") == std::string::npos; }, 15s))
        << client.screen();
    // top is still there: its help comes up. The session's new size reaches
    // it as a SIGWINCH just after the reattachment, and top drops a key
    // that comes while it redraws, so the key is typed again until it shows.
    ASSERT_TRUE(eventually(
        [&] {
            client.type("h", false);
            return client.wait_for("Help for Interactive Commands", 3s);
        },
        20s))
        << client.screen();
    client.type("q", false);  // back from the help: top drops keys typed meanwhile
    ASSERT_TRUE(client.wait_for("Tasks:", 10s)) << client.screen();
    client.type("q", false);
    ASSERT_TRUE(client.remote("stty size", "25 90")) << client.screen();
    client.type("exit");
    ASSERT_TRUE(client.finished()) << client.screen();
    EXPECT_TRUE(client.exited_with(0)) << client.screen();
    EXPECT_TRUE(client.terminal_restored());
}

// The server notices a silent network up to three keep-alive intervals
// after its last byte from the client, and keeps the session its window
// from then: a network that is back after the window as counted from the
// client's last contact still finds the session, and the client still
// trying.
TEST(ResumeInTerminal, TheClientKeepsTryingUntilTheServerHasSurelyDroppedTheSession) {
    ServerProcess server(resumable("2", {"--keepalive-secs", "1"}));
    FaultProxy proxy(server.port());
    ClientInTerminal client;
    client.start("--url " + proxy.url());
    // Set in the remote shell only: what prints it later is the remote one.
    ASSERT_TRUE(client.remote("X=remo''te-side; echo rea''dy", "ready")) << client.screen();
    proxy.set_offline(true);
    proxy.black_hole();
    // The client notices three seconds after its last contact, past the
    // server's two-second window as counted from there.
    ASSERT_TRUE(client.wait_for("reconnecting", 10s)) << client.screen();
    proxy.set_offline(false);
    ASSERT_TRUE(eventually([&] { return client.screen().find("reconnecting") == std::string::npos; }, 15s))
        << client.screen() << server.log();
    ASSERT_TRUE(client.remote("echo $X-o''k", "remote-side-ok")) << client.screen() << server.log();
    client.type("exit");
    ASSERT_TRUE(client.finished()) << client.screen() << server.log();
    EXPECT_TRUE(client.exited_with(0)) << client.screen();
    // The client has the shell's Exit: it ends the session on purpose.
    EXPECT_TRUE(server.wait_for_log("session ended by the client")) << server.log();
}

// Giving up while reconnecting: the terminal back, status 1, and a report
// that says what happened; the server keeps the session for its window.
TEST(ResumeInTerminal, TheGiveUpKeysEndTheClientAndRestoreTheTerminal) {
    ServerProcess server(resumable());
    FaultProxy proxy(server.port());
    ClientInTerminal client;
    client.start("--url " + proxy.url() + " --keepalive-secs 1");
    ASSERT_TRUE(client.remote("echo rea''dy", "ready")) << client.screen();
    proxy.set_offline(true);
    proxy.black_hole();
    ASSERT_TRUE(client.wait_for("reconnecting", 10s)) << client.screen();
    client.type("~.", false);
    ASSERT_TRUE(client.finished()) << client.screen();
    EXPECT_TRUE(client.exited_with(1)) << client.screen();
    EXPECT_NE(client.screen().find("connection lost; the session could not be resumed: given up (~.)"),
              std::string::npos)
        << client.screen();
    EXPECT_TRUE(client.terminal_restored());
}

// The window over while the server cannot be reached.
TEST(ResumeInTerminal, WhenTheWindowIsOverTheClientReportsWhy) {
    ServerProcess server(resumable("2"));
    FaultProxy proxy(server.port());
    ClientInTerminal client;
    client.start("--url " + proxy.url());
    ASSERT_TRUE(client.remote("echo rea''dy", "ready")) << client.screen();
    server.kill_now();
    ASSERT_TRUE(client.finished(20s)) << client.screen();
    EXPECT_TRUE(client.exited_with(1)) << client.screen();
    EXPECT_NE(client.screen().find("Error: connection lost; the session could not be resumed"), std::string::npos)
        << client.screen();
    EXPECT_NE(client.screen().find("that time is over"), std::string::npos) << client.screen();
    EXPECT_TRUE(client.terminal_restored());
}

// The server ends a detached session its window after it noticed the loss:
// three keep-alive intervals after its last byte heard when the network
// goes silent, at once after a reset; here 7 s and 4 s. The client gives
// up once that is surely over, counted from its own last byte heard (at
// most 7 s), after one last attempt; not the window again from when it
// noticed the loss.
class GiveUpInTime : public ::testing::TestWithParam<bool> {};

TEST_P(GiveUpInTime, TheClientGivesUpSoonAfterTheServerEndedTheSession) {
    const bool reset = GetParam();
    ServerProcess server(resumable("4", {"--keepalive-secs", "1"}));
    FaultProxy proxy(server.port());
    ClientInTerminal client;
    client.start("--url " + proxy.url());
    ASSERT_TRUE(client.remote("echo rea''dy", "ready")) << client.screen();
    proxy.set_offline(true);
    const auto broken = std::chrono::steady_clock::now();
    if (reset) {
        proxy.reset();
    } else {
        proxy.black_hole();
    }
    ASSERT_TRUE(client.finished(30s)) << client.screen();
    const auto took = std::chrono::steady_clock::now() - broken;
    EXPECT_TRUE(client.exited_with(1)) << client.screen();
    EXPECT_NE(client.screen().find("the session could not be resumed"), std::string::npos) << client.screen();
    EXPECT_NE(client.screen().find("that time is over"), std::string::npos) << client.screen();
    EXPECT_TRUE(server.wait_for_log("detached session ended: not resumed in time")) << server.log();
    // At most 7 s and the last attempt (200 ms into the black hole): 7.2 s
    // on this machine. Counting the window again from when the loss was
    // noticed gave up at 8.0 s at the earliest after a reset (8.6 measured)
    // and 11.7 s after a black hole.
    EXPECT_LT(took, 7900ms) << (reset ? "after a reset" : "after a black hole");
}

INSTANTIATE_TEST_SUITE_P(ResumeInTerminal, GiveUpInTime, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? std::string("AfterAReset") : std::string("AfterABlackHole");
                         });

}  // namespace
