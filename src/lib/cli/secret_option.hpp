#pragma once
// A secret option (the password, the end-to-end key): one secret that may be
// given as a value (--password, VONDIK_PASSWORD), as a file holding it
// (--password-file, VONDIK_PASSWORD_FILE) or as a systemd credential.
//
// Precedence: the command line wins over the environment; a value and a file
// at the same level is an error; with neither, the credential, when the
// program takes one. A file is one line; a private file is refused when its
// group or others may read it. The value is taken out of the parser's copies
// and wiped, and its text in argv is overwritten, so /proc/PID/cmdline no
// longer shows it. Whatever happens, the parser's copies of the value are
// wiped when the SecretOption goes.

#include <CLI/CLI.hpp>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "secret.hpp"

namespace vondik::cli {

// Where a secret came from.
enum class SecretFrom { Nowhere, Value, File, Credential };

struct SecretSpec {
    std::string option;         // "--password"; its file option is "--password-file"
    std::string variable;       // "VONDIK_PASSWORD"; the file option's is "VONDIK_PASSWORD_FILE"
    std::string type_name;      // the value's name in --help: "PASSWORD"
    std::string help{};         // the value option's help, or empty
    std::string file_help;      // the file option's help
    bool private_file = false;  // refuse a file that its group or others may read
    std::string credential{};   // the systemd credential tried last ("vondik-password"), or empty: none
};

class SecretOption;

// Registers the value option of each of `specs`, then the file option of
// each (--help lists them in that order). Declare the result after the App,
// so that it goes first.
template <std::size_t N>
[[nodiscard]] std::array<SecretOption, N> add_secret_options(CLI::App& app, const SecretSpec (&specs)[N]);

class SecretOption {
public:
    SecretOption(const SecretOption&) = delete;
    SecretOption& operator=(const SecretOption&) = delete;
    ~SecretOption();

    // After App::parse and take_empty_env_values: where the secret comes
    // from. A file or a credential is read now; a conflict or a file that
    // cannot be used throws CLI::ValidationError naming the option. Once
    // chosen, the answer stays.
    [[nodiscard]] SecretFrom choose(int argc, char** argv);

    // The secret from where choose() finds it (nothing: from nowhere). A
    // value must be UTF-8 (CLI::ValidationError); it is taken out of the
    // parser and out of argv. A second take() gives nothing.
    [[nodiscard]] std::optional<SecretString> take(int argc, char** argv);

private:
    template <std::size_t N>
    friend std::array<SecretOption, N> add_secret_options(CLI::App& app, const SecretSpec (&specs)[N]);

    SecretOption(const SecretSpec& spec, CLI::Option* value, CLI::Option* file);
    static CLI::Option* add_value_option(CLI::App& app, const SecretSpec& spec);
    static CLI::Option* add_file_option(CLI::App& app, const SecretSpec& spec);

    template <std::size_t N, std::size_t... I>
    static std::array<SecretOption, N> add_all(CLI::App& app, const SecretSpec (&specs)[N], std::index_sequence<I...>) {
        // Braced lists are evaluated in order: all the values, then all the files.
        const std::array<CLI::Option*, N> values{add_value_option(app, specs[I])...};
        return {SecretOption(specs[I], values[I], add_file_option(app, specs[I]))...};
    }

    std::string option_;
    std::string credential_;
    bool private_file_;
    CLI::Option* value_;
    CLI::Option* file_;
    std::optional<SecretFrom> from_;    // once chosen
    std::optional<SecretString> read_;  // from the file or the credential, until taken
    bool taken_ = false;
};

template <std::size_t N>
std::array<SecretOption, N> add_secret_options(CLI::App& app, const SecretSpec (&specs)[N]) {
    return SecretOption::add_all(app, specs, std::make_index_sequence<N>{});
}

}  // namespace vondik::cli
