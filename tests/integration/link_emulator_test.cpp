// The emulated slow link, between blocking sockets on loopback and small
// servers that the tests run: every byte arrives once and in order, a
// transfer takes at least what its rate and delay make it take, the
// connections share one queue, a FIN comes after the bytes queued before
// it, a reset ends both sides, and the emulator leaves no descriptor or
// thread behind. Timings are checked only from below: the link can only
// make things slower.

#include "support/link_emulator.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sys/unique_fd.hpp"

namespace {

using namespace vondik;
using namespace std::chrono_literals;
using test::LinkConfig;
using test::LinkEmulator;
using Clock = std::chrono::steady_clock;
using sys::UniqueFd;

// A blocking socket's reads and writes give up after this (a test fails
// rather than hangs).
constexpr auto kPatience = 10s;

void set_patience(int fd) {
    const timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

UniqueFd connect_to(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto a = loopback(port);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    set_patience(fd.get());
    return fd;
}

bool write_all(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Everything up to the end of the stream (or an error, or kPatience
// without a byte).
std::string read_to_end(int fd) {
    std::string out;
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Bytes that differ from one position to the next, so that a byte lost,
// doubled or moved shows.
std::string pattern(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random() & 0xff);
    return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A server on 127.0.0.1 that runs `handle` on a thread of its own for each
// connection it accepts.
class TestServer {
public:
    explicit TestServer(std::function<void(UniqueFd)> handle) : handle_(std::move(handle)) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        auto a = loopback(0);
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener_.get(), 16), 0);
        socklen_t size = sizeof a;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &size);
        port_ = ntohs(a.sin_port);
        accepting_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;  // shut down
                set_patience(fd);
                std::lock_guard lock(mutex_);
                handlers_.emplace_back(handle_, UniqueFd(fd));
            }
        });
    }
    ~TestServer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        accepting_.join();
        for (auto& t : handlers_) t.join();
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    [[nodiscard]] int port() const { return port_; }

private:
    std::function<void(UniqueFd)> handle_;
    UniqueFd listener_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<std::thread> handlers_;
    std::thread accepting_;
};

// Sends back what it reads, and closes after the client's FIN.
void echo(UniqueFd fd) {
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) {
        if (!write_all(fd.get(), std::string(buf, static_cast<std::size_t>(n)))) return;
    }
}

// What one connection brought to a Sink.
struct Arrival {
    char first = 0;  // its first byte
    std::size_t bytes = 0;
    Clock::time_point first_at;
    Clock::time_point last_at;  // of its last byte
    bool ended = false;         // its FIN (or an error) came
    int error = 0;              // errno of the read that failed, if one did
};

// Takes in every connection's bytes and notes when they come.
class Sink {
public:
    void handle(UniqueFd fd) {
        std::size_t i = 0;
        {
            std::lock_guard lock(mutex_);
            i = arrivals_.size();
            arrivals_.emplace_back();
        }
        char buf[16384];
        for (;;) {
            const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
            const auto at = Clock::now();
            const int error = n < 0 ? errno : 0;
            std::lock_guard lock(mutex_);
            Arrival& a = arrivals_[i];
            if (n <= 0) {
                a.ended = true;
                a.error = error;
                changed_.notify_all();
                return;
            }
            if (a.bytes == 0) {
                a.first = buf[0];
                a.first_at = at;
            }
            a.bytes += static_cast<std::size_t>(n);
            a.last_at = at;
            changed_.notify_all();
        }
    }

