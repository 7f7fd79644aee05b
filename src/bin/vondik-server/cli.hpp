#pragma once
// The server's command line, with VONDIK_ environment fallbacks.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vondik::server {

struct Args {
    std::string listen;  // as configured, for the log and error texts
    boost::asio::ip::tcp::endpoint listen_endpoint;
    std::string username;
    std::string password;
    std::optional<std::string> e2ee_key;
    std::string shell;
    std::uint64_t auth_timeout_secs = 10;
};

// The program should exit with this status (help: 0, bad command line: 2);
// the text has already been printed.
struct CliExit {
    int status;
};

// Parses argv and the environment. On success the values of --password and
// --e2ee-key are overwritten in argv, so /proc/PID/cmdline no longer shows
// them.
[[nodiscard]] std::variant<Args, CliExit> parse_args(int argc, char** argv);

// A numeric socket address: IPv4 "a.b.c.d:port" or IPv6 "[addr]:port".
[[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(const std::string& text);

}  // namespace vondik::server
