#include "trust.hpp"

namespace vondik::dial {

namespace asio = boost::asio;

Result<std::shared_ptr<asio::ssl::context>> make_tls_context(const TlsTrust& trust) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                     ec);
    if (!ec) ctx->add_certificate_authority(asio::buffer(trust.pem.data(), trust.pem.size()), ec);
    if (!ec && trust.system_roots) ctx->set_default_verify_paths(ec);
    if (!ec) ctx->set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return Error::msg(ec.message()).context("failed to set up TLS");
    return ctx;
}

}  // namespace vondik::dial
