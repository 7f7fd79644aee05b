#pragma once
// Quoted, escaped rendering of a text for diagnostics and log fields.
//
// The text is enclosed in double quotes. The quote and the backslash are
// preceded by a backslash; NUL, tab, carriage return and line feed become
// \0, \t, \r and \n; every other character that is not printable (control,
// format, separator and private-use characters, unassigned code points,
// every space but U+0020) and every combining mark becomes \u{hex} with the
// code point in lower-case hexadecimal. A byte that is not part of valid
// UTF-8 becomes \x followed by two lower-case hexadecimal digits. All other
// characters, the apostrophe and non-ASCII letters included, stay as they are.
//
// Because nothing below U+0020 survives unescaped, no such text can break a
// log line or a terminal report in two.

#include <string>
#include <string_view>

namespace vondik::protocol {

[[nodiscard]] std::string debug_quoted(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace vondik::protocol
