#pragma once
// What the user asks to forward, read from ssh's words for it:
//
//   -L [bind_address:]port:host:hostport    a listener here, connections to host:hostport there
//   -R [bind_address:]port:host:hostport    a listener there (port 0: the server chooses),
//                                           connections to host:hostport here
//   -D [bind_address:]port                  a SOCKS listener here, destinations chosen per connection
//   -W host:port                            standard input and output to host:port there
//
// An address with ':' in it (IPv6) goes in square brackets, and so may any
// field: "[::1]:8080:[::1]:80". The bind address is kept as written, for
// bind_addresses (listen_scope.hpp) to read: absent, empty, "*",
// "localhost" or an address. Ports are decimal numbers from 1 to 65535.
//
// ssh's other forms name a Unix-domain socket (a field with a '/': the
// listener of a -L or -R of two or three fields, or its destination); they
// are refused, as is -R without a destination (ssh's SOCKS proxy on the
// server's side). Each error names the text and what is wrong with it:
// "bad local forwarding '8080:db': expected [bind_address:]port:host:hostport".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace vondik::forward {

struct LocalForward {
    std::optional<std::string> bind;
    std::uint16_t port = 0;  // 1-65535
    std::string host;
    std::uint16_t host_port = 0;  // 1-65535
    bool operator==(const LocalForward&) const = default;
};

struct RemoteForward {
    std::optional<std::string> bind;
    std::uint16_t port = 0;  // 0: the server chooses
    std::string host;
    std::uint16_t host_port = 0;  // 1-65535
    bool operator==(const RemoteForward&) const = default;
};

struct DynamicForward {
    std::optional<std::string> bind;
    std::uint16_t port = 0;  // 1-65535
    bool operator==(const DynamicForward&) const = default;
};

struct StdioForward {
    std::string host;
    std::uint16_t port = 0;  // 1-65535
    bool operator==(const StdioForward&) const = default;
};

// Each reads one argument of its option (blanks around it ignored).
[[nodiscard]] Result<LocalForward> parse_local_forward(std::string_view spec);
[[nodiscard]] Result<RemoteForward> parse_remote_forward(std::string_view spec);
[[nodiscard]] Result<DynamicForward> parse_dynamic_forward(std::string_view spec);
[[nodiscard]] Result<StdioForward> parse_stdio_forward(std::string_view spec);

inline constexpr std::string_view kUnixSocketsRefused = "Unix-domain sockets are not forwarded";

}  // namespace vondik::forward
