// The cap on connections waiting for their login: the oldest goes.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pending_logins.hpp"

namespace {

using vondik::server::PendingLogins;
namespace ip = boost::asio::ip;
const auto kA = ip::make_address("192.0.2.1");
const auto kB = ip::make_address("192.0.2.2");

TEST(PendingLogins, AtTheCapTheOldestIsClosedOnItsExecutor) {
    boost::asio::io_context ioc;
    PendingLogins pending(2);
    std::vector<int> closed;
    auto first = pending.join(
        ioc.get_executor(), [&] { closed.push_back(1); }, kA);
    auto second = pending.join(
        ioc.get_executor(), [&] { closed.push_back(2); }, kA);
    EXPECT_EQ(pending.size(), 2U);
    {
        auto third = pending.join(
            ioc.get_executor(), [&] { closed.push_back(3); }, kA);
        // Posted, not called in place: the socket belongs to its executor.
        EXPECT_TRUE(closed.empty());
        EXPECT_TRUE(first.evicted());
        EXPECT_FALSE(second.evicted());
        ioc.run();
        EXPECT_EQ(closed, std::vector<int>{1});
        EXPECT_EQ(pending.size(), 2U);
    }
    // A ticket that leaves makes room: no one else is closed.
    EXPECT_EQ(pending.size(), 1U);
    auto fourth = pending.join(
        ioc.get_executor(), [&] { closed.push_back(4); }, kA);
    ioc.restart();
    ioc.run();
    EXPECT_EQ(closed, std::vector<int>{1});
}

TEST(PendingLogins, AConnectionThatEndedBeforeItsClosingRanIsLeftAlone) {
    boost::asio::io_context ioc;
    PendingLogins pending(1);
    bool closed = false;
    std::optional<PendingLogins::Ticket> first(pending.join(
        ioc.get_executor(), [&] { closed = true; }, kA));
    auto second = pending.join(
        ioc.get_executor(), [] {}, kA);
    EXPECT_TRUE(first->evicted());
    first.reset();  // its task ended meanwhile, and with it what `close` would touch
    ioc.run();
    EXPECT_FALSE(closed);
    EXPECT_EQ(pending.size(), 1U);
}

// A flood from one source cuts its own connections first, and connections
// in their pause after a failed login keep their place: when only they are
// left, the newcomer is turned away.
TEST(PendingLogins, TheFloodingSourceLosesFirstAndVerdictsKeepTheirPlace) {
    boost::asio::io_context ioc;
    PendingLogins pending(3);
    std::vector<std::string> closed;
    auto user = pending.join(
        ioc.get_executor(), [&] { closed.push_back("user"); }, kA);
    auto flood1 = pending.join(
        ioc.get_executor(), [&] { closed.push_back("flood1"); }, kB);
    auto flood2 = pending.join(
        ioc.get_executor(), [&] { closed.push_back("flood2"); }, kB);
    {
        auto flood3 = pending.join(
            ioc.get_executor(), [&] { closed.push_back("flood3"); }, kB);
        ioc.run();
        EXPECT_EQ(closed, std::vector<std::string>{"flood1"});  // not the user, who is older
        EXPECT_FALSE(user.evicted());
        EXPECT_TRUE(flood1.evicted());
    }
    // A client behind a proxy is known by its forwarded address.
    flood2.source_is(kA);
    user.judged();
    flood2.judged();
    auto third = pending.join(
        ioc.get_executor(), [&] { closed.push_back("third"); }, kB);
    EXPECT_FALSE(third.turned_away());
    auto fourth = pending.join(
        ioc.get_executor(), [] {}, kB);
    ioc.restart();
    ioc.run();
    EXPECT_EQ(closed, (std::vector<std::string>{"flood1", "third"}));
    third.judged();
    fourth.judged();
    auto fifth = pending.join(
        ioc.get_executor(), [] {}, kA);
    EXPECT_TRUE(fifth.turned_away());
    EXPECT_FALSE(user.evicted());
}

}  // namespace
