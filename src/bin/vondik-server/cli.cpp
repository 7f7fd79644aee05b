#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

#include <unistd.h>

#include "cli/number_option.hpp"
#include "cli/secret_option.hpp"

namespace vondik::server {

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(const std::string& text) {
    std::string host;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    unsigned p = 0;
    const auto r = std::from_chars(port.data(), port.data() + port.size(), p);
    if (port.empty() || r.ec != std::errc{} || r.ptr != port.data() + port.size() || p > 65535) return std::nullopt;

    boost::system::error_code ec;
    const bool bracketed = text.front() == '[';
    if (bracketed) {
        const auto addr = boost::asio::ip::make_address_v6(host, ec);
        if (ec) return std::nullopt;
        return boost::asio::ip::tcp::endpoint(addr, static_cast<std::uint16_t>(p));
    }
    const auto addr = boost::asio::ip::make_address_v4(host, ec);
    if (ec) return std::nullopt;
    return boost::asio::ip::tcp::endpoint(addr, static_cast<std::uint16_t>(p));
}

namespace {

// "[current: VALUE]" after an option whose environment variable is set,
// never for the secret ones.
std::string env_note(const char* name, bool secret) {
    const char* v = std::getenv(name);
    if (v == nullptr || secret) return {};
    return std::string("[current: ") + v + "]";
}

// A help text with the note after it, when there is one.
std::string noted(std::string help, const char* variable) {
    const std::string note = env_note(variable, false);
    return note.empty() ? help : help + " " + note;
}

// The parser's declarations, each option with the variable it fills; the
// bounded numbers and the secrets keep what they were declared with (range,
// variable, file option), to check them after the parse.
class Declarations {
public:
    // In the order of --help.
    Declarations(CLI::App& app, Args& args) {
        declare_identity(app, args);
        // Made in place: a secret option cannot be moved.
        secrets.reset(new std::array<cli::SecretOption, 2>(declare_secrets(app)));
        app.add_option("--shell", args.shell, env_note("VONDIK_SHELL", false))
            ->envname("VONDIK_SHELL")
            ->type_name("SHELL")
            ->capture_default_str();
        auth_timeout.emplace(app, cli::WholeNumberSpec{.option = "--auth-timeout-secs",
                                                       .variable = "VONDIK_AUTH_TIMEOUT_SECS",
                                                       .type_name = "AUTH_TIMEOUT_SECS",
                                                       .help = env_note("VONDIK_AUTH_TIMEOUT_SECS", false),
                                                       .fallback = 10,
                                                       .min = 0,
                                                       .max = std::numeric_limits<std::uint64_t>::max(),
                                                       .unit = "seconds"});
        app.add_option("--trusted-proxy", proxies_text,
                       "take the client's address from X-Forwarded-For or X-Real-IP on connections from this "
                       "address or network (ADDRESS or ADDRESS/PREFIX; repeatable; none by default)")
            ->envname("VONDIK_TRUSTED_PROXIES")
            ->type_name("ADDRESS[/PREFIX]")
            ->delimiter(',');
        max_pending_logins.emplace(app, max_pending_logins_spec());
        keepalive.emplace(app, cli::keepalive_option(noted("ping each client after this many seconds without "
                                                           "traffic; three times as long without a byte from it "
                                                           "ends its session; 0 is off",
                                                           "VONDIK_KEEPALIVE_SECS")));
        resume_window.emplace(app, resume_window_spec());
        resume_buffer.emplace(app, resume_buffer_spec());
        max_detached.emplace(app, max_detached_spec());
        declare_offers(app, args);
        declare_forwarding(app);
    }

    std::unique_ptr<std::array<cli::SecretOption, 2>> secrets;  // password, e2ee key
    std::optional<cli::WholeNumberOption<std::uint64_t>> auth_timeout;
    std::vector<std::string> proxies_text;
    std::optional<cli::WholeNumberOption<std::size_t>> max_pending_logins;
    std::optional<cli::WholeNumberOption<std::chrono::seconds>> keepalive;
    std::optional<cli::WholeNumberOption<std::chrono::seconds>> resume_window;
    std::optional<cli::WholeNumberOption<std::size_t>> resume_buffer;
    std::optional<cli::WholeNumberOption<std::size_t>> max_detached;
    // The forwarding options' texts, read by the forwarding policy's
    // parsers after the parse.
    std::string allow_forwarding = "yes";
    std::vector<std::string> permit_open;
    std::vector<std::string> permit_listen;
    std::string gateway_ports = "no";

private:
    static std::array<cli::SecretOption, 2> declare_secrets(CLI::App& app) {
        return cli::add_secret_options(
            app, {cli::SecretSpec{.option = "--password",
                                  .variable = "VONDIK_PASSWORD",
                                  .type_name = "PASSWORD",
                                  .help = "(required, unless --password-file or a credential gives it)",
                                  .file_help = "the password from this file (one line; owner-only)",
                                  .private_file = true,
                                  .credential = "vondik-password"},
                  cli::SecretSpec{.option = "--e2ee-key",
                                  .variable = "VONDIK_E2EE_KEY",
                                  .type_name = "E2EE_KEY",
                                  .file_help = "the end-to-end key from this file (one line; owner-only)",
                                  .private_file = true,
                                  .credential = "vondik-e2ee-key"}});
    }

