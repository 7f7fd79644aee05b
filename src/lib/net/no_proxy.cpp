#include "no_proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "ascii.hpp"

namespace vondik::net {
namespace {

// An address as 16 bytes (an IPv4 one as IPv4-mapped IPv6), and how many
// of its leading bits an IPv4 prefix length counts from.
struct Address {
    std::array<std::uint8_t, 16> bytes{};
    bool v4 = false;
};

std::optional<Address> parse_address(std::string_view text) {
    // inet_pton wants a terminated string; an address is short.
    if (text.empty() || text.size() > 45) return std::nullopt;
    const std::string z(text);
    Address a;
    std::array<std::uint8_t, 4> v4{};
    if (::inet_pton(AF_INET, z.c_str(), v4.data()) == 1) {
        a.v4 = true;
        a.bytes[10] = 0xff;
        a.bytes[11] = 0xff;
        for (std::size_t i = 0; i < 4; ++i) a.bytes[12 + i] = v4[i];
        return a;
    }
    if (::inet_pton(AF_INET6, z.c_str(), a.bytes.data()) == 1) return a;
    return std::nullopt;
}

// Whether the first `bits` bits of `a` and `b` agree.
bool same_prefix(const Address& a, const Address& b, unsigned bits) {
    for (std::size_t i = 0; i < 16 && bits > 0; ++i) {
        const unsigned take = bits >= 8 ? 8 : bits;
        const auto mask = static_cast<std::uint8_t>(0xff00u >> take);
        if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

// An address entry, with an optional /BITS, against an address.
bool address_matches(std::string_view entry, const Address& host) {
    const auto slash = entry.find('/');
    const auto net = parse_address(entry.substr(0, slash));
    if (!net || net->v4 != host.v4) return false;
    const unsigned width = net->v4 ? 32 : 128;
    unsigned bits = width;
    if (slash != std::string_view::npos) {
        const std::string_view digits = entry.substr(slash + 1);
        const auto* end = digits.data() + digits.size();
        const auto [at, ec] = std::from_chars(digits.data(), end, bits);
        if (ec != std::errc{} || at != end || digits.empty() || bits > width) return false;
    }
    return same_prefix(*net, host, bits + (128 - width));
}

std::string_view without_trailing_dot(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

// A name entry against a name: the name itself, or a name below it.
bool name_matches(std::string_view entry, std::string_view host) {
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    entry = without_trailing_dot(entry);
    if (entry.empty() || host.size() < entry.size()) return false;
    if (host.size() == entry.size()) return ascii_iequal(host, entry);
    const std::size_t at = host.size() - entry.size();
    return host[at - 1] == '.' && ascii_iequal(host.substr(at), entry);
}

bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_separator(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_separator(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

bool no_proxy_matches(std::string_view list, std::string_view host) {
    if (trimmed(list) == "*") return true;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    host = without_trailing_dot(host);
    if (host.empty()) return false;
    const auto address = parse_address(host);
    std::size_t at = 0;
    while (at < list.size()) {
        while (at < list.size() && is_separator(list[at])) ++at;
        std::size_t end = at;
        while (end < list.size() && !is_separator(list[end])) ++end;
        const std::string_view entry = list.substr(at, end - at);
        at = end;
        if (entry.empty()) continue;
        if (address ? address_matches(entry, *address) : name_matches(entry, host)) return true;
    }
    return false;
}

}  // namespace vondik::net
