// The SOCKS front on loopback: real clients' byte sequences give their
// target and the reply bytes; refusals give their protocol's code; malformed
// requests their reply, the socket closed and the reason; and curl, a real
// SOCKS client, fetches a page through a front that connects and relays.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "forward_io/byte_stream.hpp"
#include "forward_io/connector.hpp"
#include "forward_io/listeners.hpp"
#include "forward_io/socks_front.hpp"
#include "integration/run_coro.hpp"

// GCC 12's false -Wmismatched-new-delete on coroutine frames (CONTRIBUTING).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vondik::forward_io {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using forward::SocksServer;
using forward::SocksVersion;
using test::run_coro;
using namespace asio::experimental::awaitable_operators;

Bytes socks_bytes(std::initializer_list<int> values) {
    Bytes bytes;
    for (const int v : values) bytes.push_back(static_cast<std::uint8_t>(v));
    return bytes;
}

Bytes operator+(Bytes a, const std::string& text) {
    a.insert(a.end(), text.begin(), text.end());
    return a;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A loopback listener for the fronts and a connected client for each case.
class SocksFrontTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = run_coro(ioc_, open_listeners(ioc_.get_executor(), forward::ListenScope::address("127.0.0.1"), 0));
        ASSERT_TRUE(opened) << opened.error().message();
        listeners_.emplace(std::move(*opened));
    }

    // A client connected to the front's listener, and the front on the
    // accepted socket.
    std::pair<tcp::socket, SocksFront> connect_pair() {
        tcp::socket client(ioc_);
        client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), listeners_->port()));
        auto accepted = run_coro(ioc_, listeners_->accept());
        if (!accepted) throw std::runtime_error(std::string(accepted.error().message()));
        return {std::move(client), SocksFront(std::move(accepted->socket))};
    }

    asio::io_context ioc_;
    std::optional<Listeners> listeners_;
};

// Everything the client reads until the front's end (or a failure).
Bytes read_to_end(tcp::socket& client) {
    Bytes received;
    std::array<std::uint8_t, 1024> buffer{};
    for (;;) {
        boost::system::error_code ec;
        const auto n = client.read_some(asio::buffer(buffer), ec);
        received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec) return received;
    }
}

Bytes read_exactly(tcp::socket& client, std::size_t size) {
    Bytes received(size);
    asio::read(client, asio::buffer(received));
    return received;
}

const SocksServer::Bound kBoundV4 = socks_bound(tcp::endpoint(asio::ip::make_address("192.0.2.1"), 0x1234));
const SocksServer::Bound kBoundV6 = socks_bound(tcp::endpoint(asio::ip::make_address("2001:db8::1"), 0x1234));