    static cli::WholeNumberSpec max_pending_logins_spec() {
        return {.option = "--max-pending-logins",
                .variable = "VONDIK_MAX_PENDING_LOGINS",
                .type_name = "N",
                .help = noted("at most this many connections waiting for their login; beyond, the oldest of the "
                              "source with the most waiting is closed",
                              "VONDIK_MAX_PENDING_LOGINS"),
                .fallback = kDefaultMaxPendingLogins,
                .min = 1};
    }

    static cli::WholeNumberSpec resume_window_spec() {
        return {.option = "--resume-window-secs",
                .variable = "VONDIK_RESUME_WINDOW_SECS",
                .type_name = "SECONDS",
                .help = noted("offer resumable sessions: a session whose connection broke keeps its shell this many "
                              "seconds for its client to reattach; 0 is off",
                              "VONDIK_RESUME_WINDOW_SECS"),
                .fallback = 0,
                .min = 0,
                .max = 7 * 86400,
                .unit = "seconds",
                .zero_is_off = true};
    }

    static cli::WholeNumberSpec resume_buffer_spec() {
        return {.option = "--resume-buffer-bytes",
                .variable = "VONDIK_RESUME_BUFFER_BYTES",
                .type_name = "BYTES",
                .help = noted("the output a resumable session keeps until its client confirms it; at the bound the "
                              "shell's output waits (with flow control, a connected session's window bounds it "
                              "instead, up to four times the bound)",
                              "VONDIK_RESUME_BUFFER_BYTES"),
                .fallback = kDefaultResumeBuffer,
                .min = kMinResumeBuffer,
                .max = std::uint64_t{1} << 30,
                .unit = "bytes"};
    }

    static cli::WholeNumberSpec max_detached_spec() {
        return {.option = "--max-detached-sessions",
                .variable = "VONDIK_MAX_DETACHED_SESSIONS",
                .type_name = "N",
                .help = noted("at most this many resumable sessions waiting for their client at once; beyond, the "
                              "one detached longest ends",
                              "VONDIK_MAX_DETACHED_SESSIONS"),
                .fallback = kDefaultMaxDetached,
                .min = 1,
                .max = 100000};
    }

    void declare_forwarding(CLI::App& app) {
        app.add_option("--allow-forwarding", allow_forwarding,
                       noted("what a client may forward: yes (both ways), local (its -L, -D and -W: connections "
                             "from the server), remote (its -R: the server listens for it) or no",
                             "VONDIK_ALLOW_FORWARDING"))
            ->envname("VONDIK_ALLOW_FORWARDING")
            ->type_name("yes|local|remote|no")
            ->capture_default_str();
        app.add_option("--permit-open", permit_open,
                       noted("where the server connects for a client: HOST:PORT ('*' for any host or port, an IPv6 "
                             "address in brackets; repeatable, or several separated by blanks or commas), any, or "
                             "none",
                             "VONDIK_PERMIT_OPEN"))
            ->envname("VONDIK_PERMIT_OPEN")
            ->type_name("HOST:PORT")
            ->default_str("any")
            ->delimiter(',');
        app.add_option("--permit-listen", permit_listen,
                       noted("where the server listens for a client: [HOST:]PORT (HOST a pattern with * and ?, "
                             "matched against the address the client asked for, localhost when it named none; "
                             "PORT '*' for any, 0 too; repeatable, or several separated by blanks or commas), "
                             "any, or none",
                             "VONDIK_PERMIT_LISTEN"))
            ->envname("VONDIK_PERMIT_LISTEN")
            ->type_name("[HOST:]PORT")
            ->default_str("any")
            ->delimiter(',');
        app.add_option("--gateway-ports", gateway_ports,
                       noted("where the server's listeners for clients bind: no (loopback), yes (every address) "
                             "or clientspecified (the address the client asks for; loopback when it names none)",
                             "VONDIK_GATEWAY_PORTS"))
            ->envname("VONDIK_GATEWAY_PORTS")
            ->type_name("no|yes|clientspecified")
            ->capture_default_str();
    }

    static void declare_identity(CLI::App& app, Args& args) {
        app.add_option("--listen", args.listen, env_note("VONDIK_LISTEN", false))
            ->envname("VONDIK_LISTEN")
            ->type_name("LISTEN")
            ->capture_default_str();
        app.add_option("--username", args.username, env_note("VONDIK_USERNAME", false))
            ->envname("VONDIK_USERNAME")
            ->type_name("USERNAME")
            ->capture_default_str();
    }

