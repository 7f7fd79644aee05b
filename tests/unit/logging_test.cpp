// The server log's filter (VONDIK_LOG read into the level for our target)
// and the escaping of field values.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "logging.hpp"

namespace {

using vondik::server::log::escape_field;
using vondik::server::log::filter_level;
using vondik::server::log::Level;

TEST(LogFilter, ReadsDirectivesIntoTheLevelOfOurTarget) {
    struct Case {
        std::optional<std::string_view> directives;
        Level level;
        const char* why;
    };
    const Case cases[] = {
        {std::nullopt, Level::Error, "unset: errors only"},
        {"", Level::Error, "empty: errors only"},
        {"trace", Level::Trace, "a global level"},
        {"debug", Level::Debug, "a global level"},
        {"info", Level::Info, "a global level"},
        {"warn", Level::Warn, "a global level"},
        {"warning", Level::Warn, "the long spelling"},
        {"error", Level::Error, "a global level"},
        {"off", Level::Off, "nothing at all"},
        {"DeBuG", Level::Debug, "any case"},
        {" \tinfo \t", Level::Info, "blanks around a directive"},
        {"verbose", Level::Error, "no valid directive"},
        {"info,verbose", Level::Info, "an invalid directive is skipped"},
        {",,info,", Level::Info, "empty directives are skipped"},
        {"debug,error", Level::Error, "the last global level counts"},
        {"vondik_server=trace", Level::Trace, "our target"},
        {"vondik_server = warn", Level::Warn, "blanks around the target and the level"},
        {"info,vondik_server=debug", Level::Debug, "our target over the global level"},
        {"vondik_server=debug,info", Level::Debug, "our target over the global level, in any order"},
        {"vondik_server=verbose,info", Level::Info, "our target with an invalid level is skipped"},
        {"vondik_client=trace", Level::Error, "another target"},
        {"other=trace,warn", Level::Warn, "another target beside a global level"},
        {"vondik=trace", Level::Error, "a name that only begins ours is another target"},
        {"vondik_server_extra=trace", Level::Error, "a name that ours only begins is another target"},
    };
    for (const auto& c : cases) {
        const std::string shown = c.directives ? "\"" + std::string(*c.directives) + "\"" : "unset";
        EXPECT_EQ(filter_level(c.directives), c.level) << shown << ": " << c.why;
    }
}

TEST(LogFilter, EscapesWhatCouldStartALineOrHideText) {
    struct Case {
        std::string_view value;
        std::string_view written;
    };
    const Case cases[] = {
        {"", ""},
        {"plain text, spaces and = signs", "plain text, spaces and = signs"},
        {"a\nb", "a\\nb"},
        {"a\r\nb", "a\\r\\nb"},
        {"a\tb", "a\\tb"},
        {std::string_view("\0", 1), "\\u{0}"},
        {"\x1b[31mred", "\\u{1b}[31mred"},
        {"\x7f", "\\u{7f}"},
        {"\xc2\x85", "\\u{85}"},         // NEL, a C1 control
        {"\xe2\x80\xa8", "\\u{2028}"},   // LINE SEPARATOR
        {"\xe2\x80\xa9", "\\u{2029}"},   // PARAGRAPH SEPARATOR
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // well-formed UTF-8 as it is
        {"\xe2\x9c\x93 ok", "\xe2\x9c\x93 ok"},
        {"\xff", "\\xff"},                    // never a UTF-8 byte
        {"a\xc3", "a\\xc3"},                  // a sequence cut short
        {"\xc3(", "\\xc3("},                  // a lead byte without its continuation
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate's encoding
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_field(c.value), c.written) << '"' << c.value << '"';
    }
}

}  // namespace
