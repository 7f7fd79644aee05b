#include "cli/common.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/number_option.hpp"
#include "cli/secret_option.hpp"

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

// ---------------------------------------------------------------------------
// Secret options and number options, on a CLI::App as the programs use them

// A command line as main() receives it; the strings stay where the parser
// and the scrubbing can change them.
class Argv {
public:
    explicit Argv(std::vector<std::string> args) : args_(std::move(args)) {
        args_.insert(args_.begin(), "test");
        for (auto& a : args_) pointers_.push_back(a.data());
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(args_.size()); }
    char** argv() { return pointers_.data(); }
    // The argument as it is now, up to its original length.
    std::string at(std::size_t i) const { return args_[i + 1]; }
    std::size_t size() const { return args_.size() - 1; }

private:
    std::vector<std::string> args_;
    std::vector<char*> pointers_;
};

// The variables a case may set: all of them unset, then the case's set; as
// they were again at the end.
class ScopedEnv {
public:
    explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
        for (const char* name : kNames) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            ::unsetenv(name);
        }
        for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    static constexpr const char* kNames[] = {"VONDIK_T_SECRET", "VONDIK_T_SECRET_FILE", "CREDENTIALS_DIRECTORY",
                                             "VONDIK_T_N",      "VONDIK_T_COUNT",       "VONDIK_T_LIMIT"};
    std::map<std::string, std::optional<std::string>> saved_;
};

// "{dir}" in `text` replaced by `dir`.
std::string in_dir(std::string text, const std::string& dir) {
    for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + dir.size())) {
        text.replace(at, 5, dir);
    }
    return text;
}

// A directory of secret files, removed at the end.
class SecretFiles {
public:
    SecretFiles() {
        char dir[] = "/tmp/vondik-cli-XXXXXX";
        if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = dir;
        write("private", "from a file\n", 0600);
        write("shared", "shared\n", 0644);
        write("latin1", "caf\xe9\n", 0600);
        ::mkdir((dir_ + "/credentials").c_str(), 0700);
        ::mkdir((dir_ + "/no-credentials").c_str(), 0700);
        // As systemd grants it through an ACL: the mask shows as group bits.
        write("credentials/vondik-t", "from a credential", 0440);
    }
    ~SecretFiles() { std::filesystem::remove_all(dir_); }
    SecretFiles(const SecretFiles&) = delete;
    SecretFiles& operator=(const SecretFiles&) = delete;
    const std::string& dir() const { return dir_; }

private:
    void write(const std::string& name, const std::string& content, mode_t mode) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        ::chmod(path.c_str(), mode);
    }
    std::string dir_;
};

cli::SecretSpec test_secret(bool private_file, bool credential) {
    return cli::SecretSpec{.option = "--secret",
                           .variable = "VONDIK_T_SECRET",
                           .type_name = "SECRET",
                           .file_help = "the secret from this file",
                           .private_file = private_file,
                           .credential = credential ? "vondik-t" : ""};
}

struct SecretCase {
    const char* name;
    std::vector<std::string> args;  // "{dir}" is the directory of SecretFiles
    std::map<std::string, std::string> env;
    bool private_file;
    bool credential;       // the option takes the credential vondik-t
    cli::SecretFrom from;  // what choose() says, when it does not throw
    std::string want;      // the secret, "(none)", or "error: " and the whole error
};

void PrintTo(const SecretCase& c, std::ostream* os) { *os << c.name; }

class SecretOptionCases : public ::testing::TestWithParam<SecretCase> {};

