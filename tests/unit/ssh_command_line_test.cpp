#include "vondik-client/ssh_command_line.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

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
        << " no_input:" << l.no_input << " quiet:" << l.quiet << " tty:" << static_cast<int>(l.tty) << '}';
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
