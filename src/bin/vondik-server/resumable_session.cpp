#include "resumable_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "logging.hpp"
#include "net/keep_alive.hpp"
#include "net/receive.hpp"
#include "net/send_packet.hpp"
#include "pty.hpp"

// See terminal.cpp: a false positive of GCC 12 on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vondik::server {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::as_tuple;
using asio::use_awaitable;
using clock = std::chrono::steady_clock;

// Reads of the terminal that may wait beside the log: when the log is at its
// bound, these (at most 64 KiB) are all a session holds beyond it.
constexpr std::size_t kResumableEvents = 8;

// Connections that may wait to be handed over at once.
constexpr std::size_t kHandoverCapacity = 16;

// The peer of a log line, with its proxy when there is one.
void log_with_peer(log::Level level, std::string_view message, const Peer& peer, std::string_view name = {},
                   std::string_view value = {}) {
    if (!log::enabled(level)) return;
    const std::string who = peer.peer_text();
    const std::string proxy = peer.proxy_text();
    if (proxy.empty() && name.empty()) {
        log::event(level, message, {{"peer", who}});
    } else if (proxy.empty()) {
        log::event(level, message, {{"peer", who}, {name, value}});
    } else if (name.empty()) {
        log::event(level, message, {{"peer", who}, {"proxy", proxy}});
    } else {
        log::event(level, message, {{"peer", who}, {"proxy", proxy}, {name, value}});
    }
}

// Waits until cancelled.
asio::awaitable<void> wait_forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, clock::time_point::max());
    (void)co_await timer.async_wait(as_tuple(use_awaitable));
}

}  // namespace

// How one connection's service ended.
struct ResumableSession::Served {
    enum class Kind {
        Ended,      // the session is over: `result` is its outcome
        Lost,       // the connection failed (`result` says how): detach
        TakenOver,  // `next` takes the session over
    };
    Kind kind = Kind::Lost;
    Result<void> result{};
    AttachmentPtr next{};

    static Served ended(Result<void> r) { return {Kind::Ended, std::move(r), {}}; }
    static Served lost(Error e) { return {Kind::Lost, std::move(e), {}}; }
};

ResumableSession::ResumableSession(const asio::any_io_executor& executor, Sessions& registry, std::size_t bound,
                                   std::chrono::seconds window)
        : registry_(registry),
          window_(window),
          log_(bound),
          output_(executor),
          room_(executor),
          handover_(executor, kHandoverCapacity) {}

bool ResumableSession::offer(const AttachmentPtr& attachment) {
    const std::lock_guard lock(handover_mutex_);
    if (ended_) return false;
    return handover_.try_send(boost::system::error_code{}, attachment);
}

asio::awaitable<Result<void>> ResumableSession::run(AttachmentPtr first, std::string shell,
                                                    std::chrono::milliseconds keepalive) {
    auto terminal = co_await ShellTerminal::start(shell, first->cols, first->rows, kResumableEvents);
    if (!terminal) {
        registry_.remove(this);
        co_await refuse_waiting();
        co_return std::move(terminal).error();
    }
    terminal_ = std::move(*terminal);

    // The output is read into the log for as long as the session lives,
    // attached or not; the connections come and go beside it.
    auto ended = co_await (pump_output() || attend(std::move(first), keepalive));
    Result<void> result = ended.index() == 1 ? std::move(std::get<1>(ended)) : Result<void>{};

    registry_.remove(this);
    co_await refuse_waiting();
    co_await terminal_->end_shell();
    terminal_->stop_threads();
    co_return result;
}

asio::awaitable<void> ResumableSession::pump_output() {
    for (;;) {
        while (!log_.has_room(kPtyReadSize)) {
            if (!co_await room_.wait_until()) co_return;
        }
        auto event = co_await terminal_->events().pop();
        if (event) {
            if (auto* out = std::get_if<PtyOutput>(&*event)) {
                log_.append(out->bytes);
                output_.notify();
                continue;
            }
        }
        if (event && std::holds_alternative<PtyReadError>(*event)) {
            last_ = protocol::Error{std::get<PtyReadError>(*event).message};
        } else {
            last_ = protocol::Exit{"terminal exited"};
        }
        output_.notify();
        break;
    }
    // The output has ended; the session lasts until the client has all of it.
    co_await wait_forever();
}

