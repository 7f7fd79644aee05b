#pragma once
// The client's command line, with VONDIK_ environment fallbacks.

#include <optional>
#include <string>
#include <variant>

namespace vondik::client {

struct Args {
    std::string url;
    std::string username;
    std::optional<std::string> password;  // absent: ask at the prompt
    std::optional<std::string> e2ee_key;  // absent: the password is the key
};

// The program should exit with this status (help: 0, bad command line: 2);
// the text has already been printed.
struct CliExit {
    int status;
};

// Parses argv and the environment. On success the values of --password and
// --e2ee-key are overwritten in argv.
[[nodiscard]] std::variant<Args, CliExit> parse_args(int argc, char** argv);

}  // namespace vondik::client
