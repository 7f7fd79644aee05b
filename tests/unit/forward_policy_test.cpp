// The server's forwarding options read as sshd reads their namesakes, and
// what they allow: connections for the client, listeners for it and where
// those bind.

#include "forward/forward_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "forward_print.hpp"

namespace {

using namespace vondik::forward;

const std::optional<std::string> kUnnamed = std::nullopt;  // the client named no bind address

Policy policy_of(const std::vector<std::string>& permit_open, const std::vector<std::string>& permit_listen,
                 AllowForwarding allow = AllowForwarding::All) {
    Policy policy;
    policy.allow = allow;
    auto open = parse_permit_open(permit_open);
    auto listen = parse_permit_listen(permit_listen);
    EXPECT_TRUE(open.has_value()) << open.error().message();
    EXPECT_TRUE(listen.has_value()) << listen.error().message();
    if (open) policy.permit_open = *open;
    if (listen) policy.permit_listen = *listen;
    return policy;
}

TEST(ForwardPolicy, KeywordOptions) {
    struct AllowCase {
        std::string text;
        AllowForwarding want;
    };
    for (const auto& c : std::vector<AllowCase>{{"yes", AllowForwarding::All},
                                                {"all", AllowForwarding::All},
                                                {"YES", AllowForwarding::All},
                                                {"local", AllowForwarding::Local},
                                                {" remote ", AllowForwarding::Remote},
                                                {"no", AllowForwarding::None}}) {
        const auto got = parse_allow_forwarding(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.want) << c.text;
    }
    struct GatewayCase {
        std::string text;
        GatewayPorts want;
    };
    for (const auto& c : std::vector<GatewayCase>{{"no", GatewayPorts::No},
                                                  {"yes", GatewayPorts::Yes},
                                                  {"clientspecified", GatewayPorts::ClientSpecified},
                                                  {"ClientSpecified", GatewayPorts::ClientSpecified}}) {
        const auto got = parse_gateway_ports(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.want) << c.text;
    }
    EXPECT_EQ(parse_allow_forwarding("both").error().message(),
              "--allow-forwarding: invalid value 'both': expected yes, local, remote or no");
    EXPECT_EQ(parse_allow_forwarding("").error().message(),
              "--allow-forwarding: invalid value '': expected yes, local, remote or no");
    EXPECT_EQ(parse_gateway_ports("all").error().message(),
              "--gateway-ports: invalid value 'all': expected no, yes or clientspecified");
}

TEST(ForwardPolicy, BadPermitListsNameTheEntry) {
    struct Case {
        std::vector<std::string> texts;
        std::string open_error;    // parse_permit_open's
        std::string listen_error;  // parse_permit_listen's; "" when it is accepted there
    };
    const std::string open = "--permit-open: ";
    const std::string listen = "--permit-listen: ";
    for (const auto& c : std::vector<Case>{
             {{"8080"}, open + "bad entry '8080': expected host:port, any or none", ""},
             {{"db:x"}, open + "bad entry 'db:x': bad port 'x' (expected a number from 1 to 65535, or *)",
              listen + "bad entry 'db:x': bad port 'x' (expected a number from 1 to 65535, or *)"},
             {{"db:0"}, open + "bad entry 'db:0': bad port '0' (expected a number from 1 to 65535, or *)",
              listen + "bad entry 'db:0': bad port '0' (expected a number from 1 to 65535, or *)"},
             {{":80"}, open + "bad entry ':80': missing host", listen + "bad entry ':80': missing host"},
             {{"::1:80"}, open + "bad entry '::1:80': too many ':' (an IPv6 address goes in square brackets: [::1])",
              listen + "bad entry '::1:80': too many ':' (an IPv6 address goes in square brackets: [::1])"},
             {{"[::1:80"}, open + "bad entry '[::1:80': '[' without ']'", listen + "bad entry '[::1:80': '[' without ']'"},
             {{"a:1 none"}, open + "'any' and 'none' stand alone, not among other entries",
              listen + "'any' and 'none' stand alone, not among other entries"},
             {{"any", "a:1"}, open + "'any' and 'none' stand alone, not among other entries",
              listen + "'any' and 'none' stand alone, not among other entries"},
             {{"  "}, open + "empty value", listen + "empty value"},
         }) {
        SCOPED_TRACE(c.texts.front());
        const auto o = parse_permit_open(c.texts);
        ASSERT_FALSE(o.has_value());
        EXPECT_EQ(o.error().message(), c.open_error);
        const auto l = parse_permit_listen(c.texts);
        EXPECT_EQ(l.has_value(), c.listen_error.empty());
        if (!l) {
            EXPECT_EQ(l.error().message(), c.listen_error);
        }
    }
}

TEST(ForwardPolicy, PermitOpen) {
    struct Case {
        std::vector<std::string> permit_open;
        std::string host;
        std::uint16_t port;
        bool allowed;
    };
    for (const auto& c : std::vector<Case>{
             // The default, and any, allow everything; none nothing.
             {{}, "db.internal", 5432, true},
             {{"any"}, "anything", 1, true},
             {{"ANY"}, "anything", 1, true},
             {{"none"}, "localhost", 80, false},
             // One entry: that host and port only.
             {{"db.internal:5432"}, "db.internal", 5432, true},
             {{"db.internal:5432"}, "db.internal", 5433, false},
             {{"db.internal:5432"}, "db.internal.", 5432, false},  // text, not resolution
             {{"db.internal:5432"}, "10.0.0.5", 5432, false},
             // Hosts compared without regard to case.
             {{"DB.Internal:5432"}, "db.internal", 5432, true},
             // Several entries, repeated or in one text.
             {{"a:1", "b:2"}, "b", 2, true},
             {{"a:1 b:2\tc:3"}, "c", 3, true},
             {{"a:1 b:2"}, "a", 2, false},
             // '*' for the port, the host, or both.
             {{"db:*"}, "db", 65535, true},
             {{"db:*"}, "other", 80, false},
             {{"*:443"}, "any.example", 443, true},
             {{"*:443"}, "any.example", 80, false},
             {{"*:*"}, "x", 9, true},
             // IPv6 in brackets, matched on the text.
             {{"[::1]:80"}, "::1", 80, true},
             {{"[::1]:80"}, "0:0::1", 80, false},
             {{"[FE80::1]:22"}, "fe80::1", 22, true},
         }) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
        const auto verdict = policy_of(c.permit_open, {}).may_open(c.host, c.port);
        EXPECT_EQ(verdict.allowed(), c.allowed);
        EXPECT_EQ(verdict.reason().empty(), c.allowed);
    }
    EXPECT_EQ(policy_of({"none"}, {}).may_open("db.internal", 5432).reason(),
              "forwarding to db.internal:5432 is not permitted by the server (--permit-open)");
    EXPECT_EQ(policy_of({"a:1"}, {}).may_open("::1", 80).reason(),
              "forwarding to [::1]:80 is not permitted by the server (--permit-open)");
}

