#pragma once
// What both programs' command lines share: the environment fallbacks, the
// UTF-8 rule for values, secrets taken out of the parser, and the exit
// status of a command line that ends the program.

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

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
// byte from the peer; 0, the default, is off. `text` receives the value.
CLI::Option* add_keepalive_option(CLI::App& app, std::string& text, const std::string& help);
// The value of that option, checked (CLI::ValidationError).
[[nodiscard]] std::chrono::seconds keepalive_from(const std::string& text);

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

// Where a secret comes from: its value option (--password) or its file option
// (--password-file). The command line wins over the environment; both at the
// same level is an error (CLI::ValidationError).
enum class SecretFrom { Nowhere, Value, File };
[[nodiscard]] SecretFrom choose_secret(int argc, char** argv, const CLI::Option& value, const CLI::Option& file);

// The file options both programs offer for their secrets, --password-file
// (VONDIK_PASSWORD_FILE) and --e2ee-key-file (VONDIK_E2EE_KEY_FILE). The
// files are read with secret_from_file; `rule` ends their help texts.
struct SecretFileOptions {
    CLI::Option* password;
    CLI::Option* e2ee_key;
};
[[nodiscard]] SecretFileOptions add_secret_file_options(CLI::App& app, const std::string& rule);

// The secret in the file named by `file`'s result, checked like any other
// value (CLI::ValidationError naming the option).
[[nodiscard]] SecretString secret_from_file(const CLI::Option& file, bool private_only);

}  // namespace vondik::cli
