#include "host_profile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using vondik::client::HostProfile;
using vondik::client::load_host_profile;
using vondik::client::parse_host_profile;

const std::string kFile = "/home/alice/.config/vondik/hosts.toml";

struct ParseCase {
    const char* name;
    std::string text;
    std::string host;
    std::optional<HostProfile> want;  // absent: an error
    std::string error;                // the start of the error's message
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

std::string case_name(const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; }

class HostProfileParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(HostProfileParse, GivesTheNamedHostOrSaysWhatIsWrong) {
    const ParseCase& c = GetParam();
    const auto got = parse_host_profile(c.text, kFile, c.host, "/home/alice");
    if (!c.want) {
        ASSERT_FALSE(got) << "url=" << got->url;
        EXPECT_EQ(std::string(got.error().message()).rfind(c.error, 0), 0u) << got.error().message();
        return;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->url, c.want->url);
    EXPECT_EQ(got->username, c.want->username);
    EXPECT_EQ(got->e2ee_key_file, c.want->e2ee_key_file);
    EXPECT_EQ(got->ca_files, c.want->ca_files);
    EXPECT_EQ(got->system_roots, c.want->system_roots);
    EXPECT_EQ(got->pins, c.want->pins);
    EXPECT_EQ(got->proxy, c.want->proxy);
    EXPECT_EQ(got->proxy_password_file, c.want->proxy_password_file);
    EXPECT_EQ(got->password_file, c.want->password_file);
    EXPECT_EQ(got->forwards.local, c.want->forwards.local);
    EXPECT_EQ(got->forwards.remote, c.want->forwards.remote);
    EXPECT_EQ(got->forwards.dynamic, c.want->forwards.dynamic);
    EXPECT_EQ(got->forwards.exit_on_forward_failure, c.want->forwards.exit_on_forward_failure);
    EXPECT_EQ(got->forwards.gateway_ports, c.want->forwards.gateway_ports);
    EXPECT_EQ(got->forwards.clear_all_forwardings, c.want->forwards.clear_all_forwardings);
}

// A profile of the URL "ws://a" with these forwarding keys.
HostProfile forwarding_profile(vondik::forward::ForwardOptions forwards) {
    return HostProfile{.url = "ws://a",
                       .username = std::nullopt,
                       .e2ee_key_file = std::nullopt,
                       .ca_files = {},
                       .forwards = std::move(forwards)};
}

const std::string kTwoHosts = R"(
# home and work
[home]
url = "ws://127.0.0.1:7681"

[work]
url = "wss://shell.example.com/vondik"
username = "alice"
e2ee_key_file = "~/.config/vondik/work.key"
)";

