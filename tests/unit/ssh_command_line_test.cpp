#include "vondik-client/ssh_command_line.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "forward_print.hpp"

namespace vondik::client {

// Readable failures: every field of a command line.
void PrintTo(const SshCommandLine& l, std::ostream* os) {
    const auto opt = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("-"); };
    *os << "{parser_words:";
    for (const auto i : l.parser_words) *os << ' ' << i;
    *os << " url_given:" << l.url_given << " host:" << opt(l.host) << " command:";
    for (const auto& w : l.command) *os << " [" << w << ']';
    *os << " login:" << opt(l.login) << " port:" << opt(l.port) << " ssh_user:" << opt(l.ssh_user)
        << " ssh_port:" << opt(l.ssh_port) << " batch:" << l.batch << " subsystem:" << l.subsystem
        << " no_input:" << l.no_input << " quiet:" << l.quiet << " tty:" << static_cast<int>(l.tty) << " forwards: -L "
        << l.forwards.options.local.size() << " -R " << l.forwards.options.remote.size() << " -D "
        << l.forwards.options.dynamic.size() << " -W " << l.forwards.stdio.has_value() << " -N "
        << l.forwards.no_command << " -g " << l.forwards.gateway_ports << '}';
}

void PrintTo(const SshOption& o, std::ostream* os) {
    *os << o.key << ':';
    for (const auto& a : o.arguments) *os << " [" << a << ']';
}

}  // namespace vondik::client

namespace {

using namespace vondik::client;

// ---------------------------------------------------------------------------
// One -o, as ssh reads a line of its configuration.

struct OptionCase {
    const char* text;
    std::optional<SshOption> want;  // absent: refused
};

class ReadSshOption : public ::testing::TestWithParam<OptionCase> {};

TEST_P(ReadSshOption, AsSshReadsItsConfiguration) {
    const auto& c = GetParam();
    const auto got = read_ssh_option(c.text);
    if (!c.want) {
        EXPECT_FALSE(got) << "read as " << ::testing::PrintToString(*got);
        return;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *c.want);
}

using Args = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Lines, ReadSshOption,
    ::testing::Values(
        // The forms of a line, and the key in any case.
        OptionCase{"User=admin", SshOption{"user", Args{"admin"}}},
        OptionCase{"User admin", SshOption{"user", Args{"admin"}}},
        OptionCase{"user = admin", SshOption{"user", Args{"admin"}}},
        OptionCase{"  USER\t=admin ", SshOption{"user", Args{"admin"}}},
        OptionCase{"User==x", SshOption{"user", Args{"=x"}}},  // one '=' separates; the next is the value's
        OptionCase{"User = = x", SshOption{"user", Args{"=", "x"}}},
        // Quotes, as ansible writes them, removed; a quoted part of a word.
        OptionCase{"User=\"admin\"", SshOption{"user", Args{"admin"}}},
        OptionCase{"Port=\"7681\"", SshOption{"port", Args{"7681"}}},
        OptionCase{"ControlPath=\"/home/a b/.ansible/cp/%C\"",
                   SshOption{"controlpath", Args{"/home/a b/.ansible/cp/%C"}}},
        OptionCase{"User 'a b'", SshOption{"user", Args{"a b"}}},
        OptionCase{"User=a\"b\"c", SshOption{"user", Args{"abc"}}},
        OptionCase{"User=\"\"", SshOption{"user", Args{""}}},
        // Backslashes before a quote, a backslash or a space; others kept.
        OptionCase{"User=a\\ b", SshOption{"user", Args{"a b"}}},
        OptionCase{"User=\"a\\\\b\"", SshOption{"user", Args{"a\\b"}}},
        OptionCase{"User=\"a\\\"b\"", SshOption{"user", Args{"a\"b"}}},
        OptionCase{"User=a\\xb", SshOption{"user", Args{"a\\xb"}}},
        // Several arguments; a comment.
        OptionCase{"SendEnv=\"A B\" C", SshOption{"sendenv", Args{"A B", "C"}}},
        OptionCase{"User x #comment", SshOption{"user", Args{"x"}}},
        OptionCase{"User a#b", SshOption{"user", Args{"a#b"}}}, OptionCase{"User=", SshOption{"user", Args{}}},
        OptionCase{"BatchMode", SshOption{"batchmode", Args{}}},
        // Refused: no key, a quote left open.
        OptionCase{"=x", std::nullopt}, OptionCase{"", std::nullopt}, OptionCase{"  ", std::nullopt},
        OptionCase{"User=\"admin", std::nullopt}, OptionCase{"User 'a", std::nullopt}));

