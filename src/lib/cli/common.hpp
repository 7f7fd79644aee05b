#pragma once
// What both programs' command lines share: the environment fallbacks, the
// UTF-8 rule for values, secrets taken out of the parser, and the exit
// status of a command line that ends the program. Secret options are in
// secret_option.hpp, bounded numbers in number_option.hpp.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "cli/number_option.hpp"
#include "secret.hpp"

namespace vondik::cli {

// The program should exit with this status (help: 0, bad command line: 2);
// the text has already been printed.
struct CliExit {
    int status;
};

// --version: prints "PROGRAM VERSION" (the version this build was made
// from) and exits with status 0.
void add_version_flag(CLI::App& app, const std::string& program);

// The value of a whole-number option from `min` to `max`; otherwise a
// validation error "invalid value 'TEXT': expected EXPECTED".
[[nodiscard]] std::uint64_t whole_number(const std::string& option, const std::string& text, std::uint64_t min,
                                         std::uint64_t max, const std::string& expected);

// --keepalive-secs (VONDIK_KEEPALIVE_SECS): a ping after that many seconds
// without traffic, the connection lost after three times as many without a
// byte from the peer; 0, the default, is off; at most a day.
[[nodiscard]] WholeNumberSpec keepalive_option(std::string help);

// Prints what CLI11 has to say about `e` (the help, or the error) and gives
// the status: 0 for help, 2 for anything else. CLI11's own statuses (100 and
// more) are not used.
[[nodiscard]] CliExit exit_for(const CLI::App& app, const CLI::ParseError& e);

// CLI11 skips environment variables that are set but empty; here an empty
// value is still a value (an empty VONDIK_PASSWORD is an empty password).
// Call after App::parse.
void take_empty_env_values(CLI::App& app);

// Every text on the wire is UTF-8: throws CLI::ValidationError naming the
// first option whose value is not.
using NamedValue = std::pair<const char*, const std::string*>;
void require_utf8(std::initializer_list<NamedValue> values);

// The value of a secret option, taken out of `parsed` (which is wiped) and
// out of the parser's own copies of its results.
[[nodiscard]] SecretString take_secret(CLI::Option& option, std::string& parsed);

}  // namespace vondik::cli
