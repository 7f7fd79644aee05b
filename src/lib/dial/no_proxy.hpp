#pragma once
// NO_PROXY: the hosts reached directly although a proxy is set, read as
// curl reads the variable (CURLOPT_NOPROXY):
//
//   - entries are separated by commas and white space; empty ones are
//     skipped;
//   - the list `*` alone matches every host (a `*` among other entries
//     matches none);
//   - a name matches itself and every name below it, with or without a
//     leading dot (`example.com` and `.example.com` both match
//     `example.com` and `www.example.com`, not `myexample.com`), without
//     regard to case or a trailing dot;
//   - an IPv4 or IPv6 address (without brackets) matches that address, and
//     with a /BITS suffix every address in that range (`10.0.0.0/8`,
//     `::1/128`); addresses match only addresses, never a name that
//     resolves to them;
//   - the destination's port does not count, and an entry with a port
//     (`host:8080`) matches nothing.

#include <string_view>

namespace vondik::dial {

// Whether `host` (a name, or an address without brackets) is in `list`.
[[nodiscard]] bool no_proxy_matches(std::string_view list, std::string_view host);

}  // namespace vondik::dial
