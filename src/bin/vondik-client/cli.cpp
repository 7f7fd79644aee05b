#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>
#include <optional>
#include <set>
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

namespace vondik::client {

namespace {

// What a host profile gives that neither the command line nor the
// environment gave. The profile's secret files are private or refused, as
// ssh refuses a private key that others can read.
void apply_profile(const HostProfile& profile, const CLI::App& app, Args& args, bool password_given, bool key_given,
                   std::vector<std::string>& ca_files, std::vector<std::string>& pins, bool proxy_password_given) {
    if (app.get_option("--url")->count() == 0) args.url = profile.url;
    if (ca_files.empty()) ca_files = profile.ca_files;
    if (pins.empty()) pins = profile.pins;
    if (profile.system_roots && app.get_option("--system-roots")->count() == 0)
        args.system_roots = *profile.system_roots;
    if (profile.username && app.get_option("--username")->count() == 0) args.username = *profile.username;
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

// The command line split as ssh splits it: options up to HOST, the first
// word that is not an option (unless --url came before it: then there is
// no HOST word), options again, and from the next word that is not an
// option (or the first, after --url) the command, whose words are all the
// command's, options or not. "--" ends the options. Which words are options
// and which take a value comes from the parser's own table, so the split
// and the parse cannot disagree; unknown options are left to the parser,
// which refuses them.
struct SplitLine {
    std::vector<char*> options;  // argv[0] and the options with their values, for the parser
    std::optional<std::string> host;
    std::vector<std::string> command;
    std::set<const CLI::Option*> given;  // the options the command line gives (not the environment)
};

SplitLine split_command_line(const CLI::App& app, int argc, char** argv) {
    SplitLine line;
    if (argc > 0) line.options.push_back(argv[0]);
    const CLI::Option* url = app.get_option("--url");
    // An option's word; its value is the next word when the option takes
    // one and the word does not hold it ("--opt=value", "-ovalue").
    const auto option_word = [&](std::string_view word) {
        const CLI::Option* option = nullptr;
        bool value_follows = false;
        if (word.substr(0, 2) == "--") {
            const auto eq = word.find('=');
            option = app.get_option_no_throw(std::string(word.substr(0, eq)));
            value_follows = option != nullptr && option->get_items_expected_max() > 0 && eq == std::string_view::npos;
            if (option != nullptr) line.given.insert(option);
        } else {
            // Short options stacked in one word (-xs); one that takes a value
            // takes the rest of the word, or else the next word.
            for (std::size_t i = 1; i < word.size(); ++i) {
                option = app.get_option_no_throw(std::string{'-', word[i]});
                if (option == nullptr) break;
                line.given.insert(option);
                if (option->get_items_expected_max() > 0) {
                    value_follows = i + 1 == word.size();
                    break;
                }
            }
        }
        return value_follows;
    };
    // A word the parser takes for an option: CLI11 reads "-" and "-5" (when
    // there is no -5) as positional.
    const auto is_option = [&app](std::string_view word) {
        const auto name_char = [](char c) { return c != '-' && c != '!' && c != ' ' && c != '\n'; };
        if (word.size() < 2 || word[0] != '-') return false;
        if (word[1] == '-') return word.size() > 2 && name_char(word[2]);
        if (word[1] >= '0' && word[1] <= '9') return app.get_option_no_throw(std::string(word.substr(0, 2))) != nullptr;
        return name_char(word[1]);
    };
    bool host_done = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--") {
            ++i;
            if (!host_done && line.given.count(url) == 0 && i < argc) line.host = argv[i++];
            break;
        }
        if (!is_option(word)) {
            if (host_done || line.given.count(url) > 0) break;
            line.host = std::string(word);
            host_done = true;
            continue;
        }
        line.options.push_back(argv[i]);
        if (option_word(word) && i + 1 < argc) line.options.push_back(argv[++i]);
    }
    for (; i < argc; ++i) line.command.emplace_back(argv[i]);
    return line;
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

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The settings of ssh's options that mean something here. -t, -T and
// -o RequestTTY are applied in the order given, so the last one counts.
struct SshSettings {
    std::optional<std::string> user;         // -o User
    std::optional<std::string> port_option;  // -o Port
    std::optional<bool> pty;                 // absent: none for a command
    bool batch = false;
};

// One -o: "KEY=VALUE", "KEY VALUE" or "KEY = VALUE", the key in any case,
// as ssh reads a line of its configuration. User, Port, RequestTTY and
// BatchMode are honoured; any other key means nothing here (forwarding,
// local commands, environment passing) and is ignored, as the tools that
// pass them (scp, sftp, git) need nothing from it.
void apply_ssh_option(const std::string& text, SshSettings& ssh) {
    const auto end_of_key = text.find_first_of("= \t");
    const std::string written = text.substr(0, end_of_key);
    const std::string key = lower(written);
    std::string value;
    if (end_of_key != std::string::npos) {
        auto from = text.find_first_not_of(" \t", end_of_key);
        if (from != std::string::npos && text[from] == '=') from = text.find_first_not_of(" \t", from + 1);
        if (from != std::string::npos) value = text.substr(from, text.find_last_not_of(" \t") + 1 - from);
    }
    if (key.empty()) throw CLI::ValidationError("-o", "expected KEY=VALUE, not \"" + text + "\"");
    const auto invalid = [&](const std::string& expected) {
        return CLI::ValidationError("-o", "invalid value '" + value + "' for " + written + ": expected " + expected);
    };
    if (key == "user") {
        if (value.empty()) throw invalid("a user name");
        ssh.user = value;
    } else if (key == "port") {
        ssh.port_option = value;
    } else if (key == "requesttty") {
        const std::string v = lower(value);
        if (v == "yes" || v == "force") {
            ssh.pty = true;
        } else if (v == "no") {
            ssh.pty = false;
        } else if (v == "auto") {
            ssh.pty.reset();
        } else {
            throw invalid("yes, no, force or auto");
        }
    } else if (key == "batchmode") {
        const std::string v = lower(value);
        if (v != "yes" && v != "no") throw invalid("yes or no");
        ssh.batch = v == "yes";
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

}  // namespace

std::variant<Args, CliExit> parse_args(int argc, char** argv) {
    CLI::App app{"WebSocket terminal client"};
    app.name(argc > 0 && argv[0] != nullptr ? argv[0] : "vondik-client");
    app.get_formatter()->column_width(44);
    app.set_help_flag("-h,--help", "Print help");
    cli::add_version_flag(app, "vondik-client");
    app.footer(
        "HOST names a table of the hosts file: url, and optionally username, password_file and\n"
        "e2ee_key_file (owner-only), ca_file and pin (each one or a list), system_roots (true or false),\n"
        "proxy and proxy_password_file (owner-only);\n"
        "options and their variables win over it. HOST is the first word that is not an option, unless\n"
        "--url comes before it; VONDIK_HOST names one when there is no such word.\n"
        "COMMAND and its ARGs (every word after HOST, or after the options with --url, options included)\n"
        "are joined with spaces, as ssh joins them, and run instead of the shell; the client's status is\n"
        "then the command's (128+N when signal N killed it; 255 when connecting, logging in or keeping\n"
        "the connection fails). The user name: -l or --username, -o User, USER@, VONDIK_USERNAME, the\n"
        "profile, in that order.\n"
        "ssh's options, for rsync -e, scp -S, sftp -S and GIT_SSH_COMMAND: -l USER, -p PORT (in place\n"
        "of the URL's), -s (COMMAND names a subsystem: sftp), -t / -T (a pseudo-terminal for COMMAND or\n"
        "none, the default), -o KEY=VALUE (User, Port, RequestTTY, BatchMode; other keys are ignored);\n"
        "-4 -6 -A -a -C -K -k -n -q -v -X -x -Y -y are accepted and ignored.\n"
        "Without --proxy, VONDIK_PROXY and a profile's proxy, wss:// goes through https_proxy or\n"
        "HTTPS_PROXY and ws:// through http_proxy, as curl does; no_proxy or NO_PROXY lists the hosts\n"
        "reached directly (names, .domains, addresses, CIDR ranges, or * for all).\n"
        "Without --password, --password-file, their variables and a profile's password_file the password\n"
        "is asked for on the terminal (never with -o BatchMode=yes). Prefer a file, the environment or\n"
        "the prompt to --password and --e2ee-key: a command line is visible to every local user.");

    Args args;
    args.url = "ws://127.0.0.1:7681";
    args.username = "admin";
    app.add_option("--url", args.url)->envname("VONDIK_URL")->type_name("URL")->capture_default_str();
    auto* username_option = app.add_option("-l,--username", args.username)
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
    // HOST and COMMAND are listed for --help; their words are split off
    // before the parser sees the rest (split_command_line), and VONDIK_HOST
    // is read by hand, as it names a host only when no word does.
    std::string host;
    std::vector<std::string> command_words;
    std::string hosts_file = default_hosts_file();
    app.add_option("HOST", host,
                   "a host profile from the hosts file, as USER@HOST also the user name (else VONDIK_HOST)");
    app.add_option("COMMAND", command_words,
                   "a command (and its arguments) to run instead of the shell; with -s a subsystem's name");
    auto* hosts_file_option = app.add_option("--hosts-file", hosts_file, "the host profiles")
                                  ->envname("VONDIK_HOSTS_FILE")
                                  ->type_name("PATH")
                                  ->capture_default_str();
    const cli::WholeNumberOption<std::chrono::seconds> keepalive(
        app, cli::keepalive_option("ping the server after this many seconds without traffic; three times as long "
                                   "without a byte from it ends the session; 0 is off"));
    // Repeatable options take one value each, so that HOST after one of
    // them stays HOST.
    std::vector<std::string> ca_files;
    app.add_option("--ca-file", ca_files,
                   "for wss://, also trust the certificate authorities in this PEM file (repeatable): a "
                   "company's, a homelab's, or a TLS-inspecting proxy's")
        ->envname("VONDIK_CA_FILE")
        ->type_name("PEM")
        ->allow_extra_args(false);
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
        ->type_name("sha256//BASE64")
        ->allow_extra_args(false);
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

    // ssh's options, as the programs that run ssh pass them. -t, -T and
    // -o are applied as they are parsed, so that the last of -t, -T and
    // -o RequestTTY counts, as in ssh.
    SshSettings ssh;
    std::string port_text;
    auto* port_option =
        app.add_option("-p", port_text, "the port to connect to, in place of the URL's")->type_name("PORT");
    bool subsystem = false;
    app.add_flag("-s", subsystem, "COMMAND is the name of a subsystem (sftp)");
    app.add_flag_callback(
           "-t", [&ssh] { ssh.pty = true; }, "run COMMAND on a pseudo-terminal")
        ->trigger_on_parse();
    app.add_flag_callback(
           "-T", [&ssh] { ssh.pty = false; }, "run COMMAND without a pseudo-terminal (the default)")
        ->trigger_on_parse();
    app.add_option(
           "-o",
           [&ssh](const CLI::results_t& values) {
               for (const std::string& value : values) apply_ssh_option(value, ssh);
               return true;
           },
           "an ssh option: User, Port, RequestTTY and BatchMode count, other keys are ignored")
        ->type_name("KEY=VALUE")
        ->allow_extra_args(false)
        ->trigger_on_parse();
    int ignored = 0;
    app.add_flag("-4,-6,-A,-a,-C,-K,-k,-n,-q,-v,-X,-x,-Y,-y", ignored,
                 "ssh's options that change nothing here: accepted and ignored");

    // What the command line gives: the options (and --password's value
    // among them) are only those before the command.
    SplitLine line = split_command_line(app, argc, argv);
    const int option_count = static_cast<int>(line.options.size());
    char** options = line.options.data();
    const auto given = [&line](const CLI::Option* option) { return line.given.count(option) > 0; };

    try {
        app.parse(option_count, options);
        cli::take_empty_env_values(app);
        app.get_option("--url")->results(args.url);
        app.get_option("--username")->results(args.username);
        // Where the secrets come from is settled (and their files read) now,
        // their values taken last.
        const bool password_given = password.choose(option_count, options) != cli::SecretFrom::Nowhere;
        const bool key_given = e2ee_key.choose(option_count, options) != cli::SecretFrom::Nowhere;
        const bool proxy_password_given = proxy_password.choose(option_count, options) != cli::SecretFrom::Nowhere;
        take_proxy_url(*proxy_option, option_count, options, args);
        args.keepalive = keepalive.value();
        hosts_file_option->results(hosts_file);
        // HOST: the word, else VONDIK_HOST; an empty name (VONDIK_HOST=
        // clears it) is no name.
        std::optional<HostWord> host_word;
        if (line.host) {
            host_word = parse_host_word(*line.host);
        } else if (const char* name = std::getenv("VONDIK_HOST"); name != nullptr && *name != '\0') {
            host_word = HostWord{name, std::nullopt};
        }
        if (host_word) {
            auto profile = load_host_profile(hosts_file, host_word->name);
            if (!profile) throw CLI::ValidationError("HOST", std::string(profile.error().message()));
            apply_profile(*profile, app, args, password_given, key_given, ca_files, pins, proxy_password_given);
        }
        // The user name: -l or --username, -o User, USER@HOST, then (as set
        // above) VONDIK_USERNAME, the profile's, the default.
        if (!given(username_option)) {
            if (ssh.user) {
                args.username = *ssh.user;
            } else if (host_word && host_word->user) {
                args.username = *host_word->user;
            }
        }
        // The port: -p, else -o Port, in place of the URL's.
        if (port_option->count() > 0) {
            args.url = with_port(args.url, "-p", port_text);
        } else if (ssh.port_option) {
            args.url = with_port(args.url, "-o Port", *ssh.port_option);
        }
        for (const std::string& file : ca_files) {
            auto pem = dial::read_ca_file(file);
            if (!pem) throw CLI::ValidationError("--ca-file", std::string(pem.error().message()));
            args.extra_roots += *pem;
        }
        for (const std::string& text : pins) {
            auto parsed = dial::parse_pins(text);
            if (!parsed) throw CLI::ValidationError("--pin", std::string(parsed.error().message()));
            args.pins.insert(args.pins.end(), parsed->begin(), parsed->end());
        }
        // The command's words joined by single spaces, as ssh joins them:
        // no quoting is added, so `vondik-client work 'ls -l'` and
        // `vondik-client work ls -l` run the same. No words, or one empty
        // word, is the shell, as with ssh.
        std::string command_text;
        for (const std::string& word : line.command) {
            if (&word != &line.command.front()) command_text += ' ';
            command_text += word;
        }
        if (!command_text.empty()) {
            args.command = protocol::RemoteCommand{command_text, subsystem, ssh.pty.value_or(false)};
        } else if (subsystem) {
            throw CLI::ValidationError("-s", "needs COMMAND: the name of the subsystem");
        }
        args.batch = ssh.batch;
        cli::require_utf8({{"--url", &args.url}, {"--username", &args.username}, {"COMMAND", &command_text}});
        // The secrets' values are checked as they are taken.
        if (auto secret = password.take(option_count, options)) args.password = std::move(secret);
        if (auto key = e2ee_key.take(option_count, options)) args.e2ee_key = std::move(key);
        if (auto secret = proxy_password.take(option_count, options)) args.proxy.password = std::move(secret);
    } catch (const CLI::ParseError& e) {
        return cli::exit_for(app, e);
    }
    return args;
}

}  // namespace vondik::client
