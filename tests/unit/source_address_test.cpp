// The client's address behind a trusted proxy, and the proxies themselves.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <vector>

#include "source_address.hpp"

namespace {

using namespace vondik::server;
namespace ip = boost::asio::ip;

TrustedProxies proxies(std::initializer_list<const char*> texts) {
    std::vector<AddressRange> ranges;
    for (const char* t : texts) ranges.push_back(*AddressRange::parse(t));
    return TrustedProxies(std::move(ranges));
}

TEST(AddressRange, ParsesAddressesAndNetworks) {
    struct Case {
        const char* range;
        const char* address;
        bool inside;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", true},          {"127.0.0.1", "127.0.0.2", false},
        {"10.0.0.0/8", "10.255.1.2", true},        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.4.0/22", "192.168.7.255", true}, {"192.168.4.0/22", "192.168.8.0", false},
        {"0.0.0.0/0", "203.0.113.9", true},        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},   {"::1", "::1", true},
        {"127.0.0.1", "::ffff:127.0.0.1", true},   {"::1", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        const auto range = AddressRange::parse(c.range);
        ASSERT_TRUE(range) << c.range;
        EXPECT_EQ(range->contains(ip::make_address(c.address)), c.inside) << c.range << " " << c.address;
    }
    for (const char* bad : {"", "localhost", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "[::1]", "1.2.3"}) {
        EXPECT_FALSE(AddressRange::parse(bad)) << bad;
    }
}

TEST(ForwardedClient, TakesTheRightmostAddressNotATrustedProxy) {
    const auto trusted = proxies({"127.0.0.1", "10.0.0.0/8"});
    struct Case {
        std::vector<std::string_view> forwarded_for;
        std::optional<std::string_view> real_ip;
        std::optional<std::string> client;
    };
    const Case cases[] = {
        {{"203.0.113.7"}, std::nullopt, "203.0.113.7"},
        // What the peer wrote stands left of what the proxy appended.
        {{"198.51.100.1, 203.0.113.7"}, std::nullopt, "203.0.113.7"},
        // A chain of trusted proxies is walked through.
        {{"203.0.113.7, 10.1.2.3", "127.0.0.1"}, std::nullopt, "203.0.113.7"},
        {{" [2001:db8::7]:443 ,10.0.0.1"}, std::nullopt, "2001:db8::7"},
        {{"203.0.113.7:5000"}, std::nullopt, "203.0.113.7"},
        {{"::ffff:203.0.113.7"}, std::nullopt, "203.0.113.7"},
        // Nothing but trusted proxies: the farthest one.
        {{"10.0.0.2, 10.0.0.1"}, std::nullopt, "10.0.0.2"},
        // Garbage where the proxy's entry should be: no client named.
        {{"203.0.113.7, unknown"}, std::nullopt, std::nullopt},
        // X-Forwarded-For first, X-Real-IP only without it.
        {{"203.0.113.7"}, "198.51.100.1", "203.0.113.7"},
        {{}, "198.51.100.1", "198.51.100.1"},
        {{}, "nonsense", std::nullopt},
        {{}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = forwarded_client(c.forwarded_for, c.real_ip, trusted);
        const std::string where = c.forwarded_for.empty() ? std::string("-") : std::string(c.forwarded_for.front());
        if (!c.client) {
            EXPECT_FALSE(got) << where;
        } else {
            ASSERT_TRUE(got) << where;
            EXPECT_EQ(got->to_string(), *c.client) << where;
        }
    }
}

TEST(Peer, NamesTheForwardedClientAndItsProxy) {
    Peer direct(ip::tcp::endpoint(ip::make_address("192.0.2.1"), 5000));
    EXPECT_EQ(direct.peer_text(), "192.0.2.1:5000");
    EXPECT_EQ(direct.proxy_text(), "");
    EXPECT_EQ(direct.source(), ip::make_address("192.0.2.1"));

    Peer forwarded(ip::tcp::endpoint(ip::make_address("::1"), 6000));
    forwarded.forwarded = ip::make_address("203.0.113.7");
    EXPECT_EQ(forwarded.peer_text(), "203.0.113.7");
    EXPECT_EQ(forwarded.proxy_text(), "[::1]:6000");
    EXPECT_EQ(forwarded.source(), ip::make_address("203.0.113.7"));
}

}  // namespace
