// The CONNECT request and what the proxy's answer means.

#include "dial/proxy_tunnel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vondik;

dial::ProxyUrl proxy(const char* url) { return *dial::parse_proxy_url(url); }

TEST(ProxyTunnel, RequestCarriesHostAndBasicCredentials) {
    const auto plain = dial::connect_request(proxy("http://p:3128"), "shell.example.com:443");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->view(), "CONNECT shell.example.com:443 HTTP/1.1\r\nHost: shell.example.com:443\r\n\r\n");
    // RFC 7617's example: Aladdin / open sesame; user and password decoded
    // from the URL before they are encoded.
    const auto basic = dial::connect_request(proxy("http://Aladdin:open%20sesame@p:3128"), "[::1]:7681");
    ASSERT_TRUE(basic);
    EXPECT_EQ(basic->view(),
              "CONNECT [::1]:7681 HTTP/1.1\r\nHost: [::1]:7681\r\n"
              "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
    const auto user_only = dial::connect_request(proxy("http://alice@p:3128"), "h:1");
    ASSERT_TRUE(user_only);
    EXPECT_NE(user_only->view().find("Proxy-Authorization: Basic YWxpY2U6\r\n"), std::string::npos);  // "alice:"
}

TEST(ProxyTunnel, RequestRefusesWhatWouldBreakIt) {
    for (const auto& [url, destination] : std::vector<std::pair<const char*, std::string>>{
             {"http://p:1", "evil.example.com:443\r\nX-Injected: 1"},
             {"http://p:1", "a b:443"},
             {"http://p:1", ""},
             {"http://a%3Ab:pw@p:1", "h:443"},
         }) {
        EXPECT_FALSE(dial::connect_request(proxy(url), destination)) << url << " " << destination;
    }
}

struct Answer {
    const char* proxy_url;
    unsigned status;
    std::string line;
    std::string error;  // empty: the tunnel stands
};

TEST(ProxyTunnel, AnswersSayWhatToDo) {
    for (const auto& a : std::vector<Answer>{
             {"http://p:3128", 200, "HTTP/1.1 200 Connection established", ""},
             {"http://p:3128", 204, "HTTP/1.0 204 No Content", ""},
             {"http://p:3128", 407, "HTTP/1.1 407 Proxy Authentication Required",
              "the proxy asks for credentials (HTTP/1.1 407 Proxy Authentication Required): give the user name in the "
              "proxy URL (http://USER@p:3128) and the password with --proxy-password-file or VONDIK_PROXY_PASSWORD "
              "(or the host profile's proxy_password_file)"},
             {"http://alice:pw@p:3128", 407, "HTTP/1.1 407 Proxy Authentication Required",
              "the proxy refused the credentials of user alice (HTTP/1.1 407 Proxy Authentication Required): check the "
              "user name in the proxy URL and the password given with --proxy-password-file, VONDIK_PROXY_PASSWORD or "
              "the host profile"},
             {"http://alice:pw@p:3128", 401, "HTTP/1.0 401 Unauthorized",
              "the proxy refused the credentials of user alice (HTTP/1.0 401 Unauthorized): check the user name in "
              "the proxy URL and the password given with --proxy-password-file, VONDIK_PROXY_PASSWORD or the host "
              "profile"},
             {"http://p:3128", 403, "HTTP/1.1 403 Forbidden",
              "the proxy refused the destination h:443: HTTP/1.1 403 Forbidden"},
             {"http://p:3128", 502, "HTTP/1.1 502 Bad Gateway\x1b[2J",
              "the proxy refused the destination h:443: HTTP/1.1 502 Bad Gateway?[2J"},
             {"http://p:3128", 101, "HTTP/1.1 101 Switching Protocols",
              "the proxy refused the destination h:443: HTTP/1.1 101 Switching Protocols"},
         }) {
        const auto outcome = dial::tunnel_outcome(a.status, a.line, proxy(a.proxy_url), "h:443");
        if (a.error.empty()) {
            EXPECT_TRUE(outcome) << a.line;
        } else {
            ASSERT_FALSE(outcome) << a.line;
            EXPECT_EQ(outcome.error().message(), a.error);
        }
    }
}

}  // namespace
