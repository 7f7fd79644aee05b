#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/argv_scrub.hpp"
#include "cli/number_option.hpp"
#include "cli/secret_file.hpp"
#include "cli/secret_option.hpp"
#include "host_profile.hpp"
#include "net/ca_file.hpp"
#include "net/pin.hpp"

namespace vondik::client {

namespace {

// What a host profile gives that neither the command line nor the
// environment gave. The profile's key file is private or refused, as ssh
// refuses a private key that others can read.
void apply_profile(const HostProfile& profile, const CLI::App& app, Args& args, bool key_given,
                   std::vector<std::string>& ca_files, std::vector<std::string>& pins, bool proxy_password_given) {
    if (app.get_option("--url")->count() == 0) args.url = profile.url;
    if (ca_files.empty()) ca_files = profile.ca_files;
    if (pins.empty()) pins = profile.pins;
    if (profile.system_roots && app.get_option("--system-roots")->count() == 0)
        args.system_roots = *profile.system_roots;
    if (profile.username && app.get_option("--username")->count() == 0) args.username = *profile.username;
    if (profile.e2ee_key_file && !key_given) {
        auto key = cli::read_secret_file(*profile.e2ee_key_file, true);
        if (!key) throw CLI::ValidationError("e2ee_key_file", std::string(key.error().message()));
        args.e2ee_key = std::move(*key);
    }
    if (profile.proxy && app.get_option("--proxy")->count() == 0) {
        args.proxy.url = *profile.proxy;
        args.proxy.url_from = "the host profile";
    }
    if (profile.proxy_password_file && !proxy_password_given) {
        auto password = cli::read_secret_file(*profile.proxy_password_file, true);
        if (!password) throw CLI::ValidationError("proxy_password_file", std::string(password.error().message()));
        args.proxy.password = std::move(*password);
    }
}

// The proxy URL of --proxy or VONDIK_PROXY, taken out of the parser like a
// secret (it may hold a password) and out of argv.
void take_proxy_url(CLI::Option& option, int argc, char** argv, Args& args) {
    if (option.count() > 0) {
        std::string text;
        option.results(text);
        args.proxy.url = cli::take_secret(option, text);
        args.proxy.url_from = cli::on_command_line(argc, argv, "--proxy") ? "--proxy" : "VONDIK_PROXY";
    }
    cli::scrub_argv(argc, argv, {"--proxy"});
}

}  // namespace

std::variant<Args, CliExit> parse_args(int argc, char** argv) {
    CLI::App app{"WebSocket terminal client"};
    app.name(argc > 0 && argv[0] != nullptr ? argv[0] : "vondik-client");
    app.get_formatter()->column_width(44);
    app.set_help_flag("-h,--help", "Print help");
    cli::add_version_flag(app, "vondik-client");
    app.footer(
        "HOST names a table of the hosts file: url, and optionally username, e2ee_key_file (owner-only),\n"
        "ca_file and pin (each one or a list), system_roots (true or false), proxy and\n"
        "proxy_password_file (owner-only);\n"
        "options and their variables win over it.\n"
        "Without --proxy, VONDIK_PROXY and a profile's proxy, wss:// goes through https_proxy or\n"
        "HTTPS_PROXY and ws:// through http_proxy, as curl does; no_proxy or NO_PROXY lists the hosts\n"
        "reached directly (names, .domains, addresses, CIDR ranges, or * for all).\n"
        "Without --password, --password-file and their variables the password is asked for on the\n"
        "terminal. Prefer a file, the environment or the prompt to --password and --e2ee-key: a command\n"
        "line is visible to every local user.");

    Args args;
    args.url = "ws://127.0.0.1:7681";
    args.username = "admin";
    app.add_option("--url", args.url)->envname("VONDIK_URL")->type_name("URL")->capture_default_str();
    app.add_option("--username", args.username)
        ->envname("VONDIK_USERNAME")
        ->type_name("USERNAME")
        ->capture_default_str();
    auto [password, e2ee_key, proxy_password] = cli::add_secret_options(
        app, {cli::SecretSpec{.option = "--password",
                              .variable = "VONDIK_PASSWORD",
                              .type_name = "PASSWORD",
                              .file_help = "the password from this file (one line)"},
              cli::SecretSpec{.option = "--e2ee-key",
                              .variable = "VONDIK_E2EE_KEY",
                              .type_name = "E2EE_KEY",
                              .file_help = "the end-to-end key from this file (one line)"},
              cli::SecretSpec{.option = "--proxy-password",
                              .variable = "VONDIK_PROXY_PASSWORD",
                              .type_name = "PASSWORD",
                              .help = "the HTTP proxy's password, for the user name in the proxy URL",
                              .file_help = "the HTTP proxy's password from this file (one line)"}});
    std::string host;
    std::string hosts_file = default_hosts_file();
    auto* host_option = app.add_option("HOST", host, "a host profile from the hosts file")->envname("VONDIK_HOST");
    auto* hosts_file_option = app.add_option("--hosts-file", hosts_file, "the host profiles")
                                  ->envname("VONDIK_HOSTS_FILE")
                                  ->type_name("PATH")
                                  ->capture_default_str();
    const cli::WholeNumberOption<std::chrono::seconds> keepalive(
        app, cli::keepalive_option("ping the server after this many seconds without traffic; three times as long "
                                   "without a byte from it ends the session; 0 is off"));
    std::vector<std::string> ca_files;
    app.add_option("--ca-file", ca_files,
                   "for wss://, also trust the certificate authorities in this PEM file (repeatable): a "
                   "company's, a homelab's, or a TLS-inspecting proxy's")
        ->envname("VONDIK_CA_FILE")
        ->type_name("PEM");
    app.add_flag("--system-roots", args.system_roots,
                 "for wss://, also trust the machine's own certificate store (where a company installs the CA "
                 "of a proxy that inspects TLS)")
        ->envname("VONDIK_SYSTEM_ROOTS");
    std::vector<std::string> pins;
    app.add_option("--pin", pins,
                   "for wss://, the server's certificate chain must hold this public key (repeatable; the base64 "
                   "SHA-256 of its SubjectPublicKeyInfo, as curl pins it); a pinned key is trusted whoever signed "
                   "its certificate and for whatever names")
        ->envname("VONDIK_PIN")
        ->type_name("sha256//BASE64");
    auto* proxy_option =
        app.add_option("--proxy", CLI::callback_t{},
                       "reach the server through this HTTP proxy with CONNECT: http://[USER[:PASSWORD]@]HOST[:PORT] "
                       "(port 1080 by default), or https:// for a proxy spoken to in TLS (port 443); an empty URL: "
                       "no proxy")
            ->envname("VONDIK_PROXY")
            ->type_name("URL");
    app.add_flag("--no-proxy", args.proxy.disabled,
                 "connect directly: ignore --proxy, the host profile's proxy and the proxy variables")
        ->envname("VONDIK_NO_PROXY");
    app.add_flag("--no-resume", args.no_resume,
                 "do not ask for a resumable session, even where the server offers them: the session ends with "
                 "its connection")
        ->envname("VONDIK_NO_RESUME");

    try {
        app.parse(argc, argv);
        cli::take_empty_env_values(app);
        app.get_option("--url")->results(args.url);
        app.get_option("--username")->results(args.username);
        // Where the secrets come from is settled (and their files read) now,
        // their values taken last.
        (void)password.choose(argc, argv);
        const bool key_given = e2ee_key.choose(argc, argv) != cli::SecretFrom::Nowhere;
        const bool proxy_password_given = proxy_password.choose(argc, argv) != cli::SecretFrom::Nowhere;
        take_proxy_url(*proxy_option, argc, argv, args);
        args.keepalive = keepalive.value();
        host_option->results(host);
        hosts_file_option->results(hosts_file);
        // An empty name (VONDIK_HOST= clears it) is no name.
        if (!host.empty()) {
            auto profile = load_host_profile(hosts_file, host);
            if (!profile) throw CLI::ValidationError("HOST", std::string(profile.error().message()));
            apply_profile(*profile, app, args, key_given, ca_files, pins, proxy_password_given);
        }
        for (const std::string& file : ca_files) {
            auto pem = net::read_ca_file(file);
            if (!pem) throw CLI::ValidationError("--ca-file", std::string(pem.error().message()));
            args.extra_roots += *pem;
        }
        for (const std::string& text : pins) {
            auto parsed = net::parse_pins(text);
            if (!parsed) throw CLI::ValidationError("--pin", std::string(parsed.error().message()));
            args.pins.insert(args.pins.end(), parsed->begin(), parsed->end());
        }
        cli::require_utf8({{"--url", &args.url}, {"--username", &args.username}});
        // The secrets' values are checked as they are taken.
        args.password = password.take(argc, argv);
        if (auto key = e2ee_key.take(argc, argv)) args.e2ee_key = std::move(key);
        if (auto secret = proxy_password.take(argc, argv)) args.proxy.password = std::move(secret);
    } catch (const CLI::ParseError& e) {
        return cli::exit_for(app, e);
    }
    return args;
}

}  // namespace vondik::client
