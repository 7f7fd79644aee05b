#pragma once
// The words of a forwarding as ssh writes it: fields separated by ':', a
// field in square brackets taken whole, brackets removed (an IPv6 address:
// "[::1]:8080"), and port numbers. Text only: no name is resolved.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace vondik::forward {

// `text` split at each ':' outside square brackets. A field that starts
// with '[' ends at the next ']', which the end or a ':' must follow. Fails
// with the reason alone ("'[' without ']'"), for the caller to name the text.
[[nodiscard]] Result<std::vector<std::string>> split_fields(std::string_view text);

// A port written as decimal digits (leading zeros allowed, no sign, no
// service name) from `lowest` (0 or 1) to 65535; nullopt otherwise.
[[nodiscard]] std::optional<std::uint16_t> read_port(std::string_view text, std::uint16_t lowest);

// Why `host` cannot be a host name or address to connect to (empty, or a
// blank, a control character, a bracket or a '/' in it); nullopt when it can.
[[nodiscard]] std::optional<std::string> host_problem(std::string_view host);

// "host:port", the host in brackets when it has a ':' ("[::1]:80").
[[nodiscard]] std::string host_port_text(std::string_view host, std::uint16_t port);

// The reason for more fields than a form has: often an IPv6 address
// written without its brackets.
inline constexpr std::string_view kTooManyFields = "too many ':' (an IPv6 address goes in square brackets: [::1])";

}  // namespace vondik::forward
