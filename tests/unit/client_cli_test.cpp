#include "vondik-client/cli.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "forward_print.hpp"
#include "without_vondik_variables.hpp"

namespace {

using vondik::client::Args;
using vondik::client::CliExit;
using vondik::client::parse_args;
using vondik::forward::ClientForwards;
using vondik::forward::DynamicForward;
using vondik::forward::LocalForward;
using vondik::forward::RemoteForward;
using vondik::forward::StdioForward;
using vondik::protocol::RemoteCommand;
using vondik::test::WithoutVondikVariables;

// What parse_args should give; the rest of Args is the business of other
// tests.
struct Want {
    std::string url;
    std::string username;
    std::optional<RemoteCommand> command = std::nullopt;  // absent: the interactive shell
    bool batch = false;
    std::optional<std::string> password = std::nullopt;
    ClientForwards forwards = {};  // by default nothing forwarded, the shell or the command run
};

struct CliCase {
    const char* name;
    std::vector<std::string> args;  // after "vondik-client --hosts-file PATH"
    std::optional<Want> want;       // absent: a bad command line, status 2
    std::map<std::string, std::string> env = {};
    std::string error_has = {};  // for a bad command line: what its message must say
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

std::string case_name(const ::testing::TestParamInfo<CliCase>& info) { return info.param.name; }

// The profiles the cases name, with a password file each: one private, one
// that others may read.
const std::string kHosts = R"(
[host]
url = "ws://127.0.0.1:7681"
username = "carol"

[work]
url = "wss://shell.example.com:8443/vondik?via=proxy"

[cron]
url = "ws://127.0.0.1:7681"
password_file = "cron.password"

[leaky]
url = "ws://127.0.0.1:7681"
password_file = "leaky.password"

[tunnels]
url = "ws://127.0.0.1:7681"
local_forward = "5432:db.internal:5432"
dynamic_forward = ["1080", "[::1]:1081"]
remote_forward = "0:localhost:80"
exit_on_forward_failure = true
gateway_ports = true
)";

const std::string kHostUrl = "ws://127.0.0.1:7681";
const std::string kWorkUrl = "wss://shell.example.com:8443/vondik?via=proxy";

// parse_args on these words, as argv (which it may overwrite).
std::variant<Args, CliExit> parse(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    return parse_args(static_cast<int>(argv.size()), argv.data());
}

class ClientParseArgs : public ::testing::TestWithParam<CliCase> {
protected:
    static void SetUpTestSuite() {
        char dir[] = "/tmp/vondik-cli-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        write(dir_ + "/hosts.toml", kHosts, 0600);
        write(dir_ + "/cron.password", "from the profile\n", 0600);
        write(dir_ + "/leaky.password", "for all to read\n", 0644);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    static void write(const std::string& path, const std::string& text, mode_t mode) {
        std::ofstream(path) << text;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    static inline std::string dir_;
};

TEST_P(ClientParseArgs, ParsesAsSshWould) {
    const CliCase& c = GetParam();
    const WithoutVondikVariables clean;
    for (const auto& [name, value] : c.env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<std::string> words = {"vondik-client", "--hosts-file", dir_ + "/hosts.toml"};
    words.insert(words.end(), c.args.begin(), c.args.end());

    // What the parser prints on standard error, kept.
    std::ostringstream error;
    std::streambuf* const cerr = std::cerr.rdbuf(error.rdbuf());
    const auto got = parse(words);
    std::cerr.rdbuf(cerr);
    if (!c.want) {
        ASSERT_TRUE(std::holds_alternative<CliExit>(got)) << "parsed, url " << std::get<Args>(got).url;
        EXPECT_EQ(std::get<CliExit>(got).status, 2);
        EXPECT_NE(error.str().find(c.error_has), std::string::npos) << error.str();
        return;
    }
    ASSERT_TRUE(std::holds_alternative<Args>(got)) << "status " << std::get<CliExit>(got).status;
    const Args& args = std::get<Args>(got);
    EXPECT_EQ(args.url, c.want->url);
    EXPECT_EQ(args.username, c.want->username);
    ASSERT_EQ(args.command.has_value(), c.want->command.has_value());
    if (args.command) {
        EXPECT_EQ(args.command->text, c.want->command->text);
        EXPECT_EQ(args.command->subsystem, c.want->command->subsystem);
        EXPECT_EQ(args.command->pty, c.want->command->pty);
    }
    EXPECT_EQ(args.batch, c.want->batch);
    ASSERT_EQ(args.password.has_value(), c.want->password.has_value());
    if (args.password) {
        EXPECT_EQ(args.password->view(), *c.want->password);
    }
    EXPECT_EQ(args.forwards.local, c.want->forwards.local);
    EXPECT_EQ(args.forwards.remote, c.want->forwards.remote);
    EXPECT_EQ(args.forwards.dynamic, c.want->forwards.dynamic);
    EXPECT_EQ(args.forwards.stdio, c.want->forwards.stdio);
    EXPECT_EQ(args.forwards.execute, c.want->forwards.execute);
    EXPECT_EQ(args.forwards.exit_on_forward_failure, c.want->forwards.exit_on_forward_failure);
    EXPECT_EQ(args.forwards.gateway_ports, c.want->forwards.gateway_ports);
}

RemoteCommand run(std::string text) { return RemoteCommand{std::move(text), false, false}; }
RemoteCommand subsystem(std::string name) { return RemoteCommand{std::move(name), true, false}; }
RemoteCommand on_pty(std::string text) { return RemoteCommand{std::move(text), false, true}; }

// What scp and sftp put before HOST (scp's SFTP and -O modes, sftp).
const std::vector<std::string> kScpOptions = {"-x",
                                              "-oPermitLocalCommand=no",
                                              "-oClearAllForwardings=yes",
                                              "-oRemoteCommand=none",
                                              "-oRequestTTY=no",
                                              "-oForwardAgent=no"};

template <class T>
std::vector<T> concat(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The forwardings of the profile [tunnels], in its order.
const std::vector<LocalForward> kTunnelsLocal = {{std::nullopt, 5432, "db.internal", 5432}};
const std::vector<RemoteForward> kTunnelsRemote = {{std::nullopt, 0, "localhost", 80}};
const std::vector<DynamicForward> kTunnelsDynamic = {{std::nullopt, 1080}, {"::1", 1081}};

ClientForwards forwards(std::vector<LocalForward> local, std::vector<RemoteForward> remote,
                        std::vector<DynamicForward> dynamic, std::optional<StdioForward> stdio = std::nullopt,
                        bool execute = true, bool exit_on_forward_failure = false, bool gateway_ports = false) {
    return ClientForwards{std::move(local), std::move(remote),       std::move(dynamic), std::move(stdio),
                          execute,          exit_on_forward_failure, gateway_ports};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientParseArgs,
    ::testing::Values(
        // The calls of the tools, as they make them.
        CliCase{"Rsync",
                {"host", "rsync", "--server", "-e.LsfxCIvu", ".", "/tmp/x"},
                Want{kHostUrl, "carol", run("rsync --server -e.LsfxCIvu . /tmp/x")}},
        CliCase{"RsyncWithUser",
                {"-l", "bob", "host", "rsync", "--server", "-e.LsfxCIvu", ".", "/tmp/x"},
                Want{kHostUrl, "bob", run("rsync --server -e.LsfxCIvu . /tmp/x")}},
        CliCase{"ScpInSftpMode", concat(kScpOptions, {"-l", "bob", "-s", "--", "host", "sftp"}),
                Want{kHostUrl, "bob", subsystem("sftp")}},
        CliCase{"ScpInScpModeOneWordWithSpaces", concat(kScpOptions, {"--", "host", "scp -t /tmp/x"}),
                Want{kHostUrl, "carol", run("scp -t /tmp/x")}},
        CliCase{"ScpWithAPort", concat(kScpOptions, {"-p", "2222", "-s", "--", "host", "sftp"}),
                Want{"ws://127.0.0.1:2222", "carol", subsystem("sftp")}},
        CliCase{"SftpOptionsWithASpace",
                {"-oForwardX11 no", "-oPermitLocalCommand no", "-oClearAllForwardings yes", "-oForwardAgent no", "-l",
                 "bob", "-s", "--", "host", "sftp"},
                Want{kHostUrl, "bob", subsystem("sftp")}},
        CliCase{
            "Git", {"host", "git-upload-pack 'repo.git'"}, Want{kHostUrl, "carol", run("git-upload-pack 'repo.git'")}},
        CliCase{"GitsProbeIsRefused", {"-G", "-o", "SendEnv=GIT_PROTOCOL", "host"}, std::nullopt},

        // Where the command begins, and what belongs to it.
        CliCase{"UrlThenTheCommand",
                {"--url", "ws://10.0.0.1:9", "ls", "-la"},
                Want{"ws://10.0.0.1:9", "admin", run("ls -la")}},
        CliCase{"OptionsAfterTheCommandWordAreTheCommands",
                {"work", "ls", "-la", "--url", "ws://elsewhere", "-p", "1", "--password", "x", "-G"},
                Want{kWorkUrl, "admin", run("ls -la --url ws://elsewhere -p 1 --password x -G")}},
        CliCase{"OptionsBetweenHostAndTheCommandAreOptions",
                {"work", "--username", "bob", "--password=pw", "-tt", "top"},
                Want{kWorkUrl, "bob", on_pty("top"), false, "pw"}},
        CliCase{"DashDashAfterHost", {"host", "--", "-weird", "name"}, Want{kHostUrl, "carol", run("-weird name")}},
        CliCase{"IgnoredSshOptionsStacked", {"-xXaAqvC46nkKyY", "host", "true"}, Want{kHostUrl, "carol", run("true")}},
        CliCase{"SubsystemWithoutACommand", {"-s", "host"}, std::nullopt},

        // The user name: -l and --username, -o User, USER@, VONDIK_USERNAME, the profile.
        CliCase{"UserAtHost", {"dave@host", "id"}, Want{kHostUrl, "dave", run("id")}},
        CliCase{"UserAtHostWinsOverTheVariable",
                {"dave@host", "id"},
                Want{kHostUrl, "dave", run("id")},
                {{"VONDIK_USERNAME", "erin"}}},
        CliCase{"OptionUserWinsOverUserAt", {"-oUser=frank", "dave@host", "id"}, Want{kHostUrl, "frank", run("id")}},
        CliCase{"DashLWinsOverAll",
                {"-l", "bob", "-o", "User=frank", "dave@host", "id"},
                Want{kHostUrl, "bob", run("id")},
                {{"VONDIK_USERNAME", "erin"}}},
        CliCase{"NoUserBeforeTheAt", {"@host", "id"}, std::nullopt},

        // The port, in place of the URL's, the rest of the URL kept.
        CliCase{"PortOnAUrlWithAPathAndQuery",
                {"-p", "2222", "work", "id"},
                Want{"wss://shell.example.com:2222/vondik?via=proxy", "admin", run("id")}},
        CliCase{"PortOnTheUrlOption",
                {"-p2200", "--url", "ws://[::1]/x", "id"},
                Want{"ws://[::1]:2200/x", "admin", run("id")}},
        CliCase{"PortOutOfRange", {"-p", "65536", "host", "id"}, std::nullopt},

        // -o in its three forms; -t, -T and RequestTTY, the last one counting.
        CliCase{"OptionForms",
                {"-o", "Port=2201", "-oUSER=gina", "-o", "RequestTTY yes", "-obatchmode = yes", "work", "top"},
                Want{"wss://shell.example.com:2201/vondik?via=proxy", "gina", on_pty("top"), true}},
        CliCase{"PortOptionLosesToDashP",
                {"-o", "Port=2201", "-p", "2202", "host", "id"},
                Want{"ws://127.0.0.1:2202", "carol", run("id")}},
        CliCase{"DashTThenDashCapitalT", {"-t", "-T", "host", "top"}, Want{kHostUrl, "carol", run("top")}},
        CliCase{"DashCapitalTThenForce",
                {"-T", "-oRequestTTY=force", "host", "top"},
                Want{kHostUrl, "carol", on_pty("top")}},
        CliCase{"BadRequestTty", {"-oRequestTTY=maybe", "host", "top"}, std::nullopt},
        CliCase{"BatchModeNo", {"-o", "BatchMode=no", "host", "id"}, Want{kHostUrl, "carol", run("id")}},

        // No command: the interactive shell, as before.
        CliCase{"HostAlone", {"host"}, Want{kHostUrl, "carol"}},
        CliCase{"UrlAlone", {"--url", "ws://10.0.0.1:9"}, Want{"ws://10.0.0.1:9", "admin"}},
        CliCase{"NothingAtAll", {}, Want{"ws://127.0.0.1:7681", "admin"}},
        CliCase{
            "UrlAfterHostOverridesTheProfile", {"host", "--url", "ws://10.0.0.1:9"}, Want{"ws://10.0.0.1:9", "carol"}},
        CliCase{"VondikHostWithTheUrlOption",
                {"--url", "ws://10.0.0.1:9", "uptime"},
                Want{"ws://10.0.0.1:9", "carol", run("uptime")},
                {{"VONDIK_HOST", "host"}}},
        CliCase{"HostWordWinsOverVondikHost", {"work"}, Want{kWorkUrl, "admin"}, {{"VONDIK_HOST", "host"}}},

        // The profile's password file, when nothing else gives a password.
        CliCase{"PasswordFileOfTheProfile",
                {"cron", "backup"},
                Want{kHostUrl, "admin", run("backup"), false, "from the profile"}},
        CliCase{"PasswordOptionWinsOverTheProfile",
                {"--password", "typed", "cron", "backup"},
                Want{kHostUrl, "admin", run("backup"), false, "typed"}},
        CliCase{"PasswordVariableWinsOverTheProfile",
                {"cron", "backup"},
                Want{kHostUrl, "admin", run("backup"), false, "from the variable"},
                {{"VONDIK_PASSWORD", "from the variable"}}},
        CliCase{"PasswordFileOthersCanReadIsRefused", {"leaky", "backup"}, std::nullopt},
        CliCase{"UnreadablePasswordFileUnusedWhenAPasswordIsGiven",
                {"leaky", "backup"},
                Want{kHostUrl, "admin", run("backup"), false, "given"},
                {{"VONDIK_PASSWORD", "given"}}},

        // Port forwarding: ssh's options, repeated, stacked, in -o's forms.
        CliCase{"EachForwardingOption",
                {"-L", "5432:db.internal:5432", "-R0:localhost:80", "-D", "1080", "host"},
                Want{kHostUrl, "carol", std::nullopt, false, std::nullopt,
                     forwards({{std::nullopt, 5432, "db.internal", 5432}}, {{std::nullopt, 0, "localhost", 80}},
                              {{std::nullopt, 1080}})}},
        CliCase{"RepeatedAndStackedWithNoShellAndGatewayPorts",
                {"-NgL", "8080:web:80", "-L", "127.0.0.1:8443:web:443", "-D[::1]:1080", "-D", "*:1081", "host"},
                Want{kHostUrl, "carol", std::nullopt, false, std::nullopt,
                     forwards({{std::nullopt, 8080, "web", 80}, {"127.0.0.1", 8443, "web", 443}}, {},
                              {{"::1", 1080}, {"*", 1081}}, std::nullopt, false, false, true)}},
        CliCase{
            "OptionFormsInTheirOrderAmongTheOptions",
            {"-L", "1:a:1", "-o", "LocalForward=2 b:2", "-oLocalForward 3:c:3", "-o", "RemoteForward 9000 x:90",
             "-oDynamicForward=1080", "-o", "ExitOnForwardFailure yes", "-oGatewayPorts=true", "host", "id"},
            Want{kHostUrl, "carol", run("id"), false, std::nullopt,
                 forwards({{std::nullopt, 1, "a", 1}, {std::nullopt, 2, "b", 2}, {std::nullopt, 3, "c", 3}},
                          {{std::nullopt, 9000, "x", 90}}, {{std::nullopt, 1080}}, std::nullopt, true, true, true)}},
        CliCase{"TheProfilesForwardings",
                {"tunnels"},
                Want{kHostUrl, "admin", std::nullopt, false, std::nullopt,
                     forwards(kTunnelsLocal, kTunnelsRemote, kTunnelsDynamic, std::nullopt, true, true, true)}},
        CliCase{"TheCommandLinesAddUpBeforeTheProfilesAndItsFlagsCount",
                {"-L", "1:a:1", "-o", "ExitOnForwardFailure=no", "-oGatewayPorts no", "tunnels"},
                Want{kHostUrl, "admin", std::nullopt, false, std::nullopt,
                     forwards(concat(std::vector<LocalForward>{{std::nullopt, 1, "a", 1}}, kTunnelsLocal),
                              kTunnelsRemote, kTunnelsDynamic)}},
        CliCase{"MinusGWinsOverGatewayPortsNo",
                {"-oGatewayPorts=no", "-g", "-D", "1080", "host"},
                Want{kHostUrl, "carol", std::nullopt, false, std::nullopt,
                     forwards({}, {}, {{std::nullopt, 1080}}, std::nullopt, true, false, true)}},
        CliCase{"ClearAllForwardingsDropsTheProfilesToo",
                {"-L", "1:a:1", "-oClearAllForwardings=yes", "tunnels", "id"},
                Want{kHostUrl, "admin", run("id"), false, std::nullopt,
                     forwards({}, {}, {}, std::nullopt, true, true, true)}},
        // -W: standard input and output, no shell; it implies
        // ExitOnForwardFailure and ClearAllForwardings unless given.
        CliCase{"StdioForwardAsAProxyCommand",
                {"-W", "[2001:db8::1]:22", "--url", "ws://10.0.0.1:9"},
                Want{"ws://10.0.0.1:9", "admin", std::nullopt, false, std::nullopt,
                     forwards({}, {}, {}, StdioForward{"2001:db8::1", 22}, false, true)}},
        CliCase{"StdioForwardClearsTheProfilesUnlessTold",
                {"-Wtarget:22", "tunnels"},
                Want{kHostUrl, "admin", std::nullopt, false, std::nullopt,
                     forwards({}, {}, {}, StdioForward{"target", 22}, false, true, true)}},
        CliCase{"StdioForwardKeepsThemWhenTold",
                {"-W", "target:22", "-N", "-o", "ClearAllForwardings=no", "-oExitOnForwardFailure=no", "tunnels"},
                Want{kHostUrl, "admin", std::nullopt, false, std::nullopt,
                     forwards(kTunnelsLocal, kTunnelsRemote, kTunnelsDynamic, StdioForward{"target", 22}, false, false,
                              true)}},
        // Refused: a command with -N or -W, a second -W, bad texts.
        CliCase{"NoShellWithACommand", {"-N", "host", "id"}, std::nullopt, {}, "-N runs no COMMAND"},
        CliCase{"StdioForwardWithACommand", {"-W", "target:22", "host", "id"}, std::nullopt, {}, "-W forwards standard input and output: it runs no COMMAND"},
        CliCase{"StdioForwardTwice", {"-W", "a:22", "-W", "b:22", "host"}, std::nullopt, {}, "-W: given twice ('a:22' and 'b:22')"},
        CliCase{"BadLocalForward", {"-L", "8080:db", "host"}, std::nullopt, {}, "-L: bad local forwarding '8080:db'"},
        CliCase{"BadRemoteForward", {"-R", "/tmp/socket:db:5432", "host"}, std::nullopt, {}, "-R: bad remote forwarding '/tmp/socket:db:5432'"},
        CliCase{"BadDynamicForward", {"-D", "socks", "host"}, std::nullopt, {}, "-D: bad dynamic forwarding 'socks'"},
        CliCase{"BadStdioForward", {"-W", "target", "host"}, std::nullopt, {}, "-W: bad stdio forwarding 'target'"},
        CliCase{"BadForwardingOption", {"-o", "GatewayPorts maybe", "host"}, std::nullopt, {}, "-o: invalid value 'maybe' for GatewayPorts"},
        CliCase{"BadClearAllForwardings", {"-oClearAllForwardings=always", "host"}, std::nullopt, {}, "-o: invalid value 'always' for ClearAllForwardings"}),
    case_name);

// The password before the command is taken out of argv; the command's own
// words are the command's, untouched.
TEST(ClientParseArgsArgv, OnlyTheOptionsAreScrubbed) {
    const WithoutVondikVariables clean;
    std::vector<std::string> words = {"vondik-client", "--url", "ws://127.0.0.1:1", "--password", "pw", "mysql",
                                      "--password",    "db"};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    auto got = parse_args(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(std::holds_alternative<Args>(got));
    const Args& args = std::get<Args>(got);
    EXPECT_EQ(args.password->view(), "pw");
    ASSERT_TRUE(args.command);
    EXPECT_EQ(args.command->text, "mysql --password db");
    EXPECT_EQ(std::string(argv[4]), "");  // overwritten with zero bytes
    EXPECT_EQ(std::string(argv[7]), "db");
}

}  // namespace
