#pragma once
// Who is on the other end of a connection.
//
// A connection from an address the administrator names as a trusted proxy
// speaks for a client further out: the proxy appends the client's address to
// X-Forwarded-For (or sets X-Real-IP), and that address is the one failures
// are counted against and the logs name. From any other address those
// headers are the peer's own words and change nothing.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vondik::server {

// An address, or a network as ADDRESS/PREFIX.
class AddressRange {
public:
    // "192.0.2.7", "10.0.0.0/8", "::1", "2001:db8::/32"; nullopt otherwise.
    [[nodiscard]] static std::optional<AddressRange> parse(std::string_view text);
    [[nodiscard]] bool contains(const boost::asio::ip::address& address) const;

private:
    AddressRange(boost::asio::ip::address network, unsigned prefix) : network_(network), prefix_(prefix) {}
    boost::asio::ip::address network_;
    unsigned prefix_;
};

class TrustedProxies {
public:
    TrustedProxies() = default;
    explicit TrustedProxies(std::vector<AddressRange> ranges) : ranges_(std::move(ranges)) {}
    [[nodiscard]] bool contains(const boost::asio::ip::address& address) const;
    [[nodiscard]] bool empty() const noexcept { return ranges_.empty(); }

private:
    std::vector<AddressRange> ranges_;
};

// The client's address from a trusted proxy's headers: the rightmost entry
// of X-Forwarded-For (all its fields, in order) that is not itself a trusted
// proxy, or else X-Real-IP. nullopt when neither holds an address (the
// entries the proxy appended are read from the right and the first that is
// not an address ends the search: what lies left of it came from the peer).
[[nodiscard]] std::optional<boost::asio::ip::address> forwarded_client(
    const std::vector<std::string_view>& forwarded_for, std::optional<std::string_view> real_ip,
    const TrustedProxies& proxies);

// One address as a proxy writes it: "192.0.2.7", "2001:db8::7", "[2001:db8::7]",
// with or without a port; an IPv4-mapped IPv6 address becomes IPv4.
[[nodiscard]] std::optional<boost::asio::ip::address> parse_forwarded_address(std::string_view text);

// An address as text: 192.0.2.7:50000, or [2001:db8::7]:50000.
[[nodiscard]] std::string format_endpoint(const boost::asio::ip::tcp::endpoint& ep);

// The two ends a connection can name.
struct Peer {
    explicit Peer(boost::asio::ip::tcp::endpoint from) : connection(std::move(from)) {}

    boost::asio::ip::tcp::endpoint connection;          // whoever opened the TCP connection
    std::optional<boost::asio::ip::address> forwarded;  // the client behind a trusted proxy
    // How the connection's task ended besides its result: turned away under
    // a penalty, or handed over to the resumable session it reattached to.
    enum class Ending { Served, Refused, HandedOver };
    Ending ending = Ending::Served;

    // The address a failed login is counted against.
    [[nodiscard]] boost::asio::ip::address source() const { return forwarded ? *forwarded : connection.address(); }
    // For log lines: peer=<client> and, behind a proxy, proxy=<connection>.
    [[nodiscard]] std::string peer_text() const;
    [[nodiscard]] std::string proxy_text() const;  // empty when not forwarded
};

}  // namespace vondik::server
