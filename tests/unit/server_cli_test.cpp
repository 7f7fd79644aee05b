// The server's command line as parse_args reads it: the forwarding policy
// from its four options and their variables. (The real binary's exit
// statuses and messages are in tests/e2e/server_cli_test.cpp.)

#include "vondik-server/cli.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "without_vondik_variables.hpp"

namespace {

using namespace vondik::forward;
using vondik::server::Args;
using vondik::server::CliExit;
using vondik::test::WithoutVondikVariables;

struct PolicyCase {
    const char* name;
    std::vector<std::string> args;  // after --password x
    std::map<std::string, std::string> env;
    AllowForwarding allow;
    PermitOpen permit_open;
    PermitListen permit_listen;
    GatewayPorts gateway_ports;
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

std::string policy_case_name(const ::testing::TestParamInfo<PolicyCase>& info) { return info.param.name; }

// parse_args on these words and variables, with what it prints on standard
// error.
struct Parsed {
    std::variant<Args, CliExit> result;
    std::string error;
};

Parsed parse_server(std::vector<std::string> words, const std::map<std::string, std::string>& env) {
    const WithoutVondikVariables clean;
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    words.insert(words.begin(), {"vondik-server", "--password", "x"});
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    std::ostringstream error;
    std::streambuf* const cerr = std::cerr.rdbuf(error.rdbuf());
    auto result = vondik::server::parse_args(static_cast<int>(argv.size()), argv.data());
    std::cerr.rdbuf(cerr);
    return Parsed{std::move(result), error.str()};
}

class ServerCliForwarding : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(ServerCliForwarding, ReadsThePolicy) {
    const auto& c = GetParam();
    const auto parsed = parse_server(c.args, c.env);
    ASSERT_TRUE(std::holds_alternative<Args>(parsed.result)) << parsed.error;
    const Policy& policy = std::get<Args>(parsed.result).forwarding;
    EXPECT_EQ(policy.allow, c.allow);
    EXPECT_TRUE(policy.permit_open == c.permit_open);
    EXPECT_TRUE(policy.permit_listen == c.permit_listen);
    EXPECT_EQ(policy.gateway_ports, c.gateway_ports);
}

const PermitOpen kAnyOpen = PermitOpen::any();
const PermitListen kAnyListen = PermitListen::any();

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerCliForwarding,
    ::testing::Values(
        // By default everything, with listeners on loopback.
        PolicyCase{"Defaults", {}, {}, AllowForwarding::All, kAnyOpen, kAnyListen, GatewayPorts::No},
        // Each option, and its variable.
        PolicyCase{"AllowForwardingOption",
                   {"--allow-forwarding", "local"},
                   {},
                   AllowForwarding::Local,
                   kAnyOpen,
                   kAnyListen,
                   GatewayPorts::No},
        PolicyCase{"AllowForwardingVariable",
                   {},
                   {{"VONDIK_ALLOW_FORWARDING", "No"}},
                   AllowForwarding::None,
                   kAnyOpen,
                   kAnyListen,
                   GatewayPorts::No},
        PolicyCase{"GatewayPortsOption",
                   {"--gateway-ports=clientspecified"},
                   {},
                   AllowForwarding::All,
                   kAnyOpen,
                   kAnyListen,
                   GatewayPorts::ClientSpecified},
        PolicyCase{"GatewayPortsVariable",
                   {},
                   {{"VONDIK_GATEWAY_PORTS", "yes"}},
                   AllowForwarding::All,
                   kAnyOpen,
                   kAnyListen,
                   GatewayPorts::Yes},
        // The repeatable ones: repeated, or several in one value separated
        // by blanks or commas; in their variables the same.
        PolicyCase{"PermitOpenRepeated",
                   {"--permit-open", "db.internal:5432", "--permit-open", "[::1]:*"},
                   {},
                   AllowForwarding::All,
                   PermitOpen::only({{"db.internal", 5432}, {"::1", std::nullopt}}),
                   kAnyListen,
                   GatewayPorts::No},
        PolicyCase{"PermitOpenVariableWithCommasAndBlanks",
                   {},
                   {{"VONDIK_PERMIT_OPEN", "db:5432,web:80 *:443"}},
                   AllowForwarding::All,
                   PermitOpen::only({{"db", 5432}, {"web", 80}, {std::nullopt, 443}}),
                   kAnyListen,
                   GatewayPorts::No},
        PolicyCase{"PermitOpenNone",
                   {"--permit-open", "none"},
                   {},
                   AllowForwarding::All,
                   PermitOpen::only({}),
                   kAnyListen,
                   GatewayPorts::No},
        PolicyCase{"PermitListenRepeatedInOneValue",
                   {"--permit-listen", "8080 localhost:9000,10.0.0.*:*"},
                   {},
                   AllowForwarding::All,
                   kAnyOpen,
                   PermitListen::only({{std::nullopt, 8080}, {"localhost", 9000}, {"10.0.0.*", std::nullopt}}),
                   GatewayPorts::No},
        PolicyCase{"PermitListenVariable",
                   {},
                   {{"VONDIK_PERMIT_LISTEN", "none"}},
                   AllowForwarding::All,
                   kAnyOpen,
                   PermitListen::only({}),
                   GatewayPorts::No},
        // The command line wins over the variable.
        PolicyCase{
            "OptionsWinOverVariables",
            {"--allow-forwarding", "remote", "--permit-listen", "any", "--permit-open", "db:1"},
            {{"VONDIK_ALLOW_FORWARDING", "no"}, {"VONDIK_PERMIT_LISTEN", "none"}, {"VONDIK_PERMIT_OPEN", "none"}},
            AllowForwarding::Remote,
            PermitOpen::only({{"db", 1}}),
            kAnyListen,
            GatewayPorts::No}),
    policy_case_name);

// A bad value is a usage error (status 2) whose message names the option
// and the value, from the command line or from the variable.
TEST(ServerCliForwarding, BadValuesAreUsageErrorsNamingTheOptionAndTheValue) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {{"--allow-forwarding", "sometimes"},
              {},
              "--allow-forwarding: invalid value 'sometimes': expected yes, local, remote or no"},
             {{}, {{"VONDIK_ALLOW_FORWARDING", ""}}, "--allow-forwarding: invalid value ''"},
             {{"--gateway-ports", "all"}, {}, "--gateway-ports: invalid value 'all'"},
             {{}, {{"VONDIK_GATEWAY_PORTS", "true"}}, "--gateway-ports: invalid value 'true'"},
             {{"--permit-open", "db"}, {}, "--permit-open: bad entry 'db': expected host:port, any or none"},
             {{}, {{"VONDIK_PERMIT_OPEN", "db:5432,db:http"}}, "--permit-open: bad entry 'db:http'"},
             {{}, {{"VONDIK_PERMIT_OPEN", ""}}, "--permit-open: empty value"},
             {{"--permit-open", "any", "--permit-open", "db:1"}, {}, "--permit-open: 'any' and 'none' stand alone"},
             {{"--permit-listen", "localhost:65536"}, {}, "--permit-listen: bad entry 'localhost:65536'"},
             {{}, {{"VONDIK_PERMIT_LISTEN", "none 8080"}}, "--permit-listen: 'any' and 'none' stand alone"},
         }) {
        const auto parsed = parse_server(c.args, c.env);
        ASSERT_TRUE(std::holds_alternative<CliExit>(parsed.result)) << c.error;
        EXPECT_EQ(std::get<CliExit>(parsed.result).status, 2) << c.error;
        EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
    }
}

}  // namespace