INSTANTIATE_TEST_SUITE_P(
    Cases, HostProfileParse,
    ::testing::Values(
        ParseCase{"AllThreeKeys", kTwoHosts, "work",
                  HostProfile{"wss://shell.example.com/vondik", "alice", "/home/alice/.config/vondik/work.key", {}},
                  ""},
        ParseCase{"OnlyTheUrl", kTwoHosts, "home", HostProfile{"ws://127.0.0.1:7681", std::nullopt, std::nullopt, {}},
                  ""},
        ParseCase{"RelativeKeyFileBesideTheHostsFile", "[h]\nurl = \"ws://a\"\ne2ee_key_file = \"keys/h\"\n", "h",
                  HostProfile{"ws://a", std::nullopt, "/home/alice/.config/vondik/keys/h", {}}, ""},
        ParseCase{"AbsoluteKeyFileAsItIs", "[h]\nurl = \"ws://a\"\ne2ee_key_file = \"/etc/k\"\n", "h",
                  HostProfile{"ws://a", std::nullopt, "/etc/k", {}}, ""},
        ParseCase{"OneCaFile", "[h]\nurl = \"wss://a\"\nca_file = \"~/ca.pem\"\n", "h",
                  HostProfile{"wss://a", std::nullopt, std::nullopt, {"/home/alice/ca.pem"}}, ""},
        ParseCase{
            "CaFilesAsAList", "[h]\nurl = \"wss://a\"\nca_file = [\"/etc/a.pem\", \"b.pem\"]\n", "h",
            HostProfile{"wss://a", std::nullopt, std::nullopt, {"/etc/a.pem", "/home/alice/.config/vondik/b.pem"}}, ""},
        ParseCase{"ProxyAndItsPasswordFile",
                  "[h]\nurl = \"wss://a\"\nproxy = \"http://alice:pw@proxy:3128\"\n"
                  "proxy_password_file = \"proxy.password\"\n",
                  "h",
                  HostProfile{"wss://a",
                              std::nullopt,
                              std::nullopt,
                              {},
                              std::nullopt,
                              {},
                              vondik::SecretString("http://alice:pw@proxy:3128"),
                              "/home/alice/.config/vondik/proxy.password"},
                  ""},
        ParseCase{"PasswordFileBesideTheHostsFile",
                  "[a]\nurl = \"ws://a\"\npassword_file = \"a.password\"\n"
                  "[b]\nurl = \"ws://b\"\npassword_file = \"~/b.password\"\n",
                  "a",
                  HostProfile{"ws://a",
                              std::nullopt,
                              std::nullopt,
                              {},
                              std::nullopt,
                              {},
                              std::nullopt,
                              std::nullopt,
                              "/home/alice/.config/vondik/a.password"},
                  ""},
        ParseCase{"PasswordFileUnderHome",
                  "[a]\nurl = \"ws://a\"\npassword_file = \"a.password\"\n"
                  "[b]\nurl = \"ws://b\"\npassword_file = \"~/b.password\"\n",
                  "b",
                  HostProfile{"ws://b",
                              std::nullopt,
                              std::nullopt,
                              {},
                              std::nullopt,
                              {},
                              std::nullopt,
                              std::nullopt,
                              "/home/alice/b.password"},
                  ""},
        ParseCase{"PasswordFileNotAString", "[h]\nurl = \"ws://a\"\npassword_file = [\"a\"]\n", "h", std::nullopt,
                  kFile + ": [h]: password_file must be a string"},
        ParseCase{"ProxyNotAString", "[h]\nurl = \"wss://a\"\nproxy = 3128\n", "h", std::nullopt,
                  kFile + ": [h]: proxy must be a string"},
        ParseCase{"CaFileNotAString", "[h]\nurl = \"wss://a\"\nca_file = [\"a.pem\", 2]\n", "h", std::nullopt,
                  kFile + ": [h]: ca_file must be a string or a list of strings"},
        ParseCase{"TrustKeys", "[h]\nurl = \"wss://a\"\nsystem_roots = true\npin = [\"sha256//x\", \"sha256//y\"]\n",
                  "h", HostProfile{"wss://a", std::nullopt, std::nullopt, {}, true, {"sha256//x", "sha256//y"}}, ""},
        ParseCase{"OnePinAndNoSystemRoots", "[h]\nurl = \"wss://a\"\nsystem_roots = false\npin = \"sha256//x\"\n", "h",
                  HostProfile{"wss://a", std::nullopt, std::nullopt, {}, false, {"sha256//x"}}, ""},
        ParseCase{"SystemRootsNotABoolean", "[h]\nurl = \"wss://a\"\nsystem_roots = \"yes\"\n", "h", std::nullopt,
                  kFile + ": [h]: system_roots must be true or false"},
        ParseCase{"PinNotAString", "[h]\nurl = \"wss://a\"\npin = 5\n", "h", std::nullopt,
                  kFile + ": [h]: pin must be a string or a list of strings"},
        // The forwardings, each one or a list as its option writes it, and
        // the two flags.
        ParseCase{"ForwardingKeys",
                  "[h]\nurl = \"ws://a\"\nlocal_forward = [\"5432:db:5432\", \"[::1]:8080:web:80\"]\n"
                  "remote_forward = \"0:localhost:80\"\ndynamic_forward = [\"1080\"]\n"
                  "exit_on_forward_failure = true\ngateway_ports = false\n",
                  "h",
                  forwarding_profile({.exit_on_forward_failure = true,
                                      .gateway_ports = false,
                                      .local = {{std::nullopt, 5432, "db", 5432}, {"::1", 8080, "web", 80}},
                                      .remote = {{std::nullopt, 0, "localhost", 80}},
                                      .dynamic = {{std::nullopt, 1080}}}),
                  ""},
        ParseCase{"OneDynamicForwardWithAnAddress", "[h]\nurl = \"ws://a\"\ndynamic_forward = \"*:1080\"\n", "h",
                  forwarding_profile({.dynamic = {{"*", 1080}}}), ""},
        ParseCase{"BadLocalForwardNamesTheKeyAndTheText",
                  "[h]\nurl = \"ws://a\"\nlocal_forward = [\"5432:db:5432\", \"8080:web\"]\n", "h", std::nullopt,
                  kFile + ": [h]: local_forward: bad local forwarding '8080:web'"},
        ParseCase{"BadRemoteForward", "[h]\nurl = \"ws://a\"\nremote_forward = \"/tmp/s:db:1\"\n", "h", std::nullopt,
                  kFile + ": [h]: remote_forward: bad remote forwarding '/tmp/s:db:1'"},
        ParseCase{"BadDynamicForward", "[h]\nurl = \"ws://a\"\ndynamic_forward = \"socks\"\n", "h", std::nullopt,
                  kFile + ": [h]: dynamic_forward: bad dynamic forwarding 'socks'"},
        ParseCase{"ForwardNotAString", "[h]\nurl = \"ws://a\"\nlocal_forward = 8080\n", "h", std::nullopt,
                  kFile + ": [h]: local_forward must be a string or a list of strings"},
        ParseCase{"GatewayPortsNotABoolean", "[h]\nurl = \"ws://a\"\ngateway_ports = \"yes\"\n", "h", std::nullopt,
                  kFile + ": [h]: gateway_ports must be true or false"},
        ParseCase{"ExitOnForwardFailureNotABoolean", "[h]\nurl = \"ws://a\"\nexit_on_forward_failure = 1\n", "h",
                  std::nullopt, kFile + ": [h]: exit_on_forward_failure must be true or false"},
        ParseCase{"QuotedNameWithADot", "[\"db.prod\"]\nurl = \"ws://b\"\n", "db.prod",
                  HostProfile{"ws://b", std::nullopt, std::nullopt, {}}, ""},
        ParseCase{"UnknownName", kTwoHosts, "play", std::nullopt, "no host named \"play\" in " + kFile},
        ParseCase{"DottedNameIsNotANestedTable", "[db.prod]\nurl = \"ws://b\"\n", "db.prod", std::nullopt,
                  "no host named \"db.prod\""},
        ParseCase{"NoUrl", "[h]\nusername = \"u\"\n", "h", std::nullopt, kFile + ": [h] has no url"},
        ParseCase{"MisspelledKey", "[h]\nurl = \"ws://a\"\nuser = \"u\"\n", "h", std::nullopt,
                  kFile + ": [h]: unknown key user"},
        ParseCase{"NotAString", "[h]\nurl = 7681\n", "h", std::nullopt, kFile + ": [h]: url must be a string"},
        ParseCase{"NotATable", "h = \"ws://a\"\n", "h", std::nullopt, kFile + ": [h] is not a table"},
        ParseCase{"SyntaxErrorWithItsLine", "[h]\nurl = \"ws://a\n", "h", std::nullopt, kFile + ":2:"},
        ParseCase{"DuplicateTable", "[h]\nurl = \"ws://a\"\n[h]\nurl = \"ws://b\"\n", "h", std::nullopt,
                  kFile + ":3:"}),
    case_name);

