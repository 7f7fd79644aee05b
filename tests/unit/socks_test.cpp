// The SOCKS server's side: good requests of each kind and malformed ones,
// fed whole, a byte at a time and cut in two at every point, with the
// replies, the target and the bytes left for it.

#include "forward/socks.hpp"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using vondik::Bytes;
using vondik::ByteView;
using vondik::forward::SocksServer;
using vondik::forward::SocksVersion;
using Bound = SocksServer::Bound;
using Refusal = SocksServer::Refusal;

// Byte strings, spelt as the protocol lays them out.

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes port(std::uint16_t p) { return {static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p & 0xFF)}; }

// SOCKS 5: the greeting with no authentication offered, and a request.
const Bytes kGreeting{0x05, 0x01, 0x00};
const Bytes kMethodTaken{0x05, 0x00};
const Bytes kNoMethod{0x05, 0xFF};

Bytes ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {0x01, a, b, c, d}; }
Bytes ipv6(const Bytes& address) { return join({{0x04}, address}); }
Bytes name(std::string_view host) { return join({{0x03, static_cast<std::uint8_t>(host.size())}, text(host)}); }

Bytes v5(std::uint8_t command, const Bytes& address, std::uint16_t p) {
    return join({{0x05, command, 0x00}, address, port(p)});
}