TEST(SshOptionKey, IsTheFirstWordInLowerCaseWhateverFollows) {
    EXPECT_EQ(ssh_option_key("ProxyCommand=nc \"unbalanced %h %p"), "proxycommand");
    EXPECT_EQ(ssh_option_key("  RequestTTY force"), "requesttty");
    EXPECT_EQ(ssh_option_key("=x"), "");
}

// ---------------------------------------------------------------------------
// The words, split as ssh splits them.

// The parser's options, as the client declares some of them.
OptionTakes fake_table(std::string_view name) {
    static const std::map<std::string, OptionTakes, std::less<>> known = {{"--url", OptionTakes::Value},
                                                                          {"--username", OptionTakes::Value},
                                                                          {"--password", OptionTakes::Value},
                                                                          {"--ca-file", OptionTakes::Value},
                                                                          {"--system-roots", OptionTakes::Nothing},
                                                                          {"-h", OptionTakes::Nothing},
                                                                          {"-l", OptionTakes::Value},
                                                                          {"-p", OptionTakes::Value},
                                                                          {"-o", OptionTakes::Value},
                                                                          {"-t", OptionTakes::Nothing},
                                                                          {"-x", OptionTakes::Nothing},
                                                                          {"-4", OptionTakes::Nothing}};
    const auto it = known.find(name);
    return it == known.end() ? OptionTakes::Unknown : it->second;
}

struct WordsCase {
    const char* name;
    std::vector<std::string> words;
    std::optional<SshCommandLine> want;  // absent: refused
};

void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.name; }

std::string words_case_name(const ::testing::TestParamInfo<WordsCase>& info) { return info.param.name; }

class ParseSshWords : public ::testing::TestWithParam<WordsCase> {};

TEST_P(ParseSshWords, SplitsAsSshDoes) {
    const auto& c = GetParam();
    const auto got = parse_ssh_words(c.words, fake_table);
    if (!c.want) {
        EXPECT_FALSE(got) << ::testing::PrintToString(*got);
        return;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *c.want);
}

