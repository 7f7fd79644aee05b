#include "connector.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

#include "forward_io/endpoint_text.hpp"

// GCC 12's false -Wmismatched-new-delete on coroutine frames (CONTRIBUTING).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vondik::forward_io {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

ConnectFailed connect_failed(ConnectFailure failure, const std::string& host, std::uint16_t port,
                             const std::string& reason) {
    return ConnectFailed{failure, "cannot connect to " + host_port_text(host, port) + ": " + reason};
}

// What the attempts came to: in a struct of its own, as the awaitable
// operators would merge a variant's alternatives with the timer's.
struct ConnectAttempt {
    Connected connected;
};

// Resolution and the attempts, without the time limit.
asio::awaitable<ConnectAttempt> connect_without_limit(asio::any_io_executor executor, std::string host,
                                                 std::uint16_t port) {
    tcp::resolver resolver(executor);
    // Named first: GCC 12 (CONTRIBUTING).
    const std::string service = std::to_string(port);
    auto [resolve_ec, results] = co_await resolver.async_resolve(host, service, tcp::resolver::numeric_service,
                                                                 asio::as_tuple(asio::use_awaitable));
    if (resolve_ec) co_return ConnectAttempt{connect_failed(ConnectFailure::Unresolved, host, port, resolve_ec.message())};
    if (results.empty()) {
        co_return ConnectAttempt{connect_failed(ConnectFailure::Unresolved, host, port, "the name has no address")};
    }

    boost::system::error_code last;
    for (const auto& entry : results) {
        tcp::socket socket(executor);
        boost::system::error_code ec;
        socket.open(entry.endpoint().protocol(), ec);
        if (ec) {
            last = ec;
            continue;
        }
        auto [connect_ec] = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
        if (connect_ec) {
            last = connect_ec;
            continue;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        co_return ConnectAttempt{std::move(socket)};
    }
    co_return ConnectAttempt{connect_failed(connect_failure_of(last), host, port, last.message())};
}

}  // namespace

ConnectFailure connect_failure_of(const boost::system::error_code& ec) {
    if (ec == asio::error::connection_refused) return ConnectFailure::Refused;
    if (ec == asio::error::timed_out) return ConnectFailure::TimedOut;
    if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
        ec == asio::error::network_down) {
        return ConnectFailure::Unreachable;
    }
    if (ec.category() == boost::system::system_category() && (ec.value() == EHOSTDOWN || ec.value() == EADDRNOTAVAIL)) {
        return ConnectFailure::Unreachable;
    }
    return ConnectFailure::Failed;
}

asio::awaitable<Connected> connect_to(asio::any_io_executor executor, std::string host, std::uint16_t port,
                                      std::chrono::steady_clock::duration timeout) {
    asio::steady_timer limit(executor);
    limit.expires_after(timeout);
    // Named first: GCC 12 (CONTRIBUTING).
    auto attempt = connect_without_limit(executor, host, port);
    auto expiry = limit.async_wait(asio::as_tuple(asio::use_awaitable));
    auto outcome = co_await (std::move(attempt) || std::move(expiry));
    if (auto* attempted = std::get_if<ConnectAttempt>(&outcome)) co_return std::move(attempted->connected);
    co_return connect_failed(ConnectFailure::TimedOut, host, port, "no answer within " + seconds_text(timeout));
}

protocol::RefusalCause refusal_cause(ConnectFailure failure) {
    switch (failure) {
    case ConnectFailure::Unresolved:
    case ConnectFailure::Unreachable: return protocol::RefusalCause::Unreachable;
    case ConnectFailure::Refused: return protocol::RefusalCause::Refused;
    case ConnectFailure::TimedOut: return protocol::RefusalCause::TimedOut;
    case ConnectFailure::Failed: break;
    }
    return protocol::RefusalCause::Failed;
}

std::ostream& operator<<(std::ostream& out, ConnectFailure failure) {
    switch (failure) {
    case ConnectFailure::Unresolved: return out << "Unresolved";
    case ConnectFailure::Unreachable: return out << "Unreachable";
    case ConnectFailure::Refused: return out << "Refused";
    case ConnectFailure::TimedOut: return out << "TimedOut";
    case ConnectFailure::Failed: return out << "Failed";
    }
    return out << "ConnectFailure(" << static_cast<int>(failure) << ")";
}

}  // namespace vondik::forward_io
