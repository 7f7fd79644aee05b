#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>

#include <unistd.h>

#include "cli/argv_scrub.hpp"
#include "cli/secret_file.hpp"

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

// A credential systemd passes to the service (LoadCredential=,
// SetCredential=): the file NAME in $CREDENTIALS_DIRECTORY, when there is one.
std::optional<SecretString> credential(const char* name) {
    const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
    // Not checked for privacy: systemd makes the directory readable by this
    // service alone, and where it grants that through an ACL the file's
    // group bits show the ACL's mask (0440), not a group that may read it.
    auto secret = cli::read_secret_file(path, false);
    if (!secret) throw CLI::ValidationError("CREDENTIALS_DIRECTORY", std::string(secret.error().message()));
    return std::move(*secret);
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
    std::string password;
    std::string e2ee_key;
    std::string timeout_text = "10";
    args.listen = "127.0.0.1:7681";
    args.username = "admin";
    args.shell = "bash";

    app.add_option("--listen", args.listen, env_note("VONDIK_LISTEN", false))
        ->envname("VONDIK_LISTEN")
        ->type_name("LISTEN")
        ->capture_default_str();
    app.add_option("--username", args.username, env_note("VONDIK_USERNAME", false))
        ->envname("VONDIK_USERNAME")
        ->type_name("USERNAME")
        ->capture_default_str();
    auto* pw = app.add_option("--password", password, "(required, unless --password-file or a credential gives it)")
                   ->envname("VONDIK_PASSWORD")
                   ->type_name("PASSWORD");
    auto* key = app.add_option("--e2ee-key", e2ee_key)->envname("VONDIK_E2EE_KEY")->type_name("E2EE_KEY");
    const auto [pw_file, key_file] = cli::add_secret_file_options(app, "one line; owner-only");
    std::optional<SecretString> password_from_file;
    std::optional<SecretString> key_from_file;
    cli::SecretFrom key_from = cli::SecretFrom::Nowhere;
    app.add_option("--shell", args.shell, env_note("VONDIK_SHELL", false))
        ->envname("VONDIK_SHELL")
        ->type_name("SHELL")
        ->capture_default_str();
    app.add_option("--auth-timeout-secs", timeout_text, env_note("VONDIK_AUTH_TIMEOUT_SECS", false))
        ->envname("VONDIK_AUTH_TIMEOUT_SECS")
        ->type_name("AUTH_TIMEOUT_SECS")
        ->capture_default_str();

    std::vector<std::string> proxies_text;
    app.add_option("--trusted-proxy", proxies_text,
                   "take the client's address from X-Forwarded-For or X-Real-IP on connections from this "
                   "address or network (ADDRESS or ADDRESS/PREFIX; repeatable; none by default)")
        ->envname("VONDIK_TRUSTED_PROXIES")
        ->type_name("ADDRESS[/PREFIX]")
        ->delimiter(',');
    std::string pending_text = std::to_string(kDefaultMaxPendingLogins);
    const std::string pending_note = env_note("VONDIK_MAX_PENDING_LOGINS", false);
    app.add_option("--max-pending-logins", pending_text,
                   "at most this many connections waiting for their login; beyond, the oldest of the source with "
                   "the most waiting is closed" +
                       (pending_note.empty() ? "" : " " + pending_note))
        ->envname("VONDIK_MAX_PENDING_LOGINS")
        ->type_name("N")
        ->capture_default_str();

    std::string keepalive_text;
    const std::string keepalive_note = env_note("VONDIK_KEEPALIVE_SECS", false);
    cli::add_keepalive_option(app, keepalive_text,
                              "ping each client after this many seconds without traffic; three times as long "
                              "without a byte from it ends its session; 0 is off" +
                                  (keepalive_note.empty() ? "" : " " + keepalive_note));

    std::string resume_text = "0";
    const std::string resume_note = env_note("VONDIK_RESUME_WINDOW_SECS", false);
    app.add_option("--resume-window-secs", resume_text,
                   "offer resumable sessions: a session whose connection broke keeps its shell this many seconds "
                   "for its client to reattach; 0 is off" +
                       (resume_note.empty() ? "" : " " + resume_note))
        ->envname("VONDIK_RESUME_WINDOW_SECS")
        ->type_name("SECONDS")
        ->capture_default_str();
    std::string buffer_text = std::to_string(kDefaultResumeBuffer);
    const std::string buffer_note = env_note("VONDIK_RESUME_BUFFER_BYTES", false);
    app.add_option("--resume-buffer-bytes", buffer_text,
                   "the output a resumable session keeps until its client confirms it; at the bound the shell's "
                   "output waits" +
                       (buffer_note.empty() ? "" : " " + buffer_note))
        ->envname("VONDIK_RESUME_BUFFER_BYTES")
        ->type_name("BYTES")
        ->capture_default_str();

    try {
        app.parse(argc, argv);
        cli::take_empty_env_values(app);
        app.get_option("--listen")->results(args.listen);
        app.get_option("--username")->results(args.username);
        app.get_option("--shell")->results(args.shell);
        app.get_option("--auth-timeout-secs")->results(timeout_text);
        // The password: the option, a file, or a systemd credential.
        switch (cli::choose_secret(argc, argv, *pw, *pw_file)) {
        case cli::SecretFrom::Value: pw->results(password); break;
        case cli::SecretFrom::File: password_from_file = cli::secret_from_file(*pw_file, true); break;
        case cli::SecretFrom::Nowhere:
            password_from_file = credential("vondik-password");
            if (!password_from_file) throw CLI::RequiredError("--password (or VONDIK_PASSWORD)");
            break;
        }
        key_from = cli::choose_secret(argc, argv, *key, *key_file);
        switch (key_from) {
        case cli::SecretFrom::Value: key->results(e2ee_key); break;
        case cli::SecretFrom::File: key_from_file = cli::secret_from_file(*key_file, true); break;
        case cli::SecretFrom::Nowhere: key_from_file = credential("vondik-e2ee-key"); break;
        }
        // Values are checked here rather than by CLI11 so the messages name
        // the option and the rule.
        const auto endpoint = parse_socket_address(args.listen);
        if (!endpoint) {
            throw CLI::ValidationError("--listen", "invalid socket address syntax: " + args.listen +
                                                       " (expected IPv4:PORT or [IPv6]:PORT, no host names)");
        }
        args.listen_endpoint = *endpoint;
        {
            std::uint64_t t = 0;
            const auto r = std::from_chars(timeout_text.data(), timeout_text.data() + timeout_text.size(), t);
            if (timeout_text.empty() || r.ec != std::errc{} || r.ptr != timeout_text.data() + timeout_text.size()) {
                throw CLI::ValidationError("--auth-timeout-secs", "invalid value '" + timeout_text +
                                                                      "': expected a whole number of seconds "
                                                                      "from 0 to 18446744073709551615");
            }
            args.auth_timeout_secs = t;
        }
        app.get_option("--keepalive-secs")->results(keepalive_text);
        args.keepalive = cli::keepalive_from(keepalive_text);
        app.get_option("--max-pending-logins")->results(pending_text);
        args.max_pending_logins = cli::whole_number("--max-pending-logins", pending_text, 1,
                                                    std::numeric_limits<std::size_t>::max(), "a whole number from 1");
        app.get_option("--resume-window-secs")->results(resume_text);
        constexpr std::uint64_t kMaxWindow = 7 * 86400;
        args.resume_window = std::chrono::seconds(
            cli::whole_number("--resume-window-secs", resume_text, 0, kMaxWindow,
                              "a whole number of seconds from 0 (off) to " + std::to_string(kMaxWindow)));
        app.get_option("--resume-buffer-bytes")->results(buffer_text);
        constexpr std::uint64_t kMaxBuffer = std::uint64_t{1} << 30;
        args.resume_buffer = cli::whole_number(
            "--resume-buffer-bytes", buffer_text, kMinResumeBuffer, kMaxBuffer,
            "a whole number of bytes from " + std::to_string(kMinResumeBuffer) + " to " + std::to_string(kMaxBuffer));
        for (const auto& text : proxies_text) {
            auto range = AddressRange::parse(text);
            if (!range) {
                throw CLI::ValidationError("--trusted-proxy", "invalid address or network '" + text +
                                                                  "' (expected ADDRESS or ADDRESS/PREFIX, "
                                                                  "no host names)");
            }
            args.trusted_proxies.push_back(*range);
        }
        cli::require_utf8({{"--listen", &args.listen},
                           {"--username", &args.username},
                           {"--password", &password},
                           {"--e2ee-key", &e2ee_key},
                           {"--shell", &args.shell}});
    } catch (const CLI::ParseError& e) {
        // Taken only to be wiped.
        (void)cli::take_secret(*pw, password);
        (void)cli::take_secret(*key, e2ee_key);
        return cli::exit_for(app, e);
    }
    // The values not used are taken too, so that they are wiped.
    SecretString password_value = cli::take_secret(*pw, password);
    args.password = password_from_file ? std::move(*password_from_file) : std::move(password_value);
    SecretString key_value = cli::take_secret(*key, e2ee_key);
    if (key_from_file) {
        args.e2ee_key = std::move(*key_from_file);
    } else if (key_from == cli::SecretFrom::Value) {
        args.e2ee_key = std::move(key_value);
    }
    cli::scrub_argv(argc, argv, {"--password", "--e2ee-key"});
    return args;
}

}  // namespace vondik::server