asio::awaitable<Result<void>> ResumableSession::attend(AttachmentPtr current, std::chrono::milliseconds keepalive) {
    for (bool resumed = false;; resumed = true) {
        Served served = co_await serve(*current, keepalive, resumed);
        net::close_now(beast::get_lowest_layer(current->ws));
        if (served.kind == Served::Kind::Ended) co_return std::move(served.result);
        if (served.kind == Served::Kind::TakenOver) {
            log_with_peer(log::Level::Info, "session taken over by a new connection", served.next->peer);
            current = std::move(served.next);
            continue;
        }
        log_with_peer(log::Level::Info, "session detached", current->peer, "error", served.result.error().message());
        // Detached: the next connection, or the end of the window.
        asio::steady_timer window(co_await asio::this_coro::executor, window_);
        auto waited = co_await (next_attachment() || window.async_wait(as_tuple(use_awaitable)));
        if (waited.index() == 1) {
            log::event(log::Level::Info, "detached session ended: not resumed in time",
                       {{"window_secs", std::to_string(window_.count())}});
            co_return Result<void>{};
        }
        current = std::move(std::get<0>(waited).next);
    }
}

asio::awaitable<ResumableSession::Served> ResumableSession::serve(Attachment& a, std::chrono::milliseconds keepalive,
                                                                  bool resumed) {
    if (!log_.holds(a.received)) {
        // Only a client that lost count asks for bytes that were confirmed
        // (and dropped) or never sent.
        const protocol::ServerControl refused = protocol::Auth{false, "cannot resume: the output it lacks is gone"};
        (void)co_await net::send_encrypted_control(a.ws, a.transport, refused);
        co_return Served::lost(Error::msg("a reattaching client asked for output from byte " +
                                          std::to_string(a.received) + ", but the session keeps bytes " +
                                          std::to_string(log_.confirmed()) + " to " + std::to_string(log_.produced())));
    }
    // The size the client has now (it may have changed while detached).
    const auto [cols, rows] = protocol::normalize_size(a.cols, a.rows);
    if (auto resized = resize_pty(terminal_->master(), cols, rows); !resized) co_return Served::ended(resized);

    const protocol::ServerControl granted =
        protocol::Auth{true, "authenticated", protocol::Resume{std::move(a.token), input_received_}};
    if (auto sent = co_await net::send_encrypted_control(a.ws, a.transport, granted); !sent) {
        co_return Served::lost(std::move(sent).error());
    }
    input_confirmed_ = input_received_;
    if (resumed) {
        log_with_peer(log::Level::Info, "session resumed", a.peer, "replayed_bytes",
                      std::to_string(log_.produced() - a.received));
    }

    // Keep-alive ending means the connection is lost.
    auto watch = [](Attachment& att, std::chrono::milliseconds interval) -> asio::awaitable<Served> {
        auto lost = co_await net::keep_alive(att.ws, interval);
        co_return lost ? Served::lost(Error::msg("cancelled")) : Served::lost(std::move(lost).error());
    };
    auto ended = co_await (from_client(a) || to_client(a) || watch(a, keepalive) || next_attachment());
    co_return std::visit([](auto& s) { return std::move(s); }, ended);
}

