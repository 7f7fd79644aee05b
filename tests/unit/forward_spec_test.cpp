// ssh's forwarding words (-L, -R, -D, -W) read as ssh reads them, the
// forms it has and this program does not refused with the reason, and
// where a client's listener binds.

#include "forward/forward_spec.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "forward/fields.hpp"
#include "forward/listen_scope.hpp"
#include "forward_print.hpp"

namespace {

using namespace vondik::forward;

const std::optional<std::string> kNoBind = std::nullopt;

// The value a spec reads as, or the reason it is refused.
template <class Forward>
struct SpecCase {
    std::string spec;
    std::variant<Forward, std::string> want;
};

template <class Forward, class Parse>
void check_specs(const std::string& what, Parse parse, const std::vector<SpecCase<Forward>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.spec + "'");
        const auto got = parse(c.spec);
        if (const auto* want = std::get_if<Forward>(&c.want)) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(*got, *want);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message(),
                      "bad " + what + " forwarding '" + c.spec + "': " + std::get<std::string>(c.want));
        }
    }
}

const std::string kTcpForm = "expected [bind_address:]port:host:hostport";
const std::string kUnix(kUnixSocketsRefused);
const std::string kTooMany(kTooManyFields);
const std::string kNoRemoteSocks = "no destination host:hostport (a SOCKS proxy on the server's side is not offered)";

std::string bad_port(const std::string& which, const std::string& text, int lowest = 1) {
    return "bad " + which + " '" + text + "' (expected a number from " + std::to_string(lowest) + " to 65535)";
}

TEST(ForwardSpec, Local) {
    check_specs<LocalForward>(
        "local", parse_local_forward,
        {
            // The forms, with and without a bind address.
            {"8080:localhost:80", LocalForward{kNoBind, 8080, "localhost", 80}},
            {"127.0.0.1:8080:db.internal:5432", LocalForward{"127.0.0.1", 8080, "db.internal", 5432}},
            {"localhost:8080:h:80", LocalForward{"localhost", 8080, "h", 80}},
            {"*:8080:h:80", LocalForward{"*", 8080, "h", 80}},
            {":8080:h:80", LocalForward{"", 8080, "h", 80}},
            // Brackets: IPv6, and around any field.
            {"[::1]:8080:[::1]:80", LocalForward{"::1", 8080, "::1", 80}},
            {"[]:8080:h:80", LocalForward{"", 8080, "h", 80}},
            {"[*]:8080:h:80", LocalForward{"*", 8080, "h", 80}},
            {"8080:[fe80::1%eth0]:22", LocalForward{kNoBind, 8080, "fe80::1%eth0", 22}},
            {"[8080]:h:[80]", LocalForward{kNoBind, 8080, "h", 80}},
            // Ports: the ends of the range, leading zeros, blanks around.
            {"1:h:65535", LocalForward{kNoBind, 1, "h", 65535}},
            {"08080:h:0080", LocalForward{kNoBind, 8080, "h", 80}},
            {" 8080:h:80\t", LocalForward{kNoBind, 8080, "h", 80}},
            // Refused.
            {"", "empty"},
            {"8080", kTcpForm},
            {"8080:h", kTcpForm},
            {"0:h:80", bad_port("port", "0")},
            {"65536:h:80", bad_port("port", "65536")},
            {"99999999999999999999:h:80", bad_port("port", "99999999999999999999")},
            {"http:h:80", bad_port("port", "http")},
            {"+80:h:80", bad_port("port", "+80")},
            {"-1:h:80", bad_port("port", "-1")},
            {"8080:h:0", bad_port("host port", "0")},
            {"8080:h:", bad_port("host port", "")},
            {"8080:h:80x", bad_port("host port", "80x")},
            {"8080:h:80:", bad_port("port", "h")},
            {"8080::80", "missing host"},
            {"8080:[]:80", "missing host"},
            {"8080:d b:80", "bad host 'd b'"},
            {"::1:8080:h:80", kTooMany},
            {"a:8080:h:80:x", kTooMany},
            {"8080:[::1:80", "'[' without ']'"},
            {"[::1]8080:h:80", "expected ':' after ']'"},
            // Unix-domain sockets: the listener, the destination, both.
            {"/tmp/s:h:80", kUnix},
            {"8080:/run/db.sock", kUnix},
            {"localhost:8080:/run/db.sock", kUnix},
            {"/tmp/a:/tmp/b", kUnix},
        });
}

