// Connect-to-Auth through an HTTP proxy against direct, with the client's
// own connect and login: N connections each way, alternating, so that both
// see the same machine; and the tunnel alone (TCP to the proxy and the
// CONNECT exchange, with TLS first for an https:// proxy), the round trip
// the proxy is expected to add.
//
//   vondik_proxy --port P --password PW --proxy URL [--count N]
//                [--direct-port Q] [--ca-file PEM]
//
// The proxy is asked for 127.0.0.1:P; the direct connections go to
// 127.0.0.1:Q (P by default), so that both can cross the same emulated link.
// --ca-file: the roots an https:// proxy is checked with.
//
// Prints one line of `key=value` results (milliseconds).

#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "measure.hpp"
#include "dial/connect.hpp"
#include "net/login.hpp"
#include "dial/proxy_over_tls.hpp"
#include "dial/proxy_tunnel.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace vondik;
using Clock = std::chrono::steady_clock;
using bench::percentile;

struct Options {
    int port = 0;
    std::string password;
    std::string proxy;
    int count = 200;
    int direct_port = 0;
    std::string roots;  // PEM, from --ca-file
};

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// From the start of the connect to the positive Auth.
asio::awaitable<Result<double>> connect_to_auth(const Options& o, const std::optional<dial::ProxyUrl>& proxy) {
    const auto t0 = Clock::now();
    const int port = proxy ? o.port : o.direct_port;
    auto connection = co_await dial::connect("ws://127.0.0.1:" + std::to_string(port) + "/", dial::TlsTrust{o.roots},
                                            std::nullopt, proxy);
    if (!connection) co_return std::move(connection).error();
    const net::Credentials creds{"admin", SecretString(o.password), SecretString(o.password)};
    auto logged_in = co_await net::log_in(std::get<net::PlainWs>(connection->ws), creds, 80, 24);
    if (!logged_in) co_return std::move(logged_in).error();
    co_return millis(Clock::now() - t0);
}

// TCP to the proxy and the CONNECT exchange (TLS with the proxy first, its
// context included, for an https:// proxy), nothing more.
asio::awaitable<Result<double>> tunnel_alone(const Options& o, const dial::ProxyUrl& proxy) {
    const auto t0 = Clock::now();
    net::ClientLink link(co_await asio::this_coro::executor);
    auto& stream = link.next_layer();
    const asio::ip::tcp::endpoint at(asio::ip::make_address(proxy.host),
                                     static_cast<unsigned short>(std::stoi(proxy.port)));
    auto [ec] = co_await stream.async_connect(at, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::from(ec);
    // As the client's connect does (net/socket_tuning.hpp).
    stream.socket().set_option(asio::ip::tcp::no_delay(true));
    const std::string destination = "127.0.0.1:" + std::to_string(o.port);
    if (proxy.tls) {
        auto context = dial::make_tls_context(dial::TlsTrust{o.roots});
        if (!context) co_return std::move(context).error();
        auto tunnel = co_await dial::tunnel_over_tls(link, **context, proxy, destination, std::nullopt);
        if (!tunnel) co_return std::move(tunnel).error();
        co_return millis(Clock::now() - t0);
    }
    auto tunnel = co_await dial::open_tunnel(stream, proxy, destination, std::nullopt);
    if (!tunnel) co_return std::move(tunnel).error();
    co_return millis(Clock::now() - t0);
}

asio::awaitable<int> run(Options o) {
    auto proxy = dial::parse_proxy_url(o.proxy);
    if (!proxy) {
        std::cerr << format_report(proxy.error());
        co_return 1;
    }
    std::vector<double> direct, proxied, tunnel;
    for (int i = 0; i < o.count; ++i) {
        auto d = co_await connect_to_auth(o, std::nullopt);
        auto p = co_await connect_to_auth(o, *proxy);
        auto t = co_await tunnel_alone(o, *proxy);
        for (auto* r : {&d, &p, &t}) {
            if (!*r) {
                std::cerr << "connection " << i << ": " << format_report(r->error());
                co_return 1;
            }
        }
        direct.push_back(*d);
        proxied.push_back(*p);
        tunnel.push_back(*t);
    }
    std::cout << "count=" << o.count << " direct_p50_ms=" << percentile(direct, 0.5)
              << " direct_p99_ms=" << percentile(direct, 0.99) << " proxy_p50_ms=" << percentile(proxied, 0.5)
              << " proxy_p99_ms=" << percentile(proxied, 0.99) << " tunnel_p50_ms=" << percentile(tunnel, 0.5)
              << " tunnel_p99_ms=" << percentile(tunnel, 0.99) << "\n";
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"connect-to-Auth through an HTTP proxy against direct"};
    app.add_option("--port", o.port)->required();
    app.add_option("--password", o.password)->required();
    app.add_option("--proxy", o.proxy, "the proxy's URL")->required();
    app.add_option("--count", o.count, "connections each way");
    app.add_option("--direct-port", o.direct_port, "where the direct connections go (default: --port)");
    std::string ca_file;
    app.add_option("--ca-file", ca_file, "the roots an https:// proxy is checked with");
    CLI11_PARSE(app, argc, argv);
    if (o.direct_port == 0) o.direct_port = o.port;
    if (!ca_file.empty()) {
        std::ostringstream pem;
        pem << std::ifstream(ca_file).rdbuf();
        o.roots = pem.str();
    }

    auto task = run(o);
    return bench::run_to_status(std::move(task));
}