    // Waits until `done` holds for the connection whose first byte is
    // `first`, and returns what it brought (nothing after kPatience).
    std::optional<Arrival> wait_for(char first, const std::function<bool(const Arrival&)>& done) {
        std::unique_lock lock(mutex_);
        std::optional<Arrival> found;
        changed_.wait_for(lock, kPatience, [&] {
            for (const Arrival& a : arrivals_) {
                if (a.bytes > 0 && a.first == first && done(a)) {
                    found = a;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // What the connection whose first byte is `first` brought so far.
    std::optional<Arrival> seen(char first) {
        std::lock_guard lock(mutex_);
        for (const Arrival& a : arrivals_) {
            if (a.bytes > 0 && a.first == first) return a;
        }
        return std::nullopt;
    }

    std::optional<Arrival> wait_for_end(char first) {
        return wait_for(first, [](const Arrival& a) { return a.ended; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Arrival> arrivals_;
};

// Waits until `done` holds of the emulator's figures.
bool wait_for_stats(const LinkEmulator& link, const std::function<bool(const test::LinkStats&)>& done) {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
        if (done(link.stats())) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

std::size_t count_entries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

struct LinkCase {
    std::uint64_t up_rate;    // bytes per second to the server
    std::uint64_t down_rate;  // and to the client
    std::chrono::milliseconds rtt;
    std::size_t queue;  // 0: the default
    std::size_t bytes;  // sent through it
};

std::ostream& operator<<(std::ostream& out, const LinkCase& c) {
    return out << c.up_rate << " B/s up, " << c.down_rate << " B/s down, rtt " << c.rtt.count() << " ms, queue "
               << c.queue << ", " << c.bytes << " bytes";
}

LinkConfig config_of(const LinkCase& c) {
    const std::chrono::microseconds rtt = c.rtt;
    LinkConfig config{test::link_settings(c.up_rate, rtt / 2, rtt), test::link_settings(c.down_rate, rtt / 2, rtt)};
    if (c.queue > 0) {
        config.to_server.queue = c.queue;
        config.to_client.queue = c.queue;
    }
    return config;
}

class LinkEmulatorTest : public ::testing::TestWithParam<LinkCase> {};

INSTANTIATE_TEST_SUITE_P(Links, LinkEmulatorTest,
                         ::testing::Values(LinkCase{4'000'000, 4'000'000, 20ms, 0, 300'000},
                                           LinkCase{1'000'000, 8'000'000, 10ms, 0, 150'000},
                                           // A queue of barely two chunks: the sockets are
                                           // read a little at a time.
                                           LinkCase{2'000'000, 2'000'000, 10ms, 3000, 200'000}));

// An echo through the link both ways: what comes back is what was sent,
// and the emulator counts every byte once in each direction.
TEST_P(LinkEmulatorTest, EchoesEveryByteOnceInOrder) {
    const LinkCase c = GetParam();
    TestServer server(echo);
    LinkEmulator link(server.port(), config_of(c));
    const auto sent = pattern(c.bytes, 1);

    auto client = connect_to(link.port());
    std::jthread writer([&] {
        EXPECT_TRUE(write_all(client.get(), sent));
        ::shutdown(client.get(), SHUT_WR);
    });
    const auto received = read_to_end(client.get());
    writer.join();
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "the bytes came back changed or out of order";

    // Both FINs delivered: the emulator ends the connection by itself.
    ASSERT_TRUE(wait_for_stats(link, [](const test::LinkStats& s) { return s.open == 0; }));
    const auto stats = link.stats();
    std::cout << test::format_stats(stats);
    EXPECT_EQ(stats.accepted, 1);
    EXPECT_EQ(stats.to_server.bytes_delivered, c.bytes);
    EXPECT_EQ(stats.to_client.bytes_delivered, c.bytes);
    EXPECT_GE(stats.to_server.chunks_delivered, c.bytes / test::kChunkBytes);
    EXPECT_LE(stats.to_server.queue_peak, link.config().to_server.queue);
    EXPECT_LE(stats.to_client.queue_peak, link.config().to_client.queue);
    EXPECT_EQ(stats.to_server.queued, 0u);
}

// Sent at once, the bytes come in no sooner than their serialisation at
// the rate and the one-way delay allow, and the first no sooner than a
// round trip for the connection's set-up and the delay.
TEST_P(LinkEmulatorTest, TransferTakesAtLeastItsSerialisationAndDelay) {
    const LinkCase c = GetParam();
    Sink sink;
    TestServer server([&](UniqueFd fd) { sink.handle(std::move(fd)); });
    LinkEmulator link(server.port(), config_of(c));
    auto sent = pattern(c.bytes, 2);
    sent[0] = 'a';

    const auto connecting_at = Clock::now();
    auto client = connect_to(link.port());
    const auto start = Clock::now();
    ASSERT_TRUE(write_all(client.get(), sent));
    ::shutdown(client.get(), SHUT_WR);
    const auto arrival = sink.wait_for_end('a');
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->error, 0);
    EXPECT_EQ(arrival->bytes, c.bytes);

    // Every byte was read by the emulator after `start`: the last one ends
    // its serialisation no sooner than all of them take at the rate, then
    // travels the delay (less one chunk's time, a margin for rounding).
    const auto& up = link.config().to_server;
    const double least =
        static_cast<double>(c.bytes - test::kChunkBytes) / static_cast<double>(up.rate) + seconds(up.one_way_delay);
    EXPECT_GE(seconds(arrival->last_at - start), least);
    // Nothing left before TCP's handshake would have taken its round trip.
    const auto& down = link.config().to_client;
    EXPECT_GE(arrival->first_at - connecting_at, up.one_way_delay + down.one_way_delay + up.one_way_delay);
    const auto stats = link.stats();
    std::cout << test::format_stats(stats);
    EXPECT_EQ(stats.to_server.bytes_delivered, c.bytes);
    EXPECT_GT(stats.to_server.busy_seconds, 0);
}

// A byte's echo takes at least the round trip, however small it is.
TEST_P(LinkEmulatorTest, RoundTripTakesAtLeastTheRtt) {
    const LinkCase c = GetParam();
    TestServer server(echo);
    LinkEmulator link(server.port(), config_of(c));
    auto client = connect_to(link.port());
    const auto rtt = link.config().to_server.one_way_delay + link.config().to_client.one_way_delay;
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        ASSERT_TRUE(write_all(client.get(), "x"));
        char echoed = 0;
        ASSERT_EQ(::recv(client.get(), &echoed, 1, 0), 1);
        EXPECT_EQ(echoed, 'x');
        EXPECT_GE(Clock::now() - start, rtt) << "round trip " << i;
    }
}

// The server reads up to the client's FIN, answers with the count it read
// and `reply` bytes, and closes: a FIN that overtook queued bytes would
// show as a short count, one of its own as a short reply.
TEST_P(LinkEmulatorTest, FinComesAfterTheBytesQueuedBeforeIt) {
    const LinkCase c = GetParam();
    const auto reply = pattern(100'000, 3);
    TestServer server([&](UniqueFd fd) {
        std::size_t count = 0;
        char buf[16384];
        for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) count += static_cast<std::size_t>(n);
        write_all(fd.get(), std::to_string(count) + "\n" + reply);
    });
    LinkEmulator link(server.port(), config_of(c));
    auto client = connect_to(link.port());
    ASSERT_TRUE(write_all(client.get(), pattern(c.bytes, 4)));
    ::shutdown(client.get(), SHUT_WR);
    const auto received = read_to_end(client.get());
    const auto newline = received.find('\n');
    ASSERT_NE(newline, std::string::npos) << received.size() << " bytes came back";
    EXPECT_EQ(received.substr(0, newline), std::to_string(c.bytes));
    EXPECT_TRUE(received.substr(newline + 1) == reply) << received.size() - newline - 1 << " bytes of the reply";
    ASSERT_TRUE(wait_for_stats(link, [](const test::LinkStats& s) { return s.open == 0; }));
}

// While connection A floods the link towards the server, a byte sent on
// connection B waits behind what A had queued: it arrives no sooner than
// those bytes take at the rate, plus the delay. A queue of its own would
// let it through after the delay alone.
TEST(LinkEmulator, ConnectionsShareOneQueue) {
    constexpr std::uint64_t kRate = 2'000'000;
    constexpr std::size_t kFlood = 400'000;
    Sink sink;
    TestServer server([&](UniqueFd fd) { sink.handle(std::move(fd)); });
    LinkEmulator link(server.port(), test::symmetric_link(kRate, 20ms));
    auto a = connect_to(link.port());
    auto b = connect_to(link.port());
    std::jthread flood([&] {
        EXPECT_TRUE(write_all(a.get(), std::string(kFlood, 'a')));
        ::shutdown(a.get(), SHUT_WR);
    });

    // The figures are taken after `sent_at`: B's byte is queued later
    // still, behind at least what was queued at that instant and not yet
    // serialised.
    Clock::time_point sent_at;
    std::size_t queued = 0;
    for (const auto deadline = Clock::now() + kPatience; queued < 100'000; std::this_thread::sleep_for(1ms)) {
        ASSERT_LT(Clock::now(), deadline) << "A's flood never filled the queue";
        sent_at = Clock::now();
        queued = link.stats().to_server.queued;
    }
    ASSERT_TRUE(write_all(b.get(), "b"));
    ::shutdown(b.get(), SHUT_WR);

    const auto b_arrival = sink.wait_for_end('b');
    const auto a_arrival = sink.wait_for_end('a');
    flood.join();
    ASSERT_TRUE(b_arrival);
    ASSERT_TRUE(a_arrival);
    EXPECT_EQ(b_arrival->bytes, 1u);
    EXPECT_EQ(a_arrival->bytes, kFlood);
    // All that was queued, less the chunk that was half sent, still
    // had to be serialised before B's byte.
    const auto& up = link.config().to_server;
    const double least =
        static_cast<double>(queued - test::kChunkBytes) / static_cast<double>(kRate) + seconds(up.one_way_delay);
    EXPECT_GE(seconds(b_arrival->first_at - sent_at), least) << queued << " bytes were queued";
    std::cout << test::format_stats(link.stats());
}

// A receiver that stops reading holds back its own sender only: once a
// window's worth waits for it, the emulator stops reading that sender (as
// TCP's window would stop it) instead of taking in all it sends, and the
// other connections go on through the link. When it reads again, the rest
// follows.
TEST(LinkEmulator, ReceiverThatDoesNotReadHoldsBackOnlyItsSender) {
    constexpr std::uint64_t kRate = 4'000'000;
    constexpr std::size_t kFlood = 1'000'000;
    constexpr std::size_t kOther = 400'000;
    constexpr std::size_t kQueue = 30'000;
    std::promise<void> open_gate;
    const auto gate = open_gate.get_future().share();
    Sink sink;
    TestServer server([&](UniqueFd fd) {
        char first = 0;
        if (::recv(fd.get(), &first, 1, MSG_PEEK) == 1 && first == 'a') gate.wait_for(kPatience);
        sink.handle(std::move(fd));
    });
    auto config = test::symmetric_link(kRate, 10ms);
    config.to_server.queue = kQueue;
    LinkEmulator link(server.port(), config);
    auto a = connect_to(link.port());
    auto b = connect_to(link.port());
    std::jthread flood([&] {
        EXPECT_TRUE(write_all(a.get(), std::string(kFlood, 'a')));
        ::shutdown(a.get(), SHUT_WR);
    });
    ASSERT_TRUE(wait_for_stats(link, [](const test::LinkStats& s) { return s.to_server.held > 0; }));

    // While B's bytes go through, what waits for A's receiver stays within
    // the window, and what was read before A's turn found it full: the
    // queue, the bytes on their way (the delay at the rate) and one read.
    std::jthread other([&] {
        EXPECT_TRUE(write_all(b.get(), std::string(kOther, 'b')));
        ::shutdown(b.get(), SHUT_WR);
    });
    const double on_the_way = static_cast<double>(kRate) * seconds(config.to_server.one_way_delay);
    const auto bound = test::kReceiverWindow + kQueue + static_cast<std::size_t>(on_the_way) + 16 * 1024;
    std::size_t most_held = 0;
    for (const auto deadline = Clock::now() + kPatience;; std::this_thread::sleep_for(1ms)) {
        most_held = std::max(most_held, link.stats().to_server.held);
        const auto b_so_far = sink.seen('b');
        if (b_so_far && b_so_far->ended) break;
        ASSERT_LT(Clock::now(), deadline) << "B's bytes did not get through";
    }
    EXPECT_LE(most_held, bound);
    EXPECT_GE(most_held, test::kReceiverWindow) << "A's receiver was never seen full";
    EXPECT_EQ(sink.seen('b')->bytes, kOther);

    open_gate.set_value();
    const auto a_arrival = sink.wait_for_end('a');
    ASSERT_TRUE(a_arrival);
    EXPECT_EQ(a_arrival->bytes, kFlood);
    std::cout << test::format_stats(link.stats());
}

// A reset from the client reaches the server at once, and the connection
// is gone from the emulator.
TEST(LinkEmulator, ResetEndsBothSides) {
    Sink sink;
    TestServer server([&](UniqueFd fd) { sink.handle(std::move(fd)); });
    LinkEmulator link(server.port(), test::symmetric_link(4'000'000, 10ms));
    auto client = connect_to(link.port());
    ASSERT_TRUE(write_all(client.get(), "r"));
    ASSERT_TRUE(sink.wait_for('r', [](const Arrival&) { return true; }));
    const linger hard{1, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    client.reset();
    const auto arrival = sink.wait_for_end('r');
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->error, ECONNRESET);
    ASSERT_TRUE(wait_for_stats(link, [](const test::LinkStats& s) { return s.open == 0; }));
}

// An emulator that goes away with connections open, one of them with
// bytes on the link, closes every descriptor and ends its thread.
TEST(LinkEmulator, LeavesNoDescriptorOrThreadBehind) {
    // (ThreadSanitizer's own thread starts with the first thread created.)
    std::thread([] {}).join();
    const auto fds_before = count_entries("/proc/self/fd");
    const auto threads_before = count_entries("/proc/self/task");
    {
        TestServer server(echo);
        std::vector<UniqueFd> clients;
        LinkEmulator link(server.port(), test::symmetric_link(1'000'000, 20ms));
        for (int i = 0; i < 3; ++i) clients.push_back(connect_to(link.port()));
        ASSERT_TRUE(write_all(clients[0].get(), std::string(50'000, 'x')));
        ASSERT_TRUE(wait_for_stats(
            link, [](const test::LinkStats& s) { return s.open == 3 && s.to_server.bytes_delivered > 0; }));
    }
    EXPECT_EQ(count_entries("/proc/self/fd"), fds_before);
    EXPECT_EQ(count_entries("/proc/self/task"), threads_before);
}

TEST(LinkEmulator, DefaultQueueIsTheBandwidthDelayProductAnd100Ms) {
    EXPECT_EQ(test::default_queue(1'000'000, 50ms), 150'000u);
    EXPECT_EQ(test::default_queue(250'000, 150ms), 62'500u);
    const auto link = test::symmetric_link(10'000'000, 20ms);
    EXPECT_EQ(link.to_server.one_way_delay, 10ms);
    EXPECT_EQ(link.to_client.one_way_delay, 10ms);
    EXPECT_EQ(link.to_client.queue, 1'200'000u);
}

}  // namespace