TEST(ForwardSpec, Remote) {
    check_specs<RemoteForward>(
        "remote", parse_remote_forward,
        {
            {"8080:localhost:80", RemoteForward{kNoBind, 8080, "localhost", 80}},
            // Port 0: the server chooses.
            {"0:h:80", RemoteForward{kNoBind, 0, "h", 80}},
            {"[::1]:0:localhost:22", RemoteForward{"::1", 0, "localhost", 22}},
            {"*:9000:h:1", RemoteForward{"*", 9000, "h", 1}},
            {":9000:h:1", RemoteForward{"", 9000, "h", 1}},
            // Without a destination: ssh's SOCKS proxy on the server.
            {"8080", kNoRemoteSocks},
            {"h:0", kNoRemoteSocks},
            {"[::1]:8080", kNoRemoteSocks},
            {"8080:h", kTcpForm},
            {"65536:h:80", bad_port("port", "65536", 0)},
            {"4294967296:h:80", bad_port("port", "4294967296", 0)},  // 0 in 32 bits
            {"99999999999999999999:h:80", bad_port("port", "99999999999999999999", 0)},
            {"-0:h:80", bad_port("port", "-0", 0)},
            {"8080:h:0", bad_port("host port", "0")},
            {"8080:h:x", bad_port("host port", "x")},
            {"/run/s:h:80", kUnix},
            {"8080:/run/s", kUnix},
            {"::1:0:h:80", kTooMany},
        });
}

TEST(ForwardSpec, Dynamic) {
    check_specs<DynamicForward>("dynamic", parse_dynamic_forward,
                                {
                                    {"1080", DynamicForward{kNoBind, 1080}},
                                    {"localhost:1080", DynamicForward{"localhost", 1080}},
                                    {"*:1080", DynamicForward{"*", 1080}},
                                    {":1080", DynamicForward{"", 1080}},
                                    {"[::1]:1080", DynamicForward{"::1", 1080}},
                                    {"", "empty"},
                                    {"0", bad_port("port", "0")},
                                    {"x", bad_port("port", "x")},
                                    {"1080:", bad_port("port", "")},
                                    {"a:b:1080", kTooMany},
                                    {"::1:1080", kTooMany},
                                    {"/tmp/socks", kUnix},
                                    {"[::1:1080", "'[' without ']'"},
                                });
}

TEST(ForwardSpec, Stdio) {
    check_specs<StdioForward>("stdio", parse_stdio_forward,
                              {
                                  {"db.internal:5432", StdioForward{"db.internal", 5432}},
                                  {"[::1]:22", StdioForward{"::1", 22}},
                                  {"10.0.0.1:065535", StdioForward{"10.0.0.1", 65535}},
                                  {"", "empty"},
                                  {"h", "expected host:port"},
                                  {":80", "missing host"},
                                  {"h:0", bad_port("port", "0")},
                                  {"h:ssh", bad_port("port", "ssh")},
                                  {"::1:22", kTooMany},
                                  {"/run/s", kUnix},
                                  {"/run/s:80", "bad host '/run/s'"},
                              });
}

TEST(ForwardSpec, FieldsSplitAtColonsOutsideBrackets) {
    struct Case {
        std::string text;
        std::vector<std::string> fields;  // empty: refused
    };
    for (const auto& c : std::vector<Case>{
             {"a", {"a"}},
             {"", {""}},
             {"a:b", {"a", "b"}},
             {"::", {"", "", ""}},
             {"[::1]", {"::1"}},
             {"[::1]:80", {"::1", "80"}},
             {"x:[a:b]:[c]", {"x", "a:b", "c"}},
             {"[]:", {"", ""}},
             {"a[b]:c", {"a[b]", "c"}},  // a '[' inside a field is the field's
             {"[a", {}},
             {"[a]b", {}},
             {"x:[a", {}},
         }) {
        SCOPED_TRACE(c.text);
        const auto got = split_fields(c.text);
        ASSERT_EQ(got.has_value(), !c.fields.empty());
        if (got) {
            EXPECT_EQ(*got, c.fields);
        }
    }
}

