#pragma once
// The HTTP proxy a client reaches its server through, as curl takes one
// (-x, https_proxy): [http[s]://][USER[:PASSWORD]@]HOST[:PORT][/]. An
// http:// proxy is spoken to in plain HTTP, an https:// one in TLS (the
// tunnel it opens carries TLS for wss:// either way). Without a scheme the
// proxy is http://; without a port it is 1080, 443 for https:// (curl's
// defaults).
//
// User name and password are percent-decoded; the password lives in a
// SecretString and is never printed: a proxy is shown with describe().

#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"
#include "secret.hpp"

namespace vondik::dial {

inline constexpr std::string_view kDefaultProxyPort = "1080";
inline constexpr std::string_view kDefaultTlsProxyPort = "443";

struct ProxyUrl {
    bool tls = false;  // https://
    std::string host;  // without brackets for IPv6
    std::string port;
    std::string username;                  // empty: none
    std::optional<SecretString> password;  // absent: none

    [[nodiscard]] bool has_credentials() const noexcept { return !username.empty() || password.has_value(); }
};

// Parses a proxy URL. The error never repeats the text, which may hold a
// password.
[[nodiscard]] Result<ProxyUrl> parse_proxy_url(std::string_view text);

// The proxy as the user may see it: "http://alice:***@proxy:3128", or
// "https://proxy:443" without credentials.
[[nodiscard]] std::string describe(const ProxyUrl& proxy);

// host:port, with brackets around an IPv6 address: the authority of a
// CONNECT request, and how the proxy is named in messages.
[[nodiscard]] std::string authority(std::string_view host, std::string_view port);

}  // namespace vondik::dial
