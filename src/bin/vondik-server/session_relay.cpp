#include "session_relay.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "concurrency/wait_forever.hpp"
#include "logging.hpp"
#include "net/keep_alive.hpp"
#include "net/login.hpp"
#include "net/receive.hpp"
#include "net/send_packet.hpp"
#include "terminal.hpp"

// GCC 12's false -Wmismatched-new-delete on coroutine frames (CONTRIBUTING).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vondik::server {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::as_tuple;
using asio::use_awaitable;
using clock = std::chrono::steady_clock;
using concurrency::wait_forever;

// Connections that may wait to be handed over at once.
constexpr std::size_t kHandoverCapacity = 16;

// Completes when the connection's socket reports an error or a hang-up (a
// reset among them), without reading from it: what it holds stays unread.
asio::awaitable<Result<void>> socket_broken(WsStream& ws) {
    auto& socket = beast::get_lowest_layer(ws).socket();
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_error, as_tuple(use_awaitable));
    if (ec) co_return Error::from(ec);
    // The error the socket holds (a reset: ECONNRESET); none for a hang-up.
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &size) != 0) pending = errno;
    co_return pending != 0 ? Error::from_os(pending) : Error::msg("the connection was closed");
}

// How long a connection whose session is over waits for its client to
// close it (see close_after_end).
constexpr auto kLingerAfterEnd = std::chrono::seconds(10);

// The client's messages from Open on belong to port forwarding.
constexpr std::size_t kFirstForwardingMessage = 5;
static_assert(std::is_same_v<std::variant_alternative_t<kFirstForwardingMessage, protocol::ClientControl>,
                             protocol::Open>);

// Ends a connection whose session is over without losing what is still on
// its way to the client. Closing a socket with unread bytes in it (the
// client's last Acks, keys typed as the program ended) sends a reset instead
// of a FIN, and a reset makes the client's side drop what it has not read
// yet: the end of the output. So nothing more is sent (the FIN follows the
// rest), and what the client sends is read and dropped until it closes its
// side too, for at most kLingerAfterEnd; the socket holds nothing unread
// when it is closed. It runs beside the session's own end (the program's end
// and its log line do not wait for it) and owns the connection meanwhile.
asio::awaitable<void> close_after_end(AttachmentPtr attachment) {
    auto& socket = beast::get_lowest_layer(attachment->ws).socket();
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    auto drain = [&socket]() -> asio::awaitable<void> {
        std::array<char, 4096> sink{};
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
            (void)n;
            if (ec) co_return;
        }
    };
    asio::steady_timer limit(co_await asio::this_coro::executor, kLingerAfterEnd);
    (void)co_await (drain() || limit.async_wait(as_tuple(use_awaitable)));
    net::close_now(beast::get_lowest_layer(attachment->ws));
}

}  // namespace

// How one connection's service ended.
struct Session::Served {
    enum class Kind {
        Ended,      // the session is over: `result` is its outcome
        Lost,       // the connection failed (`result` says how)
        Closed,     // the client closed the connection (a close frame, or the end of the stream)
        TakenOver,  // `next` takes the session over
        Evicted,    // a detached session is asked to end
    };
    Kind kind = Kind::Lost;
    Result<void> result{};
    AttachmentPtr next{};

    static Served ended(Result<void> r) { return {Kind::Ended, std::move(r), {}}; }
    static Served lost(Error e) { return {Kind::Lost, std::move(e), {}}; }
    static Served closed() { return {Kind::Closed, {}, {}}; }
};

Session::Session(const asio::any_io_executor& executor, SessionMode mode, Sessions* registry)
        : mode_(mode),
          registry_(registry),
          sender_(mode.agreed, mode.bound),
          output_(executor),
          room_(executor),
          errors_room_(executor),
          handover_(executor, kHandoverCapacity) {}

bool Session::hand_over(const AttachmentPtr& attachment) {
    const std::lock_guard lock(handover_mutex_);
    if (ended_) return false;
    return handover_.try_send(boost::system::error_code{}, attachment);
}

void Session::end_if_detached() { (void)hand_over(nullptr); }

