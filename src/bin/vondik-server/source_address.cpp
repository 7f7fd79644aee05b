#include "source_address.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "ascii.hpp"

namespace vondik::server {
namespace {

namespace ip = boost::asio::ip;

// An IPv4-mapped IPv6 address as the IPv4 address it maps.
ip::address unmapped(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return ip::address(ip::make_address_v4(ip::v4_mapped, address.to_v6()));
    }
    return address;
}

std::optional<ip::address> parse_address(std::string_view text) {
    boost::system::error_code ec;
    const auto address = ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return unmapped(address);
}

template <std::size_t N>
bool same_prefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned prefix) {
    const unsigned whole = prefix / 8;
    if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
    const unsigned rest = prefix % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

std::optional<AddressRange> AddressRange::parse(std::string_view text) {
    const auto slash = text.find('/');
    const auto address = parse_address(text.substr(0, slash));
    if (!address || text.substr(0, slash).find_first_of("[]") != std::string_view::npos) return std::nullopt;
    const unsigned bits = address->is_v4() ? 32 : 128;
    unsigned prefix = bits;
    if (slash != std::string_view::npos) {
        const auto digits = text.substr(slash + 1);
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        if (digits.empty() || r.ec != std::errc{} || r.ptr != digits.data() + digits.size() || prefix > bits) {
            return std::nullopt;
        }
    }
    return AddressRange(*address, prefix);
}

bool AddressRange::contains(const ip::address& candidate) const {
    const auto address = unmapped(candidate);
    if (address.is_v4() != network_.is_v4()) return false;
    if (address.is_v4()) return same_prefix(network_.to_v4().to_bytes(), address.to_v4().to_bytes(), prefix_);
    return same_prefix(network_.to_v6().to_bytes(), address.to_v6().to_bytes(), prefix_);
}

bool TrustedProxies::contains(const ip::address& address) const {
    return std::any_of(ranges_.begin(), ranges_.end(), [&](const AddressRange& r) { return r.contains(address); });
}

std::optional<ip::address> parse_forwarded_address(std::string_view text) {
    text = trim_blanks(text);
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const auto after = text.substr(close + 1);
        if (!after.empty() && after.front() != ':') return std::nullopt;
        return parse_address(text.substr(1, close - 1));
    }
    // One colon: IPv4 with a port. More: IPv6 without brackets, no port.
    if (std::count(text.begin(), text.end(), ':') == 1) text = text.substr(0, text.find(':'));
    return parse_address(text);
}

std::optional<ip::address> forwarded_client(const std::vector<std::string_view>& forwarded_for,
                                            std::optional<std::string_view> real_ip, const TrustedProxies& proxies) {
    std::vector<std::string_view> entries;
    for (std::string_view field : forwarded_for) {
        for (;;) {
            const auto comma = field.find(',');
            entries.push_back(field.substr(0, comma));
            if (comma == std::string_view::npos) break;
            field.remove_prefix(comma + 1);
        }
    }
    if (!entries.empty()) {
        std::optional<ip::address> client;
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            const auto address = parse_forwarded_address(*it);
            if (!address) break;
            client = address;
            if (!proxies.contains(*address)) break;
        }
        return client;
    }
    if (real_ip) return parse_forwarded_address(*real_ip);
    return std::nullopt;
}

std::string format_endpoint(const boost::asio::ip::tcp::endpoint& ep) {
    const auto addr = ep.address();
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string Peer::peer_text() const { return forwarded ? forwarded->to_string() : format_endpoint(connection); }

std::string Peer::proxy_text() const { return forwarded ? format_endpoint(connection) : std::string(); }

}  // namespace vondik::server
