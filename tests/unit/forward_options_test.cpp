// The forwarding lines of ssh's configuration, given with -o, read as
// ssh_config reads them.

#include "forward/forward_options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "forward_print.hpp"

namespace {

using namespace vondik::forward;

// One line as read_ssh_option gives it: the key in lower case, the arguments.
struct Line {
    std::string key;
    std::vector<std::string> arguments;
};

// The lines applied in order, or the message of the first that fails.
struct Applied {
    ForwardOptions options;
    std::string error;
};

Applied apply_lines(const std::vector<Line>& lines) {
    Applied applied;
    for (const auto& line : lines) {
        const auto known = apply_forward_option(line.key, line.arguments, applied.options);
        if (!known) {
            applied.error = std::string(known.error().message());
            break;
        }
        EXPECT_TRUE(*known) << line.key;
    }
    return applied;
}

TEST(ForwardOptions, YesNoKeysTheFirstCounts) {
    struct Case {
        std::vector<Line> lines;
        std::optional<bool> exit_on_failure;
        std::optional<bool> gateway_ports;
        std::optional<bool> clear_all;
    };
    for (const auto& c : std::vector<Case>{
             {{}, std::nullopt, std::nullopt, std::nullopt},
             {{{"exitonforwardfailure", {"yes"}}}, true, std::nullopt, std::nullopt},
             {{{"exitonforwardfailure", {"no"}}}, false, std::nullopt, std::nullopt},
             {{{"gatewayports", {"YES"}}}, std::nullopt, true, std::nullopt},
             {{{"gatewayports", {"true"}}}, std::nullopt, true, std::nullopt},
             {{{"gatewayports", {"False"}}}, std::nullopt, false, std::nullopt},
             {{{"clearallforwardings", {"yes"}}}, std::nullopt, std::nullopt, true},
             // The first value given counts, as in ssh.
             {{{"exitonforwardfailure", {"yes"}}, {"exitonforwardfailure", {"no"}}}, true, std::nullopt, std::nullopt},
             {{{"gatewayports", {"no"}}, {"gatewayports", {"yes"}}}, std::nullopt, false, std::nullopt},
             {{{"clearallforwardings", {"no"}}, {"clearallforwardings", {"yes"}}}, std::nullopt, std::nullopt, false},
         }) {
        const auto applied = apply_lines(c.lines);
        ASSERT_EQ(applied.error, "");
        EXPECT_EQ(applied.options.exit_on_forward_failure, c.exit_on_failure);
        EXPECT_EQ(applied.options.gateway_ports, c.gateway_ports);
        EXPECT_EQ(applied.options.clear_all_forwardings, c.clear_all);
    }
}

// -W implies ExitOnForwardFailure and ClearAllForwardings unless -o says otherwise.
TEST(ForwardOptions, StdioForwardImpliesExitAndClearUnlessGiven) {
    ForwardOptions none;
    EXPECT_FALSE(none.exits_on_failure(false));
    EXPECT_TRUE(none.exits_on_failure(true));
    EXPECT_FALSE(none.clears_all(false));
    EXPECT_TRUE(none.clears_all(true));
    const auto given = apply_lines({{"exitonforwardfailure", {"no"}}, {"clearallforwardings", {"no"}}});
    ASSERT_EQ(given.error, "");
    EXPECT_FALSE(given.options.exits_on_failure(true));
    EXPECT_FALSE(given.options.clears_all(true));
    const auto yes = apply_lines({{"exitonforwardfailure", {"yes"}}, {"clearallforwardings", {"yes"}}});
    EXPECT_TRUE(yes.options.exits_on_failure(false));
    EXPECT_TRUE(yes.options.clears_all(false));
}

TEST(ForwardOptions, ForwardingsInBothFormsAddUp) {
    const auto applied = apply_lines({
        {"localforward", {"8080", "localhost:80"}},  // ssh_config's two arguments
        {"localforward", {"127.0.0.1:8081:db:5432"}},  // -L's one
        {"localforward", {"[::1]:8082", "[::1]:80"}},
        {"remoteforward", {"0", "localhost:22"}},
        {"remoteforward", {"*:9000:h:1"}},
        {"dynamicforward", {"1080"}},
        {"dynamicforward", {"[::1]:1081"}},
    });
    ASSERT_EQ(applied.error, "");
    EXPECT_EQ(applied.options.local, (std::vector<LocalForward>{{std::nullopt, 8080, "localhost", 80},
                                                                {"127.0.0.1", 8081, "db", 5432},
                                                                {"::1", 8082, "::1", 80}}));
    EXPECT_EQ(applied.options.remote,
              (std::vector<RemoteForward>{{std::nullopt, 0, "localhost", 22}, {"*", 9000, "h", 1}}));
    EXPECT_EQ(applied.options.dynamic, (std::vector<DynamicForward>{{std::nullopt, 1080}, {"::1", 1081}}));
}

TEST(ForwardOptions, BadLinesNameTheKeyAndValue) {
    struct Case {
        Line line;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {{"gatewayports", {"maybe"}}, "invalid value 'maybe' for GatewayPorts: expected yes or no"},
             {{"exitonforwardfailure", {}}, "missing value for ExitOnForwardFailure: expected yes or no"},
             {{"clearallforwardings", {"yes", "no"}}, "more than one value for ClearAllForwardings: expected yes or no"},
             {{"localforward", {}}, "missing value for LocalForward"},
             {{"localforward", {"8080", "h:80", "x"}}, "too many values for LocalForward"},
             {{"localforward", {"8080"}},
              "LocalForward: bad local forwarding '8080': expected [bind_address:]port:host:hostport"},
             {{"localforward", {"8080", "/run/db.sock"}},
              "LocalForward: bad local forwarding '8080:/run/db.sock': Unix-domain sockets are not forwarded"},
             {{"remoteforward", {"8080"}},
              "RemoteForward: bad remote forwarding '8080': no destination host:hostport (a SOCKS proxy on the "
              "server's side is not offered)"},
             {{"remoteforward", {"8080", "h:0"}},
              "RemoteForward: bad remote forwarding '8080:h:0': bad host port '0' (expected a number from 1 to "
              "65535)"},
             {{"dynamicforward", {"1080", "x"}}, "too many values for DynamicForward"},
             {{"dynamicforward", {"0"}},
              "DynamicForward: bad dynamic forwarding '0': bad port '0' (expected a number from 1 to 65535)"},
         }) {
        SCOPED_TRACE(c.line.key);
        ForwardOptions options;
        const auto result = apply_forward_option(c.line.key, c.line.arguments, options);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_EQ(options, ForwardOptions{});  // nothing half applied
    }
}

TEST(ForwardOptions, OtherKeysAreNotForwardingAndChangeNothing) {
    for (const std::string key : {"user", "port", "requesttty", "forwardagent", "permitremoteopen"}) {
        ForwardOptions options;
        const auto result = apply_forward_option(key, {"yes"}, options);
        ASSERT_TRUE(result.has_value()) << key;
        EXPECT_FALSE(*result) << key;
        EXPECT_EQ(options, ForwardOptions{});
    }
}

}  // namespace