asio::awaitable<Result<void>> Session::run(AttachmentPtr first, Launch launch) {
    if (launch.command) command_name_ = command_name(*launch.command);
    if (mode_.agreed.execute) {
        auto program = co_await Program::start(launch, first->cols, first->rows);
        if (!program) {
            if (registry_ != nullptr) registry_->remove(this);
            co_await refuse_waiting();
            if (mode_.agreed.command) {
                // The client waits for the command's end: it is told why there
                // is none.
                const protocol::ServerControl error = protocol::Error{std::string(program.error().message())};
                (void)co_await net::send_encrypted_control(first->ws, first->transport, error);
                co_await close_after_end(first);
            }
            co_return std::move(program).error();
        }
        program_ = std::move(*program);
    }
    if (mode_.agreed.forward) {
        // Named first: GCC 12 (CONTRIBUTING).
        const auto executor = co_await asio::this_coro::executor;
        forwarding_ = std::make_unique<Forwarding>(executor, mode_.policy, first->peer, [this] { output_.notify(); });
    }

    // The output is read into the log for as long as the session lives,
    // attached or not; the connections come and go beside it. A session of
    // forwarding only has its connections alone.
    Result<void> result{};
    if (program_) {
        auto ended = co_await (pump_output() || write_input() || attend(std::move(first)));
        if (ended.index() == 2) result = std::move(std::get<2>(ended));
    } else {
        result = co_await attend(std::move(first));
    }

    if (registry_ != nullptr) registry_->remove(this);
    co_await refuse_waiting();
    if (forwarding_) forwarding_->close();
    if (program_) co_await program_->end();
    co_return result;
}

void Session::input_closed() {
    if (sender_.input_closed()) output_.notify();
}

void Session::notify_room() {
    room_.notify();
    errors_room_.notify();
}

// Reads one of the program's streams into the log until it ends: nullopt,
// or why it could not be read.
asio::awaitable<std::optional<std::string>> Session::pump(protocol::PacketKind kind) {
    const bool errors = kind == protocol::PacketKind::ErrorOutput;
    concurrency::Wakeup& room = errors ? errors_room_ : room_;
    for (;;) {
        while (sender_.may_read() == 0) {
            if (!co_await room.wait_until()) co_return std::nullopt;
        }
        // Named first: GCC 12 (CONTRIBUTING).
        auto next = errors ? program_->read_errors() : program_->read_output();
        const ProgramRead read = co_await std::move(next);
        if (const auto* out = std::get_if<ProgramOutput>(&read)) {
            sender_.produced(out->bytes, kind);
            output_.notify();
            continue;
        }
        if (const auto* failed = std::get_if<ReadFailed>(&read)) co_return failed->message;
        co_return std::nullopt;
    }
}

asio::awaitable<void> Session::pump_output() {
    auto [output, errors] =
        co_await (pump(protocol::PacketKind::Data) && pump(protocol::PacketKind::ErrorOutput));
    if (output || errors) {
        last_ = protocol::Error{output ? *output : *errors};
    } else if (auto end = co_await program_->exited()) {
        last_ = protocol::Exit{"command exited", *end};
        log::event(log::Level::Info, "command ended",
                   {{"command", command_name_},
                    {end->how == protocol::CommandEnd::How::Exited ? "status" : "signal", std::to_string(end->number)}});
    } else {
        last_ = protocol::Exit{"terminal exited"};
    }
    sender_.ended();
    output_.notify();
    // The output has ended; the session lasts until the client has all of it.
    co_await wait_forever();
}

asio::awaitable<void> Session::write_input() {
    co_await program_->input().write_waiting();
    // The terminal takes no more input: the next input the client sends
    // ends the session, and the output is read to its end meanwhile.
    co_await wait_forever();
}

asio::awaitable<Result<void>> Session::attend(AttachmentPtr current) {
    for (bool resumed = false;; resumed = true) {
        Served served = co_await serve(*current, resumed);
        if (served.kind == Served::Kind::Ended) {
            asio::co_spawn(co_await asio::this_coro::executor, close_after_end(current), asio::detached);
        } else {
            net::close_now(beast::get_lowest_layer(current->ws));
        }
        switch (served.kind) {
        case Served::Kind::Ended: co_return std::move(served.result);
        case Served::Kind::TakenOver:
            log::peer_event(log::Level::Info, "session taken over by a new connection", served.next->peer);
            current = std::move(served.next);
            continue;
        case Served::Kind::Closed:
            // A close frame or a FIN may come from any proxy in between: it
            // ends only a base session (normally).
            if (!mode_.resumable()) co_return Result<void>{};
            served.result = Error::msg("the connection was closed");
            break;
        case Served::Kind::Lost:
            if (!mode_.resumable()) co_return std::move(served.result);
            break;
        case Served::Kind::Evicted: break;  // not while attached: see next_attachment
        }
        log::peer_event(log::Level::Info, "session detached", current->peer,
                        {{"error", served.result.error().message()}});
        if (auto oldest = registry_->detached(this)) oldest->end_if_detached();

        // Detached: the next connection, the end of the window, or the
        // registry's bound.
        asio::steady_timer window(co_await asio::this_coro::executor, mode_.resume_window);
        auto waited = co_await (next_attachment(true) || window.async_wait(as_tuple(use_awaitable)));
        if (waited.index() == 1) {
            log::event(log::Level::Info, "detached session ended: not resumed in time",
                       {{"window_secs", std::to_string(mode_.resume_window.count())}});
            co_return Result<void>{};
        }
        Served next = std::move(std::get<0>(waited));
        if (next.kind == Served::Kind::Evicted) {
            log::event(log::Level::Info, "detached session ended: too many detached sessions");
            co_return Result<void>{};
        }
        if (next.kind != Served::Kind::TakenOver) co_return std::move(next.result);
        registry_->attached(this);
        current = std::move(next.next);
    }
}

