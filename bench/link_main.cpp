// A slow network link between vondik's client and server on loopback, for
// measuring them as on a real network (the tests' LinkEmulator, as a
// program):
//
//   vondik_link --listen-port P --to-port Q --rate BYTES_PER_SEC --rtt MS
//               [--queue BYTES] [--up-rate BYTES_PER_SEC]
//
// Connections to 127.0.0.1:P (0: a free port) go to 127.0.0.1:Q through
// one shared link: --rate each way (--up-rate towards Q, if given), half
// the round trip each way, and a queue of --queue bytes each way (by
// default one bandwidth-delay product and 100 ms more at the rate).
//
// Prints the port it listens on as the first line of stdout, and a line
// describing the link; on SIGINT or SIGTERM, its own measurement of what
// the link did (one line per direction), and exits 0.

#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>

#include "support/link_emulator.hpp"

namespace {

using namespace vondik::test;

struct Options {
    int listen_port = 0;
    int to_port = 0;
    std::uint64_t rate = 0;
    std::uint64_t up_rate = 0;  // 0: --rate
    double rtt_ms = 0;
    std::size_t queue = 0;  // 0: the default
};

LinkConfig link_config(const Options& o) {
    const auto round_trip = std::chrono::microseconds(static_cast<std::int64_t>(o.rtt_ms * 1000 + 0.5));
    LinkConfig config = symmetric_link(o.rate, round_trip);
    if (o.up_rate > 0) config.to_server = link_settings(o.up_rate, config.to_server.one_way_delay, round_trip);
    if (o.queue > 0) {
        config.to_server.queue = o.queue;
        config.to_client.queue = o.queue;
    }
    return config;
}

void describe(const char* name, const LinkSettings& settings) {
    std::cout << name << " " << settings.rate << " B/s, delay "
              << static_cast<double>(settings.one_way_delay.count()) / 1000 << " ms, queue " << settings.queue << " B";
}

int run(const Options& o) {
    // Every thread, the emulator's too, leaves these signals to sigwait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    LinkEmulator link(o.to_port, link_config(o), o.listen_port);
    std::cout << link.port() << "\n";
    describe("link: to server", link.config().to_server);
    describe(", to client", link.config().to_client);
    std::cout << std::endl;

    int received = 0;
    sigwait(&stop_signals, &received);
    std::cout << format_stats(link.stats()) << std::flush;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto positive = CLI::Range(std::uint64_t{1}, std::uint64_t{100'000'000'000});
    CLI::App app{"emulated network link between a client and its server on loopback"};
    Options o;
    app.add_option("--listen-port", o.listen_port, "port to listen on, 127.0.0.1 (0: a free one)")
        ->check(CLI::Range(0, 65535));
    app.add_option("--to-port", o.to_port, "port of the server on 127.0.0.1")->required()->check(CLI::Range(1, 65535));
    app.add_option("--rate", o.rate, "bytes per second each way")->required()->check(positive);
    app.add_option("--up-rate", o.up_rate, "bytes per second towards the server (default: --rate)")->check(positive);
    app.add_option("--rtt", o.rtt_ms, "round trip in milliseconds, half each way")
        ->required()
        ->check(CLI::Range(0.0, 60000.0));
    app.add_option("--queue", o.queue, "bytes the link queues each way (default: rate x rtt + 100 ms at the rate)")
        ->check(positive);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    try {
        return run(o);
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << "\n";
        return 1;
    }
}
