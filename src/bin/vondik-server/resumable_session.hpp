#pragma once
// A resumable session: the shell outlives its connection for a window, and
// a client that logs in again with the session's token takes it up where it
// left off, with nothing lost, duplicated or reordered either way.
//
// Each side keeps what it sent until the other confirms it (Ack, a running
// count of the bytes received). The session keeps the shell's output in an
// SentLog of bounded size and reads the terminal only while the log has
// room, so a detached shell that prints waits as at a paused terminal; input
// is confirmed as it reaches the session. On reattaching, the client's Login
// says how much output it has, the Auth how much input the session has, and
// each side sends again from there.
//
// A session is its first connection's task, on that connection's executor.
// Reattaching connections log in on their own executors and are handed over
// (offer()); the session answers their Login itself, since only it knows the
// count of input received. A connection that breaks detaches the session;
// one that arrives while another is attached takes the session over, and
// the older one is closed. Only the client's End (or the window running out
// while detached) ends the session.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "concurrency/wakeup.hpp"
#include "crypto/noise.hpp"
#include "protocol/control.hpp"
#include "result.hpp"
#include "secret.hpp"
#include "sent_log.hpp"
#include "session.hpp"
#include "session_registry.hpp"
#include "source_address.hpp"
#include "terminal.hpp"

namespace vondik::server {

// A connection that has logged in to a resumable session, new or not.
struct Attachment {
    WsStream ws;
    crypto::TransportState transport;
    Peer peer;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::uint64_t received = 0;  // output bytes the client has (0 for a new session)
    SecretString token;          // the token its Auth hands out
};
using AttachmentPtr = std::shared_ptr<Attachment>;

// The answer to a reattachment whose session is gone.
inline constexpr std::string_view kSessionEnded = "the session has ended";

class ResumableSession {
public:
    // `executor` is the first connection's; `bound` caps the unconfirmed
    // output, `window` how long the session waits detached.
    ResumableSession(const asio::any_io_executor& executor, Sessions& registry, std::size_t bound,
                     std::chrono::seconds window);
    ResumableSession(const ResumableSession&) = delete;
    ResumableSession& operator=(const ResumableSession&) = delete;

    // Runs the whole session from its first connection on: starts the
    // shell, serves each connection in turn, and ends the shell. Success is
    // an orderly end (the client's End, or the window over).
    asio::awaitable<Result<void>> run(AttachmentPtr first, std::string shell, std::chrono::milliseconds keepalive);

    // Hands a reattaching connection to the session, from any thread; false
    // when the session has ended (the caller answers it).
    [[nodiscard]] bool offer(const AttachmentPtr& attachment);

private:
    struct Served;
    asio::awaitable<Result<void>> attend(AttachmentPtr current, std::chrono::milliseconds keepalive);
    asio::awaitable<Served> serve(Attachment& a, std::chrono::milliseconds keepalive, bool resumed);
    asio::awaitable<Served> from_client(Attachment& a);
    asio::awaitable<Served> to_client(Attachment& a);
    asio::awaitable<Served> next_attachment();
    asio::awaitable<void> pump_output();
    asio::awaitable<void> refuse_waiting();

    Sessions& registry_;
    std::chrono::seconds window_;
    std::unique_ptr<ShellTerminal> terminal_;

    // The shell's output, and its last message once it has ended.
    SentLog log_;
    std::optional<protocol::ServerControl> last_;
    concurrency::Wakeup output_;  // more output or an Ack due: the sender
    concurrency::Wakeup room_;    // the log has room again: the pump

    // Input: bytes received from the start, and how far the attached client
    // has been told so.
    std::uint64_t input_received_ = 0;
    std::uint64_t input_confirmed_ = 0;
    std::chrono::steady_clock::time_point unconfirmed_since_{};

    // Connections handed over, waiting for the session.
    using Handover = asio::experimental::concurrent_channel<void(boost::system::error_code, AttachmentPtr)>;
    Handover handover_;
    std::mutex handover_mutex_;
    bool ended_ = false;  // under handover_mutex_
};

}  // namespace vondik::server
