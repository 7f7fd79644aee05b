#include "cli/common.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

using namespace vondik;

// Parses `args` with one option, --secret, and returns the app.
struct SecretApp {
    CLI::App app{"test"};
    std::string parsed;
    CLI::Option* option = app.add_option("--secret", parsed);

    void parse(std::vector<std::string> args) {
        std::reverse(args.begin(), args.end());  // CLI11 takes them last first
        app.parse(args);
        option->results(parsed);
    }
};

TEST(CliCommon, TakeSecretWipesTheParsersCopies) {
    SecretApp s;
    s.parse({"--secret", "hunter2-hunter2-hunter2"});
    const SecretString secret = cli::take_secret(*s.option, s.parsed);
    EXPECT_EQ(secret, "hunter2-hunter2-hunter2");
    EXPECT_TRUE(s.parsed.empty());
    ASSERT_EQ(s.option->results().size(), 1u);
    EXPECT_EQ(s.option->results()[0], std::string(23, '\0'));
}

TEST(CliCommon, EveryValueMustBeUtf8) {
    const std::string good = "grüße";
    const std::string bad = "\xff";
    EXPECT_NO_THROW(cli::require_utf8({{"--a", &good}}));
    try {
        cli::require_utf8({{"--a", &good}, {"--b", &bad}});
        FAIL() << "no error for a value that is not UTF-8";
    } catch (const CLI::ValidationError& e) {
        EXPECT_NE(std::string(e.what()).find("--b"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("value is not valid UTF-8"), std::string::npos) << e.what();
    }
}

}  // namespace
