#include "forward_spec.hpp"

#include <utility>
#include <vector>

#include "ascii.hpp"
#include "forward/fields.hpp"

namespace vondik::forward {

namespace {

constexpr std::string_view kTcpForm = "expected [bind_address:]port:host:hostport";
constexpr std::string_view kNoRemoteSocks =
    "no destination host:hostport (a SOCKS proxy on the server's side is not offered)";

Error bad_forwarding(std::string_view what, std::string_view spec, std::string_view why) {
    return Error::msg("bad " + std::string(what) + " forwarding '" + std::string(spec) + "': " + std::string(why));
}

bool names_unix_socket(std::string_view field) { return field.find('/') != std::string_view::npos; }

std::string bad_port_reason(std::string_view which, std::string_view text, std::uint16_t lowest) {
    return "bad " + std::string(which) + " '" + std::string(text) + "' (expected a number from " +
           std::to_string(lowest) + " to 65535)";
}

// The fields of a -L or -R in the form [bind_address:]port:host:hostport,
// before their values are read.
struct TcpForwardFields {
    std::optional<std::string> bind;
    std::string port;
    std::string host;
    std::string host_port;
};

// The fields as that form, or why they are not. For -R, one field that
// is a port or two that end in one are ssh's SOCKS proxy on the server.
Result<TcpForwardFields> tcp_forward_fields(std::vector<std::string> f, bool remote) {
    if (f.size() > 4) return Error::msg(std::string(kTooManyFields));
    if (f.size() == 4) return TcpForwardFields{std::move(f[0]), std::move(f[1]), std::move(f[2]), std::move(f[3])};
    // With fewer fields a path is a socket: the listener first, or the
    // destination last.
    if (names_unix_socket(f.front()) || names_unix_socket(f.back())) {
        return Error::msg(std::string(kUnixSocketsRefused));
    }
    if (f.size() == 3) return TcpForwardFields{std::nullopt, std::move(f[0]), std::move(f[1]), std::move(f[2])};
    if (remote && read_port(f.back(), 0)) return Error::msg(std::string(kNoRemoteSocks));
    return Error::msg(std::string(kTcpForm));
}

// A -L or -R: its fields and their values, the listening port from
// `lowest_port` up.
template <class Forward>
Result<Forward> parse_tcp_forward(std::string_view what, std::string_view spec, bool remote,
                                  std::uint16_t lowest_port) {
    const auto fail = [&](std::string_view why) { return bad_forwarding(what, spec, why); };
    spec = trim_blanks(spec);
    if (spec.empty()) return fail("empty");
    auto split = split_fields(spec);
    if (!split) return fail(split.error().message());
    auto fields = tcp_forward_fields(std::move(*split), remote);
    if (!fields) return fail(fields.error().message());
    const auto port = read_port(fields->port, lowest_port);
    if (!port) return fail(bad_port_reason("port", fields->port, lowest_port));
    if (auto problem = host_problem(fields->host)) return fail(*problem);
    const auto host_port = read_port(fields->host_port, 1);
    if (!host_port) return fail(bad_port_reason("host port", fields->host_port, 1));
    return Forward{std::move(fields->bind), *port, std::move(fields->host), *host_port};
}

}  // namespace

Result<LocalForward> parse_local_forward(std::string_view spec) {
    return parse_tcp_forward<LocalForward>("local", spec, false, 1);
}

Result<RemoteForward> parse_remote_forward(std::string_view spec) {
    return parse_tcp_forward<RemoteForward>("remote", spec, true, 0);
}

Result<DynamicForward> parse_dynamic_forward(std::string_view spec) {
    const auto fail = [&](std::string_view why) { return bad_forwarding("dynamic", spec, why); };
    spec = trim_blanks(spec);
    if (spec.empty()) return fail("empty");
    auto fields = split_fields(spec);
    if (!fields) return fail(fields.error().message());
    if (names_unix_socket(fields->front()) || names_unix_socket(fields->back())) return fail(kUnixSocketsRefused);
    if (fields->size() > 2) return fail(kTooManyFields);
    const auto port = read_port(fields->back(), 1);
    if (!port) return fail(bad_port_reason("port", fields->back(), 1));
    std::optional<std::string> bind;
    if (fields->size() == 2) bind = std::move(fields->front());
    return DynamicForward{std::move(bind), *port};
}

Result<StdioForward> parse_stdio_forward(std::string_view spec) {
    const auto fail = [&](std::string_view why) { return bad_forwarding("stdio", spec, why); };
    spec = trim_blanks(spec);
    if (spec.empty()) return fail("empty");
    auto fields = split_fields(spec);
    if (!fields) return fail(fields.error().message());
    if (fields->size() > 2) return fail(kTooManyFields);
    if (fields->size() == 1) return fail(names_unix_socket(spec) ? kUnixSocketsRefused : "expected host:port");
    if (auto problem = host_problem(fields->front())) return fail(*problem);
    const auto port = read_port(fields->back(), 1);
    if (!port) return fail(bad_port_reason("port", fields->back(), 1));
    return StdioForward{std::move(fields->front()), *port};
}

}  // namespace vondik::forward