using Words = std::vector<std::string>;
using Indexes = std::vector<std::size_t>;

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSshWords,
    ::testing::Values(
        WordsCase{"HostAlone", {"box"}, SshCommandLine{.host = "box"}},
        WordsCase{"HostAndCommand",
                  {"box", "ls", "-la", "--url", "x"},
                  SshCommandLine{.host = "box", .command = Words{"ls", "-la", "--url", "x"}}},
        // -l, -p and -o in the next word or the same; stacked flags.
        WordsCase{"ValuesApartAndJoined",
                  {"-l", "bob", "-p2222", "-oUser=carol", "-o", "Port 2201", "box", "id"},
                  SshCommandLine{.host = "box",
                                 .command = Words{"id"},
                                 .login = "bob",
                                 .port = "2222",
                                 .ssh_user = "carol",
                                 .ssh_port = "2201"}},
        WordsCase{"StackedFlagsThenAValue",
                  {"-nqxsl", "bob", "box", "sftp"},
                  SshCommandLine{.host = "box",
                                 .command = Words{"sftp"},
                                 .login = "bob",
                                 .subsystem = true,
                                 .no_input = true,
                                 .quiet = true}},
        WordsCase{"QuotedValuesAsAnsiblePassesThem",
                  {"-o", "User=\"admin\"", "-o", "Port=\"7681\"", "-o", "ControlPath=\"/tmp/a b\"", "box", "id"},
                  SshCommandLine{.host = "box", .command = Words{"id"}, .ssh_user = "admin", .ssh_port = "7681"}},
        // The program's own options, by their places; their values.
        WordsCase{"ParserOptions",
                  {"--password", "pw", "box", "--system-roots", "--ca-file=x.pem", "-h", "uptime"},
                  SshCommandLine{.parser_words = Indexes{0, 1, 3, 4, 5}, .host = "box", .command = Words{"uptime"}}},
        WordsCase{"UrlMeansNoHostWord",
                  {"--url", "ws://h:1", "ls", "-l"},
                  SshCommandLine{.parser_words = Indexes{0, 1}, .url_given = true, .command = Words{"ls", "-l"}}},
        WordsCase{"UnknownOptionsAreTheParsers",
                  {"-G", "-xG", "box"},
                  SshCommandLine{.parser_words = Indexes{0, 1}, .host = "box"}},
        WordsCase{"AValueMissingIsTheParsersToReport",
                  {"box", "-l"},
                  SshCommandLine{.parser_words = Indexes{1}, .host = "box"}},
        WordsCase{"DashDash",
                  {"-t", "--", "box", "-weird", "x"},
                  SshCommandLine{.host = "box", .command = Words{"-weird", "x"}, .tty = TtyRequest::Yes}},
        WordsCase{"DashAndNumbersArePositional",
                  {"-46", "box", "-", "-5"},
                  SshCommandLine{.host = "box", .command = Words{"-", "-5"}}},
        // -t, -tt, -T and RequestTTY: the last one counts.
        WordsCase{"TwiceIsForce",
                  {"-t", "-t", "box", "x"},
                  SshCommandLine{.host = "box", .command = Words{"x"}, .tty = TtyRequest::Force}},
        WordsCase{"StackedTwiceIsForce",
                  {"-tt", "box", "x"},
                  SshCommandLine{.host = "box", .command = Words{"x"}, .tty = TtyRequest::Force}},
        WordsCase{"ThenNo",
                  {"-tt", "-T", "box", "x"},
                  SshCommandLine{.host = "box", .command = Words{"x"}, .tty = TtyRequest::No}},
        WordsCase{"NoThenYes",
                  {"-T", "-t", "box", "x"},
                  SshCommandLine{.host = "box", .command = Words{"x"}, .tty = TtyRequest::Yes}},
        WordsCase{"RequestTtyQuoted",
                  {"-o", "requesttty=\"FORCE\"", "box", "x"},
                  SshCommandLine{.host = "box", .command = Words{"x"}, .tty = TtyRequest::Force}},
        WordsCase{"RequestTtyAutoAfterT",
                  {"-t", "-oRequestTTY auto", "box", "x"},
                  SshCommandLine{.host = "box", .command = Words{"x"}, .tty = TtyRequest::Auto}},
        WordsCase{"BatchMode", {"-o", "BatchMode \"yes\"", "box"}, SshCommandLine{.host = "box", .batch = true}},
        // Keys that mean nothing here are ignored, whatever their value.
        WordsCase{
            "IgnoredKeys", {"-oProxyCommand=nc \"%h", "-o", "ForwardAgent no", "box"}, SshCommandLine{.host = "box"}},
        // Refused: bad values of the keys that count, no key.
        WordsCase{"BadRequestTty", {"-oRequestTTY=maybe", "box"}, std::nullopt},
        WordsCase{"EmptyUser", {"-oUser=", "box"}, std::nullopt},
        WordsCase{"UnbalancedUser", {"-oUser=\"admin", "box"}, std::nullopt},
        WordsCase{"TwoUsers", {"-o", "User a b", "box"}, std::nullopt},
        WordsCase{"NoKey", {"-o", "=x", "box"}, std::nullopt}),
    words_case_name);

// ---------------------------------------------------------------------------
// The forwarding options: -L, -R, -D and -W with their text in the same
// word or the next, -N and -g among stacked flags, -o's forwarding lines in
// their order among -L's; a bad text refused, named with its option.

struct ForwardingCase {
    const char* name;
    std::vector<std::string> words;
    std::optional<vondik::forward::ForwardRequest> want;  // absent: refused
    std::string error = {};                               // the refusal's message
};

void PrintTo(const ForwardingCase& c, std::ostream* os) { *os << c.name; }

std::string forwarding_case_name(const ::testing::TestParamInfo<ForwardingCase>& info) { return info.param.name; }

class ParseSshForwardings : public ::testing::TestWithParam<ForwardingCase> {};

