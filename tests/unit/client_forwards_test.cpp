// What the client forwards, settled from its command line and its host
// profile as ssh settles its own.

#include "forward/client_forwards.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "forward_print.hpp"

namespace {

using namespace vondik::forward;

const LocalForward kCommandLineL{std::nullopt, 8080, "web", 80};
const LocalForward kProfileL{std::nullopt, 5432, "db", 5432};
const RemoteForward kCommandLineR{std::nullopt, 0, "localhost", 80};
const RemoteForward kProfileR{"*", 9000, "localhost", 9000};
const DynamicForward kCommandLineD{std::nullopt, 1080};
const DynamicForward kProfileD{"::1", 1081};
const StdioForward kTarget{"target", 22};

// A command line or a profile with one forwarding of each kind and the
// given flags.
ForwardOptions one_of_each(const LocalForward& l, const RemoteForward& r, const DynamicForward& d,
                           std::optional<bool> exit_on_failure = std::nullopt,
                           std::optional<bool> gateway_ports = std::nullopt,
                           std::optional<bool> clear_all = std::nullopt) {
    return ForwardOptions{exit_on_failure, gateway_ports, clear_all, {l}, {r}, {d}};
}

struct SettleCase {
    const char* name;
    ForwardRequest command_line;
    ForwardOptions profile;
    bool has_command;
    ClientForwards want;
};

void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }

std::string settle_case_name(const ::testing::TestParamInfo<SettleCase>& info) { return info.param.name; }

class SettleClientForwards : public ::testing::TestWithParam<SettleCase> {};

TEST_P(SettleClientForwards, AsSshSettlesThem) {
    const auto& c = GetParam();
    const auto got = settle_client_forwards(c.command_line, c.profile, c.has_command);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->local, c.want.local);
    EXPECT_EQ(got->remote, c.want.remote);
    EXPECT_EQ(got->dynamic, c.want.dynamic);
    EXPECT_EQ(got->stdio, c.want.stdio);
    EXPECT_EQ(got->execute, c.want.execute);
    EXPECT_EQ(got->exit_on_forward_failure, c.want.exit_on_forward_failure);
    EXPECT_EQ(got->gateway_ports, c.want.gateway_ports);
    EXPECT_EQ(got->any(), c.want.any());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettleClientForwards,
    ::testing::Values(
        SettleCase{"NothingAsked", {}, {}, false, ClientForwards{}},
        SettleCase{"NothingAskedWithACommand", {}, {}, true, ClientForwards{}},
        // The forwardings add up, the command line's first.
        SettleCase{"CommandLineThenProfile",
                   {one_of_each(kCommandLineL, kCommandLineR, kCommandLineD)},
                   one_of_each(kProfileL, kProfileR, kProfileD),
                   true,
                   ClientForwards{{kCommandLineL, kProfileL}, {kCommandLineR, kProfileR}, {kCommandLineD, kProfileD}}},
        // Of the flags the command line's counts when it gives one.
        SettleCase{"TheProfilesFlags",
                   {},
                   ForwardOptions{true, true, std::nullopt, {kProfileL}, {}, {}},
                   false,
                   ClientForwards{{kProfileL}, {}, {}, std::nullopt, true, true, true}},
        SettleCase{"TheCommandLinesFlagsCountFirst",
                   {ForwardOptions{false, false, std::nullopt, {}, {}, {}}},
                   ForwardOptions{true, true, std::nullopt, {kProfileL}, {}, {}},
                   false,
                   ClientForwards{{kProfileL}, {}, {}, std::nullopt, true, false, false}},
        // -g: every address, whatever GatewayPorts says.
        SettleCase{
            "MinusGOverGatewayPortsNo",
            {ForwardOptions{std::nullopt, false, std::nullopt, {kCommandLineL}, {}, {}}, std::nullopt, false, true},
            ForwardOptions{std::nullopt, false, std::nullopt, {}, {}, {}},
            false,
            ClientForwards{{kCommandLineL}, {}, {}, std::nullopt, true, false, true}},
        // ClearAllForwardings drops them all, the profile's too.
        SettleCase{"ClearAllForwardings",
                   {one_of_each(kCommandLineL, kCommandLineR, kCommandLineD, std::nullopt, std::nullopt, true)},
                   one_of_each(kProfileL, kProfileR, kProfileD, true),
                   true,
                   ClientForwards{{}, {}, {}, std::nullopt, true, true, false}},
        SettleCase{"ClearAllForwardingsNo",
                   {ForwardOptions{std::nullopt, std::nullopt, false, {kCommandLineL}, {}, {}}},
                   {},
                   false,
                   ClientForwards{{kCommandLineL}, {}, {}}},
        // -N: nothing run; only what is forwarded.
        SettleCase{"NoCommand",
                   {ForwardOptions{.local = {kCommandLineL}}, std::nullopt, true},
                   {},
                   false,
                   ClientForwards{{kCommandLineL}, {}, {}, std::nullopt, false}},
        SettleCase{
            "NoCommandAlone", {{}, std::nullopt, true}, {}, false, ClientForwards{{}, {}, {}, std::nullopt, false}},
        // -W: implies ExitOnForwardFailure and ClearAllForwardings unless
        // given (the command line's or the profile's); with -N all the same.
        SettleCase{"StdioImpliesExitAndClear",
                   {one_of_each(kCommandLineL, kCommandLineR, kCommandLineD), kTarget},
                   one_of_each(kProfileL, kProfileR, kProfileD),
                   false,
                   ClientForwards{{}, {}, {}, kTarget, false, true, false}},
        SettleCase{"StdioWithTheFlagsGiven",
                   {ForwardOptions{false, std::nullopt, false, {kCommandLineL}, {}, {}}, kTarget, true},
                   ForwardOptions{std::nullopt, std::nullopt, std::nullopt, {kProfileL}, {}, {}},
                   false,
                   ClientForwards{{kCommandLineL, kProfileL}, {}, {}, kTarget, false, false, false}},
        SettleCase{"StdioWithTheProfilesExitOnForwardFailure",
                   {{}, kTarget},
                   ForwardOptions{false, std::nullopt, std::nullopt, {}, {}, {}},
                   false,
                   ClientForwards{{}, {}, {}, kTarget, false, false, false}}),
    settle_case_name);

TEST(SettleClientForwards, ACommandWithNoShellOrStdioIsRefused) {
    struct Case {
        ForwardRequest command_line;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {{{}, std::nullopt, true}, "-N runs no COMMAND: give either, not both"},
             {{{}, kTarget, false},
              "-W forwards standard input and output: it runs no COMMAND (give the command without -W)"},
             {{{}, kTarget, true},
              "-W forwards standard input and output: it runs no COMMAND (give the command without -W)"},
         }) {
        const auto refused = settle_client_forwards(c.command_line, {}, true);
        ASSERT_FALSE(refused) << c.error;
        EXPECT_EQ(std::string(refused.error().message()), c.error);
        // Without the command, the same is fine.
        EXPECT_TRUE(settle_client_forwards(c.command_line, {}, false)) << c.error;
    }
}

}  // namespace