TEST_P(SecretOptionCases, ChoosesTakesAndWipes) {
    const SecretCase& c = GetParam();
    const SecretFiles files;
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : c.env) env[name] = in_dir(value, files.dir());
    const ScopedEnv scoped(env);
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(in_dir(a, files.dir()));
    Argv argv(args);

    CLI::App app{"test"};
    auto [secret] = cli::add_secret_options(app, {test_secret(c.private_file, c.credential)});
    std::string got;
    try {
        app.parse(argv.argc(), argv.argv());
        cli::take_empty_env_values(app);
        EXPECT_EQ(secret.choose(argv.argc(), argv.argv()), c.from);
        const auto taken = secret.take(argv.argc(), argv.argv());
        got = taken ? std::string(taken->view()) : "(none)";
    } catch (const CLI::ParseError& e) {
        got = std::string("error: ") + e.what();
    }
    EXPECT_EQ(got, in_dir(c.want, files.dir()));
    if (got.rfind("error: ", 0) == 0) return;

    // Nothing of a value is left in the parser or in argv.
    for (const std::string& result : app.get_option("--secret")->results()) {
        EXPECT_EQ(result, std::string(result.size(), '\0'));
    }
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string arg = argv.at(i);
        if (arg.rfind("--secret=", 0) == 0) {
            EXPECT_EQ(arg.substr(9), std::string(arg.size() - 9, '\0')) << i;
        } else if (i > 0 && argv.at(i - 1) == "--secret") {
            EXPECT_EQ(arg, std::string(arg.size(), '\0')) << i;
        } else {
            EXPECT_EQ(arg, args[i]) << i;  // anything else is left as it was
        }
    }
    // Taken once.
    EXPECT_FALSE(secret.take(argv.argc(), argv.argv()));
}

using F = cli::SecretFrom;
INSTANTIATE_TEST_SUITE_P(
    Cli, SecretOptionCases,
    ::testing::Values(
        SecretCase{"value", {"--secret", "s3cret"}, {}, true, false, F::Value, "s3cret"},
        SecretCase{"value_with_equals", {"--secret=s3cret"}, {}, true, false, F::Value, "s3cret"},
        SecretCase{"value_from_env", {}, {{"VONDIK_T_SECRET", "from env"}}, true, false, F::Value, "from env"},
        // An empty variable is an empty secret, not none.
        SecretCase{"empty_value_from_env", {}, {{"VONDIK_T_SECRET", ""}}, true, false, F::Value, ""},
        SecretCase{"file", {"--secret-file", "{dir}/private"}, {}, true, false, F::File, "from a file"},
        SecretCase{
            "file_from_env", {}, {{"VONDIK_T_SECRET_FILE", "{dir}/private"}}, true, false, F::File, "from a file"},
        SecretCase{"command_line_value_over_env_file",
                   {"--secret", "s3cret"},
                   {{"VONDIK_T_SECRET_FILE", "{dir}/private"}},
                   true,
                   false,
                   F::Value,
                   "s3cret"},
        SecretCase{"command_line_file_over_env_value",
                   {"--secret-file={dir}/private"},
                   {{"VONDIK_T_SECRET", "from env"}},
                   true,
                   false,
                   F::File,
                   "from a file"},
        SecretCase{"value_and_file_on_the_command_line",
                   {"--secret", "s3cret", "--secret-file", "{dir}/private"},
                   {},
                   true,
                   false,
                   F::Nowhere,
                   "error: --secret-file: cannot be given together with --secret"},
        SecretCase{"value_and_file_in_env",
                   {},
                   {{"VONDIK_T_SECRET", "from env"}, {"VONDIK_T_SECRET_FILE", "{dir}/private"}},
                   true,
                   false,
                   F::Nowhere,
                   "error: VONDIK_T_SECRET_FILE: cannot be set together with VONDIK_T_SECRET"},
        SecretCase{"shared_file_refused",
                   {"--secret-file", "{dir}/shared"},
                   {},
                   true,
                   false,
                   F::Nowhere,
                   "error: --secret-file: {dir}/shared can be read by others than its owner: make it private "
                   "(chmod 600 {dir}/shared)"},
        SecretCase{"shared_file_allowed", {"--secret-file", "{dir}/shared"}, {}, false, false, F::File, "shared"},
        SecretCase{"missing_file",
                   {"--secret-file", "{dir}/missing"},
                   {},
                   true,
                   false,
                   F::Nowhere,
                   "error: --secret-file: cannot read {dir}/missing"},
        SecretCase{"file_not_utf8",
                   {"--secret-file", "{dir}/latin1"},
                   {},
                   true,
                   false,
                   F::Nowhere,
                   "error: --secret-file: {dir}/latin1 is not valid UTF-8"},
        SecretCase{"value_not_utf8",
                   {"--secret", "caf\xe9"},
                   {},
                   true,
                   false,
                   F::Value,
                   "error: --secret: value is not valid UTF-8"},
        SecretCase{"credential",
                   {},
                   {{"CREDENTIALS_DIRECTORY", "{dir}/credentials"}},
                   true,
                   true,
                   F::Credential,
                   "from a credential"},
        SecretCase{"value_over_credential",
                   {"--secret", "s3cret"},
                   {{"CREDENTIALS_DIRECTORY", "{dir}/credentials"}},
                   true,
                   true,
                   F::Value,
                   "s3cret"},
        SecretCase{"env_file_over_credential",
                   {},
                   {{"VONDIK_T_SECRET_FILE", "{dir}/private"}, {"CREDENTIALS_DIRECTORY", "{dir}/credentials"}},
                   true,
                   true,
                   F::File,
                   "from a file"},
        SecretCase{"credential_not_taken",
                   {},
                   {{"CREDENTIALS_DIRECTORY", "{dir}/credentials"}},
                   true,
                   false,
                   F::Nowhere,
                   "(none)"},
        SecretCase{"no_such_credential",
                   {},
                   {{"CREDENTIALS_DIRECTORY", "{dir}/no-credentials"}},
                   true,
                   true,
                   F::Nowhere,
                   "(none)"},
        SecretCase{"nowhere", {}, {}, true, true, F::Nowhere, "(none)"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SecretOption, ValueOptionsComeFirstInHelpThenFileOptions) {
    CLI::App app{"test"};
    auto [a, b] = cli::add_secret_options(
        app, {cli::SecretSpec{.option = "--alpha", .variable = "VONDIK_ALPHA", .type_name = "A", .file_help = "fa"},
              cli::SecretSpec{.option = "--beta", .variable = "VONDIK_BETA", .type_name = "B", .file_help = "fb"}});
    std::vector<std::string> names;
    for (const CLI::Option* o : app.get_options()) {
        if (o->get_name() != "--help") names.push_back(o->get_name() + " " + o->get_envname());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"--alpha VONDIK_ALPHA", "--beta VONDIK_BETA",
                                               "--alpha-file VONDIK_ALPHA_FILE", "--beta-file VONDIK_BETA_FILE"}));
}

