#include "listeners.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <utility>

#include "forward_io/endpoint_text.hpp"

// GCC 12's false -Wmismatched-new-delete on coroutine frames (CONTRIBUTING).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vondik::forward_io {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Port 0 chosen again when the kernel's port is taken on another address.
constexpr int kListenPortAttempts = 5;

// One address bound and listening (non-blocking: accept() asks it without
// waiting).
tcp::acceptor listen_on(const asio::any_io_executor& executor, const tcp::endpoint& endpoint,
                        boost::system::error_code& ec) {
    tcp::acceptor acceptor(executor);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // Else :: would take the IPv4 port too, and 0.0.0.0 beside it fail.
    if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor.non_blocking(true, ec);
    return acceptor;
}

// A failure of one connection, not of the listener: it went before it was
// taken.
bool listener_skips(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted ||
           (ec.category() == boost::system::system_category() && ec.value() == EPROTO);
}

std::string join_failures(const std::vector<std::string>& failures) {
    std::string text;
    for (const auto& failure : failures) {
        if (!text.empty()) text += "; ";
        text += failure;
    }
    return text;
}

}  // namespace

asio::awaitable<Result<std::vector<asio::ip::address>>> listen_addresses(asio::any_io_executor executor,
                                                                         forward::ListenScope scope) {
    using asio::ip::address_v4;
    using asio::ip::address_v6;
    switch (scope.scope()) {
    case forward::Scope::Loopback:
        co_return std::vector<asio::ip::address>{address_v4::loopback(), address_v6::loopback()};
    case forward::Scope::All:
        co_return std::vector<asio::ip::address>{address_v4::any(), address_v6::any()};
    case forward::Scope::Address: break;
    }
    const std::string& host = scope.address();
    boost::system::error_code parse_ec;
    const auto literal = asio::ip::make_address(host, parse_ec);
    if (!parse_ec) co_return std::vector<asio::ip::address>{literal};
    tcp::resolver resolver(executor);
    auto [ec, results] =
        co_await resolver.async_resolve(host, "0", tcp::resolver::passive, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::msg("cannot listen on " + host + ": " + ec.message());
    std::vector<asio::ip::address> addresses;
    for (const auto& entry : results) {
        const auto address = entry.endpoint().address();
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
    }
    if (addresses.empty()) co_return Error::msg("cannot listen on " + host + ": it has no address");
    co_return addresses;
}

asio::awaitable<Result<Listeners>> open_listeners(asio::any_io_executor executor,
                                                  forward::ListenScope scope, std::uint16_t port) {
    // Named first: GCC 12 (CONTRIBUTING).
    auto resolving = listen_addresses(executor, scope);
    auto addresses = co_await std::move(resolving);
    if (!addresses) co_return std::move(addresses).error();

    std::vector<tcp::acceptor> acceptors;
    std::vector<std::string> failures;
    std::uint16_t bound = port;
    for (int attempt = 1; attempt <= kListenPortAttempts; ++attempt) {
        acceptors.clear();
        failures.clear();
        bound = port;
        bool again = false;
        for (const auto& address : *addresses) {
            const tcp::endpoint endpoint(address, bound);
            boost::system::error_code ec;
            auto acceptor = listen_on(executor, endpoint, ec);
            if (!ec) {
                if (bound == 0) bound = acceptor.local_endpoint().port();
                acceptors.push_back(std::move(acceptor));
                continue;
            }
            // The kernel's port is someone else's on this address: another
            // port for all, unless this was the last try.
            if (port == 0 && bound != 0 && ec == asio::error::address_in_use && attempt < kListenPortAttempts) {
                again = true;
                break;
            }
            failures.push_back("cannot listen on " + endpoint_text(endpoint) + ": " + ec.message());
        }
        if (!again) break;
    }
    if (acceptors.empty()) co_return Error::msg(join_failures(failures));
    co_return Listeners(std::move(acceptors), bound, std::move(failures));
}

std::vector<tcp::endpoint> Listeners::endpoints() const {
    std::vector<tcp::endpoint> endpoints;
    for (const auto& acceptor : acceptors_) {
        boost::system::error_code ec;
        const auto endpoint = acceptor.local_endpoint(ec);
        if (!ec) endpoints.push_back(endpoint);
    }
    return endpoints;
}

asio::awaitable<Result<Accepted>> Listeners::accept() {
    for (;;) {
        const std::size_t count = acceptors_.size();
        if (count == 0) co_return Error::msg("the listener is closed");
        // Each address in turn, from the one after the last to give a
        // connection, without waiting.
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t index = (next_ + i) % count;
            auto& acceptor = acceptors_[index];
            if (!acceptor.is_open()) co_return Error::msg("the listener is closed");
            boost::system::error_code ec;
            tcp::socket socket = acceptor.accept(ec);
            if (!ec) {
                next_ = index + 1;
                boost::system::error_code peer_ec;
                const auto peer = socket.remote_endpoint(peer_ec);
                // A connection reset already has no peer: it is skipped.
                if (peer_ec) continue;
                boost::system::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                co_return Accepted{std::move(socket), endpoint_text(peer)};
            }
            if (ec == asio::error::would_block || ec == asio::error::try_again || listener_skips(ec)) continue;
            boost::system::error_code local_ec;
            const auto local = acceptor.local_endpoint(local_ec);
            co_return Error::from(ec).context("cannot accept on " + endpoint_text(local));
        }
        // None has one: wait until any has (a wait takes nothing, so
        // cancelling the others loses no connection).
        using Wait = decltype(acceptors_.front().async_wait(tcp::acceptor::wait_read, asio::deferred));
        std::vector<Wait> waits;
        waits.reserve(count);
        for (auto& acceptor : acceptors_) waits.push_back(acceptor.async_wait(tcp::acceptor::wait_read, asio::deferred));
        auto group = asio::experimental::make_parallel_group(std::move(waits));
        auto [order, errors] =
            co_await group.async_wait(asio::experimental::wait_for_one(), asio::as_tuple(asio::use_awaitable));
        const auto& first = errors.at(order.front());
        if (first) co_return Error::from(first);
    }
}

void Listeners::close() {
    boost::system::error_code ignored;
    for (auto& acceptor : acceptors_) acceptor.close(ignored);
}

}  // namespace vondik::forward_io
