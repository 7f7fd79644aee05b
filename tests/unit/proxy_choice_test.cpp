// Which proxy a connection goes through: the options against the
// environment, and NO_PROXY against both.

#include "dial/proxy_choice.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace vondik;
using dial::ProxyConfig;

using Env = std::map<std::string, std::string>;

// choose_proxy with `env` as the environment: the proxy shown, "direct",
// or the error.
std::string chosen(bool tls, const std::string& host, const ProxyConfig& config, const Env& env) {
    auto proxy = dial::choose_proxy(tls, host, config, [&env](const char* name) -> const char* {
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
    if (!proxy) {
        std::string text(proxy.error().message());
        for (const Error* e = proxy.error().cause(); e != nullptr; e = e->cause())
            text += ": " + std::string(e->message());
        return text;
    }
    return *proxy ? dial::describe(**proxy) : "direct";
}

ProxyConfig configured(const char* url) {
    ProxyConfig config;
    config.url = SecretString(url);
    return config;
}

struct Case {
    const char* what;
    bool tls;
    ProxyConfig config;
    Env env;
    std::string outcome;
};

TEST(ProxyChoice, OptionsEnvironmentAndNoProxy) {
    ProxyConfig disabled = configured("http://configured:1");
    disabled.disabled = true;
    ProxyConfig with_password = configured("http://alice@configured:1");
    with_password.password = SecretString("from-file");
    ProxyConfig password_without_user = configured("http://configured:1");
    password_without_user.password = SecretString("from-file");
    ProxyConfig empty = configured("");
    const Env all = {{"https_proxy", "http://lower-https:1"},
                     {"HTTPS_PROXY", "http://upper-https:1"},
                     {"http_proxy", "http://lower-http:1"},
                     {"HTTP_PROXY", "http://upper-http:1"}};
    for (const auto& c : std::vector<Case>{
             {"nothing set", true, {}, {}, "direct"},
             {"wss: https_proxy before HTTPS_PROXY", true, {}, all, "http://lower-https:1"},
             {"wss: HTTPS_PROXY", true, {}, {{"HTTPS_PROXY", "http://upper-https:1"}}, "http://upper-https:1"},
             {"wss: wss_proxy first",
              true,
              {},
              {{"wss_proxy", "ws-proxy:2"}, {"https_proxy", "x:1"}},
              "http://ws-proxy:2"},
             {"wss: not http_proxy", true, {}, {{"http_proxy", "http://lower-http:1"}}, "direct"},
             {"ws: http_proxy", false, {}, all, "http://lower-http:1"},
             {"ws: never HTTP_PROXY", false, {}, {{"HTTP_PROXY", "http://upper-http:1"}}, "direct"},
             {"ws: not https_proxy", false, {}, {{"https_proxy", "http://lower-https:1"}}, "direct"},
             {"an empty variable is no proxy", true, {}, {{"https_proxy", ""}, {"HTTPS_PROXY", "x:1"}}, "direct"},
             {"configured wins", true, configured("http://configured:1"), all, "http://configured:1"},
             {"an empty configured URL is no proxy", true, empty, all, "direct"},
             {"--no-proxy wins", true, disabled, all, "direct"},
             {"NO_PROXY exempts the configured",
              true,
              configured("http://configured:1"),
              {{"NO_PROXY", ".example.com"}},
              "direct"},
             {"no_proxy before NO_PROXY",
              true,
              {},
              {{"https_proxy", "p:1"}, {"no_proxy", "other"}, {"NO_PROXY", "*"}},
              "http://p:1"},
             {"NO_PROXY not matching",
              true,
              {},
              {{"https_proxy", "p:1"}, {"NO_PROXY", "other.example.com"}},
              "http://p:1"},
             {"a password apart", true, with_password, {}, "http://alice:***@configured:1"},
             {"a password needs a user",
              true,
              password_without_user,
              {},
              "a proxy password needs a user name: put it in the proxy URL (http://USER@configured:1) in --proxy"},
             {"a bad URL names where it is",
              true,
              {},
              {{"https_proxy", "socks5://u:pw@p:1"}},
              "the proxy in https_proxy cannot be used: unsupported proxy scheme `socks5`: expected an HTTP proxy "
              "(http://host:port or https://host:port)"},
         }) {
        EXPECT_EQ(chosen(c.tls, "shell.example.com", c.config, c.env), c.outcome) << c.what;
    }
}

TEST(ProxyChoice, APasswordApartWinsOverTheUrls) {
    ProxyConfig config = configured("http://alice:in-url@configured:1");
    config.password = SecretString("from-file");
    auto proxy = dial::choose_proxy(true, "h", config, [](const char*) -> const char* { return nullptr; });
    ASSERT_TRUE(proxy && *proxy);
    EXPECT_EQ(*(*proxy)->password, "from-file");
}

}  // namespace
