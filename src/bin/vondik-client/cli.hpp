#pragma once
// The client's command line, with VONDIK_ environment fallbacks.

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/common.hpp"
#include "dial/pin.hpp"
#include "dial/proxy_choice.hpp"
#include "forward/client_forwards.hpp"
#include "protocol/control.hpp"
#include "secret.hpp"
#include "ssh_command_line.hpp"

namespace vondik::client {

using cli::CliExit;

struct Args {
    std::string url;
    std::string username;
    std::optional<SecretString> password;  // absent: ask at the prompt
    std::optional<SecretString> e2ee_key;  // absent: the password is the key
    std::chrono::seconds keepalive{0};     // off
    bool no_resume = false;                // never ask for a resumable session
    // PEM certificates of the authorities trusted for wss:// besides the
    // built-in roots (--ca-file, else the host profile's), read and checked.
    std::string extra_roots;
    // The proxy settings (--no-proxy; --proxy, VONDIK_PROXY or the host
    // profile's; the password given apart), which dial::choose_proxy
    // weighs against the environment.
    dial::ProxyConfig proxy;
    bool system_roots = false;       // also trust the machine's own store
    std::vector<dial::SpkiPin> pins;  // the server's chain must hold one of these keys
    // A command to run instead of the interactive shell: the words after
    // HOST (or after the options, with --url) joined by spaces, as ssh joins
    // them; with -s the subsystem's name; with -t on a pseudo-terminal.
    std::optional<protocol::RemoteCommand> command;
    // Never ask for a password (-oBatchMode=yes): without one configured,
    // the client fails at once.
    bool batch = false;
    // -n: standard input is not read (a command's input ends at once).
    bool no_input = false;
    // What -t, -T and -o RequestTTY asked for (the command's `pty` is
    // whether anything asked): with standard input not a terminal, -t
    // gets none (decide_pty), -tt one all the same.
    TtyRequest tty = TtyRequest::Auto;
    bool quiet = false;  // -q: no notice when -t gets no pseudo-terminal
    // What the session forwards: -L, -R, -D, -W, -N, -g and -o's
    // forwarding lines, with the host profile's.
    forward::ClientForwards forwards;
};

// Parses argv and the environment, as ssh reads its command line: options,
// [USER@]HOST, options, then COMMAND and its words, options or not (with
// --url before it, no HOST); see parse_ssh_words, and resolve_user_and_port
// for where the user name and the port come from. On success the values of --password,
// --e2ee-key, --proxy-password and --proxy (whose URL may hold a password)
// are overwritten in argv, among the options only.
[[nodiscard]] std::variant<Args, CliExit> parse_args(int argc, char** argv);

}  // namespace vondik::client