TEST(SecretOption, AValueNeverTakenIsWipedWhenTheOptionGoes) {
    Argv argv({"--secret", "s3cret-value", "--bogus"});
    CLI::App app{"test"};
    {
        auto [secret] = cli::add_secret_options(app, {test_secret(true, false)});
        EXPECT_THROW(app.parse(argv.argc(), argv.argv()), CLI::ExtrasError);
        ASSERT_EQ(app.get_option("--secret")->results(), std::vector<std::string>{"s3cret-value"});
    }
    EXPECT_EQ(app.get_option("--secret")->results(), std::vector<std::string>{std::string(12, '\0')});
}

struct NumberCase {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;  // "n=N count=C limit=L", or "error: " and the whole error
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class WholeNumberOptionCases : public ::testing::TestWithParam<NumberCase> {};

TEST_P(WholeNumberOptionCases, ChecksTheRangeAndTheText) {
    const NumberCase& c = GetParam();
    const ScopedEnv scoped(c.env);
    Argv argv(c.args);
    CLI::App app{"test"};
    const cli::WholeNumberOption<std::chrono::seconds> n(app, {.option = "--n",
                                                               .variable = "VONDIK_T_N",
                                                               .type_name = "SECONDS",
                                                               .fallback = 5,
                                                               .min = 0,
                                                               .max = 60,
                                                               .unit = "seconds",
                                                               .zero_is_off = true});
    const cli::WholeNumberOption<std::size_t> count(
        app, {.option = "--count", .variable = "VONDIK_T_COUNT", .type_name = "N", .fallback = 128, .min = 1});
    const cli::WholeNumberOption<std::uint64_t> limit(app, {.option = "--limit",
                                                            .variable = "VONDIK_T_LIMIT",
                                                            .type_name = "BYTES",
                                                            .fallback = 4096,
                                                            .min = 4096,
                                                            .max = std::numeric_limits<std::uint64_t>::max(),
                                                            .unit = "bytes"});
    std::string got;
    try {
        app.parse(argv.argc(), argv.argv());
        cli::take_empty_env_values(app);
        got = "n=" + std::to_string(n.value().count()) + " count=" + std::to_string(count.value()) +
              " limit=" + std::to_string(limit.value());
    } catch (const CLI::ParseError& e) {
        got = std::string("error: ") + e.what();
    }
    EXPECT_EQ(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, WholeNumberOptionCases,
    ::testing::Values(
        NumberCase{"defaults", {}, {}, "n=5 count=128 limit=4096"},
        NumberCase{"command_line",
                   {"--n", "60", "--count=1", "--limit", "18446744073709551615"},
                   {},
                   "n=60 count=1 limit=18446744073709551615"},
        NumberCase{"env",
                   {},
                   {{"VONDIK_T_N", "0"}, {"VONDIK_T_COUNT", "18446744073709551615"}},
                   "n=0 count=18446744073709551615 limit=4096"},
        NumberCase{"command_line_over_env", {"--n", "7"}, {{"VONDIK_T_N", "9"}}, "n=7 count=128 limit=4096"},
        NumberCase{"above_max",
                   {"--n", "61"},
                   {},
                   "error: --n: invalid value '61': expected a whole number of seconds from 0 (off) to 60"},
        NumberCase{
            "below_min", {"--count", "0"}, {}, "error: --count: invalid value '0': expected a whole number from 1"},
        NumberCase{"below_min_with_unit",
                   {"--limit", "4095"},
                   {},
                   "error: --limit: invalid value '4095': expected a whole number of bytes from 4096 to "
                   "18446744073709551615"},
        NumberCase{"too_large_for_the_type",
                   {"--count", "18446744073709551616"},
                   {},
                   "error: --count: invalid value '18446744073709551616': expected a whole number from 1"},
        NumberCase{"negative",
                   {"--n", "-1"},
                   {},
                   "error: --n: invalid value '-1': expected a whole number of seconds from 0 (off) to 60"},
        NumberCase{"with_a_unit",
                   {"--n", "5s"},
                   {},
                   "error: --n: invalid value '5s': expected a whole number of seconds from 0 (off) to 60"},
        NumberCase{"fraction",
                   {"--n", "1.5"},
                   {},
                   "error: --n: invalid value '1.5': expected a whole number of seconds from 0 (off) to 60"},
        NumberCase{
            "plus_sign", {"--count", "+5"}, {}, "error: --count: invalid value '+5': expected a whole number from 1"},
        NumberCase{"hexadecimal",
                   {"--count", "0x10"},
                   {},
                   "error: --count: invalid value '0x10': expected a whole number from 1"},
        NumberCase{"bad_text_from_env_names_the_option",
                   {},
                   {{"VONDIK_T_COUNT", "many"}},
                   "error: --count: invalid value 'many': expected a whole number from 1"},
        NumberCase{"empty_env",
                   {},
                   {{"VONDIK_T_N", ""}},
                   "error: --n: invalid value '': expected a whole number of seconds from 0 (off) to 60"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(WholeNumberOption, HelpShowsTheTypeTheDefaultAndTheVariable) {
    CLI::App app{"test"};
    const cli::WholeNumberOption<std::size_t> count(
        app,
        {.option = "--count", .variable = "VONDIK_T_COUNT", .type_name = "N", .help = "how many", .fallback = 128});
    const std::string help = app.help();
    EXPECT_NE(help.find("--count N=128 (Env:VONDIK_T_COUNT)"), std::string::npos) << help;
    EXPECT_NE(help.find("how many"), std::string::npos) << help;
}

}  // namespace
