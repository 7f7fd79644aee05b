#include "support/link_emulator.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <deque>
#include <future>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vondik::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The emulator's own socket buffers (the kernel doubles them): small, so
// that its queue, not the kernel's buffers, holds what waits for the link.
constexpr int kSocketBuffer = 16 * 1024;
// At most this much is read from one connection in its turn.
constexpr std::size_t kReadBytes = 16 * 1024;

constexpr std::size_t kToServer = 0;
constexpr std::size_t kToClient = 1;

// Lateness in microseconds, counted in buckets: one per microsecond below
// 1024, then 64 per power of two (about 1.6% wide).
class LatenessHistogram {
public:
    void add(Clock::duration lateness) {
        const auto us =
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(lateness).count());
        const auto v = static_cast<std::uint64_t>(us);
        ++counts_[index(v)];
        ++total_;
        max_ = std::max(max_, v);
    }

    // The p-quantile (0 to 1) by nearest rank, as bench/measure.hpp takes
    // it, to the lower edge of its bucket; the greatest is exact.
    [[nodiscard]] std::chrono::microseconds quantile(double p) const {
        if (total_ == 0) return std::chrono::microseconds(0);
        const auto rank = static_cast<std::uint64_t>(p * static_cast<double>(total_ - 1) + 0.5);
        if (rank >= total_ - 1) return max();
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < counts_.size(); ++i) {
            seen += counts_[i];
            if (seen > rank) return std::chrono::microseconds(static_cast<std::int64_t>(lower_edge(i)));
        }
        return max();
    }
    [[nodiscard]] std::chrono::microseconds max() const {
        return std::chrono::microseconds(static_cast<std::int64_t>(max_));
    }

private:
    static constexpr std::size_t kLinear = 1024;
    static constexpr std::size_t kPerOctave = 64;
    static constexpr std::size_t kOctaves = 54;  // up to 2^64 µs

    static std::size_t index(std::uint64_t v) {
        if (v < kLinear) return static_cast<std::size_t>(v);
        const auto octave = static_cast<std::size_t>(std::bit_width(v) - 1);  // 10 and up
        const auto sub = static_cast<std::size_t>((v >> (octave - 6)) & (kPerOctave - 1));
        return kLinear + (octave - 10) * kPerOctave + sub;
    }
    static std::uint64_t lower_edge(std::size_t i) {
        if (i < kLinear) return i;
        const std::size_t octave = (i - kLinear) / kPerOctave + 10;
        const std::uint64_t sub = (i - kLinear) % kPerOctave;
        return (std::uint64_t{1} << octave) + (sub << (octave - 6));
    }

    std::array<std::uint64_t, kLinear + kOctaves * kPerOctave> counts_{};
    std::uint64_t total_ = 0;
    std::uint64_t max_ = 0;
};

// Bytes of one connection on the link, or its FIN (no bytes).
struct Chunk {
    std::vector<char> bytes;
    bool fin = false;
    // It was serialised right after the one before it: the link was busy.
    bool follows_busy = false;
    Clock::duration serialisation{};
    Clock::time_point serialised_at;  // when its serialisation ends
    Clock::time_point due;            // serialised_at + the one-way delay
    std::size_t written = 0;          // bytes of it written to its socket
    bool held = false;                // it waited for a full socket
};

// One direction of one connection.
struct Side {
    bool waiting_readable = false;  // a wait on the source is pending
    bool ready = false;             // in the link's turn list
    bool paused = false;            // its outbox is over kReceiverWindow
    bool read_ended = false;        // the source's FIN is queued
    bool waiting_writable = false;  // a wait on the destination is pending
    bool shut = false;              // the FIN was delivered
    std::deque<Chunk> outbox;       // delivered by the link, not yet written
    std::size_t outbox_bytes = 0;
};

struct Connection {
    explicit Connection(asio::io_context& ioc) : client(ioc), server(ioc), setup(ioc) {}

