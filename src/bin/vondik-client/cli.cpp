#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <optional>

#include "cli/argv_scrub.hpp"
#include "cli/secret_file.hpp"
#include "host_profile.hpp"

namespace vondik::client {

namespace {

// What a host profile gives that neither the command line nor the
// environment gave. The profile's key file is private or refused, as ssh
// refuses a private key that others can read.
void apply_profile(const HostProfile& profile, const CLI::App& app, Args& args,
                   std::optional<SecretString>& key_from_file) {
    if (app.get_option("--url")->count() == 0) args.url = profile.url;
    if (profile.username && app.get_option("--username")->count() == 0) args.username = *profile.username;
    if (profile.e2ee_key_file && !key_from_file && app.get_option("--e2ee-key")->count() == 0) {
        auto key = cli::read_secret_file(*profile.e2ee_key_file, true);
        if (!key) throw CLI::ValidationError("e2ee_key_file", std::string(key.error().message()));
        key_from_file = std::move(*key);
    }
}

}  // namespace

std::variant<Args, CliExit> parse_args(int argc, char** argv) {
    CLI::App app{"WebSocket terminal client"};
    app.name(argc > 0 && argv[0] != nullptr ? argv[0] : "vondik-client");
    app.get_formatter()->column_width(44);
    app.set_help_flag("-h,--help", "Print help");
    cli::add_version_flag(app, "vondik-client");
    app.footer(
        "HOST names a table of the hosts file: url, and optionally username and e2ee_key_file (owner-only);\n"
        "options and their variables win over it.\n"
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
    std::string host;
    std::string hosts_file = default_hosts_file();
    auto* host_option = app.add_option("HOST", host, "a host profile from the hosts file")->envname("VONDIK_HOST");
    auto* hosts_file_option = app.add_option("--hosts-file", hosts_file, "the host profiles")
                                  ->envname("VONDIK_HOSTS_FILE")
                                  ->type_name("PATH")
                                  ->capture_default_str();
    std::string keepalive_text;
    cli::add_keepalive_option(app, keepalive_text,
                              "ping the server after this many seconds without traffic; three times as long "
                              "without a byte from it ends the session; 0 is off");
    app.add_flag("--no-resume", args.no_resume,
                 "do not ask for a resumable session, even where the server offers them: the session ends with "
                 "its connection")
        ->envname("VONDIK_NO_RESUME");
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
        app.get_option("--keepalive-secs")->results(keepalive_text);
        args.keepalive = cli::keepalive_from(keepalive_text);
        host_option->results(host);
        hosts_file_option->results(hosts_file);
        // An empty name (VONDIK_HOST= clears it) is no name.
        if (!host.empty()) {
            auto profile = load_host_profile(hosts_file, host);
            if (!profile) throw CLI::ValidationError("HOST", std::string(profile.error().message()));
            apply_profile(*profile, app, args, key_from_file);
        }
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
