#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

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
                   std::vector<std::string>& ca_files, std::vector<std::string>& pins) {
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
        "ca_file and pin (each one or a list) and system_roots (true or false);\n"
        "options and their variables win over it.\n"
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
    auto [password, e2ee_key] =
        cli::add_secret_options(app, {cli::SecretSpec{.option = "--password",
                                                      .variable = "VONDIK_PASSWORD",
                                                      .type_name = "PASSWORD",
                                                      .file_help = "the password from this file (one line)"},
                                      cli::SecretSpec{.option = "--e2ee-key",
                                                      .variable = "VONDIK_E2EE_KEY",
                                                      .type_name = "E2EE_KEY",
                                                      .file_help = "the end-to-end key from this file (one line)"}});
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
        args.keepalive = keepalive.value();
        host_option->results(host);
        hosts_file_option->results(hosts_file);
        // An empty name (VONDIK_HOST= clears it) is no name.
        if (!host.empty()) {
            auto profile = load_host_profile(hosts_file, host);
            if (!profile) throw CLI::ValidationError("HOST", std::string(profile.error().message()));
            apply_profile(*profile, app, args, key_given, ca_files, pins);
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
    } catch (const CLI::ParseError& e) {
        return cli::exit_for(app, e);
    }
    return args;
}

}  // namespace vondik::client
