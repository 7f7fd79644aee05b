// The server's session and the client's log-in and relay, in one process on
// loopback: both sides are checked on the error values they end with and on
// the bytes that arrive.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "integration/loopback.hpp"
#include "net/connect.hpp"
#include "net/handshake.hpp"
#include "net/login.hpp"
#include "net/send_packet.hpp"
#include "relay.hpp"
#include "support/fault_proxy.hpp"
#include "sys/unique_fd.hpp"

namespace {

using namespace vondik;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using test::Loopback;
using test::outcome;

server::SessionSettings settings(std::chrono::steady_clock::duration auth_timeout = 10s) {
    return server::SessionSettings{"admin", SecretString("pw"), SecretString("key"), "sh", auth_timeout};
}

net::Credentials credentials(std::string user, const char* password, const char* key) {
    return net::Credentials{std::move(user), SecretString(password), SecretString(key)};
}

// A pipe that the test owns both ends of.
struct Pipe {
    sys::UniqueFd read_end;
    sys::UniqueFd write_end;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }
    // What is in the pipe now (its writer may still be open).
    std::string drain() const {
        std::string out;
        ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
        char buf[4096];
        for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
};

asio::awaitable<Result<net::PlainWs>> connect_plain(std::string url) {
    auto connection = co_await net::connect(std::move(url), net::builtin_roots());
    if (!connection) co_return std::move(connection).error();
    co_return std::move(std::get<net::PlainWs>(connection->ws));
}

// The client's whole session: log-in, then the relay on the given terminal,
// with the given keep-alive. The server's Exit message is written as the
// program writes it.
asio::awaitable<Result<void>> client_session(std::string url, net::Credentials creds, client::TerminalSize size,
                                             client::TerminalIo io, std::chrono::milliseconds keepalive = {}) {
    auto connection = co_await net::connect(url, net::builtin_roots());
    if (!connection) co_return std::move(connection).error();
    auto& ws = std::get<net::PlainWs>(connection->ws);
    // Named first: GCC 12 (CONTRIBUTING).
    const net::LoginRequest request{};
    auto logged_in = co_await net::log_in(ws, creds, size.cols, size.rows, request);
    if (!logged_in) co_return std::move(logged_in).error();
    const client::Reconnection how{url, net::builtin_roots(),
                                   std::make_shared<const net::Credentials>(std::move(creds))};
    auto ended = co_await client::run_terminal<net::PlainWs>(std::move(*connection), std::move(*logged_in), size, how,
                                                             io, keepalive);
    if (!ended) co_return std::move(ended).error();
    if (ended->exit_message) co_return client::write_exit_message(io.output, *ended->exit_message);
    co_return Result<void>{};
}

// The window the relay's size checks see.
std::optional<client::TerminalSize> window_100x30() { return client::TerminalSize{100, 30}; }

// One session on `loop` whose input is `typed` (then nothing more), run
// until both sides have ended; what the client showed.
std::string typed_session(Loopback& loop, const std::string& typed) {
    Pipe input;
    Pipe output;
    EXPECT_EQ(::write(input.write_end.get(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    loop.serve_one();
    loop.run_client(client_session(loop.url(), credentials("admin", "pw", "key"), {80, 24},
                                   client::TerminalIo{input.read_end.get(), output.write_end.get(), window_100x30}));
    EXPECT_TRUE(loop.wait_for_both()) << outcome(loop.server_result()) << " / " << outcome(loop.client_result());
    return output.drain();
}

TEST(Session, RelaysInputOutputAndTheWindowSizeUntilTheShellExits) {
    Loopback loop(settings());
    // Logged in at 80x24; the window is 100x30 by the relay's first check.
    const std::string shown = typed_session(loop, "stty size; echo rel''ay-ok; exit\n");
    EXPECT_EQ(outcome(loop.server_result()), "ok");
    EXPECT_EQ(outcome(loop.client_result()), "ok");
    EXPECT_NE(shown.find("30 100"), std::string::npos) << shown;
    EXPECT_NE(shown.find("relay-ok"), std::string::npos) << shown;
    const std::string last = "\r\nterminal exited\n";
    ASSERT_GE(shown.size(), last.size());
    EXPECT_EQ(shown.substr(shown.size() - last.size()), last) << shown;
}

struct RefusalCase {
    const char* name;
    const char* user;
    const char* password;
    const char* key;
    const char* client_error;
    const char* server_error;
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, BothSidesEndWithTheirOwnError) {
    const RefusalCase& c = GetParam();
    Loopback loop(settings());
    Pipe unused;
    loop.serve_one();
    loop.run_client(client_session(loop.url(), credentials(c.user, c.password, c.key), {80, 24},
                                   client::TerminalIo{unused.read_end.get(), unused.write_end.get(), window_100x30}));
    ASSERT_TRUE(loop.wait_for_both());
    EXPECT_EQ(outcome(loop.client_result()), c.client_error);
    EXPECT_EQ(outcome(loop.server_result()), c.server_error);
}

INSTANTIATE_TEST_SUITE_P(Loopback, Refusal,
                         ::testing::Values(RefusalCase{"wrong_password", "admin", "nope", "key",
                                                       "authentication failed: invalid username or password",
                                                       "authentication failed for user \"admin\""},
                                           RefusalCase{"wrong_user", "root", "pw", "key",
                                                       "authentication failed: invalid username or password",
                                                       "authentication failed for user \"root\""},
                                           RefusalCase{"other_end_to_end_key", "admin", "pw", "pw",
                                                       "connection closed without a closing handshake",
                                                       "decrypt error"}),
                         [](const auto& row) { return std::string(row.param.name); });

// A failed guess, at the password or at the key, is answered (or the
// connection ended) only after the pause, counted from the Login or the
// handshake message that failed, both sent after `start`.
TEST_P(Refusal, IsAnsweredOnlyAfterThePause) {
    const RefusalCase& c = GetParam();
    constexpr auto kPause = 200ms;
    auto s = settings();
    s.failed_login_delay = kPause;
    Loopback loop(std::move(s));
    Pipe unused;
    loop.serve_one();
    const auto start = std::chrono::steady_clock::now();
    loop.run_client(client_session(loop.url(), credentials(c.user, c.password, c.key), {80, 24},
                                   client::TerminalIo{unused.read_end.get(), unused.write_end.get(), window_100x30}));
    ASSERT_TRUE(loop.wait_for_both());
    EXPECT_EQ(outcome(loop.client_result()), c.client_error);
    EXPECT_GE(loop.client_ended_at() - start, kPause);
}

// The pause is for failures only: with one of an hour, a right login still
// gets its answer and its session.
TEST(FailedLoginPause, HoldsNoRightLoginBack) {
    auto s = settings();
    s.failed_login_delay = std::chrono::hours(1);
    Loopback loop(std::move(s));
    (void)typed_session(loop, "exit\n");
    EXPECT_EQ(outcome(loop.server_result()), "ok");
    EXPECT_EQ(outcome(loop.client_result()), "ok");
}

// ---------------------------------------------------------------------------
// Keep-alive, with intervals of 100 ms: a connection silent for three
// intervals is lost, and not before.

constexpr auto kInterval = 100ms;

// A client that logs in and then plays dead: it neither reads nor writes, so
// not even the answer to a ping leaves it. Its last byte (the Login) is sent
// after `sent_from`. Once the server has given up, it reads what came
// meanwhile, up to the end of the connection, and notes the pings in it.
asio::awaitable<Result<void>> log_in_then_play_dead(const Loopback& loop,
                                                    std::chrono::steady_clock::time_point& sent_from, bool& pinged) {
    auto ws = co_await connect_plain(loop.url());
    if (!ws) co_return std::move(ws).error();
    sent_from = std::chrono::steady_clock::now();
    // Named first: GCC 12 (CONTRIBUTING).
    const net::LoginRequest request{};
    auto logged_in = co_await net::log_in(*ws, credentials("admin", "pw", "key"), 80, 24, request);
    if (!logged_in) co_return std::move(logged_in).error();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!loop.server_result()) {
        timer.expires_after(10ms);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    ws->control_callback([&pinged](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
        if (kind == boost::beast::websocket::frame_type::ping) pinged = true;
    });
    for (;;) {
        boost::beast::flat_buffer buffer;
        auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return Result<void>{};
    }
}

TEST(KeepAlive, TheServerFindsASilentClientLostAfterThreeIntervalsOfPings) {
    auto s = settings();
    s.keepalive = kInterval;
    Loopback loop(std::move(s));
    std::chrono::steady_clock::time_point sent_from;
    bool pinged = false;
    loop.serve_one();
    loop.run_client(log_in_then_play_dead(loop, sent_from, pinged));
    ASSERT_TRUE(loop.wait_for_both()) << outcome(loop.server_result()) << " / " << outcome(loop.client_result());
    EXPECT_EQ(outcome(loop.server_result()), "connection lost: nothing received for 0.3 s");
    EXPECT_GE(loop.server_ended_at() - sent_from, 3 * kInterval);
    EXPECT_TRUE(pinged) << "the server never asked the silent client";
    EXPECT_EQ(outcome(loop.client_result()), "ok");
}

TEST(KeepAlive, TheClientFindsABlackHoledServerLostNotBeforeThreeIntervals) {
    Loopback loop(settings());
    test::FaultProxy proxy(loop.port());
    Pipe input;
    Pipe output;
    loop.serve_one();
    loop.run_client(client_session(proxy.url(), credentials("admin", "pw", "key"), {80, 24},
                                   client::TerminalIo{input.read_end.get(), output.write_end.get(), window_100x30},
                                   kInterval));
    // The command's output is made after `heard_from`: the client has heard
    // from the server since then once it shows.
    const auto heard_from = std::chrono::steady_clock::now();
    const std::string typed = "echo mar''ker\n";
    ASSERT_EQ(::write(input.write_end.get(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    std::string shown;
    ASSERT_TRUE(loop.run_until([&] {
        shown += output.drain();
        return shown.find("marker") != std::string::npos || loop.client_result();
    })) << shown;
    ASSERT_FALSE(loop.client_result()) << outcome(loop.client_result());
    proxy.black_hole();
    ASSERT_TRUE(loop.run_until([&] { return loop.client_result().has_value(); }));
    EXPECT_EQ(outcome(loop.client_result()), "connection lost: nothing received for 0.3 s");
    EXPECT_GE(loop.client_ended_at() - heard_from, 3 * kInterval);
    // The server, which does not ping, learns of the end only now.
    proxy.reset();
    ASSERT_TRUE(loop.wait_for_both()) << outcome(loop.server_result());
}

// A client that completes the upgrade, goes as far as one step and then
// waits without a word. Each step has its deadline; the cases that break a
// step's rules are driven in memory (tests/unit/pre_login_test.cpp).
using Script = asio::awaitable<Result<void>> (*)(net::PlainWs&);

asio::awaitable<Result<void>> scripted_client(std::string url, Script script) {
    auto ws = co_await connect_plain(std::move(url));
    if (!ws) co_return std::move(ws).error();
    auto done = co_await script(*ws);
    // Wait for the server to drop the connection, so its result is in.
    boost::beast::flat_buffer buffer;
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)n;
    co_return done;
}

asio::awaitable<Result<void>> silent(net::PlainWs&) { co_return Result<void>{}; }

asio::awaitable<Result<void>> handshake_then_silent(net::PlainWs& ws) {
    auto transport = co_await net::establish_encryption_as_initiator(ws, "key");
    if (!transport) co_return std::move(transport).error();
    co_return Result<void>{};
}

struct DeadlineCase {
    const char* name;
    Script script;
    std::chrono::seconds auth_timeout;
    const char* server_error;
};

class Deadline : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(Deadline, EndsTheServerSessionWithTheStepsText) {
    const DeadlineCase& c = GetParam();
    Loopback loop(settings(c.auth_timeout));
    loop.serve_one();
    loop.run_client(scripted_client(loop.url(), c.script));
    ASSERT_TRUE(loop.wait_for_both());
    EXPECT_EQ(outcome(loop.client_result()), "ok");
    EXPECT_EQ(outcome(loop.server_result()), c.server_error);
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, Deadline,
    ::testing::Values(DeadlineCase{"silent_before_the_handshake", silent, 0s, "encryption handshake timed out"},
                      DeadlineCase{"silent_before_the_login", handshake_then_silent, 1s,
                                   "timed out waiting for encrypted packet"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
