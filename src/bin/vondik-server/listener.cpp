#include "listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "connection.hpp"
#include "logging.hpp"
#include "net/socket_tuning.hpp"

namespace vondik::server {
SharedSettings session_settings(Args& args) {
    using std::chrono::steady_clock;
    // auth_timeout_secs is 64-bit unsigned; anything too large for the clock
    // means "no limit in practice".
    const auto max_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(steady_clock::duration::max()).count());
    const auto timeout = args.auth_timeout_secs >= max_secs
                             ? steady_clock::duration::max()
                             : steady_clock::duration(std::chrono::seconds(args.auth_timeout_secs));
    SecretString key = args.e2ee_key ? std::move(*args.e2ee_key) : args.password;
    SessionSettings settings{args.username,  std::move(args.password),
                             std::move(key), args.shell,
                             timeout,        TrustedProxies(args.trusted_proxies)};
    settings.keepalive = args.keepalive;
    settings.resume_window = args.resume_window;
    settings.resume_buffer = args.resume_buffer;
    settings.flow_control = !args.no_flow_control;
    settings.commands = !args.no_commands;
    settings.sftp_server = args.sftp_server;
    settings.forwarding = std::move(args.forwarding);
    return std::make_shared<const SessionSettings>(std::move(settings));
}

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

namespace {

bool is_transient_accept_error(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
    // Out of descriptors, buffers or memory: they come back as sessions end.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    // The connection went before it was accepted, or the network errors
    // that Linux passes on from the pending connection (accept(2)).
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EINTR:
    case EAGAIN: return true;
    default: return false;
    }
}

// The one line at the end of every session: at the debug level when it
// ended normally or was turned away under a penalty, at the warning level
// with its error otherwise (a failed login among them).
void log_session_end(const Peer& peer, const Result<void>& result) {
    if (peer.ending == Peer::Ending::HandedOver && result) {
        log::peer_event(log::Level::Debug, "connection handed over to its session", peer);
        return;
    }
    if (result || peer.ending == Peer::Ending::Refused) {
        const auto message = result ? "client session closed" : "connection refused: too many failed logins";
        log::peer_event(log::Level::Debug, message, peer);
        return;
    }
    const std::string error(result.error().message());
    log::peer_event(log::Level::Warn, "client session ended", peer, {{"error", error}});
}

}  // namespace

asio::awaitable<Result<void>> accept_loop(tcp::acceptor& acceptor, SharedSettings settings, SharedDefences defences,
                                          Runtime& runtime) {
    asio::steady_timer pause(acceptor.get_executor());
    std::uint64_t failures = 0;  // in a row
    for (;;) {
        // The connection lives on one single-threaded io_context: its task
        // and the two loops of its relay never run at the same time.
        auto executor = runtime.next_executor();
        auto [ec, socket] = co_await acceptor.async_accept(executor, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (!is_transient_accept_error(ec)) co_return Error::from(ec).context("failed to accept a connection");
            // A shortage passes: logged once, retried after a pause (the
            // pending connection keeps the listener ready, so without one
            // this would spin), and every session goes on meanwhile.
            if (failures++ == 0) {
                log::event(log::Level::Error, "failed to accept a connection, retrying", {{"error", ec.message()}});
            }
            pause.expires_after(kAcceptRetryPause);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        net::tune_for_terminal(socket);
        if (failures > 0) {
            log::event(log::Level::Error, "accepting connections again",
                       {{"failed_attempts", std::to_string(std::exchange(failures, 0))}});
        }

        boost::system::error_code pec;
        auto peer = std::make_shared<Peer>(socket.remote_endpoint(pec));
        if (refuse_at_accept(peer->connection.address(), *settings, defences->penalties)) {
            // Under a penalty: closed before a byte is read.
            log::event(log::Level::Debug, "connection refused: too many failed logins", {{"peer", peer->peer_text()}});
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        // Named first: GCC 12, a coroutine called in co_spawn's arguments (CONTRIBUTING).
        auto task = handle_client(std::move(socket), *peer, settings, defences);
        auto done = [peer](std::exception_ptr ep, Result<void> result) {
            if (ep) result = Error::from_exception(ep);
            log_session_end(*peer, result);
        };
        asio::co_spawn(executor, std::move(task), std::move(done));
    }
}

}  // namespace vondik::server
