#pragma once
// What the client's TLS trusts, and the one TLS context built from it: for
// a wss:// server and for an https:// proxy alike.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string_view>
#include <vector>

#include "dial/pin.hpp"
#include "result.hpp"

namespace vondik::dial {

// The roots, as concatenated PEM certificates (the program passes
// builtin_roots() and the CA files it is given; tests pass their own CA),
// optionally the machine's own store, and the pinned keys of the server
// (see CertificateCheck; a proxy is checked without them).
struct TlsTrust {
    std::string_view pem;
    bool system_roots = false;
    std::vector<SpkiPin> pins{};
};

// The public web-PKI roots compiled into the program.
[[nodiscard]] TlsTrust builtin_roots();

// A client context: TLS 1.2 and 1.3 only, no ALPN, no client certificate,
// the peer verified against `trust`'s roots (the machine's store only when
// asked for). The names and pins are checked per connection, by
// CertificateCheck.
[[nodiscard]] Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(const TlsTrust& trust);

}  // namespace vondik::dial
