// The cap on connections waiting for their login: the oldest goes.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <vector>

#include "pending_logins.hpp"

namespace {

using vondik::server::PendingLogins;

TEST(PendingLogins, AtTheCapTheOldestIsClosedOnItsExecutor) {
    boost::asio::io_context ioc;
    PendingLogins pending(2);
    std::vector<int> closed;
    auto first = pending.join(ioc.get_executor(), [&] { closed.push_back(1); });
    auto second = pending.join(ioc.get_executor(), [&] { closed.push_back(2); });
    EXPECT_EQ(pending.size(), 2U);
    {
        auto third = pending.join(ioc.get_executor(), [&] { closed.push_back(3); });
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
    auto fourth = pending.join(ioc.get_executor(), [&] { closed.push_back(4); });
    ioc.restart();
    ioc.run();
    EXPECT_EQ(closed, std::vector<int>{1});
}

TEST(PendingLogins, AConnectionThatEndedBeforeItsClosingRanIsLeftAlone) {
    boost::asio::io_context ioc;
    PendingLogins pending(1);
    bool closed = false;
    std::optional<PendingLogins::Ticket> first(pending.join(ioc.get_executor(), [&] { closed = true; }));
    auto second = pending.join(ioc.get_executor(), [] {});
    EXPECT_TRUE(first->evicted());
    first.reset();  // its task ended meanwhile, and with it what `close` would touch
    ioc.run();
    EXPECT_FALSE(closed);
    EXPECT_EQ(pending.size(), 1U);
}

}  // namespace
