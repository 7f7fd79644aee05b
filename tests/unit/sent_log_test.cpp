#include "sent_log.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using vondik::bytes_of;
using vondik::ByteView;
using vondik::SentLog;

std::string text(ByteView b) { return std::string(b.begin(), b.end()); }

// Everything read back from `offset` on, in the pieces read() gives.
std::string read_all(const SentLog& log, std::uint64_t offset, std::size_t max) {
    std::string out;
    for (;;) {
        const ByteView piece = log.read(offset, max);
        if (piece.empty()) return out;
        EXPECT_LE(piece.size(), max);
        out += text(piece);
        offset += piece.size();
    }
}

TEST(SentLog, CountsBoundAndConfirmation) {
    SentLog log(10);
    EXPECT_TRUE(log.has_room(10));
    log.append(bytes_of("abcdef"));
    EXPECT_EQ(log.produced(), 6u);
    EXPECT_EQ(log.unconfirmed(), 6u);
    EXPECT_TRUE(log.has_room(4));
    EXPECT_FALSE(log.has_room(5));

    EXPECT_TRUE(log.holds(0));
    EXPECT_TRUE(log.holds(6));
    EXPECT_FALSE(log.holds(7));  // never sent
    EXPECT_FALSE(log.confirm(7));
    EXPECT_EQ(log.confirmed(), 0u);

    EXPECT_TRUE(log.confirm(4));
    EXPECT_FALSE(log.holds(3));   // dropped: a client that lacks it cannot go on
    EXPECT_TRUE(log.confirm(2));  // an older count changes nothing
    EXPECT_EQ(log.confirmed(), 4u);
    EXPECT_EQ(read_all(log, 4, 100), "ef");
    EXPECT_TRUE(log.read(6, 100).empty());
    EXPECT_TRUE(log.has_room(8));
}

// Against a plain string: any mix of appends, confirmations and reads gives
// back exactly the bytes from any kept offset, across chunk edges too.
TEST(SentLog, ReadsBackWhatWasAppendedFromAnyKeptOffset) {
    std::mt19937 random(12345);
    SentLog log(1 << 20);
    std::string all;
    std::uint64_t confirmed = 0;
    for (int step = 0; step < 2000; ++step) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 9000)(random);
        std::string piece(n, '\0');
        for (auto& c : piece) c = static_cast<char>(random());
        log.append(bytes_of(piece));
        all += piece;
        if (step % 3 == 0) {
            confirmed = std::uniform_int_distribution<std::uint64_t>(confirmed, all.size())(random);
            ASSERT_TRUE(log.confirm(confirmed));
        }
        ASSERT_EQ(log.confirmed(), confirmed);
        ASSERT_EQ(log.produced(), all.size());
        const auto from = std::uniform_int_distribution<std::uint64_t>(confirmed, all.size())(random);
        const std::size_t max = std::uniform_int_distribution<std::size_t>(1, 20000)(random);
        ASSERT_EQ(read_all(log, from, max), all.substr(from)) << "step " << step;
    }
    ASSERT_TRUE(log.confirm(all.size()));
    EXPECT_EQ(log.unconfirmed(), 0u);
    log.append(bytes_of("z"));
    EXPECT_EQ(read_all(log, all.size(), 8), "z");
}

}  // namespace