TEST_P(ParseSshForwardings, AsSshReadsThem) {
    const auto& c = GetParam();
    const auto got = parse_ssh_words(c.words, fake_table);
    if (!c.want) {
        ASSERT_FALSE(got) << ::testing::PrintToString(*got);
        EXPECT_EQ(std::string(got.error().message()), c.error);
        return;
    }
    ASSERT_TRUE(got) << got.error().message();
    const auto& want = *c.want;
    EXPECT_EQ(got->forwards.options.local, want.options.local);
    EXPECT_EQ(got->forwards.options.remote, want.options.remote);
    EXPECT_EQ(got->forwards.options.dynamic, want.options.dynamic);
    EXPECT_EQ(got->forwards.options.exit_on_forward_failure, want.options.exit_on_forward_failure);
    EXPECT_EQ(got->forwards.options.gateway_ports, want.options.gateway_ports);
    EXPECT_EQ(got->forwards.options.clear_all_forwardings, want.options.clear_all_forwardings);
    EXPECT_EQ(got->forwards.stdio, want.stdio);
    EXPECT_EQ(got->forwards.no_command, want.no_command);
    EXPECT_EQ(got->forwards.gateway_ports, want.gateway_ports);
    // The forwarding options take their words: what follows is HOST.
    EXPECT_EQ(got->host, std::optional<std::string>("box"));
    EXPECT_TRUE(got->parser_words.empty());
}

using vondik::forward::DynamicForward;
using vondik::forward::ForwardOptions;
using vondik::forward::ForwardRequest;
using vondik::forward::LocalForward;
using vondik::forward::RemoteForward;
using vondik::forward::StdioForward;

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSshForwardings,
    ::testing::Values(
        ForwardingCase{"EachApart",
                       {"-L", "5432:db:5432", "-R", "0:localhost:80", "-D", "1080", "-W", "target:22", "box"},
                       ForwardRequest{ForwardOptions{.local = {{std::nullopt, 5432, "db", 5432}},
                                                     .remote = {{std::nullopt, 0, "localhost", 80}},
                                                     .dynamic = {{std::nullopt, 1080}}},
                                      StdioForward{"target", 22}}},
        ForwardingCase{
            "EachJoinedAndRepeated",
            {"-L8080:web:80", "-L[::1]:8443:[2001:db8::2]:443", "-R*:9000:x:90", "-D1080", "-D:1081", "-Wtarget:22",
             "box"},
            ForwardRequest{ForwardOptions{.local = {{std::nullopt, 8080, "web", 80}, {"::1", 8443, "2001:db8::2", 443}},
                                          .remote = {{"*", 9000, "x", 90}},
                                          .dynamic = {{std::nullopt, 1080}, {"", 1081}}},
                           StdioForward{"target", 22}}},
        ForwardingCase{"StackedFlagsThenAForwarding",
                       {"-NgqD", "1080", "box"},
                       ForwardRequest{ForwardOptions{.dynamic = {{std::nullopt, 1080}}}, std::nullopt, true, true}},
        ForwardingCase{"OptionLinesInTheirOrder",
                       {"-L", "1:a:1", "-o", "LocalForward 2 b:2", "-oLocalForward=3:c:3", "-L", "4:d:4", "-o",
                        "RemoteForward=[::1]:5 e:5", "-oDynamicForward 6", "box"},
                       ForwardRequest{ForwardOptions{.local = {{std::nullopt, 1, "a", 1},
                                                               {std::nullopt, 2, "b", 2},
                                                               {std::nullopt, 3, "c", 3},
                                                               {std::nullopt, 4, "d", 4}},
                                                     .remote = {{"::1", 5, "e", 5}},
                                                     .dynamic = {{std::nullopt, 6}}}}},
        ForwardingCase{"FlagLinesTheFirstCounts",
                       {"-o", "ExitOnForwardFailure=yes", "-oExitOnForwardFailure=no", "-o", "GatewayPorts \"no\"",
                        "-oGatewayPorts=yes", "-oclearallforwardings=TRUE", "box"},
                       ForwardRequest{ForwardOptions{
                           .exit_on_forward_failure = true, .gateway_ports = false, .clear_all_forwardings = true}}},
        ForwardingCase{"BadLocal",
                       {"-L", "8080:db", "box"},
                       std::nullopt,
                       "-L: bad local forwarding '8080:db': expected [bind_address:]port:host:hostport"},
        ForwardingCase{"BadRemoteJoined",
                       {"-R8080:db:0", "box"},
                       std::nullopt,
                       "-R: bad remote forwarding '8080:db:0': bad host port '0' (expected a number from 1 to 65535)"},
        ForwardingCase{"BadDynamic",
                       {"-D", "1080:x", "box"},
                       std::nullopt,
                       "-D: bad dynamic forwarding '1080:x': bad port 'x' (expected a number from 1 to 65535)"},
        ForwardingCase{
            "BadStdio", {"-W", "target", "box"}, std::nullopt, "-W: bad stdio forwarding 'target': expected host:port"},
        ForwardingCase{"StdioTwice",
                       {"-W", "[::1]:22", "-W", "b:22", "box"},
                       std::nullopt,
                       "-W: given twice ('[::1]:22' and 'b:22'): there is one standard input and output to forward"},
        ForwardingCase{"BadOptionLine",
                       {"-o", "LocalForward 8080", "box"},
                       std::nullopt,
                       "-o: LocalForward: bad local forwarding '8080': expected [bind_address:]port:host:hostport"},
        ForwardingCase{"BadFlagLine",
                       {"-oExitOnForwardFailure=maybe", "box"},
                       std::nullopt,
                       "-o: invalid value 'maybe' for ExitOnForwardFailure: expected yes or no"}),
    forwarding_case_name);

