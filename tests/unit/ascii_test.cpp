// ASCII words as the log filter, the trusted-proxy list and NO_PROXY read
// them: blanks trimmed, A-Z alone folded, whatever the locale.

#include <gtest/gtest.h>

#include <string_view>

#include "ascii.hpp"

namespace {

using namespace vondik;

TEST(Ascii, TrimsSpacesAndTabsOnly) {
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {"", ""},           {" \t ", ""},     {"word", "word"},         {"  word", "word"},
        {"word\t", "word"}, {" a b ", "a b"}, {"\nword\n", "\nword\n"}, {"\xa0word", "\xa0word"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_blanks(c.text), c.trimmed) << '"' << c.text << '"';
}

TEST(Ascii, FoldsOnlyTheAsciiLetters) {
    struct Case {
        std::string_view text;
        std::string_view lower;
    };
    const Case cases[] = {
        {"", ""},
        {"WARN", "warn"},
        {"MiXeD-Case_09", "mixed-case_09"},
        {"@[`{", "@[`{"},                            // the neighbours of A-Z and a-z
        {"\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\x89"},  // "ÉTÉ": only the T
    };
    for (const auto& c : cases) EXPECT_EQ(ascii_lower(c.text), c.lower) << '"' << c.text << '"';
}

TEST(Ascii, ComparesButForTheCaseOfAsciiLetters) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"Example.COM", "example.com", true},
        {"example.com", "example.org", false},
        {"example.com", "example.co", false},
        {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
        {"[", "{", false},
        {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ascii_iequal(c.a, c.b), c.equal) << '"' << c.a << "\" \"" << c.b << '"';
        EXPECT_EQ(ascii_iequal(c.b, c.a), c.equal) << '"' << c.b << "\" \"" << c.a << '"';
    }
}

}  // namespace