// A SOCKS 5 reply with the address 0.0.0.0 and port 0.
Bytes v5_reply(std::uint8_t code) { return {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }

// SOCKS 4: a request with its user id, and in 4a the host name after it.
Bytes v4(std::uint8_t command, std::uint16_t p, const Bytes& address, std::string_view user) {
    return join({{0x04, command}, port(p), address, text(user), {0x00}});
}
Bytes v4a(std::uint8_t command, std::uint16_t p, std::string_view user, std::string_view host) {
    return join({v4(command, p, {0, 0, 0, 1}, user), text(host), {0x00}});
}

const Bytes kV4Rejected{0x00, 0x5B, 0, 0, 0, 0, 0, 0};

SocksServer::Step connect_to(std::string host, std::uint16_t p, SocksVersion version) {
    return SocksServer::Connect{{std::move(host), p}, version};
}

// What a caller sees: the replies it writes before the last step, the last
// step, and the bytes meant for the target (leftover() and whatever it had
// not fed yet).
struct Transcript {
    std::vector<Bytes> replies;
    SocksServer::Step last;
    Bytes unread;
    bool operator==(const Transcript&) const = default;
};

void PrintTo(const Transcript& t, std::ostream* out) {
    *out << t.replies.size() << " replies, then " << t.last << ", unread " << t.unread.size() << " bytes";
}

// Feeds the pieces as a caller does: after a Reply it writes it and feeds
// nothing new; after Connect or Fail it feeds no more.
Transcript converse(SocksServer& socks, const std::vector<ByteView>& pieces) {
    Transcript t{{}, SocksServer::NeedMore{}, {}};
    std::size_t fed = 0;
    while (fed < pieces.size() && std::holds_alternative<SocksServer::NeedMore>(t.last)) {
        t.last = socks.feed(pieces[fed++]);
        while (const auto* reply = std::get_if<SocksServer::Reply>(&t.last)) {
            t.replies.push_back(reply->bytes);
            t.last = socks.feed({});
        }
    }
    const ByteView left = socks.leftover();
    t.unread.assign(left.begin(), left.end());
    for (; fed < pieces.size(); ++fed) t.unread.insert(t.unread.end(), pieces[fed].begin(), pieces[fed].end());
    return t;
}

// The ways to cut an input: whole, a byte at a time, in two at each point.
std::vector<std::vector<ByteView>> cuttings(const Bytes& input) {
    const ByteView all(input);
    std::vector<std::vector<ByteView>> ways{{all}, {}};
    for (std::size_t i = 0; i < all.size(); ++i) ways[1].push_back(all.subspan(i, 1));
    for (std::size_t i = 1; i < all.size(); ++i) ways.push_back({all.first(i), all.subspan(i)});
    return ways;
}

std::string describe(const std::vector<ByteView>& pieces) {
    std::string sizes;
    for (const auto& piece : pieces) sizes += std::to_string(piece.size()) + " ";
    return "fed in pieces of " + sizes;
}

// Checks that every cutting of `input` gives `expected`.
void expect_every_cutting(const char* label, const Bytes& input, const Transcript& expected) {
    for (const auto& pieces : cuttings(input)) {
        SocksServer socks;
        const Transcript got = converse(socks, pieces);
        EXPECT_EQ(got, expected) << label << ", " << describe(pieces);
        if (got != expected) return;  // one report per case
    }
}

struct Good {
    const char* label;
    Bytes input;
    bool socks5;  // a greeting first, answered with the method taken
    std::string host;
    std::uint16_t port;
    SocksVersion version;
};

std::vector<Good> good_requests() {
    const std::string longest_name(255, 'n');
    const std::string longest_user(255, 'u');
    // Not ASCII, with capitals and a final dot: the server's resolver judges it.
    const std::string as_given = std::string("B\xc3\xbc") + "cher.Example.";
    const Bytes doc6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    const Bytes loop6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    const Bytes mapped6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
    return {
        {"socks5 ipv4", join({kGreeting, v5(0x01, ipv4(127, 0, 0, 1), 80)}), true, "127.0.0.1", 80,
         SocksVersion::Socks5},
        {"socks5 no authentication among others", join({{0x05, 0x03, 0x02, 0x80, 0x00}, v5(0x01, name("h"), 1)}), true,
         "h", 1, SocksVersion::Socks5},
        {"socks5 ipv6", join({kGreeting, v5(0x01, ipv6(doc6), 443)}), true, "2001:db8::1", 443, SocksVersion::Socks5},
        {"socks5 ipv6 loopback", join({kGreeting, v5(0x01, ipv6(loop6), 65535)}), true, "::1", 65535,
         SocksVersion::Socks5},
        {"socks5 ipv4-mapped ipv6", join({kGreeting, v5(0x01, ipv6(mapped6), 22)}), true, "::ffff:192.0.2.1", 22,
         SocksVersion::Socks5},
        {"socks5 name", join({kGreeting, v5(0x01, name("shell.example.com"), 22)}), true, "shell.example.com", 22,
         SocksVersion::Socks5},
        {"socks5 name as given", join({kGreeting, v5(0x01, name(as_given), 8080)}), true, as_given, 8080,
         SocksVersion::Socks5},
        {"socks5 longest name", join({kGreeting, v5(0x01, name(longest_name), 7)}), true, longest_name, 7,
         SocksVersion::Socks5},
        {"socks4", v4(0x01, 8080, {192, 0, 2, 7}, "alice"), false, "192.0.2.7", 8080, SocksVersion::Socks4},
        {"socks4 no user id", v4(0x01, 1, {10, 0, 0, 255}, ""), false, "10.0.0.255", 1, SocksVersion::Socks4},
        {"socks4 0.0.0.0, an address", v4(0x01, 2, {0, 0, 0, 0}, "u"), false, "0.0.0.0", 2, SocksVersion::Socks4},
        {"socks4 longest user id", v4(0x01, 443, {127, 0, 0, 1}, longest_user), false, "127.0.0.1", 443,
         SocksVersion::Socks4},
        {"socks4a", v4a(0x01, 22, "bob", "shell.example.org"), false, "shell.example.org", 22, SocksVersion::Socks4a},
        {"socks4a 0.0.0.255", join({v4(0x01, 22, {0, 0, 0, 255}, ""), text("h"), {0x00}}), false, "h", 22,
         SocksVersion::Socks4a},
        {"socks4a longest user id and name", v4a(0x01, 80, longest_user, longest_name), false, longest_name, 80,
         SocksVersion::Socks4a},
    };
}

TEST(Socks, GoodRequestsConnectHoweverTheyAreCut) {
    for (const auto& g : good_requests()) {
        const std::vector<Bytes> replies = g.socks5 ? std::vector<Bytes>{kMethodTaken} : std::vector<Bytes>{};
        expect_every_cutting(g.label, g.input, {replies, connect_to(g.host, g.port, g.version), {}});
    }
}

TEST(Socks, DataSentAfterTheRequestIsKeptForTheTarget) {
    // Ending as a SOCKS request would: it is not taken for one.
    const Bytes data = join({text("GET / HTTP/1.1\r\nHost: h\r\n\r\n"), {0x05, 0x01, 0x00, 0x04}});
    for (const auto& g : good_requests()) {
        const std::vector<Bytes> replies = g.socks5 ? std::vector<Bytes>{kMethodTaken} : std::vector<Bytes>{};
        expect_every_cutting(g.label, join({g.input, data}), {replies, connect_to(g.host, g.port, g.version), data});
    }
}

TEST(Socks, BytesFedAfterConnectJoinTheLeftover) {
    SocksServer socks;
    ASSERT_EQ(socks.feed(v4a(0x01, 22, "", "h")), connect_to("h", 22, SocksVersion::Socks4a));
    EXPECT_EQ(socks.feed(text("ab")), SocksServer::Step{SocksServer::NeedMore{}});
    EXPECT_EQ(socks.feed(text("c")), SocksServer::Step{SocksServer::NeedMore{}});
    const Bytes expected = text("abc");
    const ByteView left = socks.leftover();
    EXPECT_EQ(Bytes(left.begin(), left.end()), expected);
    // Answered, the leftover stays for the caller to send.
    EXPECT_EQ(socks.connected(std::nullopt), (Bytes{0x00, 0x5A, 0, 0, 0, 0, 0, 0}));
    const ByteView still = socks.leftover();
    EXPECT_EQ(Bytes(still.begin(), still.end()), expected);
}

struct Malformed {
    const char* label;
    Bytes input;  // ends where the request is judged
    std::vector<Bytes> replies;
    Bytes fail_reply;
    std::string reason;
};

std::vector<Malformed> malformed_requests() {
    const std::vector<Bytes> greeted{kMethodTaken};
    const std::string too_long(256, 'x');
    const Bytes ipv4_head{0x04, 0x01, 0x00, 0x50, 192, 0, 2, 1};  // SOCKS 4 CONNECT 192.0.2.1:80
    const Bytes named_head{0x04, 0x01, 0x00, 0x50, 0, 0, 0, 9};   // SOCKS 4a CONNECT to a name, port 80
    return {
        {"an http proxy's client",
         text("C"),
         {},
         {},
         "not a SOCKS client: it began with 0x43 (SOCKS 4 begins with 0x04, SOCKS 5 with 0x05)"},
        {"tls, not socks",
         {0x16},
         {},
         {},
         "not a SOCKS client: it began with 0x16 (SOCKS 4 begins with 0x04, SOCKS 5 with 0x05)"},
        {"socks5 zero methods", {0x05, 0x00}, {}, kNoMethod, "the SOCKS 5 client offers no method"},
        {"socks5 no acceptable method",
         {0x05, 0x02, 0x02, 0x01},
         {},
         kNoMethod,
         "the SOCKS 5 client does not offer the one method taken here, no authentication (0x00)"},
        {"socks5 request of version 4", join({kGreeting, {0x04}}), greeted, v5_reply(0x01),
         "the SOCKS 5 request has version 0x04, not 0x05"},
        {"socks5 bad reserved byte", join({kGreeting, {0x05, 0x01, 0x01, 0x01}}), greeted, v5_reply(0x01),
         "the SOCKS 5 request's reserved byte is 0x01, not 0x00"},
        {"socks5 unknown address type", join({kGreeting, {0x05, 0x01, 0x00, 0x02}}), greeted, v5_reply(0x08),
         "the SOCKS 5 request has an unknown address type 0x02"},
        {"socks5 empty name", join({kGreeting, v5(0x01, name(""), 80)}), greeted, v5_reply(0x01),
         "the SOCKS 5 request names an empty host"},
        {"socks5 name with a nul", join({kGreeting, v5(0x01, name(std::string_view("a\0b", 3)), 80)}), greeted,
         v5_reply(0x01), "the SOCKS 5 request's host name holds a control character or a blank"},
        {"socks5 name with a blank", join({kGreeting, v5(0x01, name("a b"), 80)}), greeted, v5_reply(0x01),
         "the SOCKS 5 request's host name holds a control character or a blank"},
        {"socks5 bind", join({kGreeting, v5(0x02, ipv4(0, 0, 0, 0), 0)}), greeted, v5_reply(0x07),
         "the SOCKS 5 client asks for BIND: only CONNECT is served"},
        {"socks5 udp associate", join({kGreeting, v5(0x03, name("h"), 53)}), greeted, v5_reply(0x07),
         "the SOCKS 5 client asks for UDP ASSOCIATE: only CONNECT is served"},
        {"socks5 unknown command", join({kGreeting, v5(0x09, ipv4(127, 0, 0, 1), 80)}), greeted, v5_reply(0x07),
         "the SOCKS 5 client asks for an unknown command 0x09: only CONNECT is served"},
        {"socks5 port 0", join({kGreeting, v5(0x01, ipv4(127, 0, 0, 1), 0)}), greeted, v5_reply(0x02),
         "the SOCKS 5 request is for port 0, where no connection can be made"},
        {"socks4 bind",
         v4(0x02, 80, {192, 0, 2, 1}, "u"),
         {},
         kV4Rejected,
         "the SOCKS 4 client asks for BIND: only CONNECT is served"},
        {"socks4 command 3",
         v4(0x03, 80, {192, 0, 2, 1}, ""),
         {},
         kV4Rejected,
         "the SOCKS 4 client asks for an unknown command 0x03: only CONNECT is served"},
        {"socks4 port 0",
         v4(0x01, 0, {192, 0, 2, 1}, ""),
         {},
         kV4Rejected,
         "the SOCKS 4 request is for port 0, where no connection can be made"},
        {"socks4 user id without its nul",
         join({ipv4_head, text(too_long)}),
         {},
         kV4Rejected,
         "the SOCKS 4 user id is longer than 255 bytes"},
        {"socks4a user id without its nul",
         join({named_head, text(too_long)}),
         {},
         kV4Rejected,
         "the SOCKS 4a user id is longer than 255 bytes"},
        {"socks4a name without its nul",
         join({named_head, {0x00}, text(too_long)}),
         {},
         kV4Rejected,
         "the SOCKS 4a host name is longer than 255 bytes"},
        {"socks4a empty name",
         join({named_head, text("u"), {0x00, 0x00}}),
         {},
         kV4Rejected,
         "the SOCKS 4a request names an empty host"},
        {"socks4a name with an escape",
         v4a(0x01, 80, "", "a\x1b[2J"),
         {},
         kV4Rejected,
         "the SOCKS 4a request's host name holds a control character or a blank"},
        {"socks4a bind",
         v4a(0x02, 80, "", "h"),
         {},
         kV4Rejected,
         "the SOCKS 4a client asks for BIND: only CONNECT is served"},
    };
}

// Each input ends with the byte on which it is judged: cut anywhere, it
// fails there and not before (nothing is left unread), with its reply. A
// request is judged once it is whole wherever its length is known, so
// that the client is not closed on while it still sends.
TEST(Socks, MalformedRequestsFailWithTheirReply) {
    for (const auto& m : malformed_requests()) {
        expect_every_cutting(m.label, m.input, {m.replies, SocksServer::Fail{m.fail_reply, m.reason}, {}});
    }
}

TEST(Socks, AfterAFailureNothingMoreIsWritten) {
    SocksServer socks;
    ASSERT_TRUE(std::holds_alternative<SocksServer::Fail>(socks.feed(Bytes{0x05, 0x00})));
    const auto again = socks.feed(kGreeting);
    ASSERT_TRUE(std::holds_alternative<SocksServer::Fail>(again));
    EXPECT_TRUE(std::get<SocksServer::Fail>(again).reply.empty());
    EXPECT_TRUE(socks.connected(std::nullopt).empty());
    EXPECT_TRUE(socks.leftover().empty());
}

struct Answer {
    const char* label;
    Bytes request;
    std::optional<Refusal> refusal;  // nothing: connected from `bound`
    std::optional<Bound> bound;
    Bytes expected;
};

TEST(Socks, TheLastReplySaysHowTheConnectionWent) {
    const Bytes request5 = join({kGreeting, v5(0x01, name("h"), 80)});
    const Bytes request4 = v4(0x01, 80, {192, 0, 2, 1}, "");
    const Bytes request4a = v4a(0x01, 80, "", "h");
    using V4 = std::array<std::uint8_t, 4>;
    using V6 = std::array<std::uint8_t, 16>;
    const std::vector<Answer> answers{
        {"socks5 connected, address unknown", request5, std::nullopt, std::nullopt, v5_reply(0x00)},
        {"socks5 connected from ipv4",
         request5,
         std::nullopt,
         Bound{V4{127, 0, 0, 1}, 40000},
         {0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x9C, 0x40}},
        {"socks5 connected from ipv6",
         request5,
         std::nullopt,
         Bound{V6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, 1},
         {0x05, 0x00, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0x01}},
        {"socks5 general failure", request5, Refusal::GeneralFailure, std::nullopt, v5_reply(0x01)},
        {"socks5 not allowed", request5, Refusal::NotAllowed, std::nullopt, v5_reply(0x02)},
        {"socks5 network unreachable", request5, Refusal::NetworkUnreachable, std::nullopt, v5_reply(0x03)},
        {"socks5 host unreachable", request5, Refusal::HostUnreachable, std::nullopt, v5_reply(0x04)},
        {"socks5 connection refused", request5, Refusal::ConnectionRefused, std::nullopt, v5_reply(0x05)},
        {"socks5 ttl expired", request5, Refusal::TtlExpired, std::nullopt, v5_reply(0x06)},
        {"socks4 granted, address unknown", request4, std::nullopt, std::nullopt, {0x00, 0x5A, 0, 0, 0, 0, 0, 0}},
        {"socks4 granted from ipv4",
         request4,
         std::nullopt,
         Bound{V4{192, 0, 2, 9}, 1080},
         {0x00, 0x5A, 0x04, 0x38, 192, 0, 2, 9}},
        {"socks4a granted from ipv6, which it cannot say",
         request4a,
         std::nullopt,
         Bound{V6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1080},
         {0x00, 0x5A, 0, 0, 0, 0, 0, 0}},
        {"socks4 connection refused", request4, Refusal::ConnectionRefused, std::nullopt, kV4Rejected},
        {"socks4a host unreachable", request4a, Refusal::HostUnreachable, std::nullopt, kV4Rejected},
    };
    for (const auto& a : answers) {
        SocksServer socks;
        const Transcript t = converse(socks, {a.request});
        ASSERT_TRUE(std::holds_alternative<SocksServer::Connect>(t.last)) << a.label;
        const Bytes reply = a.refusal ? socks.refused(*a.refusal) : socks.connected(a.bound);
        EXPECT_EQ(reply, a.expected) << a.label;
        // One last reply only.
        EXPECT_TRUE(socks.connected(std::nullopt).empty()) << a.label;
        EXPECT_TRUE(socks.refused(Refusal::GeneralFailure).empty()) << a.label;
    }
}

TEST(Socks, NoLastReplyBeforeConnect) {
    SocksServer socks;
    EXPECT_TRUE(socks.connected(std::nullopt).empty());
    ASSERT_EQ(socks.feed(kGreeting), SocksServer::Step{SocksServer::Reply{kMethodTaken}});
    EXPECT_TRUE(socks.refused(Refusal::HostUnreachable).empty());
    EXPECT_TRUE(socks.leftover().empty());
    // The conversation goes on as if nothing had been asked.
    EXPECT_EQ(socks.feed(v5(0x01, ipv4(127, 0, 0, 1), 22)), connect_to("127.0.0.1", 22, SocksVersion::Socks5));
}

}  // namespace
