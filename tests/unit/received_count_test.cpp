#include "received_count.hpp"

#include <gtest/gtest.h>

#include "protocol/control.hpp"

namespace {

using namespace std::chrono_literals;
using vondik::ReceivedCount;
constexpr auto kAckDelay = vondik::protocol::kResumeAckRule.delay;
constexpr auto kAckEveryBytes = vondik::protocol::kResumeAckRule.every_bytes;
using clock = ReceivedCount::clock;

const clock::time_point t0 = clock::time_point{} + 1h;

TEST(ReceivedCount, NothingIsDueWhileEverythingIsConfirmed) {
    ReceivedCount count;
    EXPECT_EQ(count.due_at(), clock::time_point::max());
    EXPECT_FALSE(count.due(clock::time_point::max() - 1s));
    EXPECT_FALSE(count.received(0, t0));  // an empty packet starts no delay
    EXPECT_FALSE(count.due(t0 + 1h));
}

TEST(ReceivedCount, TheFirstUnconfirmedByteStartsTheDelay) {
    ReceivedCount count;
    EXPECT_TRUE(count.received(10, t0));          // wakes the sender: a delay starts
    EXPECT_FALSE(count.received(10, t0 + 50ms));  // later bytes keep the first one's deadline
    EXPECT_EQ(count.due_at(), t0 + kAckDelay);
    EXPECT_FALSE(count.due(t0 + kAckDelay - 1ms));
    EXPECT_TRUE(count.due(t0 + kAckDelay));
    EXPECT_EQ(count.take_ack(), 20u);
    EXPECT_EQ(count.confirmed(), 20u);
    EXPECT_FALSE(count.due(t0 + 1h));

    // After an Ack the next byte starts a new delay from its own arrival.
    EXPECT_TRUE(count.received(1, t0 + 1s));
    EXPECT_EQ(count.due_at(), t0 + 1s + kAckDelay);
}

TEST(ReceivedCount, EnoughUnconfirmedBytesAreDueAtOnce) {
    struct Case {
        const char* what;
        std::uint64_t first;
        std::uint64_t second;
        bool second_wakes;
        bool due_at_once;
    };
    const Case cases[] = {
        {"one short of the count", kAckEveryBytes - 2, 1, false, false},
        {"exactly the count", kAckEveryBytes - 1, 1, true, true},
        {"past the count in one packet", 10, kAckEveryBytes * 3, true, true},
        {"the first packet alone reaches it", kAckEveryBytes, 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReceivedCount count;
        EXPECT_TRUE(count.received(c.first, t0));
        EXPECT_EQ(count.received(c.second, t0 + 1ms), c.second_wakes);
        EXPECT_EQ(count.due(t0 + 1ms), c.due_at_once);
        EXPECT_TRUE(count.due(t0 + kAckDelay));  // the delay holds either way
        EXPECT_EQ(count.unconfirmed(), c.first + c.second);
    }
}

TEST(ReceivedCount, APeerToldByTheLoginOrAuthNeedsNoAck) {
    ReceivedCount count;
    (void)count.received(5000, t0);
    count.told_peer();
    EXPECT_EQ(count.total(), 5000u);
    EXPECT_EQ(count.unconfirmed(), 0u);
    EXPECT_FALSE(count.due(t0 + 1h));
}

// Flow control's rule is the same rule with its own numbers.
TEST(ReceivedCount, FollowsTheRuleItIsGiven) {
    constexpr auto flow = vondik::protocol::kFlowAckRule;
    ReceivedCount resumption;
    EXPECT_TRUE(resumption.received(flow.every_bytes, t0));
    EXPECT_FALSE(resumption.due(t0 + flow.delay));  // neither its count nor its delay yet
    ReceivedCount count(flow);
    EXPECT_TRUE(count.received(flow.every_bytes, t0));
    EXPECT_TRUE(count.due(t0));
    EXPECT_EQ(count.take_ack(), flow.every_bytes);
    EXPECT_TRUE(count.received(1, t0 + 1s));
    EXPECT_EQ(count.due_at(), t0 + 1s + flow.delay);
}

}  // namespace
