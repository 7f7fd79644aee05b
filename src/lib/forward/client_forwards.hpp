#pragma once
// What the client forwards in a session, settled from its command line and
// its host profile, as ssh settles its own:
//
//   -L, -R, -D and -o LocalForward, RemoteForward, DynamicForward on the
//       command line, in their order, then the profile's: they add up;
//   -W host:port once: standard input and output to host:port, no shell
//       and no command; it implies ExitOnForwardFailure and
//       ClearAllForwardings unless they were given;
//   -N: no shell and no command, only the forwardings;
//   -g: GatewayPorts for the client's own listeners, whatever else says;
//   ExitOnForwardFailure and GatewayPorts (-o, then the profile): the first
//       value given counts;
//   ClearAllForwardings (-o): drops every -L, -R and -D, the profile's too
//       (not the -W).
//
// Unlike ssh, which ignores the command then, a command with -N or -W is
// refused: it would never run.

#include <optional>
#include <vector>

#include "forward/forward_options.hpp"
#include "forward/forward_spec.hpp"
#include "result.hpp"

namespace vondik::forward {

struct ClientForwards {
    std::vector<LocalForward> local = {};
    std::vector<RemoteForward> remote = {};
    std::vector<DynamicForward> dynamic = {};
    std::optional<StdioForward> stdio = std::nullopt;
    // Run the shell or the command: false with -N and with -W (the login's
    // "execute").
    bool execute = true;
    // End the session with an error when a forwarding cannot be set up.
    bool exit_on_forward_failure = false;
    // The client's listeners without a bind address listen on every
    // address, not only on loopback (bind_addresses).
    bool gateway_ports = false;

    // Whether anything is forwarded at all: without, the session is one
    // without forwarding (-N alone forwards nothing and runs nothing).
    [[nodiscard]] bool any() const noexcept {
        return !local.empty() || !remote.empty() || !dynamic.empty() || stdio.has_value();
    }
    bool operator==(const ClientForwards&) const = default;
};

// What the command line gave: -L, -R, -D and the forwarding lines of -o in
// `options` (in their order; apply_forward_option), -W, -N and -g.
struct ForwardRequest {
    ForwardOptions options = {};
    std::optional<StdioForward> stdio = std::nullopt;
    bool no_command = false;     // -N
    bool gateway_ports = false;  // -g
    bool operator==(const ForwardRequest&) const = default;
};

// The command line's request and the host profile's lines settled by the
// rules above, for a session that runs `has_command` (a COMMAND was given).
// Fails with a usage error's text for a command with -N or -W.
[[nodiscard]] Result<ClientForwards> settle_client_forwards(const ForwardRequest& command_line,
                                                            const ForwardOptions& profile, bool has_command);

}  // namespace vondik::forward