    tcp::socket client;
    tcp::socket server;
    asio::steady_timer setup;  // TCP's handshake: one round trip
    std::array<Side, 2> sides;
    bool ended = false;

    tcp::socket& from(std::size_t d) { return d == kToServer ? client : server; }
    tcp::socket& to(std::size_t d) { return d == kToServer ? server : client; }
};

struct QueuedChunk {
    std::shared_ptr<Connection> connection;
    Chunk chunk;
};

// What a direction measured of its deliveries.
struct Deliveries {
    std::uint64_t bytes = 0;
    std::uint64_t chunks = 0;
    std::uint64_t held = 0;
    LatenessHistogram lateness;
    LatenessHistogram own_lateness;  // of the chunks that were not held
    // Busy periods ended so far, and the one going on.
    double busy_seconds = 0;
    std::uint64_t busy_bytes = 0;
    bool in_period = false;
    Clock::time_point period_start;
    Clock::time_point period_last;
    std::uint64_t period_bytes = 0;

    // The first of a chunk's bytes reached its socket at `at`.
    void started(const Chunk& chunk, Clock::time_point at) {
        ++chunks;
        lateness.add(at - chunk.due);
        if (chunk.held) {
            ++held;
        } else {
            own_lateness.add(at - chunk.due);
        }
        const auto size = static_cast<std::uint64_t>(chunk.bytes.size());
        if (!chunk.follows_busy || !in_period) {
            end_period();
            in_period = true;
            period_start = at - chunk.serialisation;
            period_last = at;
            period_bytes = size;
            return;
        }
        period_last = std::max(period_last, at);
        period_bytes += size;
    }

    void end_period() {
        if (!in_period) return;
        busy_seconds += std::chrono::duration<double>(period_last - period_start).count();
        busy_bytes += period_bytes;
        in_period = false;
    }
};

// One direction of the link: its queue, its rate limiter and what it
// measured. `chunks` holds everything on the link in order: the first
// `serialised` have left the queue and are on their way (their delay), the
// rest wait in the queue.
struct Direction {
    explicit Direction(asio::io_context& ioc) : timer(ioc) {}

    LinkSettings settings;
    std::deque<QueuedChunk> chunks;
    std::size_t serialised = 0;
    std::size_t queued_bytes = 0;
    std::size_t queue_peak = 0;
    Clock::time_point last_serialised_at;           // the end of the last chunk's serialisation
    std::deque<std::shared_ptr<Connection>> turns;  // connections with bytes to read, in turn
    asio::steady_timer timer;
    bool timer_armed = false;
    Clock::time_point timer_at;  // when it is set to go off
    std::uint64_t timer_round = 0;
    Deliveries deliveries;

    [[nodiscard]] bool has_room() const { return queued_bytes + kChunkBytes <= settings.queue; }

    // Takes the chunks whose serialisation has ended by `now` out of the
    // queue (they are on their way).
    void count_serialised(Clock::time_point now) {
        while (serialised < chunks.size() && chunks[serialised].chunk.serialised_at <= now) {
            queued_bytes -= chunks[serialised].chunk.bytes.size();
            ++serialised;
        }
    }

    [[nodiscard]] Clock::duration serialisation(std::size_t bytes) const {
        return std::chrono::nanoseconds(
            static_cast<std::int64_t>(static_cast<double>(bytes) * 1e9 / static_cast<double>(settings.rate) + 0.5));
    }

    [[nodiscard]] DirectionStats stats() const {
        DirectionStats s;
        s.bytes_delivered = deliveries.bytes;
        s.chunks_delivered = deliveries.chunks;
        Deliveries closed = deliveries;
        closed.end_period();
        s.busy_seconds = closed.busy_seconds;
        s.delivered_rate = closed.busy_seconds > 0 ? static_cast<double>(closed.busy_bytes) / closed.busy_seconds : 0;
        s.lateness_p50 = deliveries.lateness.quantile(0.5);
        s.lateness_p99 = deliveries.lateness.quantile(0.99);
        s.lateness_max = deliveries.lateness.max();
        s.own_lateness_p99 = deliveries.own_lateness.quantile(0.99);
        s.own_lateness_max = deliveries.own_lateness.max();
        s.chunks_held_by_receiver = deliveries.held;
        s.queue_peak = queue_peak;
        s.queued = queued_bytes;
        return s;
    }
};

