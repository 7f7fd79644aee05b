// Figures for resumable sessions, against a running vondik-server (started
// by bench/resume.sh), with the client's own relay in this process:
//
//   vondik_resume --port P --password PW --latency BREAKS
//       the network goes away (the connection reset, new connections
//       black-holed) for 0.5 to 2 s, BREAKS times; the time from its return
//       to the first byte of output that arrives
//   vondik_resume --port P --password PW --bulk FILE --server-pid PID [--resume]
//       one session's shell prints FILE: throughput, and CPU time of client
//       and server per MB
//   vondik_resume --port P --password PW --detached N --server-pid PID [--fill] [--base]
//       N resumable sessions left detached (with --fill, each with its bound
//       of unconfirmed output), or with --base N sessions that are not
//       resumable, kept connected: the server's private memory per session
//
// Prints one line of `key=value` results.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "measure.hpp"
#include "net/connect.hpp"
#include "net/login.hpp"
#include "net/send_packet.hpp"
#include "relay.hpp"
#include "support/fault_proxy.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace vondik;
using Clock = std::chrono::steady_clock;
using bench::percentile;
using bench::private_kib;
using namespace std::chrono_literals;

struct Options {
    int port = 0;
    std::string password;
    int breaks = 0;
    std::string bulk_file;
    bool resume = false;
    int detached = 0;
    bool fill = false;
    bool base = false;
    int server_pid = 0;
};

