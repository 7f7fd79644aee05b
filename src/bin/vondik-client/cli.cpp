#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <optional>

#include "cli/argv_scrub.hpp"

namespace vondik::client {

std::variant<Args, CliExit> parse_args(int argc, char** argv) {
    CLI::App app{"WebSocket terminal client"};
    app.name(argc > 0 && argv[0] != nullptr ? argv[0] : "vondik-client");
    app.get_formatter()->column_width(44);
    app.set_help_flag("-h,--help", "Print help");
    app.footer(
        "Without --password, --password-file and their variables the password is asked for on the\n"
        "terminal. Prefer a file, the environment or the prompt to --password and --e2ee-key: a command\n"
        "line is visible to every local user.");

    Args args;
    args.url = "ws://127.0.0.1:7681";
    args.username = "admin";
    std::string password;
    std::string e2ee_key;
    app.add_option("--url", args.url)->envname("VONDIK_URL")->type_name("URL")->capture_default_str();
    app.add_option("--username", args.username)
        ->envname("VONDIK_USERNAME")
        ->type_name("USERNAME")
        ->capture_default_str();
    auto* pw = app.add_option("--password", password)->envname("VONDIK_PASSWORD")->type_name("PASSWORD");
    auto* key = app.add_option("--e2ee-key", e2ee_key)->envname("VONDIK_E2EE_KEY")->type_name("E2EE_KEY");
    const auto [pw_file, key_file] = cli::add_secret_file_options(app, "one line");
    cli::SecretFrom pw_from = cli::SecretFrom::Nowhere;
    cli::SecretFrom key_from = cli::SecretFrom::Nowhere;
    std::optional<SecretString> password_from_file;
    std::optional<SecretString> key_from_file;

    try {
        app.parse(argc, argv);
        cli::take_empty_env_values(app);
        app.get_option("--url")->results(args.url);
        app.get_option("--username")->results(args.username);
        pw_from = cli::choose_secret(argc, argv, *pw, *pw_file);
        if (pw_from == cli::SecretFrom::Value) pw->results(password);
        if (pw_from == cli::SecretFrom::File) password_from_file = cli::secret_from_file(*pw_file, false);
        key_from = cli::choose_secret(argc, argv, *key, *key_file);
        if (key_from == cli::SecretFrom::Value) key->results(e2ee_key);
        if (key_from == cli::SecretFrom::File) key_from_file = cli::secret_from_file(*key_file, false);
        cli::require_utf8({{"--url", &args.url},
                           {"--username", &args.username},
                           {"--password", &password},
                           {"--e2ee-key", &e2ee_key}});
    } catch (const CLI::ParseError& e) {
        // Taken only to be wiped.
        (void)cli::take_secret(*pw, password);
        (void)cli::take_secret(*key, e2ee_key);
        return cli::exit_for(app, e);
    }
    // The values not used are taken too, so that they are wiped.
    SecretString password_value = cli::take_secret(*pw, password);
    SecretString key_value = cli::take_secret(*key, e2ee_key);
    if (password_from_file) args.password = std::move(*password_from_file);
    if (pw_from == cli::SecretFrom::Value) args.password = std::move(password_value);
    if (key_from_file) args.e2ee_key = std::move(*key_from_file);
    if (key_from == cli::SecretFrom::Value) args.e2ee_key = std::move(key_value);
    cli::scrub_argv(argc, argv, {"--password", "--e2ee-key"});
    return args;
}

}  // namespace vondik::client