LinkSettings checked(LinkSettings settings, const char* name) {
    if (settings.rate == 0) throw std::invalid_argument(std::string("link rate ") + name + " must be above 0");
    if (settings.one_way_delay.count() < 0) {
        throw std::invalid_argument(std::string("link delay ") + name + " must not be negative");
    }
    settings.queue = std::max(settings.queue, kChunkBytes);
    return settings;
}

template <class Socket>
void small_buffers(Socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
}

std::string format_bytes_per_second(double rate) {
    char text[32];
    if (rate >= 1e6) {
        std::snprintf(text, sizeof text, "%.3f MB/s", rate / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.1f kB/s", rate / 1e3);
    }
    return text;
}

std::string format_duration(std::chrono::microseconds d) {
    char text[32];
    if (d.count() < 1000) {
        std::snprintf(text, sizeof text, "%lld µs", static_cast<long long>(d.count()));
    } else {
        std::snprintf(text, sizeof text, "%.2f ms", static_cast<double>(d.count()) / 1e3);
    }
    return text;
}

std::string format_direction(const char* name, const DirectionStats& s) {
    char text[640];
    std::snprintf(
        text, sizeof text,
        "%s: %llu bytes in %llu chunks, %s over %.3f s busy, lateness p50 %s p99 %s max %s, "
        "%llu chunks held by a full receiver (the others: lateness p99 %s max %s), "
        "queue peak %zu B, queued now %zu B",
        name, static_cast<unsigned long long>(s.bytes_delivered), static_cast<unsigned long long>(s.chunks_delivered),
        format_bytes_per_second(s.delivered_rate).c_str(), s.busy_seconds, format_duration(s.lateness_p50).c_str(),
        format_duration(s.lateness_p99).c_str(), format_duration(s.lateness_max).c_str(),
        static_cast<unsigned long long>(s.chunks_held_by_receiver), format_duration(s.own_lateness_p99).c_str(),
        format_duration(s.own_lateness_max).c_str(), s.queue_peak, s.queued);
    return text;
}

}  // namespace

std::size_t default_queue(std::uint64_t rate, std::chrono::microseconds round_trip) {
    const auto micros = static_cast<std::uint64_t>(std::max<std::int64_t>(0, round_trip.count())) + 100'000;
    return std::max(kChunkBytes, static_cast<std::size_t>(rate * micros / 1'000'000));
}

LinkSettings link_settings(std::uint64_t rate, std::chrono::microseconds one_way_delay,
                           std::chrono::microseconds round_trip) {
    return LinkSettings{rate, one_way_delay, default_queue(rate, round_trip)};
}

LinkConfig symmetric_link(std::uint64_t rate, std::chrono::microseconds round_trip) {
    const auto one_way = round_trip / 2;
    return LinkConfig{link_settings(rate, one_way, round_trip), link_settings(rate, round_trip - one_way, round_trip)};
}

std::string format_stats(const LinkStats& stats) {
    return format_direction("to server", stats.to_server) + "\n" + format_direction("to client", stats.to_client) +
           "\n";
}

struct LinkEmulator::State {
    State(int upstream, LinkConfig link)
            : config(link), upstream_port(upstream), directions{Direction(ioc), Direction(ioc)} {
        directions[kToServer].settings = config.to_server;
        directions[kToClient].settings = config.to_client;
    }

    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    tcp::acceptor acceptor{ioc};
    LinkConfig config;
    int upstream_port = 0;
    int port = 0;
    std::array<Direction, 2> directions;
    std::unordered_set<std::shared_ptr<Connection>> connections;
    int accepted = 0;
    std::array<char, kReadBytes> buffer{};
    std::thread thread;