    static void declare_offers(CLI::App& app, Args& args) {
        app.add_flag("--no-flow-control", args.no_flow_control,
                     noted("do not offer flow control: every client's session sends output as fast as its "
                           "connection takes it, and an interrupt waits behind what is queued",
                           "VONDIK_NO_FLOW_CONTROL"))
            ->envname("VONDIK_NO_FLOW_CONTROL");
        app.add_flag("--no-commands", args.no_commands,
                     noted("do not offer remote commands: a client may only open the interactive shell (no "
                           "`vondik-client HOST COMMAND`, rsync, scp, sftp or git)",
                           "VONDIK_NO_COMMANDS"))
            ->envname("VONDIK_NO_COMMANDS");
        if (::access(kDebianSftpServer, X_OK) == 0) args.sftp_server = kDebianSftpServer;
        app.add_option("--sftp-server", args.sftp_server,
                       noted("the program that serves the sftp subsystem (sftp, and scp in its default mode); "
                             "empty: none",
                             "VONDIK_SFTP_SERVER"))
            ->envname("VONDIK_SFTP_SERVER")
            ->type_name("PATH")
            ->capture_default_str();
    }
};

// A forwarding option's value, or the usage error that names the option
// and the value.
template <class T>
T forwarding_value(Result<T> parsed) {
    if (!parsed) throw CLI::ValidationError(std::string(parsed.error().message()));
    return std::move(*parsed);
}

// The forwarding policy of the four options, each from the command line or
// its variable (an empty variable is a value too: see take_empty_env_values).
forward::Policy forwarding_policy(CLI::App& app, Declarations& declared) {
    app.get_option("--allow-forwarding")->results(declared.allow_forwarding);
    app.get_option("--gateway-ports")->results(declared.gateway_ports);
    forward::Policy policy;
    policy.allow = forwarding_value(forward::parse_allow_forwarding(declared.allow_forwarding));
    policy.permit_open = forwarding_value(forward::parse_permit_open(app.get_option("--permit-open")->results()));
    policy.permit_listen = forwarding_value(forward::parse_permit_listen(app.get_option("--permit-listen")->results()));
    policy.gateway_ports = forwarding_value(forward::parse_gateway_ports(declared.gateway_ports));
    return policy;
}

// After the parse: the values, checked here rather than by CLI11 so the
// messages name the option and the rule; the secrets' values last.
void settle(CLI::App& app, Declarations& declared, int argc, char** argv, Args& args) {
    cli::take_empty_env_values(app);
    app.get_option("--listen")->results(args.listen);
    app.get_option("--username")->results(args.username);
    app.get_option("--shell")->results(args.shell);
    app.get_option("--sftp-server")->results(args.sftp_server);
    auto& [password, e2ee_key] = *declared.secrets;
    // The password: the option, a file, or a systemd credential.
    if (password.choose(argc, argv) == cli::SecretFrom::Nowhere) {
        throw CLI::RequiredError("--password (or VONDIK_PASSWORD)");
    }
    (void)e2ee_key.choose(argc, argv);
    const auto endpoint = parse_socket_address(args.listen);
    if (!endpoint) {
        throw CLI::ValidationError("--listen", "invalid socket address syntax: " + args.listen +
                                                   " (expected IPv4:PORT or [IPv6]:PORT, no host names)");
    }
    args.listen_endpoint = *endpoint;
    args.auth_timeout_secs = declared.auth_timeout->value();
    args.keepalive = declared.keepalive->value();
    args.max_pending_logins = declared.max_pending_logins->value();
    args.resume_window = declared.resume_window->value();
    args.resume_buffer = declared.resume_buffer->value();
    args.max_detached = declared.max_detached->value();
    args.forwarding = forwarding_policy(app, declared);
    for (const auto& text : declared.proxies_text) {
        auto range = AddressRange::parse(text);
        if (!range) {
            throw CLI::ValidationError("--trusted-proxy", "invalid address or network '" + text +
                                                              "' (expected ADDRESS or ADDRESS/PREFIX, "
                                                              "no host names)");
        }
        args.trusted_proxies.push_back(*range);
    }
    // In the order of --help: the secrets' values are checked as they are
    // taken.
    cli::require_utf8({{"--listen", &args.listen}, {"--username", &args.username}});
    args.password = *password.take(argc, argv);
    args.e2ee_key = e2ee_key.take(argc, argv);
    cli::require_utf8({{"--shell", &args.shell}, {"--sftp-server", &args.sftp_server}});
}

}  // namespace

std::variant<Args, CliExit> parse_args(int argc, char** argv) {
    CLI::App app{"WebSocket terminal server", "vondik-server"};
    app.get_formatter()->column_width(44);
    app.set_help_flag("-h,--help", "Print help");
    cli::add_version_flag(app, "vondik-server");
    app.footer(
        "Pass the password and the key in owner-only files (--password-file, --e2ee-key-file, or systemd\n"
        "credentials vondik-password and vondik-e2ee-key) or through VONDIK_PASSWORD and VONDIK_E2EE_KEY:\n"
        "the environment of a process is private to its user, while its command line is not.");
    Args args;
    args.listen = "127.0.0.1:7681";
    args.username = "admin";
    args.shell = "bash";
    Declarations declared(app, args);
    try {
        app.parse(argc, argv);
        settle(app, declared, argc, argv, args);
    } catch (const CLI::ParseError& e) {
        return cli::exit_for(app, e);
    }
    return args;
}

}  // namespace vondik::server
