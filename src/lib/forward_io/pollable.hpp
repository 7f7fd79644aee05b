#pragma once
// A descriptor the caller keeps (standard input or output) as something the
// event loop can wait on, through an open file of our own: reopened
// non-blocking where the descriptor is a pipe, a terminal or a FIFO, a
// duplicate for a socket (which cannot be reopened; its flags are then
// shared, which matters to nobody but a reader of the same socket). The
// caller's descriptor keeps its flags (a shell sharing a terminal would
// otherwise find its input non-blocking).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <optional>

namespace vondik::forward_io {

enum class Direction { Read, Write };

// nullopt when that is not possible: a regular file or /dev/null, which
// epoll refuses (and a regular file's own open file would start at its
// beginning); a terminal of another user.
[[nodiscard]] std::optional<boost::asio::posix::stream_descriptor> pollable_descriptor(
    const boost::asio::any_io_executor& executor, int source, Direction direction);

}  // namespace vondik::forward_io
