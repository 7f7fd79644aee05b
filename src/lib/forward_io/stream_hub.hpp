#pragma once
// A session's forwarded streams with their local ends: the table of streams
// (forward/streams.hpp) and, for each stream that has one, the local end's
// reader and writer. Both programs hold one per session that forwards; the
// relay's one reader of the connection hands it what the peer sends about
// streams, and the relay's one writer asks it what to send when the
// terminal has nothing (next()).
//
// Each local end has a reader (its bytes into the stream's log while the
// stream has room for them) and a writer (what arrived, then the shut, out
// to it), each a coroutine of its own on the session's executor: a slow
// local reader holds back its own stream only. The writer copies each run
// of bytes before it writes, so that a stream that goes meanwhile takes
// nothing from under it.
//
// A stream is gone when both its halves are over, when either side closed
// it, or when its local end failed; its local end is closed then, and the
// program is told how it went (StreamEnd) for its log.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "concurrency/wakeup.hpp"
#include "forward/streams.hpp"
#include "forward_io/byte_stream.hpp"
#include "protocol/control.hpp"
#include "result.hpp"

namespace vondik::forward_io {

// How a stream went, for the log.
struct StreamEnd {
    std::uint64_t sent = 0;      // read from the local end, to the peer
    std::uint64_t received = 0;  // from the peer, written to the local end
    std::string how;             // "closed", "closed by the peer", "reset: ...", "the session ended"
};

class StreamHub : public std::enable_shared_from_this<StreamHub> {
public:
    using Wake = std::function<void()>;
    using Ended = std::function<void(protocol::StreamId, const StreamEnd&)>;
    // The answer to one of this side's opens: nullopt for opened.
    using Answer = std::function<void(std::optional<protocol::Refused>)>;

    // `wake_writer`: the relay's writer has something new to ask next()
    // about. `ended`: a stream with a local end is gone.
    static std::shared_ptr<StreamHub> make(const boost::asio::any_io_executor& executor, forward::Side side,
                                           Wake wake_writer, Ended ended);

    [[nodiscard]] forward::Streams& table() noexcept { return table_; }
    [[nodiscard]] const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

    // The local end of stream `id` is there (this side opened the stream,
    // or connected it for the peer: connected() first); `leftover` goes
    // first, as if read from it.
    void attach(protocol::StreamId id, std::unique_ptr<ByteStream> end, Bytes leftover = {});
    // A stream the peer opened is connected to `end`: the peer is told.
    void connected(protocol::StreamId id, std::unique_ptr<ByteStream> end);
    // It could not be: the peer is told why.
    void refuse(protocol::StreamId id, protocol::RefusalCause cause, std::string reason);
    // The peer's answer to this side's open of `id` is told to `answer`.
    void on_answer(protocol::StreamId id, Answer answer) { answers_[id] = std::move(answer); }
    // Queues a message of the caller's own and wakes the writer.
    void queue(forward::StreamMessage message);

    // --- from the peer (a failure is a violation: the session ends)
    // One of the stream messages both sides send (opened, refused, credit,
    // shut, close) from either side's union; false for any other message,
    // which the caller handles.
    template <class Union>
    [[nodiscard]] Result<bool> stream_message(const Union& message) {
        if (const auto* m = std::get_if<protocol::Credit>(&message)) return done(credit(*m));
        if (const auto* m = std::get_if<protocol::Shut>(&message)) return done(shut(m->id));
        if (const auto* m = std::get_if<protocol::Opened>(&message)) return done(opened(m->id));
        if (const auto* m = std::get_if<protocol::Refused>(&message)) return done(refused(*m));
        if (const auto* m = std::get_if<protocol::Close>(&message)) {
            close(m->id);
            return true;
        }
        return false;
    }
    [[nodiscard]] Result<void> bytes(protocol::StreamId id, ByteView bytes);
    [[nodiscard]] Result<void> credit(const protocol::Credit& credit);
    [[nodiscard]] Result<void> shut(protocol::StreamId id);
    void close(protocol::StreamId id);
    [[nodiscard]] Result<void> opened(protocol::StreamId id);
    [[nodiscard]] Result<void> refused(const protocol::Refused& refused);

    // --- the writer
    [[nodiscard]] forward::StreamAction next(std::chrono::steady_clock::time_point now);
    [[nodiscard]] ByteView bytes_of(const forward::SendBytes& send) const noexcept { return table_.bytes(send); }

    // Waits until what arrived for the local ends is written to them (the
    // session is ending), or until `deadline`.
    boost::asio::awaitable<void> written_out(std::chrono::steady_clock::time_point deadline);

    // The session ends: every local end is closed.
    void close_all();

private:
    static Result<bool> done(Result<void> r) {
        if (!r) return std::move(r).error();
        return true;
    }

    struct End;
    StreamHub(const boost::asio::any_io_executor& executor, forward::Side side, Wake wake_writer, Ended ended);
    // Each holds the hub (`self`) while it runs.
    static boost::asio::awaitable<void> read_loop(std::shared_ptr<StreamHub> self, std::shared_ptr<End> end);
    static boost::asio::awaitable<void> write_loop(std::shared_ptr<StreamHub> self, std::shared_ptr<End> end);
    void failed(protocol::StreamId id, const Error& error);
    // The local end of a stream that is gone is closed and reported.
    void sweep(protocol::StreamId id, const std::string& how);
    void wake_end(protocol::StreamId id);

    boost::asio::any_io_executor executor_;
    forward::Streams table_;
    Wake wake_writer_;
    Ended ended_;
    std::map<protocol::StreamId, std::shared_ptr<End>> ends_;
    std::map<protocol::StreamId, Answer> answers_;
    concurrency::Wakeup written_;  // a local end was written to
};

}  // namespace vondik::forward_io
