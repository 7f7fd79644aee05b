#pragma once
// Host profiles: named hosts in a TOML file, each with the URL to connect
// to, optionally the user name and the files holding the password and the
// end-to-end key, so that `vondik-client work` stands for the whole command
// line.
//
//   [work]
//   url = "wss://shell.example.com/vondik"
//   username = "alice"
//   password_file = "~/.config/vondik/work.password"   # for scripts and cron
//   e2ee_key_file = "~/.config/vondik/work.key"
//   ca_file = "~/.config/vondik/company-ca.pem"   # or a list of files
//   system_roots = true                            # also the machine's store
//   pin = "sha256//..."                            # or a list of pins
//   proxy = "http://alice@proxy.example.com:3128"
//   proxy_password_file = "~/.config/vondik/proxy.password"
//   local_forward = "5432:db.internal:5432"         # as -L; or a list
//   remote_forward = ["8080:localhost:80"]          # as -R; or one
//   dynamic_forward = "1080"                        # as -D; or a list
//   exit_on_forward_failure = true                  # as -o ExitOnForwardFailure
//   gateway_ports = false                           # as -o GatewayPorts
//
// The forwardings add up with the command line's; of the two flags the
// command line's counts when it gives one (forward/client_forwards.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forward/forward_options.hpp"
#include "result.hpp"
#include "secret.hpp"

namespace vondik::client {

struct HostProfile {
    std::string url;
    std::optional<std::string> username;
    // Absolute: `~/` and relative paths are resolved when the file is read.
    std::optional<std::string> e2ee_key_file;
    // Certificate authorities trusted besides the built-in roots; the same.
    std::vector<std::string> ca_files;
    // Also trust the machine's own store.
    std::optional<bool> system_roots = std::nullopt;
    // Pinned keys, as written ("sha256//BASE64"); checked with the options.
    std::vector<std::string> pins = {};
    // The HTTP proxy to go through (its URL may hold a password), and the
    // file holding the proxy's password (resolved as the key file).
    std::optional<SecretString> proxy = std::nullopt;
    std::optional<std::string> proxy_password_file = std::nullopt;
    // The file holding the password (owner-only, resolved as the key file),
    // for commands run where nobody types one.
    std::optional<std::string> password_file = std::nullopt;
    // The forwardings and the two flags, read and checked as the command
    // line's (ClearAllForwardings is the command line's alone).
    forward::ForwardOptions forwards = {};
};

// Where the hosts file is by default: $XDG_CONFIG_HOME/vondik/hosts.toml,
// else $HOME/.config/vondik/hosts.toml (XDG base directories); empty when
// neither variable is set and absolute.
[[nodiscard]] std::string default_hosts_file();

// The profile `name` in the TOML text of the hosts file at `path`. A key
// file's `~/` is `home`; a relative key file is relative to the directory of
// `path`; the same for the password file, the CA files and the proxy's
// password file. Errors name the file, and the line for a syntax error.
[[nodiscard]] Result<HostProfile> parse_host_profile(std::string_view text, const std::string& path,
                                                     std::string_view name, std::string_view home);

// The profile `name` in the hosts file at `path`, read from disk. A file
// that its group or others may write is refused (whoever can write it can
// send the password elsewhere).
[[nodiscard]] Result<HostProfile> load_host_profile(const std::string& path, std::string_view name);

}  // namespace vondik::client