asio::awaitable<Session::Served> Session::serve(Attachment& a, bool resumed) {
    if (mode_.resumable()) {
        if (!sender_.can_resume_from(a.received)) {
            // Only a client that lost count asks for bytes that were
            // confirmed (and dropped) or never sent.
            (void)co_await net::send_auth(a.ws, a.transport, net::AuthAnswer::OutputGone);
            co_return Served::lost(Error::msg("a reattaching client asked for output from byte " +
                                              std::to_string(a.received) + ", but the session keeps bytes " +
                                              std::to_string(sender_.confirmed()) + " to " +
                                              std::to_string(sender_.produced())));
        }
        // The size the client has now (it may have changed while detached).
        const auto [cols, rows] = protocol::normalize_size(a.cols, a.rows);
        if (const auto terminal = program_ ? program_->terminal() : std::nullopt) {
            if (auto resized = resize_pty(*terminal, cols, rows); !resized) co_return Served::ended(resized);
        }

        const protocol::Resume grant{std::move(a.token), sender_.input_total()};
        if (auto sent = co_await net::send_auth(a.ws, a.transport, net::AuthAnswer::Granted, grant); !sent) {
            co_return Served::lost(std::move(sent).error());
        }
        if (resumed) {
            log::peer_event(log::Level::Info, "session resumed", a.peer,
                            {{"replayed_bytes", std::to_string(sender_.produced() - a.received)}});
        }
    }
    // The client has the output up to its count (and, resumable, was told
    // the input's in its Auth): the sender goes on from there.
    sender_.attached(a.received);
    // Each stream tells its count first and goes on from the client's.
    if (resumed && forwarding_) forwarding_->hub().table().reattached();
    notify_room();
    auto ended = co_await (from_client(a) || to_client(a) || keep_alive(a) || next_attachment(false));
    sender_.detached();
    co_return std::visit([](auto& s) { return std::move(s); }, ended);
}

asio::awaitable<Session::Served> Session::keep_alive(Attachment& a) {
    auto lost = co_await net::keep_alive(a.ws, mode_.keepalive);
    co_return lost ? Served::lost(Error::msg("cancelled")) : Served::lost(std::move(lost).error());
}

