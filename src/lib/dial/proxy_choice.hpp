#pragma once
// Which proxy, if any, a connection goes through.
//
//   1. --no-proxy: none, whatever else is set.
//   2. The configured proxy (--proxy, else VONDIK_PROXY, else the host
//      profile's `proxy`), else the environment's, as curl reads it: for
//      wss:// wss_proxy, WSS_PROXY, https_proxy, HTTPS_PROXY; for ws://
//      ws_proxy, WS_PROXY, http_proxy (lower case only: a CGI program's
//      HTTP_PROXY comes from a request's Proxy: header). The first that is
//      set counts, even when empty (then: no proxy).
//   3. no_proxy, else NO_PROXY: a destination it matches is reached
//      directly, whichever way the proxy was set (as curl does).
//
// A password given apart from the URL (--proxy-password-file,
// VONDIK_PROXY_PASSWORD, the profile's proxy_password_file) goes with the
// URL's user name and wins over a password in the URL.

#include <functional>
#include <optional>
#include <string>

#include "dial/proxy_url.hpp"
#include "result.hpp"
#include "secret.hpp"

namespace vondik::dial {

struct ProxyConfig {
    bool disabled = false;                 // --no-proxy
    std::optional<SecretString> url;       // the configured proxy URL
    std::string url_from = "--proxy";      // where it came from, for messages
    std::optional<SecretString> password;  // given apart from the URL
};

// An environment variable's value, or nullptr when it is not set.
using Getenv = std::function<const char*(const char*)>;

// The proxy for a ws:// (`tls` false) or wss:// connection to `host`, or
// nothing: connect directly. Errors name the variable or option that holds
// a bad URL, never its text.
[[nodiscard]] Result<std::optional<ProxyUrl>> choose_proxy(bool tls, const std::string& host, const ProxyConfig& config,
                                                           const Getenv& getenv);

}  // namespace vondik::dial
