#pragma once
// The server's command line, with VONDIK_ environment fallbacks.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/common.hpp"
#include "defences.hpp"
#include "forward/forward_policy.hpp"
#include "secret.hpp"
#include "settings.hpp"
#include "source_address.hpp"
#include "ws_stream.hpp"

namespace vondik::server {

using cli::CliExit;

struct Args {
    std::string listen;  // as configured, for the log and error texts
    boost::asio::ip::tcp::endpoint listen_endpoint;
    std::string username;
    SecretString password;
    std::optional<SecretString> e2ee_key;
    std::string shell;
    std::uint64_t auth_timeout_secs = 10;
    std::vector<AddressRange> trusted_proxies;
    std::size_t max_pending_logins = kDefaultMaxPendingLogins;
    std::size_t max_detached = kDefaultMaxDetached;
    bool no_flow_control = false;
    bool no_commands = false;
    std::string sftp_server;                // empty: no sftp subsystem
    std::chrono::seconds keepalive{0};      // off
    std::chrono::seconds resume_window{0};  // off
    std::size_t resume_buffer = kDefaultResumeBuffer;
    // --allow-forwarding, --permit-open, --permit-listen, --gateway-ports.
    forward::Policy forwarding{};
};

// Debian's sftp server (openssh-sftp-server), the --sftp-server default when
// it is installed.
inline constexpr const char* kDebianSftpServer = "/usr/lib/openssh/sftp-server";

// Parses argv and the environment. On success the values of --password and
// --e2ee-key are overwritten in argv, so /proc/PID/cmdline no longer shows
// them.
[[nodiscard]] std::variant<Args, CliExit> parse_args(int argc, char** argv);

// A numeric socket address: IPv4 "a.b.c.d:port" or IPv6 "[addr]:port".
[[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(const std::string& text);

}  // namespace vondik::server
