#pragma once
// The lines of ssh's configuration about forwarding, as ssh_config reads
// them, for the client's -o: the key (lower case, as read_ssh_option gives
// it) and its arguments.
//
//   ExitOnForwardFailure yes|no   end when a forwarding cannot be set up (default no; -W: yes)
//   GatewayPorts yes|no           local listeners without a bind address on every address
//   ClearAllForwardings yes|no    drop every forwarding asked for (default no; -W: yes)
//   LocalForward LISTEN TARGET    as -L: [bind_address:]port host:hostport
//   RemoteForward LISTEN TARGET   as -R
//   DynamicForward LISTEN         as -D
//
// yes and no may be written true and false, in any case. Of the yes/no
// options the first one given counts, as in ssh; the forwardings add up.
// The forwardings also take -L's one-argument form ("LocalForward=8080:db:80").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forward/forward_spec.hpp"
#include "result.hpp"

namespace vondik::forward {

struct ForwardOptions {
    std::optional<bool> exit_on_forward_failure = std::nullopt;
    std::optional<bool> gateway_ports = std::nullopt;
    std::optional<bool> clear_all_forwardings = std::nullopt;
    std::vector<LocalForward> local = {};
    std::vector<RemoteForward> remote = {};
    std::vector<DynamicForward> dynamic = {};

    // What counts with or without a -W, which implies
    // ExitOnForwardFailure and ClearAllForwardings unless they were given.
    [[nodiscard]] bool exits_on_failure(bool stdio_forward) const {
        return exit_on_forward_failure.value_or(stdio_forward);
    }
    [[nodiscard]] bool clears_all(bool stdio_forward) const { return clear_all_forwardings.value_or(stdio_forward); }

    bool operator==(const ForwardOptions&) const = default;
};

// One line. False, and nothing changed, when the key is none of these;
// fails on a bad value, naming the key: "invalid value 'maybe' for
// GatewayPorts: expected yes or no".
[[nodiscard]] Result<bool> apply_forward_option(std::string_view key, const std::vector<std::string>& arguments,
                                                ForwardOptions& options);

}  // namespace vondik::forward
