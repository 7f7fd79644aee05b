#include "protocol/debug_text.hpp"

#include <gtest/gtest.h>

namespace {

using vondik::protocol::debug_quoted;

TEST(DebugQuoted, EscapesWhatCannotBeShown) {
    struct Row {
        std::string in, out;
    };
    const Row rows[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {std::string("\0\t\r\n", 4), R"("\0\t\r\n")"},
        {"it's", R"("it's")"},
        {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},             // NEL, a C1 control
        {"\xc2\xa0", R"("\u{a0}")"},             // no-break space
        {"\xe2\x80\x8b", R"("\u{200b}")"},       // zero width space (format)
        {"\xe2\x80\xa8", R"("\u{2028}")"},       // line separator
        {"e\xcc\x81", "\"e\\u{301}\""},          // combining acute accent
        {"\xef\xbb\xbf", R"("\u{feff}")"},       // byte order mark
        {"\xf3\xa0\x80\x81", R"("\u{e0001}")"},  // language tag
        {"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80", "\"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80\""},
        {"\xff", R"("\xff")"},                  // not UTF-8
        {"a\xc3", R"("a\xc3")"},                // truncated sequence
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
    };
    for (const auto& r : rows) EXPECT_EQ(debug_quoted(r.in), r.out) << r.out;
}

}  // namespace
