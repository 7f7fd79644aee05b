#pragma once
// Addresses and ports as messages and logs show them: "127.0.0.1:8080",
// "[::1]:8080", "db.internal:5432" (an IPv6 address in brackets, so that
// its colons do not run into the port's); and a time limit, "10 s", "0.3 s".

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vondik::forward_io {

[[nodiscard]] std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);
// A host as the user wrote it (a name or an address, without brackets).
[[nodiscard]] std::string host_port_text(std::string_view host, std::uint16_t port);
[[nodiscard]] std::string seconds_text(std::chrono::steady_clock::duration duration);

}  // namespace vondik::forward_io
