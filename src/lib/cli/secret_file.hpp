#pragma once
// Secrets kept in files (a password file, a systemd credential), so that they
// appear neither on a command line nor in an environment.

#include <string>
#include <string_view>

#include "result.hpp"
#include "secret.hpp"

namespace vondik::cli {

// The secret in the file at `path`: one line, its trailing newline removed
// (an empty file is an empty secret). With `private_only`, a file that its
// group or others may read is refused.
[[nodiscard]] Result<SecretString> read_secret_file(const std::string& path, bool private_only);

// Whether `option` ("--name") was given on the command line, as "--name
// value" or "--name=value" (not through its environment variable).
[[nodiscard]] bool on_command_line(int argc, char** argv, std::string_view option);

}  // namespace vondik::cli