TEST(HostProfileParse, TildeWithoutAHomeIsAnError) {
    const auto got = parse_host_profile("[h]\nurl = \"ws://a\"\ne2ee_key_file = \"~/k\"\n", kFile, "h", "");
    ASSERT_FALSE(got);
    EXPECT_NE(std::string(got.error().message()).find("no home directory"), std::string::npos);
}

// Sets or (nullptr) unsets a variable for the length of a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DefaultHostsFile, FollowsTheXdgBaseDirectories) {
    struct Case {
        const char* xdg;
        const char* home;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{
             {"/x/config", "/home/a", "/x/config/vondik/hosts.toml"},
             {nullptr, "/home/a", "/home/a/.config/vondik/hosts.toml"},
             {"", "/home/a", "/home/a/.config/vondik/hosts.toml"},
             {"relative/config", "/home/a", "/home/a/.config/vondik/hosts.toml"},
         }) {
        const ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        const ScopedEnv home("HOME", c.home);
        EXPECT_EQ(vondik::client::default_hosts_file(), c.want) << (c.xdg ? c.xdg : "(unset)");
    }
}

class HostsFile : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/vondik-hosts-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/hosts.toml";
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    void write(const std::string& text, mode_t mode) {
        std::ofstream(path_) << text;
        ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
    }

    std::string dir_;
    std::string path_;
};

TEST_F(HostsFile, ReadableByAllIsFineButWritableByOthersIsRefused) {
    for (const mode_t mode : {0600, 0644, 0444}) {
        write("[h]\nurl = \"ws://a\"\ne2ee_key_file = \"h.key\"\n", mode);
        const auto got = load_host_profile(path_, "h");
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->e2ee_key_file, dir_ + "/h.key");
    }
    for (const mode_t mode : {0620, 0602, 0666}) {
        write("[h]\nurl = \"ws://a\"\n", mode);
        const auto got = load_host_profile(path_, "h");
        ASSERT_FALSE(got) << std::oct << mode;
        EXPECT_EQ(std::string(got.error().message()), path_ +
                                                          " can be written by others than its owner: make it "
                                                          "private (chmod go-w " +
                                                          path_ + ")");
    }
}

TEST_F(HostsFile, MissingFileOrADirectoryIsAnError) {
    auto got = load_host_profile(path_, "h");
    ASSERT_FALSE(got);
    EXPECT_EQ(std::string(got.error().message()), "cannot read hosts file " + path_ + ": No such file or directory");
    got = load_host_profile(dir_, "h");
    ASSERT_FALSE(got);
    EXPECT_EQ(std::string(got.error().message()), dir_ + " is not a regular file");
}

}  // namespace
