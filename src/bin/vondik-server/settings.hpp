#pragma once
// The server's settings, built once from the command line and shared by
// every connection's task, with their defaults; and what they make the
// server offer in handshake message 2.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "bytes.hpp"
#include "forward/forward_policy.hpp"
#include "protocol/offer.hpp"
#include "secret.hpp"
#include "source_address.hpp"

namespace vondik::server {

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

// The detached sessions kept at once, by default: beyond it the one
// detached longest ends.
inline constexpr std::size_t kDefaultMaxDetached = 32;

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
    // sessions are not resumable), how much output it keeps unconfirmed, and
    // how many such sessions may wait at once.
    std::chrono::seconds resume_window{0};
    std::size_t resume_buffer = kDefaultResumeBuffer;
    std::size_t max_detached = kDefaultMaxDetached;
    // Offer flow control: a client that takes it up confirms its output,
    // and its session keeps only about a round trip of output on its way.
    bool flow_control = true;
    // Offer remote commands: a client may run one command (or the sftp
    // subsystem) instead of the interactive shell.
    bool commands = true;
    // The program that serves the sftp subsystem; empty: none.
    std::string sftp_server{};
    // What clients may forward; forwarding is offered unless it allows
    // nothing.
    forward::Policy forwarding{};
};

// One copy for all sessions: no task holds a copy of the secrets of its own.
using SharedSettings = std::shared_ptr<const SessionSettings>;

// What the settings enable beyond the base conversation.
[[nodiscard]] protocol::Offer offer_of(const SessionSettings& settings);
// The payload of handshake message 2: that offer (empty: nothing).
[[nodiscard]] Bytes handshake_offer(const SessionSettings& settings);

}  // namespace vondik::server
