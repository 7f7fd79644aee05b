// Standard input and output as one stream, over the descriptors a program
// may be given: two pipes, one socket for both, a file as input. Bytes both
// ways, the input's end read as the end, shut_write ending the output for
// its reader while the input goes on, and the caller's descriptors left
// with the flags they had.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "forward_io/stdio_stream.hpp"
#include "integration/run_coro.hpp"

// GCC 12's false -Wmismatched-new-delete on coroutine frames (CONTRIBUTING).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vondik::forward_io {
namespace {

namespace asio = boost::asio;
using test::run_coro;

enum class StdioKind { Pipes, SocketPair, FileInput };

std::string stdio_kind_name(StdioKind kind) {
    switch (kind) {
    case StdioKind::Pipes: return "Pipes";
    case StdioKind::SocketPair: return "SocketPair";
    case StdioKind::FileInput: return "FileInput";
    }
    return "?";
}

// The descriptors the program is given (input, output) and the other ends
// the test plays with: where it writes the program's input (-1: a file
// holding it already) and where it reads the program's output.
struct StdioEnds {
    int input = -1;
    int output = -1;
    int feed = -1;
    int drain = -1;
    // One socket for both: its duplicate, waited on, shares the
    // non-blocking flag with the caller's descriptors (nothing else can be
    // waited on for a socket). Pipes and files keep theirs.
    bool socket = false;
};

void write_fully(int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// A blocking read of what is there (or the end: "").
std::string read_some_text(int fd) {
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

class StdioStreamTest : public ::testing::TestWithParam<StdioKind> {
protected:
    void SetUp() override {
        switch (GetParam()) {
        case StdioKind::Pipes: {
            int in[2];
            int out[2];
            ASSERT_EQ(::pipe(in), 0);
            ASSERT_EQ(::pipe(out), 0);
            ends_ = {in[0], out[1], in[1], out[0]};
            break;
        }
        case StdioKind::SocketPair: {
            // One socket as both standard input and output, two descriptors.
            int pair[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
            ends_ = {pair[0], ::dup(pair[0]), pair[1], pair[1], true};
            break;
        }
        case StdioKind::FileInput: {
            FILE* file = std::tmpfile();
            ASSERT_NE(file, nullptr);
            const int fd = ::dup(::fileno(file));
            std::fclose(file);
            write_fully(fd, "ping");
            ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
            int out[2];
            ASSERT_EQ(::pipe(out), 0);
            ends_ = {fd, out[1], -1, out[0]};
            break;
        }
        }
        flags_before_ = {::fcntl(ends_.input, F_GETFL), ::fcntl(ends_.output, F_GETFL)};
    }

    void TearDown() override {
        if (ends_.drain == ends_.feed) ends_.drain = -1;  // one socket
        for (const int fd : {ends_.input, ends_.output, ends_.feed, ends_.drain}) {
            if (fd >= 0) ::close(fd);
        }
    }

    // The input's end, as the program's source ends it.
    void end_input() {
        if (ends_.feed < 0) return;
        if (ends_.socket) {
            ::shutdown(ends_.feed, SHUT_WR);
        } else {
            if (ends_.drain == ends_.feed) ends_.drain = -1;
            ::close(ends_.feed);
            ends_.feed = -1;
        }
    }

    asio::io_context ioc_;
    StdioEnds ends_;
    std::pair<int, int> flags_before_;
};

asio::awaitable<std::string> stdio_read_text(StdioStream& stream) {
    std::array<std::uint8_t, 256> buffer{};
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return "failed: " + std::string(n.error().message());
    co_return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
}

asio::awaitable<Result<void>> stdio_write_text(StdioStream& stream, std::string text) {
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    co_return co_await stream.write_all(bytes);
}

// Input that comes only once the stream waits for it.
asio::awaitable<void> stdio_feed_soon(int feed, std::string text) {
    // This branch runs once the reader's has suspended: it found nothing.
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    write_fully(feed, text);
}

asio::awaitable<std::string> stdio_read_while_fed(StdioStream& stream, int feed, std::string text) {
    using namespace asio::experimental::awaitable_operators;
    auto reading = stdio_read_text(stream);
    auto feeding = stdio_feed_soon(feed, std::move(text));
    co_return co_await (std::move(reading) && std::move(feeding));
}

TEST_P(StdioStreamTest, BytesBothWaysAndEachEnd) {
    auto opened = StdioStream::open(ioc_.get_executor(), ends_.input, ends_.output);
    ASSERT_TRUE(opened) << opened.error().message();
    auto& stream = *opened;

    if (ends_.feed >= 0) write_fully(ends_.feed, "ping");
    EXPECT_EQ(run_coro(ioc_, stdio_read_text(stream)), "ping");
    // Nothing there yet: the read waits for it.
    if (ends_.feed >= 0) EXPECT_EQ(run_coro(ioc_, stdio_read_while_fed(stream, ends_.feed, "later")), "later");

    auto written = run_coro(ioc_, stdio_write_text(stream, "pong"));
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(read_some_text(ends_.drain), "pong");

    // More than the pipe or socket holds: the write waits for its reader.
    const std::string flood(4 * 1024 * 1024, 'x');
    std::size_t drained = 0;
    std::thread reader([&] {
        char buffer[65536];
        while (drained < flood.size()) {
            const ssize_t n = ::read(ends_.drain, buffer, sizeof buffer);
            if (n <= 0) break;
            drained += static_cast<std::size_t>(n);
        }
    });
    auto flooded = run_coro(ioc_, stdio_write_text(stream, flood));
    reader.join();
    ASSERT_TRUE(flooded) << flooded.error().message();
    EXPECT_EQ(drained, flood.size());
    // The caller's output keeps its flags (blocking), whatever ours are.
    if (!ends_.socket) EXPECT_EQ(::fcntl(ends_.output, F_GETFL), flags_before_.second);

    // The output's end reaches its reader, though the caller's descriptor
    // number stays open (now on /dev/null).
    ASSERT_TRUE(stream.shut_write());
    EXPECT_EQ(read_some_text(ends_.drain), "");
    EXPECT_GE(::fcntl(ends_.output, F_GETFD), 0);

    // The input goes on after the output's end, to its own end.
    if (ends_.feed >= 0) {
        write_fully(ends_.feed, "more");
        EXPECT_EQ(run_coro(ioc_, stdio_read_text(stream)), "more");
    }
    end_input();
    EXPECT_EQ(run_coro(ioc_, stdio_read_text(stream)), "");

    // Written after shut_write: refused, nothing reaches the reader.
    auto late = run_coro(ioc_, stdio_write_text(stream, "late"));
    EXPECT_FALSE(late);

    // Nor does the input change its flags.
    if (!ends_.socket) EXPECT_EQ(::fcntl(ends_.input, F_GETFL), flags_before_.first);
    stream.close();
}

INSTANTIATE_TEST_SUITE_P(Descriptors, StdioStreamTest,
                         ::testing::Values(StdioKind::Pipes, StdioKind::SocketPair, StdioKind::FileInput),
                         [](const auto& param_info) { return stdio_kind_name(param_info.param); });

}  // namespace
}  // namespace vondik::forward_io
