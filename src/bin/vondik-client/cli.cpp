#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/argv_scrub.hpp"
#include "cli/number_option.hpp"
#include "cli/secret_file.hpp"
#include "cli/secret_option.hpp"
#include "host_profile.hpp"
#include "dial/ca_file.hpp"
#include "dial/pin.hpp"
#include "ssh_command_line.hpp"

namespace vondik::client {

namespace {

// What a host profile gives that neither the command line nor the
// environment gave (its user name is weighed with the others' in
// resolve_user_and_port). The profile's secret files are private or refused, as
// ssh refuses a private key that others can read.
void apply_profile(const HostProfile& profile, const CLI::App& app, Args& args, bool password_given, bool key_given,
                   std::vector<std::string>& ca_files, std::vector<std::string>& pins, bool proxy_password_given) {
    if (app.get_option("--url")->count() == 0) args.url = profile.url;
    if (ca_files.empty()) ca_files = profile.ca_files;
    if (pins.empty()) pins = profile.pins;
    if (profile.system_roots && app.get_option("--system-roots")->count() == 0)
        args.system_roots = *profile.system_roots;
    if (profile.password_file && !password_given) {
        auto password = cli::read_secret_file(*profile.password_file, true);
        if (!password) throw CLI::ValidationError("password_file", std::string(password.error().message()));
        args.password = std::move(*password);
    }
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

// The URL with its port replaced: scheme, host, path and query stay.
std::string with_port(const std::string& url, const std::string& option, const std::string& port_text) {
    const auto port =
        static_cast<std::uint16_t>(cli::whole_number(option, port_text, 1, 65535, "a port from 1 to 65535"));
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
        throw CLI::ValidationError(option, "cannot set the port of " + url + ": it is not a URL with a host");
    }
    boost::urls::url changed(*parsed);
    changed.set_port_number(port);
    return std::string(changed.buffer());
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

// HOST as ssh reads it: USER@NAME gives the user name too (split at the
// last @, as ssh splits it).
struct HostWord {
    std::string name;
    std::optional<std::string> user;
};

HostWord parse_host_word(const std::string& word) {
    const auto at = word.rfind('@');
    if (at == std::string::npos) return HostWord{word, std::nullopt};
    if (at == 0) throw CLI::ValidationError("HOST", "no user name before @ in \"" + word + "\"");
    if (at + 1 == word.size()) throw CLI::ValidationError("HOST", "no host name after @ in \"" + word + "\"");
    return HostWord{word.substr(at + 1), word.substr(0, at)};
}

constexpr const char* kFooter =
    "HOST names a table of the hosts file: url, and optionally username, password_file and\n"
    "e2ee_key_file (owner-only), ca_file and pin (each one or a list), system_roots (true or false),\n"
    "proxy and proxy_password_file (owner-only), local_forward, remote_forward and dynamic_forward\n"
    "(each one or a list, as -L, -R, -D), exit_on_forward_failure and gateway_ports (true or false);\n"
    "options and their variables win over it. HOST is the first word that is not an option, unless\n"
    "--url comes before it; VONDIK_HOST names one when there is no such word.\n"
    "COMMAND and its ARGs (every word after HOST, or after the options with --url, options included)\n"
    "are joined with spaces, as ssh joins them, and run instead of the shell; the client's status is\n"
    "then the command's (128+N when signal N killed it; 255 when connecting, logging in or keeping\n"
    "the connection fails). The user name: -l or --username, -o User, USER@, VONDIK_USERNAME, the\n"
    "profile, in that order.\n"
    "ssh's options, for scripts, rsync -e, scp -S, sftp -S, GIT_SSH_COMMAND and ansible: -l USER,\n"
    "-p PORT (in place of the URL's), -s (COMMAND names a subsystem: sftp), -n (standard input from\n"
    "/dev/null), -t / -T (a pseudo-terminal for COMMAND or none, the default; -t only when standard\n"
    "input is a terminal, -tt always), -o KEY=VALUE (User, Port, RequestTTY, BatchMode,\n"
    "ExitOnForwardFailure, GatewayPorts, ClearAllForwardings, LocalForward, RemoteForward,\n"
    "DynamicForward; other keys are ignored; quoted values as in ssh_config); -4 -6 -A -a -C -K -k -v\n"
    "-X -x -Y -y are accepted and ignored.\n"
    "Port forwarding, as ssh's: -L, -R and -D (repeatable) and -W (once, for ProxyCommand), with -N\n"
    "for no shell and -g for local listeners on every address; the server may refuse any of them.\n"
    "-W implies -o ExitOnForwardFailure=yes and ClearAllForwardings=yes unless given. Of the yes/no\n"
    "keys the first value counts, the command line's before the profile's; forwardings add up.\n"
    "Without --proxy, VONDIK_PROXY and a profile's proxy, wss:// goes through https_proxy or\n"
    "HTTPS_PROXY and ws:// through http_proxy, as curl does; no_proxy or NO_PROXY lists the hosts\n"
    "reached directly (names, .domains, addresses, CIDR ranges, or * for all).\n"
    "Without --password, --password-file, their variables and a profile's password_file the password\n"
    "is asked for on the terminal (never with -o BatchMode=yes). Prefer a file, the environment or\n"
    "the prompt to --password and --e2ee-key: a command line is visible to every local user.";

// The parser's declarations, each option with the variable it fills. ssh's
// short options are declared for --help and for the parser's refusals;
// parse_ssh_words reads them.
class Declarations {
public:
    // In the order of --help.
    Declarations(CLI::App& app, Args& args) {
        app.add_option("--url", args.url)->envname("VONDIK_URL")->type_name("URL")->capture_default_str();
        app.add_option("-l,--username", args.username)
            ->envname("VONDIK_USERNAME")
            ->type_name("USERNAME")
            ->capture_default_str();
        // Made in place: a secret option cannot be moved.
        secrets.reset(new std::array<cli::SecretOption, 3>(declare_secrets(app)));
        declare_words(app);
        keepalive.emplace(app, cli::keepalive_option("ping the server after this many seconds without traffic; "
                                                     "three times as long without a byte from it ends the "
                                                     "session; 0 is off"));
        declare_trust(app, args);
        declare_proxy(app, args);
        declare_ssh(app);
    }

    std::unique_ptr<std::array<cli::SecretOption, 3>> secrets;  // password, e2ee key, proxy password
    std::optional<cli::WholeNumberOption<std::chrono::seconds>> keepalive;
    std::string hosts_file = default_hosts_file();
    std::vector<std::string> ca_files;
    std::vector<std::string> pins;
    CLI::Option* proxy = nullptr;

private:
    static std::array<cli::SecretOption, 3> declare_secrets(CLI::App& app) {
        return cli::add_secret_options(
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
    }

    void declare_words(CLI::App& app) {
        // HOST and COMMAND are listed for --help; parse_ssh_words splits
        // their words off before the parser sees the rest, and VONDIK_HOST
        // is read by hand, as it names a host only when no word does.
        app.add_option("HOST", help_only_,
                       "a host profile from the hosts file, as USER@HOST also the user name (else VONDIK_HOST)");
        app.add_option("COMMAND", help_only_words_,
                       "a command (and its arguments) to run instead of the shell; with -s a subsystem's name");
        app.add_option("--hosts-file", hosts_file, "the host profiles")
            ->envname("VONDIK_HOSTS_FILE")
            ->type_name("PATH")
            ->capture_default_str();
    }

    void declare_proxy(CLI::App& app, Args& args) {
        proxy = app.add_option("--proxy", CLI::callback_t{},
                               "reach the server through this HTTP proxy with CONNECT: "
                               "http://[USER[:PASSWORD]@]HOST[:PORT] (port 1080 by default), or https:// for a "
                               "proxy spoken to in TLS (port 443); an empty URL: no proxy")
                    ->envname("VONDIK_PROXY")
                    ->type_name("URL");
        app.add_flag("--no-proxy", args.proxy.disabled,
                     "connect directly: ignore --proxy, the host profile's proxy and the proxy variables")
            ->envname("VONDIK_NO_PROXY");
        app.add_flag("--no-resume", args.no_resume,
                     "do not ask for a resumable session, even where the server offers them: the session ends "
                     "with its connection")
            ->envname("VONDIK_NO_RESUME");
    }

    // Repeatable options take one value each, so that HOST after one of
    // them stays HOST.
    void declare_trust(CLI::App& app, Args& args) {
        app.add_option("--ca-file", ca_files,
                       "for wss://, also trust the certificate authorities in this PEM file (repeatable): a "
                       "company's, a homelab's, or a TLS-inspecting proxy's")
            ->envname("VONDIK_CA_FILE")
            ->type_name("PEM")
            ->allow_extra_args(false);
        app.add_flag("--system-roots", args.system_roots,
                     "for wss://, also trust the machine's own certificate store (where a company installs the "
                     "CA of a proxy that inspects TLS)")
            ->envname("VONDIK_SYSTEM_ROOTS");
        app.add_option("--pin", pins,
                       "for wss://, the server's certificate chain must hold this public key (repeatable; the "
                       "base64 SHA-256 of its SubjectPublicKeyInfo, as curl pins it); a pinned key is trusted "
                       "whoever signed its certificate and for whatever names")
            ->envname("VONDIK_PIN")
            ->type_name("sha256//BASE64")
            ->allow_extra_args(false);
    }

    void declare_ssh(CLI::App& app) {
        app.add_option("-p", help_only_, "the port to connect to, in place of the URL's")->type_name("PORT");
        app.add_flag("-s", ignored_, "COMMAND is the name of a subsystem (sftp)");
        app.add_flag("-n", ignored_,
                     "read standard input from /dev/null: nothing is read (COMMAND's input ends at once; a shell "
                     "runs until it ends)");
        app.add_flag("-t", ignored_,
                     "run COMMAND on a pseudo-terminal when standard input is a terminal; -tt: even when not");
        app.add_flag("-T", ignored_, "run COMMAND without a pseudo-terminal (the default)");
        app.add_option("-o", help_only_,
                       "an ssh option, as a line of ssh_config: User, Port, RequestTTY, BatchMode and the "
                       "forwarding keys count, other keys are ignored")
            ->type_name("KEY=VALUE")
            ->allow_extra_args(false);
        app.add_flag("-q", ignored_, "quiet: no notice when -t finds no terminal");
        declare_forwarding(app);
        app.add_flag("-4,-6,-A,-a,-C,-K,-k,-v,-X,-x,-Y,-y", ignored_,
                     "ssh's options that change nothing here: accepted and ignored");
    }

    // ssh's forwarding options, read by parse_ssh_words like the others.
    void declare_forwarding(CLI::App& app) {
        app.add_option("-L", help_only_,
                       "listen on PORT here (on loopback, unless BIND or -g says otherwise) and forward each "
                       "connection to HOST:HOSTPORT, connected from the server (repeatable)")
            ->type_name("[BIND:]PORT:HOST:HOSTPORT")
            ->allow_extra_args(false);
        app.add_option("-R", help_only_,
                       "the server listens on PORT (0: a port it chooses, printed) and forwards each connection to "
                       "HOST:HOSTPORT, connected from here (repeatable)")
            ->type_name("[BIND:]PORT:HOST:HOSTPORT")
            ->allow_extra_args(false);
        app.add_option("-D", help_only_,
                       "a SOCKS 4 and 5 proxy on PORT here: each connection goes where it asks, connected from the "
                       "server (repeatable)")
            ->type_name("[BIND:]PORT")
            ->allow_extra_args(false);
        app.add_option("-W", help_only_,
                       "standard input and output to HOST:PORT, connected from the server, as ssh's ProxyCommand "
                       "wants it; no shell and no COMMAND")
            ->type_name("HOST:PORT")
            ->allow_extra_args(false);
        app.add_flag("-N", ignored_, "no shell and no COMMAND: only forward");
        app.add_flag("-g", ignored_,
                     "the listeners of -L and -D without a BIND listen on every address, not only on loopback");
    }

    std::string help_only_;
    std::vector<std::string> help_only_words_;
    int ignored_ = 0;
};

// Whether the option `name` was given on the command line (rather than by
// its variable), among the words the parser had.
bool on_command_line(const std::vector<std::string>& words, const SshCommandLine& line, std::string_view name) {
    for (const std::size_t i : line.parser_words) {
        const std::string_view word = words[i];
        if (word == name ||
            (word.substr(0, name.size()) == name && word.size() > name.size() && word[name.size()] == '=')) {
            return true;
        }
    }
    return false;
}

// The command's words joined by single spaces, as ssh joins them: no
// quoting is added, so `vondik-client work 'ls -l'` and `vondik-client work
// ls -l` run the same. No words, or one empty word, is the shell, as with ssh.
std::string command_text(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        if (&word != &words.front()) text += ' ';
        text += word;
    }
    return text;
}

// What the parser gives, after the parse: the host's profile, the user name
// and the port from their sources, the trusted keys, the command; the
// secrets' values last.
class Settle {
public:
    Settle(CLI::App& app, Declarations& declared, const std::vector<std::string>& words, const SshCommandLine& line,
           std::vector<char*>& options)
            : app_(app),
              declared_(declared),
              words_(words),
              line_(line),
              argc_(static_cast<int>(options.size())),
              argv_(options.data()) {}

    void into(Args& args) {
        cli::take_empty_env_values(app_);
        app_.get_option("--url")->results(args.url);
        // Where the secrets come from is settled (and their files read)
        // now, their values taken last.
        auto& [password, e2ee_key, proxy_password] = *declared_.secrets;
        const bool password_given = password.choose(argc_, argv_) != cli::SecretFrom::Nowhere;
        const bool key_given = e2ee_key.choose(argc_, argv_) != cli::SecretFrom::Nowhere;
        const bool proxy_password_given = proxy_password.choose(argc_, argv_) != cli::SecretFrom::Nowhere;
        take_proxy_url(*declared_.proxy, argc_, argv_, args);
        args.keepalive = declared_.keepalive->value();
        app_.get_option("--hosts-file")->results(declared_.hosts_file);
        const std::optional<HostWord> host = host_word();
        std::optional<std::string> profile_user;
        forward::ForwardOptions profile_forwards;
        if (host) {
            auto profile = load_host_profile(declared_.hosts_file, host->name);
            if (!profile) throw CLI::ValidationError("HOST", std::string(profile.error().message()));
            apply_profile(*profile, app_, args, password_given, key_given, declared_.ca_files, declared_.pins,
                          proxy_password_given);
            profile_user = profile->username;
            profile_forwards = std::move(profile->forwards);
        }
        login(args, host ? host->user : std::nullopt, profile_user);
        trust(args);
        command(args);
        auto forwards = forward::settle_client_forwards(line_.forwards, profile_forwards, args.command.has_value());
        if (!forwards) throw CLI::ValidationError(std::string(forwards.error().message()));
        args.forwards = std::move(*forwards);
        cli::require_utf8({{"--url", &args.url}, {"--username", &args.username}, {"COMMAND", &command_text_}});
        // The secrets' values are checked as they are taken.
        if (auto secret = password.take(argc_, argv_)) args.password = std::move(secret);
        if (auto key = e2ee_key.take(argc_, argv_)) args.e2ee_key = std::move(key);
        if (auto secret = proxy_password.take(argc_, argv_)) args.proxy.password = std::move(secret);
    }

private:
    // HOST: the word, else VONDIK_HOST; an empty name (VONDIK_HOST= clears
    // it) is no name.
    std::optional<HostWord> host_word() const {
        if (line_.host) return parse_host_word(*line_.host);
        if (const char* name = std::getenv("VONDIK_HOST"); name != nullptr && *name != '\0') {
            return HostWord{name, std::nullopt};
        }
        return std::nullopt;
    }

    void login(Args& args, std::optional<std::string> host_user, std::optional<std::string> profile_user) const {
        LoginSources sources{.option = line_.login,
                             .ssh_user = line_.ssh_user,
                             .host_user = std::move(host_user),
                             .variable = std::nullopt,
                             .profile_user = std::move(profile_user),
                             .port = line_.port,
                             .ssh_port = line_.ssh_port};
        CLI::Option& username = *app_.get_option("--username");
        if (username.count() > 0) {
            std::string value;
            username.results(value);
            if (!on_command_line(words_, line_, "--username")) {
                sources.variable = std::move(value);
            } else if (!sources.option) {
                sources.option = std::move(value);
            }
        }
        const UserAndPort resolved = resolve_user_and_port(sources);
        args.username = resolved.username;
        if (resolved.port) args.url = with_port(args.url, resolved.port->option, resolved.port->text);
    }

    void trust(Args& args) const {
        for (const std::string& file : declared_.ca_files) {
            auto pem = dial::read_ca_file(file);
            if (!pem) throw CLI::ValidationError("--ca-file", std::string(pem.error().message()));
            args.extra_roots += *pem;
        }
        for (const std::string& text : declared_.pins) {
            auto parsed = dial::parse_pins(text);
            if (!parsed) throw CLI::ValidationError("--pin", std::string(parsed.error().message()));
            args.pins.insert(args.pins.end(), parsed->begin(), parsed->end());
        }
    }

    void command(Args& args) {
        command_text_ = command_text(line_.command);
        const bool pty = line_.tty == TtyRequest::Yes || line_.tty == TtyRequest::Force;
        if (!command_text_.empty()) {
            args.command = protocol::RemoteCommand{command_text_, line_.subsystem, pty};
        } else if (line_.subsystem) {
            throw CLI::ValidationError("-s", "needs COMMAND: the name of the subsystem");
        }
        args.batch = line_.batch;
        args.no_input = line_.no_input;
        args.tty = line_.tty;
        args.quiet = line_.quiet;
    }

    CLI::App& app_;
    Declarations& declared_;
    const std::vector<std::string>& words_;
    const SshCommandLine& line_;
    int argc_;
    char** argv_;
    std::string command_text_;
};

// What the parser knows of an option's name.
OptionTable table_of(const CLI::App& app) {
    return [&app](std::string_view name) {
        const CLI::Option* option = app.get_option_no_throw(std::string(name));
        if (option == nullptr) return OptionTakes::Unknown;
        return option->get_items_expected_max() > 0 ? OptionTakes::Value : OptionTakes::Nothing;
    };
}

}  // namespace

std::variant<Args, CliExit> parse_args(int argc, char** argv) {
    CLI::App app{"WebSocket terminal client"};
    app.name(argc > 0 && argv[0] != nullptr ? argv[0] : "vondik-client");
    app.get_formatter()->column_width(44);
    app.set_help_flag("-h,--help", "Print help");
    cli::add_version_flag(app, "vondik-client");
    app.footer(kFooter);
    Args args;
    args.url = "ws://127.0.0.1:7681";
    args.username = std::string(kDefaultUsername);
    Declarations declared(app, args);

    // The words without the program's name; the parser gets the program's
    // name and its own options, as pointers into argv so that the secrets
    // among them are overwritten there.
    const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
    auto line = parse_ssh_words(words, table_of(app));
    std::vector<char*> options;
    if (argc > 0) options.push_back(argv[0]);
    if (line) {
        for (const std::size_t i : line->parser_words) options.push_back(argv[i + 1]);
    }
    try {
        if (!line) throw CLI::ValidationError(std::string(line.error().message()));
        app.parse(static_cast<int>(options.size()), options.data());
        Settle(app, declared, words, *line, options).into(args);
    } catch (const CLI::ParseError& e) {
        return cli::exit_for(app, e);
    }
    return args;
}

}  // namespace vondik::client
