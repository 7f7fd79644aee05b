#pragma once
// A session's relay: the program (a shell on its pseudo-terminal, or a
// command on one or on pipes), its output to the client, the client's input
// and window sizes to the program, until one side ends. One relay serves
// both kinds of session; resumption is a mode of it.
//
// The output goes through the session's OutputSender (sender.hpp), which
// holds the rules of this direction as a plain value: one coroutine reads
// the terminal into its log while it says there is room, another asks it
// what to send next, sends it and tells it so; the Acks, the attachments
// and a held input are told to it too. Nothing here decides. A base
// session confirms what it has sent as soon as it is sent, so the log
// only holds what is on its way; it ends with its connection. A resumable
// session keeps what it sent until the client confirms it (Ack, a running
// count of the bytes received), and reads the terminal only while the log
// has room, so a detached program that prints waits as at a paused terminal;
// it confirms input as it reaches the session (ReceivedCount's rule). On
// reattaching, the client's Login says how much output it has, the Auth how
// much input the session has, and each side sends again from there.
//
// A session is its first connection's task, on that connection's executor.
// Reattaching connections log in on their own executors and are handed over
// (hand_over()); the session answers their Login itself, since only it knows the
// count of input received. A connection that breaks detaches a resumable
// session; one that arrives while another is attached takes the session
// over, and the older one is closed. Only the client's End, the resume window
// running out while detached, or the registry's bound on detached sessions
// ends it.
//
// With flow control (the client asked for it in its Login), the client
// confirms the output it receives whatever the kind of session, and the
// sender keeps only its FlowWindow of output unconfirmed, in chunks of the
// window's size; the terminal is read only while what waits in the log is
// within the window, so a program that floods the terminal blocks in its
// write, about a round trip of output ahead of the screen, and an interrupt
// takes effect that soon. A resumable session's own bound then applies
// only while it is detached: attached, it keeps what the window lets be on
// its way, as a base session does, and detached it reads no more output
// until what it keeps is within the bound.
//
// While the program takes no more input (one that does not read), the
// connection is not read either, so TCP holds the client back; the socket
// is still watched for an error, so a connection reset meanwhile ends or
// detaches the session at once.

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
#include "defences.hpp"
#include "forward/forward_policy.hpp"
#include "forwarding.hpp"
#include "protocol/agreement.hpp"
#include "protocol/control.hpp"
#include "result.hpp"
#include "secret.hpp"
#include "sender.hpp"
#include "program.hpp"
#include "source_address.hpp"
#include "terminal.hpp"
#include "ws_stream.hpp"

namespace vondik::server {

// A connection that has logged in, with the size it asked for. For a
// resumable session also the output bytes the client has (0 for a new
// session) and the token its Auth hands out.
struct Attachment {
    WsStream ws;
    crypto::TransportState transport;
    Peer peer;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::uint64_t received = 0;
    SecretString token{};
};
using AttachmentPtr = std::shared_ptr<Attachment>;

// What kind of session, and how it treats its connections.
struct SessionMode {
    // How long a broken connection leaves the session waiting to be
    // resumed; zero for a base session, which ends with its connection.
    std::chrono::seconds resume_window{0};
    // The output kept unconfirmed (a resumable session's bound).
    std::size_t bound = 0;
    // Pings when quiet, the connection lost after three silent intervals
    // (zero: off).
    std::chrono::milliseconds keepalive{0};
    // What the offer and the client's Login agreed on.
    protocol::Agreement agreed{};
    // What the client may forward, where forwarding was agreed.
    forward::Policy policy{};

    [[nodiscard]] bool resumable() const noexcept { return agreed.resumable; }
};

class Session {
public:
    // `executor` is the first connection's. A resumable session belongs to
    // `registry`; a base session has none.
    Session(const asio::any_io_executor& executor, SessionMode mode, Sessions* registry = nullptr);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs the whole session from its first connection on (whose Auth a
    // base session's login step has sent already): starts the program,
    // serves each connection in turn, and ends and reaps the program.
    // Success is an orderly end: the program's end reported (Exit or Error
    // sent; for a resumable session, then the client's End), the client's
    // End, a close frame or the end of the stream on a base session, the
    // program no longer taking input, or the resume window over.
    asio::awaitable<Result<void>> run(AttachmentPtr first, Launch launch);

    // Hands a reattaching connection to the session, from any thread; false
    // when the session has ended (the caller answers it).
    [[nodiscard]] bool hand_over(const AttachmentPtr& attachment);

    // From any thread: a detached session ends now (the registry's bound);
    // one that has a connection again by then goes on.
    void end_if_detached();

private:
    struct Served;
    asio::awaitable<Result<void>> attend(AttachmentPtr current);
    asio::awaitable<Served> serve(Attachment& a, bool resumed);
    asio::awaitable<Served> from_client(Attachment& a);
    asio::awaitable<Served> to_client(Attachment& a);
    // One of the streams' actions, when the program's output has none.
    asio::awaitable<std::optional<Served>> send_streams(Attachment& a, const forward::StreamAction& action);
    asio::awaitable<Served> next_attachment(bool detached);
    asio::awaitable<Served> keep_alive(Attachment& a);
    asio::awaitable<void> pump_output();
    asio::awaitable<std::optional<std::string>> pump(protocol::PacketKind kind);
    void notify_room();
    void input_closed();
    asio::awaitable<void> write_input();
    asio::awaitable<void> refuse_waiting();
    asio::awaitable<void> wait_for_last_acks();

    SessionMode mode_;
    Sessions* registry_;
    std::unique_ptr<Program> program_;  // none in a session of forwarding only
    std::unique_ptr<Forwarding> forwarding_;
    std::string command_name_;  // a command's name for the log

    // What is read from the program (a command's errors among it), what is
    // sent next and when the output is done: asked, acted on, told.
    sending::OutputSender sender_;
    // The program's last message once it has ended.
    std::optional<protocol::ServerControl> last_;
    concurrency::Wakeup output_;  // more output or an Ack due: the sender
    concurrency::Wakeup room_;    // the log has room again: the pump
    concurrency::Wakeup errors_room_;  // the same, for the pump of a command's errors

    // Connections handed over, waiting for the session; an empty pointer
    // asks a detached session to end.
    using Handover = asio::experimental::concurrent_channel<void(boost::system::error_code, AttachmentPtr)>;
    Handover handover_;
    std::mutex handover_mutex_;
    bool ended_ = false;  // under handover_mutex_
};

// A base session on its connection, whose Auth has been sent: the program
// (on a terminal of the login's size), relayed until either side ends.
asio::awaitable<Result<void>> run_base_session(AttachmentPtr attachment, Launch launch,
                                               std::chrono::milliseconds keepalive, protocol::Agreement agreed,
                                               forward::Policy policy = {});

}  // namespace vondik::server
