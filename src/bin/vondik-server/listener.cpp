#include "listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

#include "connection.hpp"
#include "logging.hpp"

namespace vondik::server {
namespace {

SessionSettings settings_for(const Args& args) {
    using std::chrono::steady_clock;
    // auth_timeout_secs is 64-bit unsigned; anything too large for the clock
    // means "no limit in practice".
    const auto max_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(steady_clock::duration::max()).count());
    const auto timeout = args.auth_timeout_secs >= max_secs
                             ? steady_clock::duration::max()
                             : steady_clock::duration(std::chrono::seconds(args.auth_timeout_secs));
    return SessionSettings{args.username, args.password, args.e2ee_key.value_or(args.password), args.shell, timeout};
}

}  // namespace

Result<tcp::acceptor> bind_listener(asio::io_context& ioc, const Args& args) {
    tcp::acceptor acceptor(ioc);
    boost::system::error_code ec;
    const auto& ep = args.listen_endpoint;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::from(ec).context("failed to bind " + args.listen);
    return acceptor;
}

asio::awaitable<Result<void>> accept_loop(tcp::acceptor& acceptor, const Args& args, Runtime& runtime) {
    for (;;) {
        // The connection lives on one single-threaded io_context: its task
        // and the two loops of its relay never run at the same time.
        auto executor = runtime.next_executor();
        auto [ec, socket] = co_await acceptor.async_accept(executor, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Error::from(ec).context("failed to accept a connection");

        boost::system::error_code pec;
        const tcp::endpoint peer = socket.remote_endpoint(pec);
        // Named first: GCC 12 mishandles a coroutine call inside co_spawn's
        // argument list (gcc PR 107288).
        auto task = handle_client(std::move(socket), peer, settings_for(args));
        auto done = [peer](std::exception_ptr ep, Result<void> result) {
            std::string error;
            if (ep) {
                try {
                    std::rethrow_exception(ep);
                } catch (const std::exception& e) {
                    error = e.what();
                } catch (...) {
                    error = "unknown exception";
                }
            } else if (!result) {
                error = std::string(result.error().message());
            } else {
                return;
            }
            log::event(log::Level::Warn, "client session ended", {{"peer", format_endpoint(peer)}, {"error", error}});
        };
        asio::co_spawn(executor, std::move(task), std::move(done));
    }
}

}  // namespace vondik::server
