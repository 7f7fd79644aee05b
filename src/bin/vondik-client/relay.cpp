#include "relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "concurrency/thread_queue.hpp"
#include "net/keep_alive.hpp"
#include "net/receive.hpp"
#include "net/send_packet.hpp"
#include "net/streams.hpp"

namespace vondik::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
using asio::as_tuple;
using asio::use_awaitable;

// What the writer loop sends, from the input thread and the resize poll.
struct InputChunk {
    std::vector<std::uint8_t> bytes;  // exactly one read, 1 to 8192 bytes
};
struct InputEnded {};
struct SizeChanged {
    TerminalSize size;
};
using Outgoing = std::variant<InputChunk, InputEnded, SizeChanged>;
using OutgoingQueue = concurrency::ThreadQueue<Outgoing>;

// Reads the input, one chunk per read, until it ends or fails (neither is
// reported) or the relay is gone.
void input_main(int input, std::shared_ptr<OutgoingQueue> queue) {
    std::vector<std::uint8_t> buffer(kInputChunkSize);
    for (;;) {
        const ssize_t n = read_waiting(input, buffer);
        if (n <= 0) break;
        // Waits while 64 chunks are queued; false once the relay is gone.
        if (!queue->push(InputChunk{{buffer.begin(), buffer.begin() + n}})) return;
    }
    queue->push(InputEnded{});
}

// Server messages to the output: the only reader of the stream.
template <class Ws>
asio::awaitable<Result<void>> read_loop(Ws& ws, crypto::TransportState& transport, int output) {
    beast::flat_buffer buffer;
    for (;;) {
        auto packet = co_await net::read_transport_packet(ws, transport, buffer);
        if (!packet) co_return std::move(packet).error();
        if (!*packet) co_return Result<void>{};  // a close frame or the end of the stream
        const ByteView bytes = (*packet)->body();
        if ((*packet)->kind == protocol::PacketKind::Data) {
            if (auto w = write_output(output, bytes); !w) co_return w;
            continue;
        }
        auto control = protocol::parse_server_control(text_of(bytes));
        if (!control) continue;  // ignored
        if (auto* exit = std::get_if<protocol::Exit>(&*control)) {
            co_return write_output(output, bytes_of("\r\n" + exit->message + "\n"));
        }
        if (auto* error = std::get_if<protocol::Error>(&*control))
            co_return Error::msg("server error: " + error->message);
        // A late Auth is ignored.
    }
}

// Keystrokes and sizes to the server: the only writer of the stream.
template <class Ws>
asio::awaitable<Result<void>> write_loop(Ws& ws, crypto::TransportState& transport, OutgoingQueue& queue) {
    for (;;) {
        auto item = co_await queue.pop();
        if (!item || std::holds_alternative<InputEnded>(*item)) co_return Result<void>{};
        if (auto* chunk = std::get_if<InputChunk>(&*item)) {
            if (auto sent = co_await net::send_data(ws, transport, chunk->bytes); !sent) co_return sent;
            continue;
        }
        if (auto sent = co_await send_resize(ws, transport, std::get<SizeChanged>(*item).size); !sent) co_return sent;
    }
}

// Keystrokes and sizes to the server when standard input can be waited on
// (a terminal, a pipe, a socket): the only writer of the stream, reading the
// input itself on the runtime's thread, so a keystroke costs no hand-over
// from another thread. It reads only after the previous chunk has been sent,
// which is the back-pressure; each read is one chunk. It waits for whichever
// comes first, input or the next 250 ms size check, and both waits consume
// nothing, so giving one up loses nothing; a check that is due runs before
// the next read, so a steady flow of input cannot hold off size changes.
template <class Ws>
asio::awaitable<Result<void>> input_loop(Ws& ws, crypto::TransportState& transport,
                                         asio::posix::stream_descriptor& input, SizeWatch sizes) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next_check = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> buffer(kInputChunkSize);
    for (;;) {
        if (const auto now = std::chrono::steady_clock::now(); now >= next_check) {
            // From now, not from the missed time: after a send that waited
            // long, one check, not one for every 250 ms of the wait.
            next_check = now + std::chrono::milliseconds(250);
            if (const auto size = sizes.changed()) {
                sizes.reported(*size);
                if (auto sent = co_await send_resize(ws, transport, *size); !sent) co_return sent;
            }
            continue;
        }
        timer.expires_at(next_check);
        auto ready = co_await (input.async_wait(asio::posix::stream_descriptor::wait_read, as_tuple(use_awaitable)) ||
                               timer.async_wait(as_tuple(use_awaitable)));
        if (ready.index() == 1) {
            // The relay is being ended, or the size check is due.
            if (auto [ec] = std::get<1>(ready); ec) co_return Result<void>{};
            continue;
        }
        if (auto [ec] = std::get<0>(ready); ec) co_return Result<void>{};  // the input cannot be waited on: its end
        const ssize_t n = ::read(input.native_handle(), buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) co_return Result<void>{};  // the end of the input (a failure counts as one)
        const ByteView chunk(buffer.data(), static_cast<std::size_t>(n));
        if (auto sent = co_await net::send_data(ws, transport, chunk); !sent) co_return sent;
    }
}

