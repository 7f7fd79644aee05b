#include "flow_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <queue>
#include <vector>

#include "protocol/control.hpp"
#include "received_count.hpp"

namespace {

using namespace std::chrono_literals;
using vondik::FlowWindow;
using vondik::ReceivedCount;
using clock = FlowWindow::clock;

const clock::time_point t0 = clock::time_point{} + 1h;

double seconds(clock::duration d) { return std::chrono::duration<double>(d).count(); }
clock::duration of_seconds(double s) { return std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(s)); }

// A sender that always has output, a link with a rate, a one-way delay and
// an unbounded queue in front of it, and a receiver that confirms by the
// flow rule, simulated event by event.
struct Link {
    double rate;               // bytes per second
    clock::duration one_way;   // each way
};

struct Flow {
    double delivered_rate = 0;          // over the second half of the run
    // The wait in front of the link of the chunks sent in the second half:
    // the median (what a keystroke typed at any moment in another session
    // would meet) and the longest (just after the window grows back from
    // a fresh measurement of the round trip).
    clock::duration median_queue{};
    clock::duration worst_queue{};
    std::size_t window = 0;             // at the end
    std::size_t chunk = 0;
    std::uint64_t sent = 0;  // the end of the stream sent
    clock::time_point end;
};

// `from`: where the stream stands at `start` (everything before it
// confirmed then).
Flow simulate(FlowWindow& flow, const Link& link, clock::time_point start, clock::duration length,
              std::uint64_t from = 0) {
    struct Event {
        clock::time_point at;
        enum Kind { Arrives, AckArrives, ReceiverTimer, SenderPoll } kind;
        std::uint64_t value;
        bool operator>(const Event& o) const { return at > o.at; }
    };
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
    ReceivedCount receiver(vondik::protocol::kFlowAckRule);
    std::uint64_t sent = from, confirmed = from, delivered_at_half = 0;
    flow.confirmed(from, start);
    clock::time_point link_free = start;
    const clock::time_point end = start + length, half = start + length / 2;
    Flow run;
    std::vector<clock::duration> queue_waits;

    const auto send_what_fits = [&](clock::time_point now) {
        while (sent - confirmed < flow.window()) {
            const std::size_t n = flow.chunk();
            sent += n;
            flow.sent(sent, now);
            const auto begins = std::max(now, link_free);
            if (now >= half) queue_waits.push_back(begins - now);
            link_free = begins + of_seconds(static_cast<double>(n) / link.rate);
            events.push({link_free + link.one_way, Event::Arrives, n});
        }
    };
    const auto ack = [&](clock::time_point now) {
        events.push({now + link.one_way, Event::AckArrives, from + receiver.take_ack()});
    };
    events.push({start, Event::SenderPoll, 0});
    while (!events.empty() && events.top().at < end) {
        const Event e = events.top();
        events.pop();
        switch (e.kind) {
        case Event::Arrives:
            (void)receiver.received(e.value, e.at);
            if (receiver.due(e.at)) {
                ack(e.at);
            } else {
                events.push({receiver.due_at(), Event::ReceiverTimer, 0});
            }
            break;
        case Event::ReceiverTimer:
            if (receiver.due(e.at)) ack(e.at);
            break;
        case Event::AckArrives:
            confirmed = std::max(confirmed, e.value);
            flow.confirmed(e.value, e.at);
            send_what_fits(e.at);
            break;
        case Event::SenderPoll:
            send_what_fits(e.at);
            events.push({e.at + 10ms, Event::SenderPoll, 0});
            break;
        }
        if (e.at < half) delivered_at_half = receiver.total();
    }
    run.delivered_rate = static_cast<double>(receiver.total() - delivered_at_half) / seconds(length / 2);
    std::sort(queue_waits.begin(), queue_waits.end());
    if (!queue_waits.empty()) {
        run.median_queue = queue_waits[queue_waits.size() / 2];
        run.worst_queue = queue_waits.back();
    }
    run.window = flow.window();
    run.chunk = flow.chunk();
    run.sent = sent;
    run.end = end;
    return run;
}

TEST(FlowWindow, StartsAtTheFloorWithFullChunks) {
    const FlowWindow flow;
    EXPECT_EQ(flow.window(), FlowWindow::kFloor);
    EXPECT_EQ(flow.chunk(), FlowWindow::kMaxChunk);
    EXPECT_FALSE(flow.min_rtt());
    EXPECT_FALSE(flow.max_rate());
}

