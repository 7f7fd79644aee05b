#pragma once
// The local side of the relay: where input comes from, where output goes,
// and how the window size is watched.

#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <optional>
#include <span>

#include "bytes.hpp"
#include "crypto/noise.hpp"
#include "forward_io/pollable.hpp"
#include "net/send_packet.hpp"
#include "protocol/control.hpp"
#include "result.hpp"
#include "terminal_size.hpp"

namespace vondik::client {

namespace asio = boost::asio;

// What the relay reads, where it writes, and how it learns the window size.
// The program's are standard input and output and the controlling
// terminal's size.
struct TerminalIo {
    int input = STDIN_FILENO;
    int output = STDOUT_FILENO;
    SizeQuery size = query_terminal_size;
    int errors = STDERR_FILENO;  // a remote command's standard error
};

// The relay's size checks: a size that differs from the last one reported
// is a change to send.
class SizeWatch {
public:
    SizeWatch(TerminalSize reported, SizeQuery query) : reported_(reported), query_(query) {}
    [[nodiscard]] std::optional<TerminalSize> changed() const {
        const auto size = query_();
        if (size && *size != reported_) return size;
        return std::nullopt;
    }
    void reported(TerminalSize size) { reported_ = size; }
    [[nodiscard]] TerminalSize current() const { return query_().value_or(reported_); }

private:
    TerminalSize reported_;
    SizeQuery query_;
};

// One read from a descriptor that may be non-blocking, waiting for input
// (on a thread of its own, never the runtime's) and retrying interruptions:
// the count read, 0 at the end, or -1 on failure.
[[nodiscard]] ssize_t read_waiting(int fd, std::span<std::uint8_t> buffer);

// Writes all of `bytes`, waiting while the output is full.
[[nodiscard]] Result<void> write_output(int output, ByteView bytes);

// A descriptor as something the runtime can wait on, on an open file of its
// own (forward_io/pollable.hpp, shared with forwarding's standard streams).
using forward_io::Direction;
using forward_io::pollable_descriptor;

// The input as something the runtime can wait on, whatever it is: the
// pollable one, else a pipe that a detached thread fills from it (the thread
// ends at the end of the input, or at its next read once the pipe is gone).
[[nodiscard]] Result<asio::posix::stream_descriptor> waitable_input(const asio::any_io_executor& executor, int source);

// Standard input replaced as ssh's -n replaces it: a command reads
// /dev/null, so that its input ends at once; a shell reads nothing and its
// session goes on until the shell ends (its input is a pipe that nobody
// writes to, held open for the life of the process).
[[nodiscard]] Result<int> null_input(bool command);

// A size as a Resize control message.
template <class Ws>
asio::awaitable<Result<void>> send_resize(Ws& ws, crypto::TransportState& transport, TerminalSize size) {
    // Named first: GCC 12 (CONTRIBUTING).
    const protocol::ClientControl resize = protocol::Resize{size.cols, size.rows};
    co_return co_await net::send_encrypted_control(ws, transport, resize);
}

}  // namespace vondik::client
