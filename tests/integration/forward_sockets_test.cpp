// The listeners and the outbound connection of port forwarding, on
// loopback: the addresses bound, the port shared, the warnings and errors
// with their addresses, the peer's text; a connection made, refused,
// unresolved and timed out.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <variant>
#include <vector>

#include "forward_io/connector.hpp"
#include "forward_io/listeners.hpp"
#include "integration/run_coro.hpp"

// GCC 12's false -Wmismatched-new-delete on coroutine frames (CONTRIBUTING).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vondik::forward_io {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using test::run_coro;

// Whether ::1 can be bound here (a container may have no IPv6 loopback).
bool have_ipv6_loopback() {
    asio::io_context ioc;
    tcp::acceptor probe(ioc);
    boost::system::error_code ec;
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
    return !ec;
}

// A listener that holds a port on one address, as another program would.
tcp::acceptor hold_port(asio::io_context& ioc, const asio::ip::address& address) {
    tcp::acceptor holder(ioc, tcp::endpoint(address, 0));
    holder.listen();
    return holder;
}

std::uint16_t port_nobody_listens_on(asio::io_context& ioc) {
    tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = taken.local_endpoint().port();
    taken.close();
    return port;
}

Listeners open_or_fail(asio::io_context& ioc, const forward::ListenScope& scope, std::uint16_t port) {
    auto listeners = run_coro(ioc, open_listeners(ioc.get_executor(), scope, port));
    if (!listeners) throw std::runtime_error(std::string(listeners.error().message()));
    return std::move(*listeners);
}

class ForwardListeners : public ::testing::Test {
protected:
    asio::io_context ioc_;
};

TEST_F(ForwardListeners, LoopbackBindsBothFamiliesOnOnePortAndAcceptNamesThePeer) {
    const bool v6 = have_ipv6_loopback();
    auto listeners = open_or_fail(ioc_, forward::ListenScope::loopback(), 0);
    const auto port = listeners.port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(listeners.warnings().empty());

    std::vector<tcp::endpoint> expected{{asio::ip::address_v4::loopback(), port}};
    if (v6) expected.emplace_back(asio::ip::address_v6::loopback(), port);
    EXPECT_EQ(listeners.endpoints(), expected);

    // A connection to each address comes out of the one accept, its peer
    // written as the user reads it.
    for (const auto& endpoint : expected) {
        SCOPED_TRACE(endpoint.address().to_string());
        tcp::socket client(ioc_);
        client.connect(endpoint);
        auto accepted = run_coro(ioc_, listeners.accept());
        ASSERT_TRUE(accepted) << accepted.error().message();
        const std::string client_port = std::to_string(client.local_endpoint().port());
        EXPECT_EQ(accepted->peer, endpoint.address().is_v4() ? "127.0.0.1:" + client_port : "[::1]:" + client_port);
        EXPECT_EQ(accepted->socket.remote_endpoint(), client.local_endpoint());
        tcp::no_delay no_delay;
        accepted->socket.get_option(no_delay);
        EXPECT_TRUE(no_delay.value());
    }
    if (!v6) GTEST_SKIP() << "no IPv6 loopback here: only 127.0.0.1 was checked";
}

TEST_F(ForwardListeners, EveryAddressBindsBothFamiliesOnOnePort) {
    // Connected to over loopback only.
    auto listeners = open_or_fail(ioc_, forward::ListenScope::all(), 0);
    const auto port = listeners.port();
    std::vector<tcp::endpoint> expected{{asio::ip::address_v4::any(), port}};
    if (have_ipv6_loopback()) expected.emplace_back(asio::ip::address_v6::any(), port);
    EXPECT_EQ(listeners.endpoints(), expected);
    tcp::socket client(ioc_);
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    auto accepted = run_coro(ioc_, listeners.accept());
    ASSERT_TRUE(accepted) << accepted.error().message();
}