// CPU time (user + system) of a process, from /proc/PID/stat.
double cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double self_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The client's relay on two pipes, on a thread of its own.
class Client {
public:
    Client(std::string url, const Options& o) {
        if (::pipe2(input_, O_CLOEXEC) != 0 || ::pipe2(output_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        auto task = run(std::move(url), o);
        asio::co_spawn(ioc_, std::move(task), [this](std::exception_ptr, Result<void> r) {
            ok_ = static_cast<bool>(r);
            if (!r) error_ = std::string(r.error().message());
            ::close(output_[1]);
        });
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~Client() {
        ::close(input_[1]);
        thread_.join();
    }
    void type(const std::string& text) {
        if (::write(input_[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("write");
        }
    }
    // Reads output until `needle` appears in the last bytes read or the
    // output ends; calls `seen(bytes)` with each read.
    template <class F>
    bool read_until(const std::string& needle, F seen) {
        std::string tail;
        std::vector<char> buffer(65536);
        for (;;) {
            const ssize_t n = ::read(output_[0], buffer.data(), buffer.size());
            if (n <= 0) return false;
            seen(static_cast<std::size_t>(n));
            tail.append(buffer.data(), static_cast<std::size_t>(n));
            if (tail.find(needle) != std::string::npos) return true;
            if (tail.size() > needle.size()) tail.erase(0, tail.size() - needle.size());
        }
    }
    // Reads whatever output is there now, without waiting.
    void drain() {
        std::vector<char> buffer(65536);
        for (;;) {
            pollfd p{output_[0], POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return;
            if (::read(output_[0], buffer.data(), buffer.size()) <= 0) return;
        }
    }
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    asio::awaitable<Result<void>> run(std::string url, Options o) {
        auto credentials = std::make_shared<const net::Credentials>(
            net::Credentials{"admin", SecretString(o.password), SecretString(o.password)});
        const auto started = Clock::now();
        auto connection = co_await net::connect(url, net::TlsTrust{});
        if (!connection) co_return std::move(connection).error();
        auto& ws = std::get<net::PlainWs>(connection->ws);
        // Named first: GCC 12 (CONTRIBUTING).
        const net::LoginRequest request{o.resume, std::nullopt};
        auto logged_in = co_await net::log_in(ws, *credentials, 80, 24, request);
        if (!logged_in) co_return std::move(logged_in).error();
        const client::TerminalIo io{input_[0], output_[1], [] { return std::optional(client::TerminalSize{80, 24}); }};
        client::Reconnection how{url, net::TlsTrust{}, credentials,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)};
        auto ended = co_await client::run_terminal<net::PlainWs>(std::move(*connection), std::move(*logged_in),
                                                                 {80, 24}, how, io, {});
        if (!ended) co_return std::move(ended).error();
        // As the program does: the server's Exit text after the output.
        if (ended->exit_message) co_return client::write_exit_message(output_[1], *ended->exit_message);
        co_return Result<void>{};
    }

    asio::io_context ioc_{1};
    int input_[2]{-1, -1};
    int output_[2]{-1, -1};
    std::thread thread_;
    bool ok_ = false;
    std::string error_;
};

int latency(const Options& o) {
    test::FaultProxy proxy(o.port);
    Options with = o;
    with.resume = true;
    Client client(proxy.url(), with);
    // Output all the time, so bytes wait for the client whenever it is away.
    client.type("while :; do echo tick; sleep 0.01; done\n");
    if (!client.read_until("tick", [](std::size_t) {})) return 1;
    std::mt19937 random(7);
    std::vector<double> ms;
    for (int i = 0; i < o.breaks; ++i) {
        proxy.set_offline(true);
        proxy.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 2000)(random)));
        // Nothing arrives while the client is away: what the pipe holds now
        // came before the break.
        client.drain();
        proxy.set_offline(false);
        const auto back_at = Clock::now();
        Clock::time_point first_at;
        bool first = true;
        if (!client.read_until("tick", [&](std::size_t) {
                if (std::exchange(first, false)) first_at = Clock::now();
            })) {
            std::cerr << "client ended: " << client.error() << "\n";
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(first_at - back_at).count());
    }
    std::printf("breaks=%zu p50_ms=%.0f p99_ms=%.0f max_ms=%.0f\n", ms.size(), percentile(ms, 0.5),
                percentile(ms, 0.99), percentile(ms, 1.0));
    return 0;
}

int bulk(const Options& o) {
    Client client("ws://127.0.0.1:" + std::to_string(o.port) + "/", o);
    client.type("echo re''ady\n");
    if (!client.read_until("ready", [](std::size_t) {})) return 1;
    std::size_t bytes = 0;
    const double client_cpu = self_cpu_seconds(), server_cpu = cpu_seconds(o.server_pid);
    const auto start = Clock::now();
    client.type("cat " + o.bulk_file + "; exit\n");
    if (!client.read_until("terminal exited", [&](std::size_t n) { bytes += n; })) return 1;
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("resume=%d mb=%.1f mb_per_s=%.1f client_cpu_ms_per_mb=%.2f server_cpu_ms_per_mb=%.2f\n",
                o.resume ? 1 : 0, mb, mb / secs, (self_cpu_seconds() - client_cpu) * 1000 / mb,
                (cpu_seconds(o.server_pid) - server_cpu) * 1000 / mb);
    return 0;
}

// Logs in, asking for a resumable session unless `base`, and (with `fill`)
// starts a shell command that prints more than the bound. A resumable
// session's connection is then dropped without a byte read; a base
// session's is kept in `held`, since its end would end the session.
asio::awaitable<Result<void>> open_and_leave(int port, std::string password, bool base, bool fill,
                                             std::vector<net::ClientConnection>& held) {
    auto connection = co_await net::connect("ws://127.0.0.1:" + std::to_string(port) + "/", net::TlsTrust{});
    if (!connection) co_return std::move(connection).error();
    auto& ws = std::get<net::PlainWs>(connection->ws);
    const net::Credentials creds{"admin", SecretString(password), SecretString(password)};
    // Named first: GCC 12 (CONTRIBUTING).
    const net::LoginRequest request{!base, std::nullopt};
    auto logged_in = co_await net::log_in(ws, creds, 80, 24, request);
    if (!logged_in) co_return std::move(logged_in).error();
    if (!base && !logged_in->resume) co_return Error::msg("the server offers no resumable sessions");
    if (fill) {
        const std::string command = "head -c 4000000 /dev/zero | tr '\\0' x\n";
        if (auto s = co_await net::send_data(ws, logged_in->transport, bytes_of(command)); !s) co_return s;
        asio::steady_timer timer(co_await asio::this_coro::executor, 1500ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    if (base) {
        held.push_back(std::move(*connection));
    } else {
        net::close_now(beast::get_lowest_layer(ws));
    }
    co_return Result<void>{};
}

int sessions_memory(const Options& o) {
    const long before = private_kib(o.server_pid);
    asio::io_context ioc(1);
    std::vector<net::ClientConnection> held;
    held.reserve(static_cast<std::size_t>(o.detached));
    int failed = 0;
    for (int i = 0; i < o.detached; ++i) {
        auto task = open_and_leave(o.port, o.password, o.base, o.fill, held);
        asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr, Result<void> r) {
            if (!r) {
                ++failed;
                std::cerr << r.error().message() << "\n";
            }
        });
    }
    ioc.run();
    std::this_thread::sleep_for(1s);  // the server notices every drop
    const long after = private_kib(o.server_pid);
    std::printf("sessions=%d failed=%d base=%d fill=%d server_uss_per_session_kib=%.1f\n", o.detached, failed,
                o.base ? 1 : 0, o.fill ? 1 : 0, static_cast<double>(after - before) / o.detached);
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"resumable session figures"};
    Options o;
    app.add_option("--port", o.port)->required();
    app.add_option("--password", o.password)->required();
    app.add_option("--latency", o.breaks);
    app.add_option("--bulk", o.bulk_file);
    app.add_flag("--resume", o.resume);
    app.add_option("--detached", o.detached);
    app.add_flag("--fill", o.fill);
    app.add_flag("--base", o.base, "sessions that are not resumable, kept connected");
    app.add_option("--server-pid", o.server_pid);
    CLI11_PARSE(app, argc, argv);
    if (o.breaks > 0) return latency(o);
    if (!o.bulk_file.empty()) return bulk(o);
    if (o.detached > 0) return sessions_memory(o);
    std::cerr << "nothing to do\n";
    return 2;
}