TEST(ForwardPolicy, PermitListen) {
    struct Case {
        std::vector<std::string> permit_listen;
        std::optional<std::string> bind;
        std::uint16_t port;
        bool allowed;
    };
    for (const auto& c : std::vector<Case>{
             {{}, kUnnamed, 8080, true},
             {{}, kUnnamed, 0, true},
             {{"any"}, "0.0.0.0", 0, true},
             {{"none"}, kUnnamed, 8080, false},
             // A port alone: on any address.
             {{"8080"}, kUnnamed, 8080, true},
             {{"8080"}, "10.0.0.1", 8080, true},
             {{"8080"}, kUnnamed, 8081, false},
             // A host: an unnamed address is "localhost", as ssh asks.
             {{"localhost:8080"}, kUnnamed, 8080, true},
             {{"localhost:8080"}, "LOCALHOST", 8080, true},
             {{"localhost:8080"}, "127.0.0.1", 8080, false},
             {{"127.0.0.1:8080"}, kUnnamed, 8080, false},
             {{"[::1]:8080"}, "::1", 8080, true},
             // Host patterns.
             {{"10.0.0.*:8080"}, "10.0.0.7", 8080, true},
             {{"10.0.0.*:8080"}, "10.0.1.7", 8080, false},
             {{"10.0.0.*:8080"}, "10.0.0.", 8080, true},
             {{"10.0.0.*:8080"}, "10a0.0.7", 8080, false},  // '.' is itself
             {{"*0.1:80"}, "10.0.0.1", 80, true},           // '*' tried again further on
             {{"a*b*c:80"}, "aXbYbZc", 80, true},
             {{"a*b*c:80"}, "aXbYc!", 80, false},
             {{"web?.internal:80"}, "web1.internal", 80, true},
             {{"web?.internal:80"}, "web12.internal", 80, false},
             {{"*.internal:80"}, "a.b.internal", 80, true},
             {{"*:80"}, "", 80, true},
             {{"*:80"}, kUnnamed, 80, true},
             // Port 0 (the server chooses) only under '*' or any.
             {{"*"}, kUnnamed, 0, true},
             {{"localhost:*"}, kUnnamed, 0, true},
             {{"localhost:*"}, "10.0.0.1", 0, false},
             {{"localhost:8080"}, kUnnamed, 0, false},
             {{"8080"}, kUnnamed, 0, false},
             // Several entries.
             {{"8080", "localhost:9000"}, kUnnamed, 9000, true},
             {{"8080 localhost:9000"}, "10.0.0.1", 9000, false},
         }) {
        SCOPED_TRACE((c.bind ? "'" + *c.bind + "'" : std::string("unnamed")) + " port " + std::to_string(c.port));
        const auto verdict = policy_of({}, c.permit_listen).may_listen(c.bind, c.port);
        EXPECT_EQ(verdict.allowed(), c.allowed);
        EXPECT_EQ(verdict.reason().empty(), c.allowed);
    }
    struct Reason {
        std::optional<std::string> bind;
        std::uint16_t port;
        std::string text;
    };
    const auto none = policy_of({}, {"none"});
    for (const auto& r : std::vector<Reason>{
             {kUnnamed, 8080, "listening on port 8080 is not permitted by the server (--permit-listen)"},
             {"10.0.0.1", 8080, "listening on 10.0.0.1:8080 is not permitted by the server (--permit-listen)"},
             {"::1", 8080, "listening on [::1]:8080 is not permitted by the server (--permit-listen)"},
             {"", 8080, "listening on *:8080 is not permitted by the server (--permit-listen)"},
             {kUnnamed, 0, "listening on a port the server chooses is not permitted by the server (--permit-listen)"},
             {"10.0.0.1", 0,
              "listening on a port the server chooses on '10.0.0.1' is not permitted by the server (--permit-listen)"},
         }) {
        EXPECT_EQ(none.may_listen(r.bind, r.port).reason(), r.text);
    }
}

