#pragma once
// One read of a non-blocking descriptor, without waiting: what it gave, the
// interruptions retried. Each reader decides what to wait for (the event
// loop's readiness, which comes by edges: wait only after Empty) and what
// an end or a failure means to it.

#include <cstddef>
#include <cstdint>
#include <span>

namespace vondik::sys {

struct ReadNow {
    enum class Kind {
        Bytes,   // `size` bytes read (at least one)
        Empty,   // nothing to read yet (EAGAIN)
        End,     // the end of the stream (a read of 0)
        Failed,  // `error` holds the errno (EIO on a terminal whose other side has closed)
    };
    Kind kind;
    std::size_t size = 0;
    int error = 0;
};

[[nodiscard]] ReadNow read_now(int fd, std::span<std::uint8_t> buffer) noexcept;

}  // namespace vondik::sys
