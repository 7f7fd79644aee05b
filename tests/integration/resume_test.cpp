// A resumable session in one process: the server's accept loop on its own
// runtime (two workers, so a reattaching connection lands on the other one
// and is handed over between threads) and the client's relay on pipes,
// through a proxy that resets the connection.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bytes.hpp"
#include "integration/loopback.hpp"
#include "net/connect.hpp"
#include "net/login.hpp"
#include "net/receive.hpp"
#include "net/send_packet.hpp"
#include "protocol/control.hpp"
#include "relay.hpp"
#include "settings.hpp"
#include "support/fault_proxy.hpp"

namespace {

using namespace vondik;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;

std::optional<client::TerminalSize> fixed_size() { return client::TerminalSize{80, 24}; }

// The server's settings: sessions are resumable.
server::SessionSettings resumable() {
    server::SessionSettings settings{"admin", "secret", "secret", "sh", std::chrono::seconds(10)};
    settings.resume_window = std::chrono::seconds(30);
    return settings;
}

// A pipe whose ends close with it.
struct Pipe {
    Pipe() {
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    }
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
    int fds[2] = {-1, -1};
};

// Reads `fd` until `needle` has been seen; false after `limit`.
bool read_until(int fd, std::string& seen, const std::string& needle, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (seen.find(needle) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Bytes in a pipe that nobody has read yet.
int unread(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Waits until the client has read all that was written to its input.
bool drained(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (unread(fd) != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void write_all(int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
}

asio::awaitable<Result<void>> run_client(std::string url, client::TerminalIo io) {
    auto credentials = std::make_shared<const net::Credentials>(net::Credentials{"admin", "secret", "secret"});
    auto connection = co_await net::connect(url, net::TlsTrust{});
    if (!connection) co_return std::move(connection).error();
    auto& ws = std::get<net::PlainWs>(connection->ws);
    // Named first: GCC 12 (CONTRIBUTING).
    const net::LoginRequest request{true, std::nullopt};
    auto logged_in = co_await net::log_in(ws, *credentials, 80, 24, request);
    if (!logged_in) co_return std::move(logged_in).error();
    if (!logged_in->resume) co_return Error::msg("not resumable");
    const client::Reconnection how{url, net::TlsTrust{}, credentials};
    auto ended = co_await client::run_terminal<net::PlainWs>(std::move(*connection), std::move(*logged_in),
                                                             client::TerminalSize{80, 24}, how, io, {});
    if (!ended) co_return std::move(ended).error();
    if (ended->exit_message) co_return client::write_exit_message(io.output, *ended->exit_message);
    co_return Result<void>{};
}

TEST(ResumableSession, GoesOnAcrossResetsWithEveryByteOnceEachWay) {
    // (The fixture's end waits for the session's threads: its input thread
    // is seen to stay until the resume window has passed, 30 s after the
    // shell's exit.)
    test::Loopback loop(resumable(), test::AcceptLoop{2});
    test::FaultProxy proxy(loop.port());
    Pipe input, output;
    loop.run_client(run_client(proxy.url(), client::TerminalIo{input.fds[0], output.fds[1], fixed_size}));
    std::thread client_thread([&] { loop.context().run(); });

    std::string seen;
    write_all(input.fds[1], "echo o''ne\n");
    ASSERT_TRUE(read_until(output.fds[0], seen, "one"));
    for (int i = 0; i < 3; ++i) {
        // A command the client has read and sent into a black hole, then
        // the break: its output can only come over the next connection, so
        // the next command is never typed while the client reconnects
        // (such keys are dropped).
        const std::string word = "again" + std::to_string(i);
        proxy.black_hole();
        write_all(input.fds[1], "echo " + word.substr(0, 2) + "''" + word.substr(2) + "\n");
        ASSERT_TRUE(drained(input.fds[0]));
        proxy.reset();
        ASSERT_TRUE(read_until(output.fds[0], seen, word)) << seen << " accepted=" << proxy.accepted();
    }
    write_all(input.fds[1], "seq 1 20000; exit\n");
    ASSERT_TRUE(read_until(output.fds[0], seen, "terminal exited", 20s)) << seen.substr(seen.size() - 200);
    client_thread.join();
    EXPECT_EQ(test::outcome(loop.client_result()), "ok");
    EXPECT_GE(proxy.accepted(), 4);
    std::string expected;
    for (int n = 1; n <= 20000; ++n) expected += std::to_string(n) + "\r\n";
    EXPECT_NE(seen.find(expected), std::string::npos);
    EXPECT_EQ(seen.find("again0"), seen.rfind("again0"));  // the echo of the command holds a quote
}

// A resumable session with flow control whose bound is below the flow
// window's floor. Attached, the window bounds what it keeps on its way, as
// in a base session: a client that confirms nothing still receives the
// window's floor of output, more than the bound. After a break it reattaches
// from its count, confirms what it receives, and gets the rest of the output
// exactly once.
constexpr std::size_t kSmallBound = 16 * 1024;
constexpr std::size_t kBeyondTheBound = 48 * 1024;  // under the window's floor, 64 KiB

asio::awaitable<Result<void>> window_beyond_the_bound(std::string url, std::string& seen) {
    const net::Credentials credentials{"admin", "secret", "secret"};
    auto connection = co_await net::connect(url, net::TlsTrust{});
    if (!connection) co_return std::move(connection).error();
    auto& ws = std::get<net::PlainWs>(connection->ws);
    // Named first: GCC 12 (CONTRIBUTING).
    const net::LoginRequest request{true, std::nullopt};
    auto logged_in = co_await net::log_in(ws, credentials, 80, 24, request);
    if (!logged_in) co_return std::move(logged_in).error();
    if (!logged_in->resume || !logged_in->offer.flow) co_return Error::msg("not resumable with flow control");
    auto transport = std::move(logged_in->transport);
    if (auto s = co_await net::send_data(ws, transport, bytes_of("seq 1 100000; exit\n")); !s) co_return std::move(s);
    beast::flat_buffer buffer;
    while (seen.size() < kBeyondTheBound) {  // no Ack: only the window lets output come
        auto packet = co_await net::read_transport_packet(ws, transport, buffer);
        if (!packet) co_return std::move(packet).error();
        if (!*packet) co_return Error::msg("closed after " + std::to_string(seen.size()) + " bytes");
        if ((*packet)->kind == protocol::PacketKind::Data) seen.append(text_of((*packet)->body()));
    }
    beast::get_lowest_layer(ws).socket().close();

    auto again = co_await net::connect(url, net::TlsTrust{});
    if (!again) co_return std::move(again).error();
    auto& ws2 = std::get<net::PlainWs>(again->ws);
    const protocol::Resume resume{std::move(logged_in->resume->token), seen.size()};
    // Named first: GCC 12 (CONTRIBUTING).
    const net::LoginRequest reattach{false, resume};
    auto reattached = co_await net::log_in(ws2, credentials, 80, 24, reattach);
    if (!reattached) co_return std::move(reattached).error();
    transport = std::move(reattached->transport);
    beast::flat_buffer buffer2;
    for (;;) {
        auto packet = co_await net::read_transport_packet(ws2, transport, buffer2);
        if (!packet) co_return std::move(packet).error();
        if (!*packet) co_return Error::msg("closed before the shell's end");
        if ((*packet)->kind == protocol::PacketKind::Data) {
            seen.append(text_of((*packet)->body()));
            const protocol::ClientControl ack = protocol::Ack{seen.size()};
            if (auto s = co_await net::send_encrypted_control(ws2, transport, ack); !s) co_return std::move(s);
            continue;
        }
        auto control = protocol::parse_server_control(text_of((*packet)->body()));
        if (control && std::holds_alternative<protocol::Exit>(*control)) break;
    }
    const protocol::ClientControl end = protocol::End{};
    co_return co_await net::send_encrypted_control(ws2, transport, end);
}

TEST(ResumableSession, WithFlowControlTheWindowNotTheBoundLimitsOutputOnItsWay) {
    auto settings = resumable();
    settings.resume_buffer = kSmallBound;
    test::Loopback loop(settings, test::AcceptLoop{2});
    std::string seen;
    loop.run_client(window_beyond_the_bound(loop.url(), seen));
    ASSERT_TRUE(loop.run_until([&] { return loop.client_result().has_value(); }))
        << "received " << seen.size() << " bytes unconfirmed, bound " << kSmallBound;
    EXPECT_EQ(test::outcome(loop.client_result()), "ok");
    std::string expected;  // (after the shell's prompt)
    for (int n = 1; n <= 100000; ++n) expected += std::to_string(n) + "\r\n";
    const auto from = seen.find("1\r\n2\r\n3\r\n");
    ASSERT_NE(from, std::string::npos) << seen.substr(0, 200);
    const auto differ =
        std::mismatch(expected.begin(), expected.end(), seen.begin() + static_cast<std::ptrdiff_t>(from), seen.end());
    // Every line, in order, none twice.
    EXPECT_EQ(differ.first, expected.end())
        << "from byte " << (differ.second - seen.begin()) << " of " << seen.size() << ": "
        << seen.substr(static_cast<std::size_t>(differ.second - seen.begin()), 80);
    EXPECT_EQ(from, seen.rfind("1\r\n2\r\n3\r\n"));
    EXPECT_EQ(seen.find("\r\n100000\r\n"), seen.rfind("\r\n100000\r\n"));
}

}  // namespace