TEST(ForwardSpec, HostPortTextBracketsIpv6) {
    EXPECT_EQ(host_port_text("db", 5432), "db:5432");
    EXPECT_EQ(host_port_text("::1", 80), "[::1]:80");
}

// A client's listener: no address, loopback unless GatewayPorts; the
// words ssh gives a meaning; any other address as written.
TEST(ForwardSpec, BindAddresses) {
    struct Case {
        std::optional<std::string> bind;
        bool gateway_ports;
        ListenScope want;
    };
    for (const auto& c : std::vector<Case>{
             {std::nullopt, false, ListenScope::loopback()},
             {std::nullopt, true, ListenScope::all()},
             {"localhost", false, ListenScope::loopback()},
             {"localhost", true, ListenScope::loopback()},
             {"LocalHost", false, ListenScope::loopback()},
             {"*", false, ListenScope::all()},
             {"", false, ListenScope::all()},
             {"", true, ListenScope::all()},
             {"10.0.0.1", false, ListenScope::address("10.0.0.1")},
             {"10.0.0.1", true, ListenScope::address("10.0.0.1")},
             {"::1", false, ListenScope::address("::1")},
             {"127.0.0.1", true, ListenScope::address("127.0.0.1")},
         }) {
        SCOPED_TRACE((c.bind ? "'" + *c.bind + "'" : std::string("no bind")) + (c.gateway_ports ? " -g" : ""));
        const auto got = bind_addresses(c.bind, c.gateway_ports);
        EXPECT_EQ(got, c.want);
    }
}

// A remote listener's bind address through the listen message, whose
// empty host means none named, means on the server what it meant on the
// client.
TEST(ForwardSpec, BindAddressThroughTheListenMessage) {
    struct Case {
        std::optional<std::string> bind;
        std::string host;  // in the message
        std::optional<std::string> read_back;
    };
    for (const auto& c : std::vector<Case>{
             {std::nullopt, "", std::nullopt},
             {"", "*", "*"},
             {"*", "*", "*"},
             {"localhost", "localhost", "localhost"},
             {"::1", "::1", "::1"},
         }) {
        SCOPED_TRACE(c.bind ? "'" + *c.bind + "'" : std::string("none"));
        EXPECT_EQ(listen_host_of(c.bind), c.host);
        EXPECT_EQ(bind_of_listen_host(c.host), c.read_back);
        for (const bool gateway_ports : {false, true}) {
            EXPECT_EQ(bind_addresses(c.read_back, gateway_ports), bind_addresses(c.bind, gateway_ports));
        }
    }
}

// The words and the rule together, as the client will use them.
TEST(ForwardSpec, ParsedBindAddressesListen) {
    struct Case {
        std::string spec;
        ListenScope want;
    };
    for (const auto& c : std::vector<Case>{
             {"8080:h:80", ListenScope::loopback()},
             {"[*]:8080:h:80", ListenScope::all()},
             {"[]:8080:h:80", ListenScope::all()},
             {"[::1]:8080:h:80", ListenScope::address("::1")},
             {"localhost:8080:h:80", ListenScope::loopback()},
         }) {
        SCOPED_TRACE(c.spec);
        const auto forward = parse_local_forward(c.spec);
        ASSERT_TRUE(forward.has_value()) << forward.error().message();
        const auto got = bind_addresses(forward->bind, false);
        EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(describe(ListenScope::loopback()), "loopback");
    EXPECT_EQ(describe(ListenScope::all()), "all addresses");
    EXPECT_EQ(describe(ListenScope::address("10.0.0.1")), "10.0.0.1");
}

}  // namespace
