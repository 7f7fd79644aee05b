// Client bytes on their way to the terminal: written by the session task
// itself while the writer thread is idle, by the writer thread otherwise, and
// in either case whole and in order.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "pty_threads.hpp"

namespace {

using namespace vondik::server;
using namespace std::chrono_literals;

// A pipe stands in for the terminal (small, so it fills up), with the
// queue writing to it directly and a writer thread started on it.
class InputQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        read_end = UniqueFd(p[0]);
        write_end = UniqueFd(p[1]);
        ::fcntl(write_end.get(), F_SETPIPE_SZ, 4096);
        ASSERT_EQ(::fcntl(write_end.get(), F_SETFL, O_NONBLOCK), 0);
        auto s = make_stop_pipe();
        ASSERT_TRUE(s);
        stop = std::move(*s);
        input->write_directly_to(write_end.get());
        ASSERT_TRUE(start_writer(write_end.get(), stop.read_end.get(), input));
    }
    void TearDown() override {
        input->close();
        stop.write_end.reset();
    }

    UniqueFd read_end;
    UniqueFd write_end;
    StopPipe stop;
    std::shared_ptr<InputQueue> input = std::make_shared<InputQueue>();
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
    // The writer stops after the queued chunks and then closes its copy of
    // the descriptor; ours goes now, so the reader sees the end.
    write_end.reset();
    for (int i = 0; i < 2000 && received < expected.size(); ++i) std::this_thread::sleep_for(5ms);
    stop.write_end.reset();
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

}  // namespace