// Every 250 ms, starting at once: a size that differs from the last one
// reported goes to the writer. This runs on the runtime's thread, so it never
// waits for room: behind 64 queued chunks the size is tried again next tick.
asio::awaitable<Result<void>> resize_poll(OutgoingQueue& queue, SizeWatch sizes) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (const auto size = sizes.changed(); size && queue.try_push(SizeChanged{*size})) sizes.reported(*size);
        timer.expires_after(std::chrono::milliseconds(250));
        auto [ec] = co_await timer.async_wait(as_tuple(use_awaitable));
        if (ec) co_return Result<void>{};
    }
}

// Everything the relay needs from a thread, when the input cannot be waited
// on: the input thread feeds a queue that a writer loop drains, with the
// resize poll as the queue's second producer.
template <class Ws>
asio::awaitable<Result<void>> relay_with_input_thread(Ws& ws, crypto::TransportState& transport, SizeWatch sizes,
                                                      const TerminalIo& io, std::chrono::milliseconds keepalive) {
    auto queue = std::make_shared<OutgoingQueue>(co_await asio::this_coro::executor, kOutgoingCapacity);
    try {
        std::thread(input_main, io.input, queue).detach();
    } catch (const std::system_error& e) {
        co_return Error::runtime("failed to spawn thread: " + std::string(e.what()));
    }

    // Three whole loops and the keep-alive raced once on the one thread of
    // the runtime: the first to finish ends the relay; none has a lasting
    // priority.
    auto ended = co_await (read_loop(ws, transport, io.output) || write_loop(ws, transport, *queue) ||
                           resize_poll(*queue, sizes) || net::keep_alive(ws, keepalive));
    Result<void> result = std::visit([](auto& r) { return std::move(r); }, ended);
    // An input thread blocked on the full queue wakes and stops; one
    // blocked in a read stops at its next push, or ends with the process.
    queue->close();
    co_return result;
}

}  // namespace

template <class Ws>
asio::awaitable<Result<void>> run_terminal(Ws& ws, crypto::TransportState& transport, TerminalSize last_reported,
                                           TerminalIo io, std::chrono::milliseconds keepalive) {
    Result<void> result;
    const SizeWatch sizes(last_reported, io.size);
    // Named first: GCC 12 destroys temporaries of a co_await full-expression
    // twice.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    if (auto input = pollable_input(executor, io.input)) {
        // Two whole loops raced once, server messages and input with sizes,
        // with the keep-alive beside them.
        auto ended = co_await (read_loop(ws, transport, io.output) || input_loop(ws, transport, *input, sizes) ||
                               net::keep_alive(ws, keepalive));
        result = std::visit([](auto& r) { return std::move(r); }, ended);
    } else {
        result = co_await relay_with_input_thread(ws, transport, sizes, io, keepalive);
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(asio::socket_base::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
    co_return result;
}

template asio::awaitable<Result<void>> run_terminal(net::PlainWs&, crypto::TransportState&, TerminalSize, TerminalIo,
                                                    std::chrono::milliseconds);
template asio::awaitable<Result<void>> run_terminal(net::TlsWs&, crypto::TransportState&, TerminalSize, TerminalIo,
                                                    std::chrono::milliseconds);

}  // namespace vondik::client