// Each --allow-forwarding against a connection (-L, -D, -W) and a listener
// (-R); a refusal names the option's value.
TEST(ForwardPolicy, AllowForwardingAgainstOpensAndListens) {
    struct Case {
        AllowForwarding allow;
        std::string open_refusal;    // "" allowed
        std::string listen_refusal;  // "" allowed
    };
    const std::string disabled = "TCP forwarding is disabled on this server (--allow-forwarding no)";
    for (const auto& c : std::vector<Case>{
             {AllowForwarding::All, "", ""},
             {AllowForwarding::Local, "", "remote forwarding is disabled on this server (--allow-forwarding local)"},
             {AllowForwarding::Remote,
              "local forwarding (-L, -D, -W) is disabled on this server (--allow-forwarding remote)",
              ""},
             {AllowForwarding::None, disabled, disabled},
         }) {
        SCOPED_TRACE(static_cast<int>(c.allow));
        const auto policy = policy_of({}, {}, c.allow);
        EXPECT_EQ(policy.may_open("db", 5432).allowed(), c.open_refusal.empty());
        EXPECT_EQ(policy.may_open("db", 5432).reason(), c.open_refusal);
        EXPECT_EQ(policy.may_listen(kUnnamed, 8080).allowed(), c.listen_refusal.empty());
        EXPECT_EQ(policy.may_listen(kUnnamed, 8080).reason(), c.listen_refusal);
        EXPECT_EQ(policy.may_listen("0.0.0.0", 0).reason(), c.listen_refusal);
    }
    // The permit lists apply only to what --allow-forwarding lets through.
    const auto local_only = policy_of({"db:5432"}, {"8080"}, AllowForwarding::Local);
    EXPECT_TRUE(local_only.may_open("db", 5432).allowed());
    EXPECT_FALSE(local_only.may_open("db", 5433).allowed());
    EXPECT_EQ(local_only.may_listen(kUnnamed, 8080).reason(),
              "remote forwarding is disabled on this server (--allow-forwarding local)");
}

