#include "net/fail_fast.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using vondik::net::OutgoingFrames;

// Frames as Beast writes them: server frames unmasked, client frames with a
// masking key; payloads that start with the byte of a close frame.
std::vector<std::uint8_t> frame(std::uint8_t first, std::size_t payload, bool masked) {
    std::vector<std::uint8_t> out{first};
    const std::uint8_t mask = masked ? 0x80 : 0;
    if (payload < 126) {
        out.push_back(static_cast<std::uint8_t>(mask | payload));
    } else if (payload <= 0xFFFF) {
        out.push_back(mask | 126);
        out.push_back(static_cast<std::uint8_t>(payload >> 8));
        out.push_back(static_cast<std::uint8_t>(payload));
    } else {
        out.push_back(mask | 127);
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(payload >> (8 * i)));
    }
    if (masked) out.insert(out.end(), {1, 2, 3, 4});
    out.insert(out.end(), payload, 0x88);
    return out;
}

TEST(OutgoingFrames, FollowsFrameBoundariesAcrossAnySplit) {
    for (const bool masked : {false, true}) {
        for (const std::size_t payload : {0u, 5u, 125u, 126u, 300u, 70000u}) {
            const auto bytes = frame(0x82, payload, masked);
            // Written in pieces of every size from 1 up: the tracker is at a
            // frame start only before the first byte and after the last.
            for (const std::size_t piece : {1u, 2u, 3u, 7u, 1000u}) {
                OutgoingFrames frames;
                ASSERT_TRUE(frames.at_frame_start());
                std::size_t at = 0;
                while (at < bytes.size()) {
                    const std::size_t n = std::min(piece, bytes.size() - at);
                    frames.advance(bytes.data() + at, n);
                    at += n;
                    if (at < bytes.size()) {
                        ASSERT_FALSE(frames.at_frame_start()) << payload << " " << piece << " " << at;
                    }
                }
                EXPECT_TRUE(frames.at_frame_start()) << payload << " " << piece;
            }
        }
    }
}

TEST(OutgoingFrames, SeveralFramesInOneWrite) {
    auto bytes = frame(0x82, 10, false);
    const auto pong = frame(0x8A, 0, false);
    bytes.insert(bytes.end(), pong.begin(), pong.end());
    const auto close = frame(0x88, 2, false);
    OutgoingFrames frames;
    frames.advance(bytes.data(), bytes.size());
    EXPECT_TRUE(frames.at_frame_start());
    frames.advance(close.data(), 1);
    EXPECT_FALSE(frames.at_frame_start());
}

TEST(OutgoingFrames, OnlyTheOpcodeOfACloseFrameCounts) {
    EXPECT_TRUE(vondik::net::is_close_frame_start(0x88));
    EXPECT_FALSE(vondik::net::is_close_frame_start(0x82));
    EXPECT_FALSE(vondik::net::is_close_frame_start(0x89));  // ping
    EXPECT_FALSE(vondik::net::is_close_frame_start(0x8A));  // pong
}

}  // namespace
