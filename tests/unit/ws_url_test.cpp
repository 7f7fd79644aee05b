// What a ws:// or wss:// URL names for the connect.

#include <gtest/gtest.h>

#include "dial/connect.hpp"

namespace {

using vondik::dial::parse_ws_url;

struct Good {
    std::string url;
    bool tls;
    std::string host, port, host_header, target;
};

TEST(WsUrl, PartsOfGoodUrls) {
    for (const auto& g : std::vector<Good>{
             {"ws://127.0.0.1:7681", false, "127.0.0.1", "7681", "127.0.0.1:7681", "/"},
             {"ws://example.com", false, "example.com", "80", "example.com", "/"},
             {"wss://example.com/shell?x=1&y=%20", true, "example.com", "443", "example.com", "/shell?x=1&y=%20"},
             {"wss://[::1]:8443/a/b", true, "::1", "8443", "[::1]:8443", "/a/b"},
             {"WS://Example.COM:81/", false, "Example.COM", "81", "Example.COM:81", "/"},
         }) {
        const auto ep = parse_ws_url(g.url);
        ASSERT_TRUE(ep) << g.url << ": " << ep.error().message();
        EXPECT_EQ(ep->tls, g.tls) << g.url;
        EXPECT_EQ(ep->host, g.host) << g.url;
        EXPECT_EQ(ep->port, g.port) << g.url;
        EXPECT_EQ(ep->host_header, g.host_header) << g.url;
        EXPECT_EQ(ep->target, g.target) << g.url;
    }
}

TEST(WsUrl, OtherSchemesAndBrokenUrlsFail) {
    for (const auto& [url, text] : std::vector<std::pair<std::string, std::string>>{
             {"http://example.com/", "unsupported URL scheme `http`: expected ws or wss"},
             {"ftp://x", "unsupported URL scheme `ftp`: expected ws or wss"},
             {"ws:///path", "URL has no host"},
             {"127.0.0.1:7681", "invalid URL"},
             {"ws://exa mple.com/", "invalid URL"},
             {"", "invalid URL"},
         }) {
        const auto ep = parse_ws_url(url);
        ASSERT_FALSE(ep) << url;
        EXPECT_EQ(ep.error().message(), text) << url;
    }
}

}  // namespace