TEST(ForwardPolicy, GatewayPortsDecidesWhereAListenerBinds) {
    struct Case {
        GatewayPorts gateway;
        std::optional<std::string> bind;
        ListenScope want;
    };
    for (const auto& c : std::vector<Case>{
             {GatewayPorts::No, kUnnamed, ListenScope::loopback()},
             {GatewayPorts::No, "", ListenScope::loopback()},
             {GatewayPorts::No, "*", ListenScope::loopback()},
             {GatewayPorts::No, "10.0.0.1", ListenScope::loopback()},
             {GatewayPorts::Yes, kUnnamed, ListenScope::all()},
             {GatewayPorts::Yes, "localhost", ListenScope::all()},
             {GatewayPorts::Yes, "10.0.0.1", ListenScope::all()},
             {GatewayPorts::ClientSpecified, kUnnamed, ListenScope::loopback()},
             {GatewayPorts::ClientSpecified, "localhost", ListenScope::loopback()},
             {GatewayPorts::ClientSpecified, "", ListenScope::all()},
             {GatewayPorts::ClientSpecified, "*", ListenScope::all()},
             {GatewayPorts::ClientSpecified, "10.0.0.1", ListenScope::address("10.0.0.1")},
             {GatewayPorts::ClientSpecified, "::1", ListenScope::address("::1")},
         }) {
        SCOPED_TRACE(static_cast<int>(c.gateway));
        SCOPED_TRACE(c.bind ? "'" + *c.bind + "'" : std::string("unnamed"));
        Policy policy;
        policy.gateway_ports = c.gateway;
        const auto got = policy.listen_scope(c.bind);
        EXPECT_EQ(got, c.want);
    }
}

TEST(ForwardPolicy, DefaultsAllowEverythingOnLoopback) {
    const Policy policy;
    EXPECT_TRUE(policy.may_open("anything.example", 1).allowed());
    EXPECT_TRUE(policy.may_open("::1", 65535).allowed());
    EXPECT_TRUE(policy.may_listen(kUnnamed, 0).allowed());
    EXPECT_TRUE(policy.may_listen("0.0.0.0", 80).allowed());
    EXPECT_EQ(policy.listen_scope("0.0.0.0"), ListenScope::loopback());
    EXPECT_TRUE(policy.permit_open.is_any());
    EXPECT_TRUE(policy.permit_listen.is_any());
    // No texts parse to the default.
    EXPECT_TRUE(parse_permit_open({})->is_any());
    EXPECT_TRUE(parse_permit_listen({})->is_any());
    EXPECT_FALSE(parse_permit_open({"none"})->is_any());
}

}  // namespace