asio::awaitable<Session::Served> Session::from_client(Attachment& a) {
    beast::flat_buffer buffer;
    for (bool heard = false;; heard = true) {
        auto packet = co_await net::read_transport_packet(a.ws, a.transport, buffer, mode_.agreed.server_receives());
        // After a base session's last message the client ends the
        // connection as it likes: the session is over either way.
        if (sender_.last_sent() && !mode_.resumable() && (!packet || !*packet)) co_return Served::ended({});
        if (!packet) co_return Served::lost(std::move(packet).error());
        if (!*packet) co_return Served::closed();
        // The client sends nothing before its Auth: it has the new token.
        if (!heard && registry_ != nullptr) registry_->confirm(this);
        const ByteView bytes = (*packet)->body();
        if ((*packet)->kind == protocol::PacketKind::Stream) {
            if (auto taken = forwarding_->bytes((*packet)->stream, bytes); !taken) {
                co_return Served::ended(std::move(taken).error().context("the client broke the forwarding protocol"));
            }
            continue;
        }
        if ((*packet)->kind == protocol::PacketKind::Data && !program_) continue;  // nothing runs to take it
        if ((*packet)->kind == protocol::PacketKind::Data) {
            // The sender decides when the Ack is due; it is woken only when
            // it has something new to decide.
            if (sender_.input_received(bytes.size(), clock::now())) output_.notify();
            auto& input = program_->input();
            if (!input.push(bytes)) {
                // The terminal takes no more input: the session is over. A
                // command that stopped reading (or exited) has its output
                // and its end still to come: what it did not read is gone,
                // as through a pipe, and the client is told to stop.
                if (!mode_.agreed.command) co_return Served::ended({});
                input_closed();
                continue;
            }
            if (input.over_bound()) {
                // Over the bound, no more is read from the connection until
                // the writer has drained the queue; a reset meanwhile is
                // still noticed. The client's Acks wait behind its input
                // then, so a base session confirms its output as sent until reading
                // resumes, as without flow control: else a program that
                // floods the terminal and reads its input only later would
                // wait for Acks that cannot arrive. (A resumable session
                // cannot drop output unconfirmed: it waits at its bound.)
                sender_.input_held(true);
                output_.notify();
                notify_room();
                auto room = co_await (input.wait_for_room() || socket_broken(a.ws));
                sender_.input_held(false);
                if (room.index() == 1) co_return Served::lost(std::move(std::get<1>(room)).error());
                if (!std::get<0>(room)) {
                    if (!mode_.agreed.command) co_return Served::ended({});
                    input_closed();
                }
            }
            continue;
        }
        const SecretBytes plain(std::move((*packet)->plain));  // a second Login holds a password
        sending::Confirmation confirmation{};
        auto control = protocol::parse_client_control(text_of(plain.view().subspan(1)));
        if (!control) {
            log::event(log::Level::Error, "invalid encrypted control message", {{"error", control.error().message()}});
            continue;
        }
        if (control->index() >= kFirstForwardingMessage) {
            if (forwarding_) {
                if (auto taken = forwarding_->from_client(*control); !taken) {
                    co_return Served::ended(
                        std::move(taken).error().context("the client broke the forwarding protocol"));
                }
                continue;
            }
            // Forwarding was not agreed: such a message is as unknown as it
            // was before the reader knew it.
            log::event(log::Level::Error, "invalid encrypted control message",
                       {{"error", "a forwarding message, and forwarding was not agreed"}});
            continue;
        }
        if (auto* resize = std::get_if<protocol::Resize>(&*control)) {
            const auto [cols, rows] = protocol::normalize_size(resize->cols, resize->rows);
            const auto terminal = program_ ? program_->terminal() : std::nullopt;
            if (!terminal) continue;  // a command on pipes has no window
            if (auto r = resize_pty(*terminal, cols, rows); !r) co_return Served::ended(r);
        } else if (auto* ack = std::get_if<protocol::Ack>(&*control);
                   ack != nullptr && (confirmation = sender_.confirmed(ack->received, clock::now())) !=
                                         sending::Confirmation::Ignored) {
            if (confirmation == sending::Confirmation::Beyond) {
                co_return Served::ended(Error::msg("the client confirmed output it was never sent"));
            }
            output_.notify();  // the window may have moved
            notify_room();
        } else if (std::holds_alternative<protocol::End>(*control) && mode_.resumable()) {
            log::peer_event(log::Level::Info, "session ended by the client", a.peer);
            co_return Served::ended({});
        } else if (std::holds_alternative<protocol::Eof>(*control) && mode_.agreed.command && program_) {
            program_->end_input();
        } else {
            log::event(log::Level::Warn, "ignored duplicate login control message");
        }
    }
}

asio::awaitable<Session::Served> Session::to_client(Attachment& a) {
    // A base session's failure to send its last message is ignored: the
    // session has ended either way.
    const auto lost = [this](Result<void> r) {
        return mode_.resumable() ? Served::lost(std::move(r).error()) : Served::ended(std::move(r));
    };
    for (;;) {
        const sending::Action action = sender_.next(clock::now());
        if (const auto* ack = std::get_if<sending::SendAck>(&action)) {
            // Taken as it is handed over: input that arrives meanwhile is
            // the next Ack's.
            const protocol::ServerControl message = protocol::Ack{ack->count};
            sender_.sent(*ack);
            if (auto s = co_await net::send_encrypted_control(a.ws, a.transport, message); !s) {
                co_return lost(std::move(s));
            }
            continue;
        }
        if (const auto* data = std::get_if<sending::SendData>(&action)) {
            // send_data copies the bytes into its packet before it first
            // waits, so an Ack read meanwhile cannot drop them under it.
            const ByteView bytes = sender_.bytes(*data);
            sender_.sending(*data, clock::now());
            if (auto s = co_await net::send_data(a.ws, a.transport, bytes, data->kind); !s) co_return lost(std::move(s));
            if (sender_.sent(*data)) notify_room();
            continue;
        }
        if (std::holds_alternative<sending::SendLast>(action)) {
            // After all the output. A resumable session then waits for the
            // client's End; a base session is over.
            const protocol::ServerControl last = *last_;
            sender_.sent(sending::SendLast{});
            auto s = co_await net::send_encrypted_control(a.ws, a.transport, last);
            if (!mode_.resumable()) {
                if (s) co_await wait_for_last_acks();
                co_return Served::ended({});
            }
            if (!s) co_return lost(std::move(s));
            continue;
        }
        if (std::holds_alternative<sending::SendInputClosed>(action)) {
            const protocol::ServerControl closed = protocol::InputClosed{};
            sender_.sent(sending::SendInputClosed{});
            if (auto s = co_await net::send_encrypted_control(a.ws, a.transport, closed); !s) {
                co_return lost(std::move(s));
            }
            continue;
        }
        // The terminal has nothing to send: the streams go.
        auto until = std::get<sending::Wait>(action).until;
        if (forwarding_) {
            const forward::StreamAction streams = forwarding_->hub().next(clock::now());
            if (const auto* wait = std::get_if<forward::WaitUntil>(&streams)) {
                until = std::min(until, wait->until);
            } else {
                if (auto served = co_await send_streams(a, streams)) co_return std::move(*served);
                continue;
            }
        }
        if (!co_await output_.wait_until(until)) co_return Served::lost(Error::msg("cancelled"));
    }
}

