#include "client_forwards.hpp"

#include <string>

namespace vondik::forward {

Result<ClientForwards> settle_client_forwards(const ForwardRequest& command_line, const ForwardOptions& profile,
                                              bool has_command) {
    if (has_command && command_line.stdio) {
        return Error::msg("-W forwards standard input and output: it runs no COMMAND (give the command without -W)");
    }
    if (has_command && command_line.no_command) {
        return Error::msg("-N runs no COMMAND: give either, not both");
    }
    const ForwardOptions& given = command_line.options;
    const bool stdio = command_line.stdio.has_value();
    // The first value counts: the command line's, else the profile's.
    ForwardOptions flags;
    flags.exit_on_forward_failure =
        given.exit_on_forward_failure ? given.exit_on_forward_failure : profile.exit_on_forward_failure;
    flags.gateway_ports = given.gateway_ports ? given.gateway_ports : profile.gateway_ports;
    flags.clear_all_forwardings =
        given.clear_all_forwardings ? given.clear_all_forwardings : profile.clear_all_forwardings;

    ClientForwards settled;
    settled.stdio = command_line.stdio;
    settled.execute = !command_line.no_command && !stdio;
    settled.exit_on_forward_failure = flags.exits_on_failure(stdio);
    settled.gateway_ports = command_line.gateway_ports || flags.gateway_ports.value_or(false);
    if (flags.clears_all(stdio)) return settled;
    for (const ForwardOptions* from : {&given, &profile}) {
        settled.local.insert(settled.local.end(), from->local.begin(), from->local.end());
        settled.remote.insert(settled.remote.end(), from->remote.begin(), from->remote.end());
        settled.dynamic.insert(settled.dynamic.end(), from->dynamic.begin(), from->dynamic.end());
    }
    return settled;
}

}  // namespace vondik::forward
