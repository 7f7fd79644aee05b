#include "cli.hpp"

#include <CLI/CLI.hpp>

#include "cli/argv_scrub.hpp"

namespace vondik::client {

std::variant<Args, CliExit> parse_args(int argc, char** argv) {
    CLI::App app{"WebSocket terminal client"};
    app.name(argc > 0 && argv[0] != nullptr ? argv[0] : "vondik-client");
    app.get_formatter()->column_width(44);
    app.set_help_flag("-h,--help", "Print help");
    app.footer(
        "Without --password and VONDIK_PASSWORD the password is asked for on the terminal. Prefer the\n"
        "environment or the prompt to --password and --e2ee-key: a command line is visible to every\n"
        "local user.");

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

    try {
        app.parse(argc, argv);
        cli::take_empty_env_values(app);
        app.get_option("--url")->results(args.url);
        app.get_option("--username")->results(args.username);
        if (pw->count() > 0) pw->results(password);
        if (key->count() > 0) key->results(e2ee_key);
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
    if (pw->count() > 0) args.password = cli::take_secret(*pw, password);
    if (key->count() > 0) args.e2ee_key = cli::take_secret(*key, e2ee_key);
    cli::scrub_argv(argc, argv, {"--password", "--e2ee-key"});
    return args;
}

}  // namespace vondik::client
