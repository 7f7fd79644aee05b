// Load generator for vondik-server: opens N sessions one after another and
// holds them all, then measures keystroke echo through every one of them.
// With --bulk it instead runs one session whose shell prints a file.
//
//   vondik_load --port P --password PW --sessions N [--rounds R] [--server-pid PID]
//   vondik_load --port P --password PW --bulk FILE
//
// Prints one line of `key=value` results.

#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "measure.hpp"
#include "dial/connect.hpp"
#include "net/login.hpp"
#include "net/receive.hpp"
#include "net/send_packet.hpp"
#include "net/ws_io.hpp"
#include "received_count.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace vondik;
using Clock = std::chrono::steady_clock;
using bench::percentile;
using bench::private_kib;

struct Options {
    int port = 0;
    std::string password;
    int sessions = 100;
    int rounds = 3;
    int server_pid = 0;
    int pause_ms = 0;
    std::string bulk_file;
};

struct Session {
    net::PlainWs ws;
    crypto::TransportState transport;
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void raise_fd_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// Connects straight to the loopback address (no name resolution: the clock
// starts at the TCP connect), upgrades and logs in.
asio::awaitable<Result<Session>> open_session(const Options& o) {
    net::PlainWs ws(co_await asio::this_coro::executor);
    const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(o.port));
    auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(server, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return Error::msg(cec.message());
    auto [hec] = co_await ws.async_handshake("127.0.0.1", "/", asio::as_tuple(asio::use_awaitable));
    if (hec) co_return Error::msg(hec.message());
    ws.next_layer().upgraded();
    const net::Credentials creds{"admin", SecretString(o.password), SecretString(o.password)};
    auto transport = co_await net::log_in(ws, creds, 80, 24);
    if (!transport) co_return std::move(transport).error();
    co_return Session{std::move(ws), std::move(*transport)};
}

asio::awaitable<Result<void>> send_data(Session& s, std::string_view bytes) {
    co_return co_await net::send_data(s.ws, s.transport, bytes_of(bytes));
}

// The next packet's body; its kind in *control.
asio::awaitable<Result<std::string>> next_packet(Session& s, bool* control) {
    beast::flat_buffer buffer;
    auto packet = co_await net::read_transport_packet(s.ws, s.transport, buffer);
    if (!packet) co_return std::move(packet).error();
    if (!*packet) co_return Error::msg("stream ended");
    *control = (*packet)->kind == protocol::PacketKind::Control;
    co_return std::string(text_of((*packet)->body()));
}

asio::awaitable<int> run_sessions(Options o) {
    std::vector<Session> sessions;
    sessions.reserve(static_cast<std::size_t>(o.sessions));
    const long uss_before = o.server_pid ? private_kib(o.server_pid) : 0;

    std::vector<double> connect_us;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < o.sessions; ++i) {
        if (o.pause_ms > 0) {
            pause.expires_after(std::chrono::milliseconds(o.pause_ms));
            co_await pause.async_wait(asio::use_awaitable);
        }
        const auto t0 = Clock::now();
        auto s = co_await open_session(o);
        if (!s) {
            std::cerr << "session " << i << ": " << format_report(s.error());
            co_return 1;
        }
        connect_us.push_back(micros(Clock::now() - t0));
        sessions.push_back(std::move(*s));
    }

    // Keystroke round trips: one byte to each session in turn, waiting for
    // the terminal's echo of it.
    std::vector<double> rtt_us;
    int echoing = 0;
    for (int r = 0; r < o.rounds; ++r) {
        echoing = 0;
        for (auto& s : sessions) {
            const auto t0 = Clock::now();
            if (auto sent = co_await send_data(s, "x"); !sent) continue;
            std::string got;
            bool control = false;
            while (got.find('x') == std::string::npos) {
                auto p = co_await next_packet(s, &control);
                if (!p || control) break;
                got += *p;
            }
            if (got.find('x') == std::string::npos) continue;
            rtt_us.push_back(micros(Clock::now() - t0));
            ++echoing;
        }
    }
    const long uss_after = o.server_pid ? private_kib(o.server_pid) : 0;

    std::printf("sessions=%d echoing=%d connect_p50_us=%.0f connect_p99_us=%.0f rtt_p50_us=%.0f rtt_p99_us=%.0f",
                o.sessions, echoing, percentile(connect_us, 0.5), percentile(connect_us, 0.99), percentile(rtt_us, 0.5),
                percentile(rtt_us, 0.99));
    if (o.server_pid) {
        std::printf(" uss_before_kib=%ld uss_after_kib=%ld uss_per_session_kib=%.1f", uss_before, uss_after,
                    static_cast<double>(uss_after - uss_before) / o.sessions);
    }
    std::printf("\n");
    co_return echoing == o.sessions ? 0 : 1;
}

asio::awaitable<int> run_bulk(Options o) {
    auto s = co_await open_session(o);
    if (!s) {
        std::cerr << format_report(s.error());
        co_return 1;
    }
    const auto t0 = Clock::now();
    if (auto sent = co_await send_data(*s, "exec cat " + o.bulk_file + "\n"); !sent) co_return 1;
    std::size_t bytes = 0;
    // The library's login asks for flow control where the server offers
    // it, so the output is confirmed as the client confirms it (by count;
    // the rule's delay is left to the next packet).
    ReceivedCount received(protocol::kFlowAckRule);
    for (;;) {
        bool control = false;
        auto p = co_await next_packet(*s, &control);
        if (!p) {
            std::cerr << format_report(p.error());
            co_return 1;
        }
        if (control) break;  // Exit after all output
        bytes += p->size();
        const auto now = Clock::now();
        (void)received.received(p->size(), now);
        if (received.due(now)) {
            const protocol::ClientControl ack = protocol::Ack{received.take_ack()};
            if (auto sent = co_await net::send_encrypted_control(s->ws, s->transport, ack); !sent) co_return 1;
        }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("bulk_bytes=%zu bulk_seconds=%.3f bulk_mb_per_s=%.1f\n", bytes, secs,
                static_cast<double>(bytes) / 1e6 / secs);
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"vondik-server load generator"};
    app.add_option("--port", o.port)->required();
    app.add_option("--password", o.password)->required();
    app.add_option("--sessions", o.sessions);
    app.add_option("--rounds", o.rounds);
    app.add_option("--server-pid", o.server_pid);
    app.add_option("--pause-ms", o.pause_ms, "pause between two sessions' logins");
    app.add_option("--bulk", o.bulk_file);
    CLI11_PARSE(app, argc, argv);
    raise_fd_limit();

    auto task = o.bulk_file.empty() ? run_sessions(o) : run_bulk(o);
    return bench::run_to_status(std::move(task));
}