// On each link the sender reaches the link's rate while the queue it leaves
// in front of the link stays under a round trip (or what the link drains in
// kShortestDrain, where that is more): the estimate is not inflated by the
// queue the sender builds.
TEST(FlowWindow, FillsTheLinkWithoutQueueingARoundTrip) {
    struct Case {
        const char* name;
        Link link;
        std::size_t chunk;
    };
    const Case cases[] = {
        {"1 MB/s, 50 ms", {1e6, 25ms}, 4000},
        {"250 KB/s, 150 ms", {250e3, 75ms}, FlowWindow::kMinChunk},
        {"10 MB/s, 20 ms", {10e6, 10ms}, FlowWindow::kMaxChunk},
        {"1 GB/s, 0.1 ms", {1e9, 50us}, FlowWindow::kMaxChunk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlowWindow flow;
        const Flow run = simulate(flow, c.link, t0, 30s);
        EXPECT_GE(run.delivered_rate, 0.95 * c.link.rate);
        const auto rtt = 2 * c.link.one_way;
        // On a link whose round trip is shorter than the receiver's Ack
        // delay, that delay counts as part of it: a few ms of queue at most.
        // On a fast link the window holds kShortestDrain of the rate.
        const clock::duration few_ms =
            std::max<clock::duration>(3 * vondik::protocol::kFlowAckRule.delay, FlowWindow::kShortestDrain);
        EXPECT_LE(run.median_queue, std::max<clock::duration>(rtt, few_ms));
        EXPECT_LE(run.worst_queue, std::max<clock::duration>(2 * rtt, few_ms));
        ASSERT_TRUE(flow.min_rtt());
        EXPECT_GE(*flow.min_rtt(), rtt);
        // plus a few chunks' time on the link
        EXPECT_LE(*flow.min_rtt(), rtt * 115 / 100 + 1ms);
        EXPECT_EQ(run.chunk, c.chunk);
        const double bdp = c.link.rate * seconds(2 * c.link.one_way);
        EXPECT_GE(static_cast<double>(run.window), std::min(bdp, double(FlowWindow::kFloor)));
        const double drain = c.link.rate * seconds(FlowWindow::kShortestDrain);
        EXPECT_LE(static_cast<double>(run.window), std::max({2.5 * bdp, 1.05 * drain, double(FlowWindow::kFloor)}));
    }
}

// A shell that prints only now and then (app-limited output) measures a
// low rate; the window keeps what the link showed it can carry.
TEST(FlowWindow, APauseInTheOutputDoesNotShrinkTheWindow) {
    FlowWindow flow;
    const Link link{10e6, 10ms};
    const Flow busy = simulate(flow, link, t0, 4s);
    ASSERT_GT(busy.window, 2 * FlowWindow::kFloor);
    // Everything confirmed; then a keystroke's echo every 200 ms for 4 s, a
    // small chunk each.
    clock::time_point now = busy.end + 100ms;
    flow.confirmed(busy.sent, now);
    std::uint64_t sent = busy.sent;
    for (int i = 0; i < 20; ++i, now += 200ms) {
        sent += 10;
        flow.sent(sent, now);
        flow.confirmed(sent, now + 2 * link.one_way + 2ms);
    }
    EXPECT_GE(flow.window(), busy.window * 9 / 10);
    EXPECT_FALSE(flow.probing());
}

// The estimates hold for ten seconds: a link that became slower (a user
// moving to worse Wi-Fi) shrinks the window once they have aged out.
TEST(FlowWindow, FollowsASlowerLinkOnceTheOldEstimatesAgeOut) {
    FlowWindow flow;
    const Flow fast = simulate(flow, {10e6, 10ms}, t0, 4s);
    const Flow slow = simulate(flow, {250e3, 10ms}, fast.end, 30s, fast.sent);
    EXPECT_LT(slow.window, fast.window / 4);
    EXPECT_GE(slow.delivered_rate, 0.95 * 250e3);
}

TEST(FlowWindow, AnOldOrRepeatedCountChangesNothing) {
    FlowWindow flow;
    flow.sent(8192, t0);
    flow.sent(16384, t0 + 1ms);
    flow.confirmed(16384, t0 + 50ms);
    const auto rtt = flow.min_rtt();
    const auto rate = flow.max_rate();
    ASSERT_TRUE(rtt && rate);
    flow.confirmed(8192, t0 + 51ms);
    flow.confirmed(16384, t0 + 52ms);
    EXPECT_EQ(flow.min_rtt(), rtt);
    EXPECT_EQ(flow.max_rate(), rate);
}

}  // namespace