TEST_F(ForwardListeners, AnAddressInUseIsTheErrorWithTheAddressAndTheReason) {
    auto holder = hold_port(ioc_, asio::ip::address_v4::loopback());
    const auto port = holder.local_endpoint().port();
    auto listeners = run_coro(ioc_, open_listeners(ioc_.get_executor(), forward::ListenScope::address("127.0.0.1"), port));
    ASSERT_FALSE(listeners);
    EXPECT_EQ(listeners.error().message(), "cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
}

TEST_F(ForwardListeners, OneAddressFailingIsAWarningWhileTheOtherListens) {
    if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    auto holder = hold_port(ioc_, asio::ip::address_v4::loopback());
    const auto port = holder.local_endpoint().port();
    auto listeners = open_or_fail(ioc_, forward::ListenScope::loopback(), port);
    EXPECT_EQ(listeners.port(), port);
    EXPECT_EQ(listeners.endpoints(), std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::address_v6::loopback(), port)});
    EXPECT_EQ(listeners.warnings(), std::vector<std::string>{"cannot listen on 127.0.0.1:" + std::to_string(port) +
                                                             ": Address already in use"});
}

TEST_F(ForwardListeners, EveryAddressTakenNamesEach) {
    if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    auto v4 = hold_port(ioc_, asio::ip::address_v4::loopback());
    const auto port = v4.local_endpoint().port();
    tcp::acceptor v6(ioc_);
    boost::system::error_code ec;
    v6.open(tcp::v6());
    v6.bind(tcp::endpoint(asio::ip::address_v6::loopback(), port), ec);
    if (ec) GTEST_SKIP() << "the port is taken on ::1 already";
    v6.listen();
    auto listeners = run_coro(ioc_, open_listeners(ioc_.get_executor(), forward::ListenScope::loopback(), port));
    ASSERT_FALSE(listeners);
    const std::string p = std::to_string(port);
    EXPECT_EQ(listeners.error().message(), "cannot listen on 127.0.0.1:" + p + ": Address already in use; " +
                                               "cannot listen on [::1]:" + p + ": Address already in use");
}

TEST_F(ForwardListeners, ANameIsResolvedToItsAddresses) {
    auto listeners = open_or_fail(ioc_, forward::ListenScope::address("localhost"), 0);
    ASSERT_FALSE(listeners.endpoints().empty());
    for (const auto& endpoint : listeners.endpoints()) {
        EXPECT_TRUE(endpoint.address().is_loopback()) << endpoint;
        EXPECT_EQ(endpoint.port(), listeners.port());
    }
}

TEST_F(ForwardListeners, AnUnresolvableNameIsTheError) {
    auto listeners =
        run_coro(ioc_, open_listeners(ioc_.get_executor(), forward::ListenScope::address("nonexistent.invalid"), 0));
    ASSERT_FALSE(listeners);
    EXPECT_EQ(listeners.error().message().rfind("cannot listen on nonexistent.invalid: ", 0), 0u)
        << listeners.error().message();
}

asio::awaitable<void> close_listeners_soon(Listeners& listeners) {
    // After the accept has started waiting: it found no connection, and
    // this branch runs only once the other is suspended.
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    listeners.close();
}

asio::awaitable<Result<Accepted>> close_while_accepting(Listeners& listeners) {
    using namespace asio::experimental::awaitable_operators;
    auto pending = listeners.accept();
    auto closing = close_listeners_soon(listeners);
    co_return co_await (std::move(pending) && std::move(closing));
}

TEST_F(ForwardListeners, CloseEndsAPendingAccept) {
    auto listeners = open_or_fail(ioc_, forward::ListenScope::loopback(), 0);
    auto accepted = run_coro(ioc_, close_while_accepting(listeners));
    EXPECT_FALSE(accepted);
    // Closed, it says so at once.
    auto again = run_coro(ioc_, listeners.accept());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "the listener is closed");
}

// The outbound connection.

class ForwardConnector : public ::testing::Test {
protected:
    asio::io_context ioc_;
};