// ---------------------------------------------------------------------------
// Where the user name and the port come from: each source against every
// source below it.

TEST(ResolveUserAndPort, EachSourceWinsOverTheOnesAfterIt) {
    using Field = std::optional<std::string> LoginSources::*;
    // In the order they count.
    const std::vector<std::pair<const char*, Field>> users = {{"option", &LoginSources::option},
                                                              {"ssh_user", &LoginSources::ssh_user},
                                                              {"host_user", &LoginSources::host_user},
                                                              {"variable", &LoginSources::variable},
                                                              {"profile_user", &LoginSources::profile_user}};
    EXPECT_EQ(resolve_user_and_port({}).username, "admin");
    for (std::size_t first = 0; first < users.size(); ++first) {
        // This source and every one after it give a name: this one's counts.
        LoginSources sources;
        for (std::size_t i = first; i < users.size(); ++i) sources.*users[i].second = users[i].first;
        EXPECT_EQ(resolve_user_and_port(sources).username, users[first].first);
    }
    LoginSources empty_variable;
    empty_variable.variable = "";
    empty_variable.profile_user = "from the profile";
    EXPECT_EQ(resolve_user_and_port(empty_variable).username, "") << "an empty VONDIK_USERNAME is a name";
}

TEST(ResolveUserAndPort, DashPThenOptionPortThenTheUrls) {
    struct Case {
        std::optional<std::string> port;
        std::optional<std::string> ssh_port;
        std::optional<PortText> want;
    };
    for (const auto& c :
         {Case{"2222", "2201", PortText{"-p", "2222"}}, Case{std::nullopt, "2201", PortText{"-o Port", "2201"}},
          Case{"x", std::nullopt, PortText{"-p", "x"}}, Case{std::nullopt, std::nullopt, std::nullopt}}) {
        LoginSources sources;
        sources.port = c.port;
        sources.ssh_port = c.ssh_port;
        EXPECT_EQ(resolve_user_and_port(sources).port, c.want);
    }
}

// ---------------------------------------------------------------------------
// A pseudo-terminal for a command, as ssh decides.

TEST(DecidePty, MinusTNeedsATerminalAndMinusTtDoesNot) {
    struct Case {
        TtyRequest request;
        bool terminal;
        PtyDecision want;
    };
    for (const auto& c :
         {Case{TtyRequest::Yes, true, PtyDecision::Allocate},
          Case{TtyRequest::Yes, false, PtyDecision::NoneForLackOfTerminal},
          Case{TtyRequest::Force, true, PtyDecision::Allocate}, Case{TtyRequest::Force, false, PtyDecision::Allocate},
          Case{TtyRequest::No, true, PtyDecision::None}, Case{TtyRequest::No, false, PtyDecision::None},
          Case{TtyRequest::Auto, true, PtyDecision::None}, Case{TtyRequest::Auto, false, PtyDecision::None}}) {
        EXPECT_EQ(decide_pty(c.request, c.terminal), c.want)
            << "request " << static_cast<int>(c.request) << ", terminal " << c.terminal;
    }
}

}  // namespace
