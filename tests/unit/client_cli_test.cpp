#include "vondik-client/cli.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace {

using vondik::client::Args;
using vondik::client::CliExit;
using vondik::client::parse_args;
using vondik::protocol::RemoteCommand;

// What parse_args should give; the rest of Args is the business of other
// tests.
struct Want {
    std::string url;
    std::string username;
    std::optional<RemoteCommand> command = std::nullopt;  // absent: the interactive shell
    bool batch = false;
    std::optional<std::string> password = std::nullopt;
};

struct CliCase {
    const char* name;
    std::vector<std::string> args;  // after "vondik-client --hosts-file PATH"
    std::optional<Want> want;       // absent: a bad command line, status 2
    std::map<std::string, std::string> env = {};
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
)";

const std::string kHostUrl = "ws://127.0.0.1:7681";
const std::string kWorkUrl = "wss://shell.example.com:8443/vondik?via=proxy";

// No VONDIK_ variable (they would change what parse_args gives) for the
// length of a scope, then the variables as they were.
class WithoutVondikVariables {
public:
    WithoutVondikVariables() {
        for (const auto& [name, value] : vondik_variables()) {
            saved_.emplace_back(name, value);
            ::unsetenv(name.c_str());
        }
    }
    ~WithoutVondikVariables() {
        for (const auto& [name, value] : vondik_variables()) ::unsetenv(name.c_str());
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    WithoutVondikVariables(const WithoutVondikVariables&) = delete;
    WithoutVondikVariables& operator=(const WithoutVondikVariables&) = delete;

private:
    static std::vector<std::pair<std::string, std::string>> vondik_variables() {
        std::vector<std::pair<std::string, std::string>> found;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const auto eq = entry.find('=');
            if (entry.rfind("VONDIK_", 0) == 0 && eq != std::string::npos) {
                found.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
            }
        }
        return found;
    }

    std::vector<std::pair<std::string, std::string>> saved_;
};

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

    const auto got = parse(words);
    if (!c.want) {
        ASSERT_TRUE(std::holds_alternative<CliExit>(got)) << "parsed, url " << std::get<Args>(got).url;
        EXPECT_EQ(std::get<CliExit>(got).status, 2);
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

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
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
                {{"VONDIK_PASSWORD", "given"}}}),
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
