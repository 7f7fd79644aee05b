#include "fields.hpp"

#include <charconv>
#include <system_error>

namespace vondik::forward {

Result<std::vector<std::string>> split_fields(std::string_view text) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (;;) {
        if (at < text.size() && text[at] == '[') {
            const auto close = text.find(']', at);
            if (close == std::string_view::npos) return Error::msg("'[' without ']'");
            fields.emplace_back(text.substr(at + 1, close - at - 1));
            at = close + 1;
            if (at == text.size()) return fields;
            if (text[at] != ':') return Error::msg("expected ':' after ']'");
        } else {
            const auto colon = text.find(':', at);
            fields.emplace_back(text.substr(at, colon == std::string_view::npos ? colon : colon - at));
            if (colon == std::string_view::npos) return fields;
            at = colon;
        }
        ++at;  // past the ':'
    }
}

std::optional<std::uint16_t> read_port(std::string_view text, std::uint16_t lowest) {
    // from_chars takes digits alone into an unsigned: no sign, no blank,
    // and a number too large for it is an error, not a wrapped value.
    unsigned value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value < lowest || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::string> host_problem(std::string_view host) {
    if (host.empty()) return "missing host";
    for (const char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 0x7f || c == '[' || c == ']' || c == '/') {
            return "bad host '" + std::string(host) + "'";
        }
    }
    return std::nullopt;
}

std::string host_port_text(std::string_view host, std::uint16_t port) {
    const bool bracket = host.find(':') != std::string_view::npos;
    std::string text = bracket ? "[" + std::string(host) + "]" : std::string(host);
    return text + ":" + std::to_string(port);
}

}  // namespace vondik::forward