    // Runs `f` on the emulator's thread and returns once it has.
    template <class F>
    void on_thread(F f) {
        std::promise<void> done;
        asio::post(ioc, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    void accept_next() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;  // the acceptor closed
            ++accepted;
            set_up(std::move(socket));
            accept_next();
        });
    }

    void set_up(tcp::socket client) {
        auto c = std::make_shared<Connection>(ioc);
        c->client = std::move(client);
        connections.insert(c);
        boost::system::error_code ec;
        small_buffers(c->client);
        c->client.set_option(tcp::no_delay(true), ec);
        // The upstream socket's buffers are set before connecting, for the
        // window it announces.
        c->server.open(tcp::v4(), ec);
        if (ec) {
            end(c, true);
            return;
        }
        small_buffers(c->server);
        c->server.set_option(tcp::no_delay(true), ec);
        // The client's connect returned at once; over the link its SYN and
        // the SYN-ACK would have taken a round trip before its first byte
        // could leave: nothing is forwarded until then.
        c->setup.expires_after(config.to_server.one_way_delay + config.to_client.one_way_delay);
        c->setup.async_wait([this, c](boost::system::error_code tec) {
            if (tec || c->ended) return;
            connect_upstream(c);
        });
    }

    void connect_upstream(const std::shared_ptr<Connection>& c) {
        const tcp::endpoint upstream(asio::ip::address_v4::loopback(), static_cast<unsigned short>(upstream_port));
        c->server.async_connect(upstream, [this, c](boost::system::error_code cec) {
            if (c->ended) return;
            if (cec) {
                end(c, true);
                return;
            }
            boost::system::error_code ignored;
            c->client.non_blocking(true, ignored);
            c->server.non_blocking(true, ignored);
            for (std::size_t d : {kToServer, kToClient}) wait_readable(c, d);
        });
    }

    // Ends a connection on both sides at once: with a reset (linger 0), or
    // by closing (both directions were shut down already).
    void end(const std::shared_ptr<Connection>& c, bool with_reset) {
        if (c->ended) return;
        c->ended = true;
        boost::system::error_code ignored;
        for (tcp::socket* s : {&c->client, &c->server}) {
            if (with_reset && s->is_open()) s->set_option(asio::socket_base::linger(true, 0), ignored);
            s->close(ignored);
        }
        c->setup.cancel();
        for (Side& side : c->sides) {
            side.outbox.clear();
            side.outbox_bytes = 0;
        }
        connections.erase(c);
    }

    void wait_readable(const std::shared_ptr<Connection>& c, std::size_t d) {
        Side& side = c->sides[d];
        if (c->ended || side.waiting_readable || side.ready || side.read_ended) return;
        side.waiting_readable = true;
        c->from(d).async_wait(tcp::socket::wait_read, [this, c, d](boost::system::error_code ec) {
            c->sides[d].waiting_readable = false;
            if (ec || c->ended) return;
            take_turn(c, d);
            fill(d);
        });
    }

    void take_turn(const std::shared_ptr<Connection>& c, std::size_t d) {
        Side& side = c->sides[d];
        if (side.ready) return;
        side.ready = true;
        directions[d].turns.push_back(c);
    }

    // Reads the connections in turn while the queue has room for a chunk.
    void fill(std::size_t d) {
        Direction& link = directions[d];
        link.count_serialised(Clock::now());
        while (!link.turns.empty() && link.has_room()) {
            auto c = std::move(link.turns.front());
            link.turns.pop_front();
            Side& side = c->sides[d];
            side.ready = false;
            if (c->ended || side.read_ended) continue;
            if (side.outbox_bytes >= kReceiverWindow) {
                side.paused = true;
                continue;
            }
            const std::size_t room = std::min(link.settings.queue - link.queued_bytes, buffer.size());
            boost::system::error_code ec;
            const std::size_t n = c->from(d).read_some(asio::buffer(buffer.data(), room), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                wait_readable(c, d);
            } else if (ec == asio::error::eof) {
                queue_fin(c, d);
            } else if (ec) {
                end(c, true);
            } else {
                queue_bytes(c, d, n);
                take_turn(c, d);
            }
        }
        schedule(d);
    }

    void queue_bytes(const std::shared_ptr<Connection>& c, std::size_t d, std::size_t n) {
        Direction& link = directions[d];
        const auto now = Clock::now();
        link.count_serialised(now);
        for (std::size_t offset = 0; offset < n; offset += kChunkBytes) {
            const std::size_t size = std::min(kChunkBytes, n - offset);
            Chunk chunk;
            chunk.bytes.assign(buffer.data() + offset, buffer.data() + offset + size);
            chunk.follows_busy = link.last_serialised_at >= now;
            chunk.serialisation = link.serialisation(size);
            chunk.serialised_at = std::max(now, link.last_serialised_at) + chunk.serialisation;
            chunk.due = chunk.serialised_at + link.settings.one_way_delay;
            link.last_serialised_at = chunk.serialised_at;
            link.queued_bytes += size;
            link.chunks.push_back(QueuedChunk{c, std::move(chunk)});
        }
        link.queue_peak = std::max(link.queue_peak, link.queued_bytes);
    }

    // The FIN takes no time on the link, and goes after what is queued.
    void queue_fin(const std::shared_ptr<Connection>& c, std::size_t d) {
        Direction& link = directions[d];
        c->sides[d].read_ended = true;
        Chunk chunk;
        chunk.fin = true;
        chunk.serialised_at = std::max(Clock::now(), link.last_serialised_at);
        chunk.due = chunk.serialised_at + link.settings.one_way_delay;
        link.chunks.push_back(QueuedChunk{c, std::move(chunk)});
    }

    // Wakes up at the next delivery, or sooner at the next serialisation
    // end if a connection waits for room in the queue. A chunk queued
    // behind chunks on their way ends its serialisation before they are
    // due: the timer is then set earlier.
    void schedule(std::size_t d) {
        Direction& link = directions[d];
        if (link.chunks.empty()) return;
        auto next = link.chunks.front().chunk.due;
        if (!link.turns.empty() && link.serialised < link.chunks.size()) {
            next = std::min(next, link.chunks[link.serialised].chunk.serialised_at);
        }
        if (link.timer_armed && link.timer_at <= next) return;
        // Setting the time cancels a wait still pending: its handler, of an
        // older round, does nothing.
        const auto round = ++link.timer_round;
        link.timer_armed = true;
        link.timer_at = next;
        link.timer.expires_at(next);
        link.timer.async_wait([this, d, round](boost::system::error_code ec) {
            Direction& l = directions[d];
            if (round != l.timer_round) return;
            l.timer_armed = false;
            if (!ec) advance(d);
        });
    }

    void advance(std::size_t d) {
        Direction& link = directions[d];
        const auto now = Clock::now();
        link.count_serialised(now);
        std::vector<std::shared_ptr<Connection>> delivered_to;
        while (link.serialised > 0 && link.chunks.front().chunk.due <= now) {
            QueuedChunk q = std::move(link.chunks.front());
            link.chunks.pop_front();
            --link.serialised;
            if (q.connection->ended) continue;
            Side& side = q.connection->sides[d];
            q.chunk.held = side.waiting_writable || !side.outbox.empty();
            side.outbox_bytes += q.chunk.bytes.size();
            side.outbox.push_back(std::move(q.chunk));
            if (delivered_to.empty() || delivered_to.back() != q.connection) {
                delivered_to.push_back(std::move(q.connection));
            }
        }
        for (const auto& c : delivered_to) flush(c, d);
        fill(d);
        schedule(d);
    }

    // Writes what the link delivered to the destination socket, as much as
    // it takes; the FIN once everything before it is written.
    void flush(const std::shared_ptr<Connection>& c, std::size_t d) {
        Side& side = c->sides[d];
        if (c->ended || side.waiting_writable) return;
        Deliveries& deliveries = directions[d].deliveries;
        while (!side.outbox.empty()) {
            Chunk& chunk = side.outbox.front();
            if (chunk.fin) {
                side.outbox.pop_front();
                deliver_fin(c, d);
                return;
            }
            boost::system::error_code ec;
            const auto at = Clock::now();
            const std::size_t n = c->to(d).write_some(
                asio::buffer(chunk.bytes.data() + chunk.written, chunk.bytes.size() - chunk.written), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                if (chunk.written == 0) chunk.held = true;
                wait_writable(c, d);
                return;
            }
            if (ec) {
                end(c, true);
                return;
            }
            if (chunk.written == 0 && n > 0) deliveries.started(chunk, at);
            chunk.written += n;
            deliveries.bytes += n;
            side.outbox_bytes -= n;
            if (chunk.written == chunk.bytes.size()) side.outbox.pop_front();
        }
        if (side.paused && side.outbox_bytes < kReceiverWindow) {
            side.paused = false;
            take_turn(c, d);
            fill(d);
        }
    }

    void wait_writable(const std::shared_ptr<Connection>& c, std::size_t d) {
        c->sides[d].waiting_writable = true;
        c->to(d).async_wait(tcp::socket::wait_write, [this, c, d](boost::system::error_code ec) {
            c->sides[d].waiting_writable = false;
            if (ec || c->ended) return;
            flush(c, d);
        });
    }

    // Shuts the destination down for sending; once both directions are,
    // the connection is over.
    void deliver_fin(const std::shared_ptr<Connection>& c, std::size_t d) {
        Side& side = c->sides[d];
        side.shut = true;
        boost::system::error_code ec;
        c->to(d).shutdown(tcp::socket::shutdown_send, ec);
        if (ec) {
            end(c, true);
            return;
        }
        if (c->sides[kToServer].shut && c->sides[kToClient].shut) end(c, false);
    }

    void stop() {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        while (!connections.empty()) {
            const auto c = *connections.begin();  // end() erases it from the set
            end(c, true);
        }
        for (Direction& link : directions) {
            link.timer.cancel();
            link.chunks.clear();
            link.turns.clear();
        }
        work.reset();
        ioc.stop();
    }
};