asio::awaitable<ResumableSession::Served> ResumableSession::from_client(Attachment& a) {
    beast::flat_buffer buffer;
    for (bool heard = false;; heard = true) {
        auto packet = co_await net::read_transport_packet(a.ws, a.transport, buffer);
        if (!packet) co_return Served::lost(std::move(packet).error());
        if (!*packet) co_return Served::lost(Error::msg("the connection was closed"));
        // The client sends nothing before its Auth: it has the new token.
        if (!heard) registry_.confirm(this);
        const ByteView bytes = (*packet)->body();
        if ((*packet)->kind == protocol::PacketKind::Data) {
            if (input_received_ == input_confirmed_) unconfirmed_since_ = clock::now();
            input_received_ += bytes.size();
            output_.notify();  // the sender decides when its Ack is due
            auto& input = terminal_->input();
            if (!input.push(bytes) || !co_await input.wait_for_room()) {
                co_return Served::ended({});  // the terminal takes no more input
            }
            continue;
        }
        const SecretBytes plain(std::move((*packet)->plain));  // a second Login holds a password
        auto control = protocol::parse_client_control(text_of(plain.view().subspan(1)));
        if (!control) {
            log::event(log::Level::Error, "invalid encrypted control message", {{"error", control.error().message()}});
            continue;
        }
        if (auto* resize = std::get_if<protocol::Resize>(&*control)) {
            const auto [cols, rows] = protocol::normalize_size(resize->cols, resize->rows);
            if (auto r = resize_pty(terminal_->master(), cols, rows); !r) co_return Served::ended(r);
        } else if (auto* ack = std::get_if<protocol::Ack>(&*control)) {
            if (!log_.confirm(ack->received)) {
                co_return Served::ended(Error::msg("the client confirmed output it was never sent"));
            }
            room_.notify();
        } else if (std::holds_alternative<protocol::End>(*control)) {
            co_return Served::ended({});
        } else {
            log::event(log::Level::Warn, "ignored duplicate login control message");
        }
    }
}

asio::awaitable<ResumableSession::Served> ResumableSession::to_client(Attachment& a) {
    std::uint64_t sent = a.received;
    bool last_sent = false;
    for (;;) {
        const bool input_unconfirmed = input_received_ > input_confirmed_;
        if (input_unconfirmed && (input_received_ - input_confirmed_ >= protocol::kAckEveryBytes ||
                                  clock::now() - unconfirmed_since_ >= protocol::kAckDelay)) {
            const protocol::ServerControl ack = protocol::Ack{input_received_};
            input_confirmed_ = input_received_;
            if (auto s = co_await net::send_encrypted_control(a.ws, a.transport, ack); !s) {
                co_return Served::lost(std::move(s).error());
            }
            continue;
        }
        if (sent < log_.produced()) {
            // send_data copies the bytes into its packet before it first
            // waits, so an Ack read meanwhile cannot drop them under it.
            const ByteView bytes = log_.read(sent, kPtyReadSize);
            if (auto s = co_await net::send_data(a.ws, a.transport, bytes); !s) {
                co_return Served::lost(std::move(s).error());
            }
            sent += bytes.size();
            continue;
        }
        if (last_ && !last_sent) {
            // After all the output; the session ends with the client's End.
            const protocol::ServerControl last = *last_;
            last_sent = true;
            if (auto s = co_await net::send_encrypted_control(a.ws, a.transport, last); !s) {
                co_return Served::lost(std::move(s).error());
            }
            continue;
        }
        const auto deadline = input_unconfirmed ? unconfirmed_since_ + protocol::kAckDelay : clock::time_point::max();
        if (!co_await output_.wait_until(deadline)) co_return Served::lost(Error::msg("cancelled"));
    }
}

asio::awaitable<ResumableSession::Served> ResumableSession::next_attachment() {
    auto [ec, next] = co_await handover_.async_receive(as_tuple(use_awaitable));
    if (ec) co_return Served::lost(Error::from(ec));
    co_return Served{Served::Kind::TakenOver, {}, std::move(next)};
}

asio::awaitable<void> ResumableSession::refuse_waiting() {
    {
        const std::lock_guard lock(handover_mutex_);
        ended_ = true;
    }
    for (;;) {
        AttachmentPtr waiting;
        handover_.try_receive([&](boost::system::error_code, AttachmentPtr a) { waiting = std::move(a); });
        if (!waiting) co_return;
        const protocol::ServerControl refused = protocol::Auth{false, std::string(kSessionEnded)};
        (void)co_await net::send_encrypted_control(waiting->ws, waiting->transport, refused);
        net::close_now(beast::get_lowest_layer(waiting->ws));
    }
}

}  // namespace vondik::server
