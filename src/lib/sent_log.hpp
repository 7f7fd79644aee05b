#pragma once
// One direction of a resumable session's terminal stream, as its sender
// keeps it: the bytes the peer has not confirmed yet, sent again from the
// peer's count after a reattachment.
//
// Bytes are numbered from the start of the session. The log keeps those from
// the first unconfirmed one (confirmed()) to the last produced (produced()),
// and never more than its bound: the sender takes more only while has_room()
// says it fits (the server reads the terminal, the client its input), so a
// shell that prints faster than the client confirms waits as at a paused
// terminal, and nothing is dropped.

#include <cstddef>
#include <cstdint>
#include <deque>

#include "bytes.hpp"

namespace vondik {

class SentLog {
public:
    // Storage in chunks of this size by default, each full but the last, so
    // an offset finds its chunk by division and memory follows what is kept.
    // A chunk is also the most one read() returns.
    static constexpr std::size_t kDefaultChunk = 16 * 1024;

    explicit SentLog(std::size_t bound, std::size_t chunk = kDefaultChunk) : chunk_(chunk), bound_(bound) {}

    [[nodiscard]] std::uint64_t confirmed() const noexcept { return begin_; }
    [[nodiscard]] std::uint64_t produced() const noexcept { return end_; }
    [[nodiscard]] std::size_t unconfirmed() const noexcept { return static_cast<std::size_t>(end_ - begin_); }
    [[nodiscard]] bool has_room(std::size_t n) const noexcept { return unconfirmed() + n <= bound_; }
    // Whether a client that has received `count` bytes can go on from here:
    // nothing it lacks has been dropped, and it claims nothing never sent.
    [[nodiscard]] bool holds(std::uint64_t count) const noexcept { return count >= begin_ && count <= end_; }

    // Appends, whether or not there was room: the caller asks has_room()
    // before it reads the bytes.
    void append(ByteView bytes);
    // The client has received `count` bytes: those before it are dropped. A
    // count below an earlier one changes nothing; false for a count beyond
    // what was produced.
    [[nodiscard]] bool confirm(std::uint64_t count);
    // Bytes from `offset` (holds(offset)) that lie together, at most `max`;
    // empty at produced(). Valid until the next append or confirm.
    [[nodiscard]] ByteView read(std::uint64_t offset, std::size_t max) const noexcept;

private:
    std::size_t chunk_;
    std::size_t bound_;
    std::deque<Bytes> chunks_;
    std::uint64_t chunks_start_ = 0;  // the offset of chunks_.front()[0]
    std::uint64_t begin_ = 0;
    std::uint64_t end_ = 0;
};

}  // namespace vondik
