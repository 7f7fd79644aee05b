#include "protocol/agreement.hpp"

#include <gtest/gtest.h>

#include "protocol/packet.hpp"

#include <optional>
#include <string>
#include <vector>

namespace {

using vondik::protocol::agree;
using vondik::protocol::Agreement;
using vondik::protocol::Login;
using vondik::protocol::Offer;
using vondik::protocol::RemoteCommand;
using vondik::protocol::Resume;

// The offers a server makes, by what is enabled.
Offer offer(bool resume, bool flow, bool commands) {
    Offer o;
    o.keepalive_secs = 30;  // changes nothing agreed
    if (resume) o.resume_secs = 600;
    o.flow = flow;
    o.commands = commands;
    return o;
}

// A Login asking for what is named.
enum class Asks { Shell, CommandOnPipes, CommandOnPty };
Login login(bool resume, bool flow, Asks asks) {
    Login l{"user", vondik::SecretString("pw"), 80, 24};
    if (resume) l.resume = Resume{};
    l.flow = flow;
    if (asks != Asks::Shell) l.command = RemoteCommand{"ls", false, asks == Asks::CommandOnPty};
    return l;
}

Offer forwarding(Offer o) {
    o.forward = true;
    return o;
}

Login forwards(Login l, bool execute) {
    l.forward = true;
    l.execute = execute;
    return l;
}

TEST(Agreement, IsWhatBothOfferAndLoginHave) {
    struct Case {
        const char* name;
        Offer offer;
        Login login;
        Agreement agreed;
    };
    const std::vector<Case> cases{
        {"nothing offered, nothing asked", Offer{}, login(false, false, Asks::Shell), {false, false, false, true}},
        {"nothing offered, everything asked",
         Offer{},
         login(true, true, Asks::CommandOnPipes),
         {false, false, false, true}},
        {"everything offered, nothing asked",
         offer(true, true, true),
         login(false, false, Asks::Shell),
         {false, false, false, true}},
        {"resumption", offer(true, false, false), login(true, false, Asks::Shell), {true, false, false, true}},
        {"reattaching",
         offer(true, false, false),
         [] {
             Login l = login(false, false, Asks::Shell);
             l.resume = Resume{vondik::SecretString("token"), 12};
             return l;
         }(),
         {true, false, false, true}},
        {"resumption asked, not offered",
         offer(false, true, true),
         login(true, true, Asks::Shell),
         {false, true, false, true}},
        {"flow control", offer(false, true, false), login(false, true, Asks::Shell), {false, true, false, true}},
        {"flow control offered, not asked",
         offer(false, true, false),
         login(false, false, Asks::Shell),
         {false, false, false, true}},
        {"command on pipes",
         offer(false, false, true),
         login(false, false, Asks::CommandOnPipes),
         {false, false, true, false}},
        {"command on a pty",
         offer(false, false, true),
         login(false, false, Asks::CommandOnPty),
         {false, false, true, true}},
        {"command not offered: the shell",
         offer(true, true, false),
         login(true, true, Asks::CommandOnPipes),
         {true, true, false, true}},
        {"everything", offer(true, true, true), login(true, true, Asks::CommandOnPipes), {true, true, true, false}},
        {"forwarding beside the shell",
         forwarding(offer(false, true, true)),
         forwards(login(false, true, Asks::Shell), true),
         {false, true, false, true, true, true}},
        {"forwarding only",
         forwarding(offer(true, false, true)),
         forwards(login(true, false, Asks::Shell), false),
         {true, false, false, false, true, false}},
        {"forwarding only names no command",
         forwarding(offer(false, false, true)),
         forwards(login(false, false, Asks::CommandOnPty), false),
         {false, false, false, false, true, false}},
        {"forwarding beside a command",
         forwarding(offer(false, false, true)),
         forwards(login(false, false, Asks::CommandOnPipes), true),
         {false, false, true, false, true, true}},
        {"forwarding asked, not offered: the shell runs",
         offer(false, false, true),
         forwards(login(false, false, Asks::Shell), false),
         {false, false, false, true, false, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(agree(c.offer, c.login), c.agreed) << c.name;
}

TEST(Agreement, DerivesTheStreamsRules) {
    struct Case {
        Agreement agreed;
        bool confirmed;
        bool bulk;
        std::size_t chunk;
        vondik::protocol::AckRule rule;
    };
    using vondik::protocol::kFlowAckRule;
    using vondik::protocol::kResumeAckRule;
    using vondik::protocol::kStreamChunk;
    using vondik::protocol::kTerminalChunk;
    for (const auto& c : std::vector<Case>{
             {{false, false, false, true}, false, false, kTerminalChunk, kResumeAckRule},
             {{true, false, false, true}, true, false, kTerminalChunk, kResumeAckRule},
             {{false, true, false, true}, true, false, kTerminalChunk, kFlowAckRule},
             {{true, true, true, true}, true, false, kTerminalChunk, kFlowAckRule},
             {{false, false, true, false}, false, true, kStreamChunk, kResumeAckRule},
             {{true, true, true, false}, true, true, kStreamChunk, kFlowAckRule},
         }) {
        EXPECT_EQ(c.agreed.output_confirmed(), c.confirmed) << c.agreed;
        EXPECT_EQ(c.agreed.bulk(), c.bulk) << c.agreed;
        EXPECT_EQ(c.agreed.chunk(), c.chunk) << c.agreed;
        EXPECT_EQ(c.agreed.output_ack_rule().every_bytes, c.rule.every_bytes) << c.agreed;
        EXPECT_EQ(c.agreed.output_ack_rule().delay, c.rule.delay) << c.agreed;
    }
}

// Each side takes a command's standard error and streams only where they
// were agreed.
TEST(Agreement, DecidesThePacketKindsEachSideTakes) {
    Agreement a;
    EXPECT_FALSE(a.client_receives().error_output);
    EXPECT_FALSE(a.client_receives().streams);
    EXPECT_FALSE(a.server_receives().streams);
    a.command = true;
    EXPECT_TRUE(a.client_receives().error_output);
    EXPECT_FALSE(a.server_receives().error_output);
    a.forward = true;
    EXPECT_TRUE(a.client_receives().streams);
    EXPECT_TRUE(a.server_receives().streams);
}

}  // namespace