LinkEmulator::LinkEmulator(int upstream_port, LinkConfig config, int listen_port)
        : state_(std::make_unique<State>(upstream_port, LinkConfig{checked(config.to_server, "to the server"),
                                                                   checked(config.to_client, "to the client")})) {
    const tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(listen_port));
    auto& acceptor = state_->acceptor;
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // Accepted sockets take their buffers from the listening one, before
    // the handshake settles the window.
    if (!ec) small_buffers(acceptor);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(listen_port) + ": " + ec.message());
    state_->port = acceptor.local_endpoint().port();
    state_->accept_next();
    state_->thread = std::thread([state = state_.get()] { state->ioc.run(); });
}

LinkEmulator::~LinkEmulator() {
    asio::post(state_->ioc, [state = state_.get()] { state->stop(); });
    state_->thread.join();
}

int LinkEmulator::port() const { return state_->port; }

const LinkConfig& LinkEmulator::config() const { return state_->config; }

LinkStats LinkEmulator::stats() const {
    LinkStats s;
    state_->on_thread([&] {
        const auto now = Clock::now();
        for (Direction& link : state_->directions) link.count_serialised(now);
        s.to_server = state_->directions[kToServer].stats();
        s.to_client = state_->directions[kToClient].stats();
        s.accepted = state_->accepted;
        s.open = static_cast<int>(state_->connections.size());
        for (const auto& c : state_->connections) {
            s.to_server.held += c->sides[kToServer].outbox_bytes;
            s.to_client.held += c->sides[kToClient].outbox_bytes;
        }
    });
    return s;
}

}  // namespace vondik::test
