#include "proxy_choice.hpp"

#include <array>
#include <span>

#include "dial/no_proxy.hpp"

namespace vondik::dial {
namespace {

constexpr std::array kWssVariables = {"wss_proxy", "WSS_PROXY", "https_proxy", "HTTPS_PROXY"};
constexpr std::array kWsVariables = {"ws_proxy", "WS_PROXY", "http_proxy"};
constexpr std::array kNoProxyVariables = {"no_proxy", "NO_PROXY"};

struct Found {
    const char* name = nullptr;
    const char* value = nullptr;
};

// The first of `names` that is set.
Found first_set(std::span<const char* const> names, const Getenv& getenv) {
    for (const char* name : names) {
        if (const char* value = getenv(name)) return {name, value};
    }
    return {};
}

}  // namespace

Result<std::optional<ProxyUrl>> choose_proxy(bool tls, const std::string& host, const ProxyConfig& config,
                                             const Getenv& getenv) {
    if (config.disabled) return std::optional<ProxyUrl>{};
    std::string from = config.url_from;
    Result<ProxyUrl> proxy = Error::msg("no proxy");
    if (config.url) {
        if (config.url->empty()) return std::optional<ProxyUrl>{};
        proxy = parse_proxy_url(config.url->view());
    } else {
        const Found found = first_set(tls ? std::span<const char* const>(kWssVariables) : kWsVariables, getenv);
        if (found.value == nullptr || *found.value == '\0') return std::optional<ProxyUrl>{};
        from = found.name;
        proxy = parse_proxy_url(found.value);
    }
    if (!proxy) return std::move(proxy).error().context("the proxy in " + from + " cannot be used");
    if (const Found no_proxy = first_set(kNoProxyVariables, getenv);
        no_proxy.value != nullptr && no_proxy_matches(no_proxy.value, host)) {
        return std::optional<ProxyUrl>{};
    }
    if (config.password) {
        if (proxy->username.empty()) {
            return Error::msg("a proxy password needs a user name: put it in the proxy URL (http://USER@" +
                              authority(proxy->host, proxy->port) + ") in " + from);
        }
        proxy->password = *config.password;
    }
    return std::optional<ProxyUrl>(std::move(*proxy));
}

}  // namespace vondik::dial
