// Client bytes on their way to the program's input: written at once while
// nothing waits, by the writer coroutine once the descriptor has room
// otherwise, and in either case whole and in order, within the bound.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "input_writer.hpp"
#include "sys/unique_fd.hpp"

namespace {

using namespace vondik::server;
using namespace std::chrono_literals;
using vondik::sys::UniqueFd;
namespace asio = boost::asio;

vondik::ByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A pipe's write end stands in for the program's input (small, so it fills up),
// with the writer coroutine running on it.
class InputWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);  // as the server does
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        read_end = UniqueFd(p[0]);
        ::fcntl(p[1], F_SETPIPE_SZ, 4096);
        ASSERT_EQ(::fcntl(read_end.get(), F_SETFL, 0), 0);  // the reader blocks
        terminal.assign(p[1]);
        asio::co_spawn(ioc, input.write_waiting(), [this](std::exception_ptr) { writer_done = true; });
    }

    // Reads everything until the end, `pause` after each read.
    void read_all(std::chrono::microseconds pause) {
        reader = std::thread([this, pause] {
            char buf[1024];
            for (;;) {
                const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
                if (n <= 0) return;
                got.append(buf, static_cast<std::size_t>(n));
                received += static_cast<std::size_t>(n);
                if (pause.count() > 0) std::this_thread::sleep_for(pause);
            }
        });
    }
    // Runs the event loop until `done` holds (the reader thread's progress
    // included), for at most 10 s.
    template <class Done>
    [[nodiscard]] bool run_until(Done done) {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            ioc.run_for(1ms);
        }
        return true;
    }
    void TearDown() override {
        if (reader.joinable()) {
            terminal.close();
            reader.join();
        }
    }

    asio::io_context ioc{1};
    UniqueFd read_end;
    asio::posix::stream_descriptor terminal{ioc};
    InputWriter input{terminal};
    bool writer_done = false;
    std::thread reader;
    std::string got;  // the reader's until it is joined
    std::atomic<std::size_t> received{0};
};

// Small keystrokes and larger pastes from a session that waits for room as
// the server's does, to a reader slow enough that the writer waits for the
// terminal again and again, and fast enough that it falls idle now and then.
TEST_F(InputWriterTest, ChunksArriveWholeAndInOrderWhetherWrittenAtOnceOrLater) {
    std::string expected;
    read_all(100us);
    auto session = [&]() -> asio::awaitable<void> {
        asio::steady_timer pause(ioc);
        for (int i = 0; i < 3000; ++i) {
            const std::string chunk =
                std::to_string(i) + ":" + std::string(static_cast<std::size_t>(i % 7 == 0 ? 9000 : 3), 'k') + ";";
            expected += chunk;
            EXPECT_TRUE(input.push(view(chunk)));
            const bool room = co_await input.wait_for_room();
            EXPECT_TRUE(room);
            if (i % 100 == 0) {
                pause.expires_after(5ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
        }
    };
    bool pushed = false;
    asio::co_spawn(ioc, session(), [&](std::exception_ptr) { pushed = true; });
    ASSERT_TRUE(run_until([&] { return pushed && received == expected.size(); }))
        << "stalled at " << received << " of " << expected.size();
    terminal.close();
    reader.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "bytes reordered or changed";
}

// Nobody reads until the session waits: the wait ends only once the writer
// has drained what waits to half the bound, and with true.
TEST_F(InputWriterTest, AWaitForRoomOverTheBoundEndsOnceHalfIsWritten) {
    const std::vector<std::uint8_t> chunk(8192, 'p');
    std::size_t pushed = 0;
    while (pushed <= kMaxQueuedInput + 64 * 1024) {
        ASSERT_TRUE(input.push(chunk));
        pushed += chunk.size();
    }
    ASSERT_TRUE(input.over_bound());
    std::optional<std::size_t> received_at_resume;
    bool room = false;
    auto waiter = [&]() -> asio::awaitable<void> {
        room = co_await input.wait_for_room();
        received_at_resume = received.load();
    };
    asio::co_spawn(ioc, waiter(), asio::detached);
    ioc.poll();
    ASSERT_FALSE(received_at_resume.has_value()) << "over the bound, the wait cannot end at once";
    read_all(0us);
    ASSERT_TRUE(run_until([&] { return received_at_resume.has_value(); }));
    EXPECT_TRUE(room);
    // At most half the bound, the pipe (4 KiB) and the reader's own read
    // not yet counted (1 KiB) were not yet read when the wait ended.
    EXPECT_GE(*received_at_resume + kMaxQueuedInput / 2 + 4096 + 1024, pushed) << *received_at_resume;
    ASSERT_TRUE(run_until([&] { return received == pushed; }));
    EXPECT_FALSE(input.over_bound());
}

// The terminal gone (every write fails: EPIPE here, EIO on a pty) while
// input waits and the session waits for room: the wait ends with false, the
// writer stops, and no more input is taken.
TEST_F(InputWriterTest, OnceAWriteFailsTheWaitEndsAndNoMoreInputIsTaken) {
    const std::vector<std::uint8_t> chunk(8192, 'p');
    for (std::size_t pushed = 0; pushed <= kMaxQueuedInput + 64 * 1024; pushed += chunk.size()) {
        ASSERT_TRUE(input.push(chunk));
    }
    std::optional<bool> room;
    auto waiter = [&]() -> asio::awaitable<void> { room = co_await input.wait_for_room(); };
    asio::co_spawn(ioc, waiter(), asio::detached);
    ioc.poll();
    ASSERT_FALSE(room.has_value());
    // Room in the pipe (an edge for the writer), then the pipe's end.
    char buf[4096];
    ASSERT_GT(::read(read_end.get(), buf, sizeof buf), 0);
    read_end.reset();
    ASSERT_TRUE(run_until([&] { return room.has_value() && writer_done; }));
    EXPECT_FALSE(*room);
    EXPECT_FALSE(input.push(chunk));
}

// A keystroke to an idle terminal is written by push() itself, before the
// event loop runs at all.
TEST_F(InputWriterTest, AKeystrokeIsWrittenAtOnce) {
    ASSERT_TRUE(input.push(view("x")));
    char c = 0;
    ASSERT_EQ(::read(read_end.get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');
}

}  // namespace
