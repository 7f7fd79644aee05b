#include "debug_text.hpp"

#include <algorithm>
#include <cstdio>

#include "escape_table.hpp"
#include "utf8.hpp"

namespace vondik::protocol {
namespace {

bool must_escape(std::uint32_t cp) {
    using detail::kEscapedRanges;
    const auto* end = kEscapedRanges + detail::kEscapedRangeCount;
    // First range whose upper end is not below cp.
    const auto* it = std::lower_bound(kEscapedRanges, end, cp,
                                      [](const detail::CodePointRange& r, std::uint32_t v) { return r.hi < v; });
    return it != end && it->lo <= cp;
}

void append_hex(std::string& out, const char* format, unsigned value) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, format, value);
    out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    while (!text.empty()) {
        const auto d = decode_utf8(text);
        if (d.length == 0) {
            append_hex(out, "\\x%02x", static_cast<unsigned char>(text[0]));
            text.remove_prefix(1);
            continue;
        }
        switch (d.code_point) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\0': out.append("\\0"); break;
        case '\t': out.append("\\t"); break;
        case '\r': out.append("\\r"); break;
        case '\n': out.append("\\n"); break;
        default:
            if (must_escape(d.code_point)) {
                append_hex(out, "\\u{%x}", d.code_point);
            } else {
                out.append(text.substr(0, d.length));
            }
        }
        text.remove_prefix(d.length);
    }
    out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_debug_quoted(out, text);
    return out;
}

}  // namespace vondik::protocol
