#include "stream_runs.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using vondik::StreamRuns;
using vondik::protocol::PacketKind;
constexpr auto kOpen = std::numeric_limits<std::uint64_t>::max();

// A command's output and errors in the order the server read them: each
// offset reports its stream and where that stream's run ends, and runs
// wholly confirmed go.
TEST(StreamRuns, EachOffsetFindsItsStreamAndTheEndOfItsRun) {
    StreamRuns runs;
    EXPECT_EQ(runs.at(0).kind, PacketKind::Data);
    runs.appended(0, 100, PacketKind::Data);       // [0, 100) output
    runs.appended(100, 50, PacketKind::Data);      // [100, 150) output: the same run
    runs.appended(150, 10, PacketKind::ErrorOutput);  // [150, 160) errors
    runs.appended(160, 0, PacketKind::Data);       // nothing read: no run
    runs.appended(160, 5, PacketKind::ErrorOutput);   // [160, 165) errors: the same run
    runs.appended(165, 7, PacketKind::Data);       // [165, ...) output
    struct Case {
        std::uint64_t offset;
        PacketKind kind;
        std::uint64_t end;
    };
    for (const Case& c : {Case{0, PacketKind::Data, 150}, Case{149, PacketKind::Data, 150},
                          Case{150, PacketKind::ErrorOutput, 165}, Case{164, PacketKind::ErrorOutput, 165},
                          Case{165, PacketKind::Data, kOpen}, Case{500, PacketKind::Data, kOpen}}) {
        const auto run = runs.at(c.offset);
        EXPECT_EQ(run.kind, c.kind) << c.offset;
        EXPECT_EQ(run.end, c.end) << c.offset;
    }
    runs.confirmed(149);  // inside the first run: it stays
    EXPECT_EQ(runs.at(149).end, 150u);
    runs.confirmed(160);  // inside the errors
    EXPECT_EQ(runs.at(160).kind, PacketKind::ErrorOutput);
    EXPECT_EQ(runs.runs(), 2u);
    runs.confirmed(172);  // everything: the last run alone stays
    EXPECT_EQ(runs.runs(), 1u);
    EXPECT_EQ(runs.at(172).kind, PacketKind::Data);
}

TEST(StreamRuns, OutputAloneKeepsNothingAndErrorsFirstStartAtZero) {
    StreamRuns shell;
    shell.appended(0, 8192, PacketKind::Data);
    shell.appended(8192, 8192, PacketKind::Data);
    EXPECT_EQ(shell.runs(), 0u);
    EXPECT_EQ(shell.at(9000).kind, PacketKind::Data);

    StreamRuns errors_first;
    errors_first.appended(0, 3, PacketKind::ErrorOutput);
    errors_first.appended(3, 3, PacketKind::Data);
    EXPECT_EQ(errors_first.at(0).kind, PacketKind::ErrorOutput);
    EXPECT_EQ(errors_first.at(2).end, 3u);
    EXPECT_EQ(errors_first.at(3).kind, PacketKind::Data);
}

}  // namespace
