#pragma once
// Reading a program's output on the session's event loop: a descriptor (a
// terminal's master or a pipe) made non-blocking and handed to the loop,
// and what one read of it gives.

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "result.hpp"
#include "sys/unique_fd.hpp"

namespace vondik::server {

// What one read of a program's output gave: bytes, the end, or a failure.
struct ProgramOutput {
    std::span<const std::uint8_t> bytes;  // 1 to the buffer's size, valid until the next read
};
struct OutputEnd {};
struct ReadFailed {
    std::string message;
};
using ProgramRead = std::variant<ProgramOutput, OutputEnd, ReadFailed>;

// Makes `fd` non-blocking and hands it to the calling coroutine's event
// loop; `what` names it in the error ("terminal", "command's input").
boost::asio::awaitable<Result<boost::asio::posix::stream_descriptor>> watched(sys::UniqueFd fd, const char* what);

// The next output of a non-blocking descriptor (a terminal's master or a
// pipe) into `buffer`: at once when it holds some, else once it does.
// OutputEnd at its end (or when the wait was cancelled).
boost::asio::awaitable<ProgramRead> read_available(boost::asio::posix::stream_descriptor& from,
                                                   std::span<std::uint8_t> buffer);

}  // namespace vondik::server
