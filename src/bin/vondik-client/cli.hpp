#pragma once
// The client's command line, with VONDIK_ environment fallbacks.

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/common.hpp"
#include "net/pin.hpp"
#include "net/proxy_choice.hpp"
#include "secret.hpp"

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
    // profile's; the password given apart), which net::choose_proxy
    // weighs against the environment.
    net::ProxyConfig proxy;
    bool system_roots = false;       // also trust the machine's own store
    std::vector<net::SpkiPin> pins;  // the server's chain must hold one of these keys
};

// Parses argv and the environment. On success the values of --password,
// --e2ee-key, --proxy-password and --proxy (whose URL may hold a password)
// are overwritten in argv.
[[nodiscard]] std::variant<Args, CliExit> parse_args(int argc, char** argv);

}  // namespace vondik::client
