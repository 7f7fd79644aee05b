// Proxy URLs as curl takes them, and how a proxy is shown without its
// password.

#include "dial/proxy_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using vondik::dial::describe;
using vondik::dial::parse_proxy_url;

struct Good {
    std::string text;
    std::string host, port, username;
    std::optional<std::string> password;
    std::string shown;  // describe()
};

TEST(ProxyUrl, PartsOfGoodUrls) {
    for (const auto& g : std::vector<Good>{
             {"http://proxy.example.com:3128", "proxy.example.com", "3128", "", std::nullopt,
              "http://proxy.example.com:3128"},
             {"http://proxy:3128/", "proxy", "3128", "", std::nullopt, "http://proxy:3128"},
             // curl's defaults: no scheme is http://, no port is 1080.
             {"proxy.example.com:8080", "proxy.example.com", "8080", "", std::nullopt, "http://proxy.example.com:8080"},
             {"http://proxy", "proxy", "1080", "", std::nullopt, "http://proxy:1080"},
             {"HTTP://Proxy:81", "Proxy", "81", "", std::nullopt, "http://Proxy:81"},
             {"http://[::1]:3128", "::1", "3128", "", std::nullopt, "http://[::1]:3128"},
             {"http://alice@10.0.0.1:3128", "10.0.0.1", "3128", "alice", std::nullopt, "http://alice@10.0.0.1:3128"},
             {"http://alice:s3cret@proxy:3128", "proxy", "3128", "alice", "s3cret", "http://alice:***@proxy:3128"},
             // Percent-encoded user names and passwords are decoded.
             {"http://dom%5Calice:p%40ss%3Aw%2Fd%20x@proxy:3128", "proxy", "3128", "dom\\alice", "p@ss:w/d x",
              "http://dom\\alice:***@proxy:3128"},
             {"http://alice:@proxy:3128", "proxy", "3128", "alice", "", "http://alice:***@proxy:3128"},
             // Spoken to in TLS; 443 by default, as curl has it.
             {"https://proxy.example.com", "proxy.example.com", "443", "", std::nullopt,
              "https://proxy.example.com:443"},
             {"https://bob:pw@[fd00::1]:8443/", "fd00::1", "8443", "bob", "pw", "https://bob:***@[fd00::1]:8443"},
         }) {
        const auto proxy = parse_proxy_url(g.text);
        ASSERT_TRUE(proxy) << g.text << ": " << proxy.error().message();
        EXPECT_EQ(proxy->host, g.host) << g.text;
        EXPECT_EQ(proxy->port, g.port) << g.text;
        EXPECT_EQ(proxy->username, g.username) << g.text;
        ASSERT_EQ(proxy->password.has_value(), g.password.has_value()) << g.text;
        if (g.password) EXPECT_EQ(*proxy->password, *g.password) << g.text;
        EXPECT_EQ(describe(*proxy), g.shown) << g.text;
        EXPECT_EQ(proxy->tls, g.shown.rfind("https://", 0) == 0) << g.text;
    }
}

TEST(ProxyUrl, BadUrlsFailWithoutRepeatingThem) {
    for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
             {"socks5://alice:s3cret@proxy:1080", "unsupported proxy scheme `socks5`"},
             {"ftp://proxy:21", "unsupported proxy scheme `ftp`"},
             {"http://alice:s3cret@proxy:0", "invalid proxy port `0`"},
             {"http://alice:s3cret@proxy:65536", "invalid proxy port `65536`"},
             {"http://alice:s3cret@proxy:3128/path", "a proxy URL names only a host and port"},
             {"http://alice:s3cret@proxy:3128/?q", "a proxy URL names only a host and port"},
             {"http://alice:s3cret@:3128", "proxy URL has no host"},
             {"http://alice:s3cret@pro xy:3128", "invalid proxy URL"},
         }) {
        const auto proxy = parse_proxy_url(text);
        ASSERT_FALSE(proxy) << text;
        const std::string got(proxy.error().message());
        EXPECT_EQ(got.substr(0, message.size()), message) << text << ": " << got;
        EXPECT_EQ(got.find("s3cret"), std::string::npos) << got;
    }
}

}  // namespace
