#include "proxy_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

namespace vondik::dial {
namespace {

bool valid_port(std::string_view text) {
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc{} && at == end && value > 0 && value <= 65535;
}

}  // namespace

Result<ProxyUrl> parse_proxy_url(std::string_view text) {
    // curl takes a bare host[:port] as an http:// proxy.
    SecretString full;
    if (text.find("://") == std::string_view::npos) full.append("http://");
    full.append(text);
    auto parsed = boost::urls::parse_uri(full.view());
    if (!parsed) return Error::msg("invalid proxy URL: " + parsed.error().message());
    const boost::urls::url_view& url = *parsed;
    ProxyUrl proxy;
    if (url.scheme_id() == boost::urls::scheme::https) {
        proxy.tls = true;
    } else if (url.scheme_id() != boost::urls::scheme::http) {
        return Error::msg("unsupported proxy scheme `" + std::string(url.scheme()) +
                          "`: expected an HTTP proxy (http://host:port or https://host:port)");
    }
    if (!url.has_authority() || url.encoded_host().empty()) return Error::msg("proxy URL has no host");
    if (!(url.encoded_path().empty() || url.encoded_path() == "/") || url.has_query() || url.has_fragment()) {
        return Error::msg("a proxy URL names only a host and port (http://host:port)");
    }
    if (url.host_type() == boost::urls::host_type::ipv6) {
        proxy.host = std::string(url.encoded_host_address());
    } else {
        proxy.host = url.host();  // percent-decoded
    }
    const std::string_view default_port = proxy.tls ? kDefaultTlsProxyPort : kDefaultProxyPort;
    proxy.port = url.has_port() && !url.port().empty() ? std::string(url.port()) : std::string(default_port);
    if (!valid_port(proxy.port)) return Error::msg("invalid proxy port `" + proxy.port + "`");
    if (url.has_userinfo()) {
        proxy.username = url.user();  // percent-decoded
        if (url.has_password()) {
            std::string password = url.password();
            proxy.password = SecretString::take(password);
        }
    }
    return proxy;
}

std::string describe(const ProxyUrl& proxy) {
    std::string text = proxy.tls ? "https://" : "http://";
    if (proxy.has_credentials()) {
        text += proxy.username;
        if (proxy.password) text += ":***";
        text += "@";
    }
    return text + authority(proxy.host, proxy.port);
}

std::string authority(std::string_view host, std::string_view port) {
    std::string text;
    if (host.find(':') != std::string_view::npos) {
        text.append("[").append(host).append("]");
    } else {
        text.append(host);
    }
    return text.append(":").append(port);
}

}  // namespace vondik::dial
