#pragma once
// A TCP forwarder on loopback that behaves like a slow network link between
// the clients and the server: in each direction a rate, a one-way delay and
// a router's queue. The link is shared: every connection through one
// emulator goes through the same queue and the same rate limiter per
// direction, as several TCP connections over one physical link do, so a
// session's bytes wait behind those another session queued first.
//
// Per direction, bytes read from a connection are cut into chunks of at
// most kChunkBytes, tagged with their connection and appended to the
// queue while it has room for a whole chunk; when it is full the sockets
// are not read (their senders see TCP's own back-pressure), and when room
// comes back the connections are read in turn. The queue is served at the
// rate, one chunk after another (n bytes take n / rate), and each chunk is
// written to its destination `one_way_delay` after its serialisation ends.
// A connection's bytes keep their order; nothing is dropped.
//
// A new connection forwards nothing for one round trip (the client's
// connect returns at once, where TCP's handshake would take that long), then
// the emulator connects upstream. A clean close (FIN) travels the link
// behind the bytes queued before it and then shuts down that direction; a
// reset closes both sides at once.
// It runs on a thread of its own, and measures itself (stats()).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vondik::test {

// The largest chunk the link carries at once, about one Ethernet packet.
inline constexpr std::size_t kChunkBytes = 1500;

// Bytes of one connection that the link delivered but its destination
// socket has not taken yet (a receiver that does not read): past this, its
// sender is not read until they drain, as a receive window would stop it.
inline constexpr std::size_t kReceiverWindow = 64 * 1024;

// One direction of the link.
struct LinkSettings {
    std::uint64_t rate = 0;  // bytes per second
    std::chrono::microseconds one_way_delay{0};
    std::size_t queue = 0;  // bytes the router holds; at least kChunkBytes
};

// A router's buffer for a link: one bandwidth-delay product (rate × round
// trip) and 100 ms more at the rate.
[[nodiscard]] std::size_t default_queue(std::uint64_t rate, std::chrono::microseconds round_trip);

// One direction with the default queue for a link of that round trip.
[[nodiscard]] LinkSettings link_settings(std::uint64_t rate, std::chrono::microseconds one_way_delay,
                                         std::chrono::microseconds round_trip);

struct LinkConfig {
    LinkSettings to_server;  // from the clients to the upstream port
    LinkSettings to_client;
};

// The same rate both ways, half the round trip in each, default queues.
[[nodiscard]] LinkConfig symmetric_link(std::uint64_t rate, std::chrono::microseconds round_trip);

// What one direction did, as the emulator measured it.
struct DirectionStats {
    std::uint64_t bytes_delivered = 0;  // written to the destination sockets
    std::uint64_t chunks_delivered = 0;
    // The rate at which bytes left the link while it was busy, on the
    // times the chunks were actually written: the bytes of each busy period
    // (chunks serialised back to back) over the time from the first one's
    // delivery, less its own serialisation time, to the last one's;
    // summed over the periods.
    double busy_seconds = 0;
    double delivered_rate = 0;  // bytes per second over busy_seconds; 0 before any
    // How much later than intended each chunk was written: the time its
    // first byte went into the destination socket, less the end of its
    // serialisation and the one-way delay. To 1 µs up to 1 ms, to about
    // 1.6% above (rounded down).
    std::chrono::microseconds lateness_p50{0};
    std::chrono::microseconds lateness_p99{0};
    std::chrono::microseconds lateness_max{0};
    // Chunks that found their destination socket full (a receiver not
    // reading): their lateness counts that wait too. The lateness of the
    // others is the emulator's own.
    std::uint64_t chunks_held_by_receiver = 0;
    std::chrono::microseconds own_lateness_p99{0};
    std::chrono::microseconds own_lateness_max{0};
    std::size_t queue_peak = 0;  // the most bytes queued at once
    std::size_t queued = 0;      // bytes queued now
    std::size_t held = 0;        // delivered, waiting now for full receivers
};

struct LinkStats {
    DirectionStats to_server;
    DirectionStats to_client;
    int accepted = 0;  // connections accepted so far
    int open = 0;      // connections not yet ended on both sides
};

// One line per direction, e.g.
//   "to server: 4999936 bytes in 4465 chunks, 1.000 MB/s over 5.000 s busy,
//    lateness p50 44 µs p99 3.17 ms max 6.99 ms, 188 chunks held by a full
//    receiver (the others: lateness p99 95 µs max 450 µs), queue peak
//    150000 B, queued now 0 B"
[[nodiscard]] std::string format_stats(const LinkStats& stats);

class LinkEmulator {
public:
    // Listens on 127.0.0.1:`listen_port` (0: a free port) and forwards every
    // connection to 127.0.0.1:`upstream_port` over the link `config`.
    // Throws std::invalid_argument for a rate of 0 or a negative delay, and
    // std::runtime_error when it cannot listen.
    LinkEmulator(int upstream_port, LinkConfig config, int listen_port = 0);
    // Closes every connection (a reset on both sides) and stops the thread.
    ~LinkEmulator();
    LinkEmulator(const LinkEmulator&) = delete;
    LinkEmulator& operator=(const LinkEmulator&) = delete;

    [[nodiscard]] int port() const;
    [[nodiscard]] std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/"; }
    [[nodiscard]] const LinkConfig& config() const;

    // Taken on the emulator's thread, so consistent at one instant.
    [[nodiscard]] LinkStats stats() const;

    struct State;  // the emulator's thread, link and connections

private:
    std::unique_ptr<State> state_;
};

}  // namespace vondik::test