TEST_F(ForwardConnector, ConnectsWithNoDelay) {
    auto listeners = open_or_fail(ioc_, forward::ListenScope::loopback(), 0);
    std::vector<std::string> hosts{"127.0.0.1", "localhost"};
    if (have_ipv6_loopback()) hosts.emplace_back("::1");
    for (const auto& host : hosts) {
        SCOPED_TRACE(host);
        auto connected = run_coro(ioc_, connect_to(ioc_.get_executor(), host, listeners.port()));
        auto* socket = std::get_if<tcp::socket>(&connected);
        ASSERT_NE(socket, nullptr) << std::get<ConnectFailed>(connected).message;
        tcp::no_delay no_delay;
        socket->get_option(no_delay);
        EXPECT_TRUE(no_delay.value());
        auto accepted = run_coro(ioc_, listeners.accept());
        ASSERT_TRUE(accepted) << accepted.error().message();
        EXPECT_EQ(accepted->socket.remote_endpoint(), socket->local_endpoint());
    }
}

TEST_F(ForwardConnector, FailuresComeWithTheirKindAndTheTarget) {
    const auto closed = port_nobody_listens_on(ioc_);
    struct Case {
        std::string host;
        std::uint16_t port;
        ConnectFailure failure;
        std::string message_start;
    };
    const std::vector<Case> cases{
        {"127.0.0.1", closed, ConnectFailure::Refused,
         "cannot connect to 127.0.0.1:" + std::to_string(closed) + ": Connection refused"},
        {"nonexistent.invalid", 5432, ConnectFailure::Unresolved, "cannot connect to nonexistent.invalid:5432: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto connected = run_coro(ioc_, connect_to(ioc_.get_executor(), c.host, c.port));
        auto* failed = std::get_if<ConnectFailed>(&connected);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->failure, c.failure);
        EXPECT_EQ(failed->message.rfind(c.message_start, 0), 0u) << failed->message;
        EXPECT_GT(failed->message.size(), c.message_start.size() - 1) << "a reason follows";
    }
}

TEST_F(ForwardConnector, ATargetThatDoesNotAnswerTimesOut) {
    // A listener whose queue of connections is full (a backlog of 0 holds
    // one) drops the next connection's SYN: the connection waits for an
    // answer that does not come while the queue stays full.
    tcp::acceptor full(ioc_);
    full.open(tcp::v4());
    full.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    full.listen(0);
    const auto port = full.local_endpoint().port();
    tcp::socket filler(ioc_);
    filler.connect(full.local_endpoint());
    // Queued on the listener's side too, before the attempt.
    full.wait(tcp::acceptor::wait_read);

    const auto limit = std::chrono::milliseconds(300);
    auto connected = run_coro(ioc_, connect_to(ioc_.get_executor(), "127.0.0.1", port, limit));
    auto* failed = std::get_if<ConnectFailed>(&connected);
    ASSERT_NE(failed, nullptr) << "connected to a listener whose queue was full";
    EXPECT_EQ(failed->failure, ConnectFailure::TimedOut);
    EXPECT_EQ(failed->message, "cannot connect to 127.0.0.1:" + std::to_string(port) + ": no answer within 0.3 s");
}

TEST(ForwardConnectFailure, SystemErrorsMapToTheirKind) {
    namespace error = asio::error;
    const std::vector<std::pair<boost::system::error_code, ConnectFailure>> cases{
        {error::connection_refused, ConnectFailure::Refused},
        {error::timed_out, ConnectFailure::TimedOut},
        {error::network_unreachable, ConnectFailure::Unreachable},
        {error::host_unreachable, ConnectFailure::Unreachable},
        {error::network_down, ConnectFailure::Unreachable},
        {error::access_denied, ConnectFailure::Failed},
        {error::connection_reset, ConnectFailure::Failed},
    };
    for (const auto& [ec, failure] : cases) EXPECT_EQ(connect_failure_of(ec), failure) << ec.message();
}

TEST(ForwardConnectFailure, EachKindIsTheRefusalsCause) {
    using protocol::RefusalCause;
    const std::vector<std::pair<ConnectFailure, RefusalCause>> cases{
        {ConnectFailure::Unresolved, RefusalCause::Unreachable}, {ConnectFailure::Unreachable, RefusalCause::Unreachable},
        {ConnectFailure::Refused, RefusalCause::Refused},        {ConnectFailure::TimedOut, RefusalCause::TimedOut},
        {ConnectFailure::Failed, RefusalCause::Failed},
    };
    for (const auto& [failure, cause] : cases) {
        EXPECT_EQ(refusal_cause(failure), cause) << failure;
    }
}

}  // namespace
}  // namespace vondik::forward_io
