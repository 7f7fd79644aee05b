#include "secret.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using vondik::SecretString;

TEST(SecretString, GrowsAndShrinksLikeAString) {
    SecretString s;
    std::string expected;
    for (int i = 0; i < 200; ++i) {  // several regrowths
        s.push_back(static_cast<char>('a' + i % 26));
        expected.push_back(static_cast<char>('a' + i % 26));
    }
    s.append("tail");
    expected += "tail";
    EXPECT_EQ(s.view(), expected);
    s.pop_back();
    expected.pop_back();
    EXPECT_EQ(s.view(), expected);
    EXPECT_EQ(s.back(), expected.back());
    s.clear();
    EXPECT_TRUE(s.empty());
    s.pop_back();  // on empty: nothing
    EXPECT_TRUE(s.empty());
}

TEST(SecretString, CopiesAreIndependentAndMovesLeaveNothing) {
    SecretString a("password");
    SecretString b = a;
    b.push_back('!');
    EXPECT_EQ(a, "password");
    EXPECT_EQ(b, "password!");
    SecretString c = std::move(a);
    EXPECT_EQ(c, "password");
    EXPECT_TRUE(a.empty());  // NOLINT: checking the moved-from state
    b = std::move(c);
    EXPECT_EQ(b, "password");
    EXPECT_TRUE(c.empty());  // NOLINT
}

TEST(SecretString, TakeWipesTheSourceString) {
    std::string typed = "a long password that is not in the small buffer";
    const std::size_t size = typed.size();
    const char* bytes = typed.data();
    const SecretString secret = SecretString::take(typed);
    EXPECT_EQ(secret.view().size(), size);
    EXPECT_TRUE(typed.empty());
    // The string keeps its buffer; every byte of the old text is zero.
    for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(bytes[i], '\0') << i;
}

}  // namespace
