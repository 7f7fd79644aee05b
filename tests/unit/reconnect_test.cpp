#include "vondik-client/reconnect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace vondik::client;
using clock = std::chrono::steady_clock;

const clock::time_point t0 = clock::time_point{} + 1h;

// The server ends a detached session its window after it noticed the loss;
// for a silent network that is three of its keep-alive intervals after its
// last byte heard, for a reset at once. The client counts from its own last
// byte heard, never from when it noticed.
TEST(GiveUpAt, CountsTheServersWindowFromTheLastByteHeard) {
    struct Case {
        std::string what;
        clock::duration noticed_after;  // from the last byte heard
        ServerKeeps server;
        clock::duration expected;  // from the last byte heard
    };
    const std::vector<Case> cases{
        // 4 s window, 1 s keep-alive: the server is done 7 s after the last
        // byte, whenever the client noticed.
        {"a black hole noticed after three intervals", 3s, {4s, 1000ms}, 7s},
        {"a reset noticed at once", 0s, {4s, 1000ms}, 7s},
        {"a reset noticed during a quiet spell", 800ms, {4s, 1000ms}, 7s},
        {"a client watching at a longer interval than the server's", 6s, {4s, 1000ms}, 7s},
        {"a long window", 45s, {600s, 15000ms}, 645s},
        // A server without keep-alive: only its window.
        {"a server without keep-alive", 0s, {30s, 0ms}, 30s},
        // Never before the loss was noticed: then one attempt at once.
        {"noticed after the window had ended", 9s, {4s, 1000ms}, 9s},
        {"a server without keep-alive, noticed late", 40s, {30s, 0ms}, 40s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(give_up_at(t0, t0 + c.noticed_after, c.server), t0 + c.expected) << c.what;
    }
}

TEST(RetryDelay, DoublesFromFiftyMillisecondsToAQuarterSecondThenToTwoSecondsAfterTenSeconds) {
    struct Case {
        unsigned attempt;
        clock::duration away;
        std::chrono::milliseconds expected;
    };
    const std::vector<Case> cases{
        {0, 0s, 50ms},     {1, 100ms, 100ms}, {2, 300ms, 200ms},
        {3, 700ms, 250ms}, {9, 5s, 250ms},    {40, 9999ms, 250ms},  // never more than 4 attempts a second early on
        {12, 10s, 2000ms},                                          // then at most one every 2 s
        {4, 10s, 800ms},   {5, 11s, 1600ms},  {1000, 1h, 2000ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retry_delay(c.attempt, c.away), c.expected) << "attempt " << c.attempt;
    }
}

TEST(AttemptLimits, FollowTheFirstConnectionsTimesAndGrowWhenAttemptsHang) {
    struct Case {
        std::string what;
        std::chrono::milliseconds first_login, first_connect;
        std::chrono::milliseconds connect, log_in;  // the limits
    };
    const std::vector<Case> cases{
        // Loopback: the floor.
        {"loopback", 3ms, 1ms, 200ms, 200ms},
        // 150 ms round trips: connect and upgrade 2, handshake and login 2.
        {"150 ms round trips", 620ms, 310ms, 565ms, 565ms},
        {"TLS at 50 ms round trips", 260ms, 160ms, 340ms, 250ms},
        // Without the connection's own time: half the log-in's.
        {"the connection's time unknown", 400ms, 0ms, 400ms, 400ms},
        {"a very slow first login", 20000ms, 10000ms, 10000ms, 10000ms},
        // Nothing known: a second each.
        {"nothing known", 0ms, 0ms, 1000ms, 1000ms},
    };
    for (const auto& c : cases) {
        const AttemptLimits limits(c.first_login, c.first_connect);
        EXPECT_EQ(limits.connect(), c.connect) << c.what;
        EXPECT_EQ(limits.log_in(), c.log_in) << c.what;
    }
}

// A log-in given up at its limit (the server is there, only slower) makes
// both limits a quarter longer at once; a connection given up (most likely
// the network still away) only after the first 10 s. Up to the most any
// step may take: a path slower than the first one's still gets through.
TEST(AttemptLimits, GrowAfterALogInHangsAndAfterConnectionsHangLong) {
    using Step = AttemptLimits::Step;
    struct Case {
        std::string what;
        Step step;
        clock::duration away;
        std::chrono::milliseconds after;
    };
    const std::vector<Case> cases{
        {"a connection early on", Step::Connect, 9s, 565ms},
        {"a connection after 10 s", Step::Connect, 10s, 706ms},
        {"a log-in early on", Step::LogIn, 100ms, 706ms},
        {"a log-in after 10 s", Step::LogIn, 1h, 706ms},
    };
    for (const auto& c : cases) {
        AttemptLimits limits(620ms, 310ms);
        limits.timed_out(c.step, c.away);
        EXPECT_EQ(limits.connect(), c.after) << c.what;
        EXPECT_EQ(limits.log_in(), c.after) << c.what;
    }
    AttemptLimits limits(620ms, 310ms);
    for (int i = 0; i < 30; ++i) limits.timed_out(Step::LogIn, 1s);
    EXPECT_EQ(limits.connect(), kMaxAttemptLimit);
    EXPECT_EQ(limits.log_in(), kMaxAttemptLimit);
}

}  // namespace
