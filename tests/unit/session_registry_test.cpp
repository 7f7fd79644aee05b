#include "session_registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using vondik::server::new_resume_token;
using vondik::server::SessionRegistry;

TEST(ResumeToken, Is256RandomBitsInHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto token = new_resume_token();
        ASSERT_EQ(token.view().size(), 64u);
        EXPECT_EQ(token.view().find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.emplace(token.view());
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(SessionRegistry, ATokenIsReplacedAtEachReattachmentAndVoidOnceTheNewOneIsConfirmed) {
    SessionRegistry<int> registry{8};
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    const auto token_a = registry.add(a);
    const auto token_b = registry.add(b);
    EXPECT_NE(token_a, token_b);

    auto found = registry.reattach(token_a.view());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->session, a);
    EXPECT_NE(found->token, token_a);
    // Until the client is heard over its new connection, the token it came
    // with still works (its Auth may have been lost): once more, as a
    // client whose reattachment broke would.
    auto retried = registry.reattach(token_a.view());
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->session, a);
    EXPECT_FALSE(registry.reattach(found->token.view()));  // that Auth never arrived: replaced
    registry.confirm(a.get());
    EXPECT_FALSE(registry.reattach(token_a.view()));
    auto again = registry.reattach(retried->token.view());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->session, a);
    // Each token names only its own session.
    auto other = registry.reattach(token_b.view());
    ASSERT_TRUE(other);
    EXPECT_EQ(other->session, b);

    // Near misses find nothing: a prefix, a longer text, one digit changed.
    const std::string current(again->token.view());
    EXPECT_FALSE(registry.reattach(current.substr(0, 63)));
    EXPECT_FALSE(registry.reattach(current + "0"));
    std::string changed = current;
    changed[10] = changed[10] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(registry.reattach(changed));
    EXPECT_FALSE(registry.reattach(""));
}

TEST(SessionRegistry, AnEndedSessionIsFoundByNoToken) {
    SessionRegistry<int> registry{8};
    auto removed = std::make_shared<int>(1);
    auto gone = std::make_shared<int>(2);
    auto kept = std::make_shared<int>(3);
    const auto token_removed = registry.add(removed);
    const auto token_gone = registry.add(gone);
    const auto token_kept = registry.add(kept);

    registry.remove(removed.get());
    EXPECT_FALSE(registry.reattach(token_removed.view()));
    // A session that no longer exists, removed or not.
    gone.reset();
    EXPECT_FALSE(registry.reattach(token_gone.view()));
    registry.remove(kept.get());
    EXPECT_FALSE(registry.reattach(token_kept.view()));
    EXPECT_EQ(registry.size(), 0u);
}

TEST(SessionRegistry, BeyondTheBoundTheSessionDetachedLongestIsEndedNeverAConnectedOne) {
    SessionRegistry<int> registry{2};
    std::vector<std::shared_ptr<int>> sessions;
    for (int i = 0; i < 5; ++i) {
        sessions.push_back(std::make_shared<int>(i));
        (void)registry.add(sessions.back());
    }
    EXPECT_EQ(registry.detached(sessions[0].get()), nullptr);
    EXPECT_EQ(registry.detached(sessions[1].get()), nullptr);
    // A third detached session: the first, detached longest, goes.
    EXPECT_EQ(registry.detached(sessions[2].get()), sessions[0]);
    registry.remove(sessions[0].get());

    // One that reattached is connected again and never chosen; a session
    // detached anew counts from its new detachment.
    registry.attached(sessions[1].get());
    EXPECT_EQ(registry.detached(sessions[3].get()), nullptr);
    EXPECT_EQ(registry.detached(sessions[1].get()), sessions[2]);
    registry.remove(sessions[2].get());

    // A session that ended without removing itself yet is not counted.
    sessions[3].reset();
    EXPECT_EQ(registry.detached(sessions[4].get()), nullptr);
    // Sessions 1 and 4 wait; one more and session 1 (detached before 4) goes.
    auto another = std::make_shared<int>(5);
    (void)registry.add(another);
    EXPECT_EQ(registry.detached(another.get()), sessions[1]);
}

}  // namespace
