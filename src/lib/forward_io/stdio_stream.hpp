#pragma once
// Standard input and output as one ByteStream, for -W: what is read from
// the input goes to the target, what comes from it is written to the
// output. The two descriptors may be one terminal, two pipes, or one socket
// (a program that runs the client with a socket pair as both).
//
// Each direction goes through an open file of our own (pollable.hpp), so
// the caller's descriptors keep their flags: a pipe, a terminal or a FIFO
// reopened non-blocking. A socket cannot be reopened: its duplicate is
// made non-blocking, a flag it shares with the caller's descriptor (and
// with the program that handed it over), as the client's terminal input
// does. A regular file or /dev/null, which epoll refuses, is read or
// written in place: it never keeps us waiting. Any other descriptor that
// cannot be waited on is refused.
//
// shut_write ends the output for its reader: a socket is shut down for
// sending (its input goes on), and the caller's output descriptor is closed,
// /dev/null put in its place so that its number is not reused by a later
// open, as our own duplicate is. Until then the caller keeps both
// descriptors open.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <optional>

#include "forward_io/byte_stream.hpp"

namespace vondik::forward_io {

class StdioStream final : public ByteStream {
public:
    [[nodiscard]] static Result<StdioStream> open(const boost::asio::any_io_executor& executor, int input, int output);

    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
    boost::asio::awaitable<Result<void>> write_all(ByteView bytes) override;
    Result<void> shut_write() override;
    void close() override;

private:
    // One direction: our own waitable open file (or a socket's duplicate),
    // or (none) the caller's descriptor used in place.
    struct Side {
        std::optional<boost::asio::posix::stream_descriptor> own;
        int fd = -1;  // the caller's
    };

    StdioStream(Side input, Side output) : input_(std::move(input)), output_(std::move(output)) {}

    Side input_;
    Side output_;
    bool output_shut_ = false;
};

}  // namespace vondik::forward_io
