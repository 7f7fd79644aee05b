#pragma once
// Which of a command's two output streams each byte of a session's one
// numbered output belongs to.
//
// A command's standard output and standard error share the output's
// numbering (the counts of Ack and of a reattaching Login cover both), in
// the order the server read them. The sender keeps where each run of one
// stream begins, so that what it sends again after a reattachment goes out
// in packets of the right kind; runs wholly confirmed are dropped with the
// bytes. A shell's output is one run of terminal data and keeps nothing.

#include <cstddef>
#include <cstdint>
#include <deque>

#include "protocol/packet.hpp"

namespace vondik {

class StreamRuns {
public:
    // `count` bytes of `kind` were appended at `offset` (the output's end).
    void appended(std::uint64_t offset, std::size_t count, protocol::PacketKind kind);

    // The kind of the byte at `offset`, and where its run ends (the offset of
    // the next run, or the greatest offset when it is the last).
    struct Run {
        protocol::PacketKind kind;
        std::uint64_t end;
    };
    [[nodiscard]] Run at(std::uint64_t offset) const noexcept;

    // The bytes before `offset` are confirmed: the runs that end by then go.
    void confirmed(std::uint64_t offset);

    [[nodiscard]] std::size_t runs() const noexcept { return starts_.size(); }

private:
    struct Start {
        std::uint64_t offset;
        protocol::PacketKind kind;
    };
    // In order of offset; the first may begin before the confirmed bytes.
    std::deque<Start> starts_;
};

}  // namespace vondik
