// Client bytes on their way to the terminal: written by the session task
// itself while the writer thread is idle, by the writer thread otherwise, and
// in either case whole and in order.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <vector>

#include "pty_threads.hpp"

namespace {

using namespace vondik::server;
using namespace std::chrono_literals;

// A pipe's write end stands in for the terminal (small, so it fills up),
// with the queue writing to it directly and a writer thread started on it.
class InputQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        read_end = UniqueFd(p[0]);
        ::fcntl(p[1], F_SETPIPE_SZ, 4096);
        ASSERT_EQ(::fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
        auto fds = PtyDescriptors::open(UniqueFd(p[1]));
        ASSERT_TRUE(fds);
        terminal = std::move(*fds);
        input->write_directly_to(terminal->master());
        ASSERT_TRUE(start_writer(terminal, input));
    }
    void TearDown() override {
        input->close();
        if (terminal) terminal->stop();
    }

    UniqueFd read_end;
    std::shared_ptr<PtyDescriptors> terminal;  // shared with the writer thread
    boost::asio::io_context ioc_{1};
    std::shared_ptr<InputQueue> input = std::make_shared<InputQueue>(ioc_.get_executor());
};

// Read slowly, so the writer thread is busy draining while new chunks keep
// coming.
TEST_F(InputQueueTest, ChunksArriveWholeAndInOrderWhetherWrittenDirectlyOrByTheWriter) {
    std::string expected;
    std::string got;  // the reader's until it is joined
    std::atomic<std::size_t> received{0};
    std::thread reader([&] {
        char buf[1024];
        for (;;) {
            const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
            if (n <= 0) return;
            got.append(buf, static_cast<std::size_t>(n));
            received += static_cast<std::size_t>(n);
            std::this_thread::sleep_for(200us);
        }
    });
    for (int i = 0; i < 3000; ++i) {
        // Small keystrokes and larger pastes, with pauses that let the
        // writer fall idle again now and then.
        const std::string chunk =
            std::to_string(i) + ":" + std::string(static_cast<std::size_t>(i % 7 == 0 ? 700 : 3), 'k') + ";";
        expected += chunk;
        ASSERT_TRUE(input->push({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()}));
        if (i % 100 == 0) std::this_thread::sleep_for(5ms);
    }
    input->close();
    for (int i = 0; i < 2000 && received < expected.size(); ++i) std::this_thread::sleep_for(5ms);
    // The writer stops after the queued chunks and lets go of the shared
    // descriptor; once ours goes too, it is closed and the reader sees the end.
    terminal->stop();
    terminal.reset();
    reader.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "bytes reordered or changed";
}

TEST_F(InputQueueTest, RefusesInputOnceTheWriterHasStopped) {
    std::signal(SIGPIPE, SIG_IGN);  // as the server does
    read_end.reset();               // the terminal is gone: every write fails (EPIPE)

    bool refused = false;
    for (int i = 0; i < 400 && !refused; ++i) {
        const std::uint8_t x = 'x';
        refused = !input->push({&x, 1});
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(refused);
}

// Nobody reads the terminal until the session task waits: the wait ends only
// once the writer has drained the queue to half its bound, and with true.
TEST_F(InputQueueTest, AWaitForRoomOverTheBoundEndsOnceTheWriterHasDrainedHalf) {
    const std::vector<std::uint8_t> chunk(8192, 'p');
    std::size_t pushed = 0;
    while (pushed <= kMaxQueuedInput + 64 * 1024) {
        ASSERT_TRUE(input->push(chunk));
        pushed += chunk.size();
    }
    std::atomic<std::size_t> consumed{0};
    std::optional<std::size_t> consumed_at_resume;
    bool room = false;
    auto waiter = [&]() -> boost::asio::awaitable<void> {
        room = co_await input->wait_for_room();
        consumed_at_resume = consumed.load();
    };
    boost::asio::co_spawn(ioc_, waiter(), boost::asio::detached);
    ioc_.poll();  // the wait has begun (over the bound, it cannot end at once)
    std::thread reader([&] {
        char buf[4096];
        while (consumed < pushed) {
            const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
            if (n <= 0) return;
            consumed += static_cast<std::size_t>(n);
        }
    });
    ioc_.run_for(std::chrono::seconds(10));
    reader.join();
    ASSERT_TRUE(consumed_at_resume.has_value());
    EXPECT_TRUE(room);
    // At most half the bound, the pipe (4 KiB), the reader's own read not
    // yet counted (4 KiB) and the writer's chunk in hand were not yet read
    // when the wait ended.
    EXPECT_GE(*consumed_at_resume + kMaxQueuedInput / 2 + 4096 + 4096 + chunk.size(), pushed) << *consumed_at_resume;
}

// Nobody reads, so the writer waits for room in the terminal: stop() ends
// that wait, and the descriptor is closed once the writer has let go of it,
// though the test dropped its own share first.
TEST_F(InputQueueTest, StopEndsAWriterWaitingForTheTerminalWhichThenCloses) {
    const std::vector<std::uint8_t> chunk(8192, 's');
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(input->push(chunk));
    const std::weak_ptr<PtyDescriptors> shared = terminal;
    terminal->stop();
    terminal.reset();
    bool refused = false;
    for (int i = 0; i < 400 && !refused; ++i) {
        refused = !input->push(chunk);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(refused) << "the writer did not stop";
    // What the pipe took, then the end: no descriptor on its write end is
    // left open.
    char buf[8192];
    std::size_t taken = 0;
    ssize_t n = -1;
    for (pollfd p{read_end.get(), POLLIN, 0}; ::poll(&p, 1, 10'000) == 1;) {
        n = ::read(read_end.get(), buf, sizeof buf);
        if (n <= 0) break;
        taken += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(n, 0) << "the terminal's descriptor is still open";
    EXPECT_LT(taken, 8 * chunk.size());
    EXPECT_TRUE(shared.expired());
}

TEST_F(InputQueueTest, AWaitForRoomEndsWithFalseOnceTheWriterHasStopped) {
    const std::vector<std::uint8_t> chunk(8192, 'p');
    for (std::size_t pushed = 0; pushed <= kMaxQueuedInput + 64 * 1024; pushed += chunk.size()) {
        ASSERT_TRUE(input->push(chunk));
    }
    std::optional<bool> room;
    auto waiter = [&]() -> boost::asio::awaitable<void> { room = co_await input->wait_for_room(); };
    boost::asio::co_spawn(ioc_, waiter(), boost::asio::detached);
    ioc_.poll();
    std::signal(SIGPIPE, SIG_IGN);
    read_end.reset();  // the terminal is gone: the writer fails and stops
    ioc_.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(room.has_value());
    EXPECT_FALSE(*room);
}

}  // namespace
