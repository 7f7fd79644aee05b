#pragma once
// What every connection's task shares: the server's settings, built once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "bytes.hpp"
#include "net/streams.hpp"
#include "penalty_box.hpp"
#include "pending_logins.hpp"
#include "secret.hpp"
#include "session_registry.hpp"
#include "source_address.hpp"

namespace vondik::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using WsStream = net::ServerWs;

// How long a failed login (wrong credentials, or a handshake message 1 that
// does not decrypt under the key) waits before its answer and the end of the
// connection: it slows online guessing, and a user who types the password
// right never waits.
inline constexpr std::chrono::seconds kFailedLoginDelay{1};

// The default cap on connections that have not logged in yet.
inline constexpr std::size_t kDefaultMaxPendingLogins = 128;

// The output a resumable session keeps unconfirmed, by default and at least
// (the client confirms every 128 KiB).
inline constexpr std::size_t kDefaultResumeBuffer = 1024 * 1024;
inline constexpr std::size_t kMinResumeBuffer = 256 * 1024;

struct SessionSettings {
    std::string username;
    SecretString password;
    SecretString e2ee_key;  // the --e2ee-key value, or else the password
    std::string shell;
    std::chrono::steady_clock::duration auth_timeout;
    TrustedProxies trusted_proxies{};
    std::chrono::steady_clock::duration failed_login_delay = kFailedLoginDelay;
    std::chrono::milliseconds keepalive{0};  // off
    // How long a session whose connection broke waits to be resumed (0:
    // sessions are not resumable), and how much output it keeps unconfirmed.
    std::chrono::seconds resume_window{0};
    std::size_t resume_buffer = kDefaultResumeBuffer;
    // The payload of handshake message 2: what is enabled above beyond the
    // base conversation (empty: nothing).
    Bytes offer{};
};

// One copy for all sessions: no task holds a copy of the secrets of its own.
using SharedSettings = std::shared_ptr<const SessionSettings>;

class ResumableSession;
using Sessions = SessionRegistry<ResumableSession>;

// What the sessions guard together: the sources that failed, and the
// connections still waiting for their login; and the resumable sessions a
// client may reattach to.
struct Defences {
    explicit Defences(std::size_t max_pending_logins) : pending(max_pending_logins) {}
    PenaltyBox penalties;
    PendingLogins pending;
    Sessions sessions;
};
using SharedDefences = std::shared_ptr<Defences>;

// An address as text: 192.0.2.7:50000, or [2001:db8::7]:50000.
[[nodiscard]] std::string format_endpoint(const tcp::endpoint& ep);

}  // namespace vondik::server