TEST_F(SocksFrontTest, ClientsRequestsGiveTheirTargetAndTheReply) {
    const Bytes socks5_hello = socks_bytes({0x05, 0x01, 0x00});
    const Bytes method_taken = socks_bytes({0x05, 0x00});
    const Bytes ipv6_loopback = socks_bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    const Bytes v4_success5 = socks_bytes({0x05, 0x00, 0x00, 0x01, 192, 0, 2, 1, 0x12, 0x34});
    const Bytes v6_success5 = socks_bytes({0x05, 0x00, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0, 1, 0x12, 0x34});
    struct Case {
        std::string name;
        Bytes sent;  // all at once: the request behind the greeting
        SocksServer::Bound bound;
        SocksServer::Target target;
        SocksVersion version;
        std::string leftover;
        Bytes reply;  // the method answer, then the success
    };
    const std::vector<Case> cases{
        {"socks4 ipv4", socks_bytes({0x04, 0x01, 0x00, 0x50, 127, 0, 0, 1}) + "user" + socks_bytes({0}), kBoundV4,
         {"127.0.0.1", 80}, SocksVersion::Socks4, "", socks_bytes({0x00, 0x5a, 0x12, 0x34, 192, 0, 2, 1})},
        {"socks4a name", socks_bytes({0x04, 0x01, 0x01, 0xbb, 0, 0, 0, 1, 0}) + "example.org" + socks_bytes({0}),
         kBoundV6, {"example.org", 443}, SocksVersion::Socks4a, "",
         // SOCKS 4 reports no IPv6 address: zeros.
         socks_bytes({0x00, 0x5a, 0, 0, 0, 0, 0, 0})},
        {"socks5 ipv4", socks5_hello + socks_bytes({0x05, 0x01, 0x00, 0x01, 10, 1, 2, 3, 0x00, 0x16}), kBoundV4,
         {"10.1.2.3", 22}, SocksVersion::Socks5, "", method_taken + v4_success5},
        {"socks5 ipv6", socks5_hello + socks_bytes({0x05, 0x01, 0x00, 0x04}) + ipv6_loopback + socks_bytes({0x1f, 0x90}),
         kBoundV6, {"::1", 8080}, SocksVersion::Socks5, "", method_taken + v6_success5},
        {"socks5 name with data behind",
         socks5_hello + socks_bytes({0x05, 0x01, 0x00, 0x03, 11}) + "example.org" + socks_bytes({0x01, 0xbb}) +
             "GET / HTTP/1.0\r\n",
         kBoundV4, {"example.org", 443}, SocksVersion::Socks5, "GET / HTTP/1.0\r\n", method_taken + v4_success5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [client, front] = connect_pair();
        asio::write(client, asio::buffer(c.sent));
        auto request = run_coro(ioc_, front.read_request());
        ASSERT_TRUE(request) << request.error().message();
        EXPECT_EQ(request->target, c.target);
        EXPECT_EQ(request->version, c.version);
        EXPECT_EQ(std::string(request->leftover.begin(), request->leftover.end()), c.leftover);
        auto socket = run_coro(ioc_, front.answer_opened(c.bound));
        ASSERT_TRUE(socket) << socket.error().message();
        EXPECT_EQ(read_exactly(client, c.reply.size()), c.reply);
        // The socket is the caller's, open: what the client sends next
        // arrives on it.
        asio::write(client, asio::buffer(std::string("next")));
        EXPECT_EQ(read_exactly(*socket, 4), socks_bytes({'n', 'e', 'x', 't'}));
    }
}

TEST_F(SocksFrontTest, RefusalsGiveTheirCodeAndClose) {
    const Bytes socks5_request =
        socks_bytes({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 11}) + "example.org" + socks_bytes({0x00, 0x50});
    const Bytes socks4_request = socks_bytes({0x04, 0x01, 0x00, 0x50, 127, 0, 0, 1, 0});
    using protocol::RefusalCause;
    struct Case {
        Bytes sent;
        RefusalCause why;
        Bytes reply;
    };
    const auto socks5_refusal = [](int code) {
        return socks_bytes({0x05, 0x00, 0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
    };
    const std::vector<Case> cases{
        {socks5_request, RefusalCause::Denied, socks5_refusal(0x02)},
        {socks5_request, RefusalCause::Unreachable, socks5_refusal(0x04)},
        {socks5_request, RefusalCause::Refused, socks5_refusal(0x05)},
        {socks5_request, RefusalCause::TimedOut, socks5_refusal(0x06)},
        {socks5_request, RefusalCause::Failed, socks5_refusal(0x01)},
        {socks4_request, RefusalCause::Refused, socks_bytes({0x00, 0x5b, 0, 0, 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(protocol::refusal_cause_name(c.why));
        auto [client, front] = connect_pair();
        asio::write(client, asio::buffer(c.sent));
        auto request = run_coro(ioc_, front.read_request());
        ASSERT_TRUE(request) << request.error().message();
        auto answered = run_coro(ioc_, front.answer_refused(c.why));
        EXPECT_TRUE(answered) << answered.error().message();
        // The reply, then the end.
        EXPECT_EQ(read_to_end(client), c.reply);
    }
}

TEST_F(SocksFrontTest, MalformedRequestsGetTheirReplyTheEndAndTheReason) {
    struct Case {
        std::string name;
        Bytes sent;
        bool then_close;  // the client ends its side after sending
        Bytes reply;
        std::string reason_part;
    };
    const std::vector<Case> cases{
        {"not socks", Bytes{'G', 'E', 'T', ' '}, false, {}, "not a SOCKS client"},
        {"no acceptable method", socks_bytes({0x05, 0x01, 0x02}), false, socks_bytes({0x05, 0xff}),
         "does not offer the one method"},
        {"bind", socks_bytes({0x05, 0x01, 0x00, 0x05, 0x02, 0x00, 0x01, 127, 0, 0, 1, 0, 80}), false,
         socks_bytes({0x05, 0x00, 0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0}), "BIND"},
        {"truncated then closed", socks_bytes({0x05, 0x01, 0x00, 0x05, 0x01}), true, socks_bytes({0x05, 0x00}),
         "closed before its request was complete"},
        {"user id too long", socks_bytes({0x04, 0x01, 0x00, 0x50, 127, 0, 0, 1}) + std::string(300, 'u'), false,
         socks_bytes({0x00, 0x5b, 0, 0, 0, 0, 0, 0}), "user id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [client, front] = connect_pair();
        asio::write(client, asio::buffer(c.sent));
        if (c.then_close) client.shutdown(tcp::socket::shutdown_send);
        auto request = run_coro(ioc_, front.read_request());
        ASSERT_FALSE(request);
        EXPECT_NE(std::string(request.error().message()).find(c.reason_part), std::string::npos)
            << request.error().message();
        EXPECT_EQ(read_to_end(client), c.reply);
    }
}

TEST_F(SocksFrontTest, AClientThatSendsNothingIsClosedAtTheLimit) {
    auto [client, front] = connect_pair();
    auto request = run_coro(ioc_, front.read_request(std::chrono::milliseconds(200)));
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().message(), "the SOCKS client sent no complete request within 0.2 s");
    EXPECT_EQ(read_to_end(client), Bytes{});
}

// curl as the SOCKS client.

bool have_curl() { return ::access("/usr/bin/curl", X_OK) == 0; }

// One HTTP/1.0 answer, "hello from the target", to the first request.
asio::awaitable<Result<void>> serve_one_page(Listeners& target) {
    auto accepted = co_await target.accept();
    if (!accepted) co_return std::move(accepted).error();
    asio::streambuf request;
    auto [ec, n] = co_await asio::async_read_until(accepted->socket, request, "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return Error::from(ec).context("reading the request");
    const std::string page =
        "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 21\r\n\r\nhello from the target";
    auto [wec, wn] =
        co_await asio::async_write(accepted->socket, asio::buffer(page), asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) co_return Error::from(wec).context("writing the page");
    co_return Result<void>{};
}

// One direction of the relay: to the end, then the end passed on.
asio::awaitable<Result<void>> socks_test_pump(ByteStream& from, ByteStream& to) {
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
        auto n = co_await from.read_some(buffer);
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return to.shut_write();
        auto written = co_await to.write_all(ByteView(buffer.data(), *n));
        if (!written) co_return written;
    }
}

// The front as a dynamic forward's local end would run it, with the
// connection made here.
asio::awaitable<Result<void>> front_and_relay(Listeners& front_listener) {
    auto accepted = co_await front_listener.accept();
    if (!accepted) co_return std::move(accepted).error();
    SocksFront front(std::move(accepted->socket));
    auto request = co_await front.read_request();
    if (!request) co_return std::move(request).error();
    auto executor = co_await asio::this_coro::executor;
    // Named first: GCC 12 (CONTRIBUTING).
    auto connecting = connect_to(executor, request->target.host, request->target.port);
    auto connected = co_await std::move(connecting);
    if (auto* failed = std::get_if<ConnectFailed>(&connected)) {
        auto refused = co_await front.answer_refused(refusal_cause(failed->failure));
        (void)refused;
        co_return Error::msg(failed->message);
    }
    auto target_socket = std::move(std::get<tcp::socket>(connected));
    const auto from = socks_bound(target_socket.local_endpoint());
    auto client = co_await front.answer_opened(from);
    if (!client) co_return std::move(client).error();
    SocketStream client_stream(std::move(*client));
    SocketStream target_stream(std::move(target_socket));
    auto up = socks_test_pump(client_stream, target_stream);
    auto down = socks_test_pump(target_stream, client_stream);
    auto both = co_await (std::move(up) && std::move(down));
    (void)both;
    co_return Result<void>{};
}

// Runs curl with its output on a pipe read here; its output and status.
struct CurlRun {
    std::string out;
    int status = -1;
};

asio::awaitable<CurlRun> run_curl(std::vector<std::string> args) {
    CurlRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) co_return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // No proxy from the test's environment.
    std::string path = "PATH=/usr/bin:/bin";
    char* envp[] = {path.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, "/usr/bin/curl", &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor out(executor, fds[0]);
    if (spawned != 0) co_return run;
    std::array<char, 1024> buffer{};
    for (;;) {
        auto [ec, n] = co_await out.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        run.out.append(buffer.data(), n);
        if (ec) break;
    }
    // Its output ended: it is ending.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    co_return run;
}

asio::awaitable<std::tuple<CurlRun, Result<void>, Result<void>>> curl_through_front(
    std::vector<std::string> args, Listeners& front_listener, Listeners& target) {
    auto curl = run_curl(std::move(args));
    auto front = front_and_relay(front_listener);
    auto page = serve_one_page(target);
    co_return co_await (std::move(curl) && std::move(front) && std::move(page));
}

TEST_F(SocksFrontTest, CurlFetchesAPageThroughTheFront) {
    if (!have_curl()) GTEST_SKIP() << "curl is not installed";
    // The target on loopback, both families: a name may be tried on either.
    auto target = run_coro(ioc_, open_listeners(ioc_.get_executor(), forward::ListenScope::loopback(), 0));
    ASSERT_TRUE(target) << target.error().message();
    const std::string proxy = "127.0.0.1:" + std::to_string(listeners_->port());
    const std::string port = std::to_string(target->port());
    const std::vector<std::vector<std::string>> cases{
        {"--socks5-hostname", proxy, "http://localhost:" + port + "/"},
        {"--socks5", proxy, "http://127.0.0.1:" + port + "/"},
        {"--socks4a", proxy, "http://localhost:" + port + "/"},
        {"--socks4", proxy, "http://127.0.0.1:" + port + "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        std::vector<std::string> args{"curl", "--silent", "--show-error", "--max-time", "20"};
        args.insert(args.end(), c.begin(), c.end());
        auto [curl, front, page] = run_coro(ioc_, curl_through_front(args, *listeners_, *target));
        EXPECT_TRUE(front) << front.error().message();
        EXPECT_TRUE(page) << page.error().message();
        EXPECT_EQ(curl.status, 0);
        EXPECT_EQ(curl.out, "hello from the target");
    }
}

}  // namespace
}  // namespace vondik::forward_io