asio::awaitable<std::optional<Session::Served>> Session::send_streams(Attachment& a,
                                                                     const forward::StreamAction& action) {
    Result<void> s{};
    if (const auto* bytes = std::get_if<forward::SendBytes>(&action)) {
        s = co_await net::send_stream_data(a.ws, a.transport, bytes->id, forwarding_->hub().bytes_of(*bytes));
    } else if (const auto message = forward::as_control<protocol::ServerControl>(
                   std::get<forward::SendMessage>(action).message)) {
        s = co_await net::send_encrypted_control(a.ws, a.transport, *message);
    }
    if (s) co_return std::nullopt;
    if (mode_.resumable()) co_return Served::lost(std::move(s).error());
    co_return Served::ended(std::move(s));
}

// A client that confirms output keeps sending Acks while the end of the
// output reaches it. A proxy in between (nginx, say) closes the client's
// side as soon as ours ends, and a socket closed with unread bytes in it
// (those Acks) sends a reset, which drops what the proxy had not delivered
// yet: the end of the output. So the connection ends only once the client
// has confirmed everything (its last Ack follows its last byte within the
// Ack rule's delay), or has closed its side, or after kLingerAfterEnd.
asio::awaitable<void> Session::wait_for_last_acks() {
    const auto limit = clock::now() + kLingerAfterEnd;
    while (sender_.awaiting_last_acks() && clock::now() < limit) {
        if (!co_await output_.wait_until(limit)) co_return;
    }
}

asio::awaitable<Session::Served> Session::next_attachment(bool detached) {
    for (;;) {
        auto [ec, next] = co_await handover_.async_receive(as_tuple(use_awaitable));
        if (ec) co_return Served::lost(Error::from(ec));
        if (next) co_return Served{Served::Kind::TakenOver, {}, std::move(next)};
        // Asked to end while detached; a session that is attached again
        // goes on.
        if (detached) co_return Served{Served::Kind::Evicted, {}, {}};
    }
}

asio::awaitable<void> Session::refuse_waiting() {
    {
        const std::lock_guard lock(handover_mutex_);
        ended_ = true;
    }
    for (;;) {
        AttachmentPtr waiting;
        bool received = false;
        handover_.try_receive([&](boost::system::error_code, AttachmentPtr a) {
            waiting = std::move(a);
            received = true;
        });
        if (!received) co_return;
        if (!waiting) continue;
        (void)co_await net::send_auth(waiting->ws, waiting->transport, net::AuthAnswer::SessionEnded);
        net::close_now(beast::get_lowest_layer(waiting->ws));
    }
}

asio::awaitable<Result<void>> run_base_session(AttachmentPtr attachment, Launch launch,
                                               std::chrono::milliseconds keepalive, protocol::Agreement agreed,
                                               forward::Policy policy) {
    agreed.resumable = false;
    // Named first: GCC 12 (CONTRIBUTING); the mode's policy owns memory.
    const auto executor = co_await asio::this_coro::executor;
    SessionMode mode{std::chrono::seconds(0), 0, keepalive, agreed, std::move(policy)};
    Session session(executor, std::move(mode));
    co_return co_await session.run(std::move(attachment), std::move(launch));
}

}  // namespace vondik::server
