#include "reconnect.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <random>

// GCC 12's false -Wmismatched-new-delete on coroutine frames (CONTRIBUTING).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vondik::client {
namespace {

namespace beast = boost::beast;
using asio::as_tuple;
using asio::use_awaitable;
using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

}  // namespace

clock::time_point give_up_at(clock::time_point last_heard, clock::time_point noticed, const ServerKeeps& server) {
    return std::max(noticed, last_heard + 3 * server.keepalive + server.window);
}

std::chrono::milliseconds retry_delay(unsigned attempt, clock::duration away) {
    const auto cap = away < kEarlyRetries ? kEarlyMaxRetry : kMaxRetry;
    // 50 ms << 6 is already past either cap.
    return std::min(kFirstRetry * (1 << std::min(attempt, 6U)), cap);
}

namespace {

std::chrono::milliseconds step_limit(std::chrono::milliseconds first) {
    return std::clamp(first * 3 / 2 + 100ms, kMinAttemptLimit, kMaxAttemptLimit);
}

}  // namespace

AttemptLimits::AttemptLimits(std::chrono::milliseconds first_login, std::chrono::milliseconds first_connect) {
    if (first_login.count() <= 0) {
        connect_ = log_in_ = kUnknownAttemptLimit;
        return;
    }
    // Without the connection's own time, half the log-in's: TCP and the
    // upgrade are two of its four round trips.
    const auto connecting = first_connect.count() > 0 ? std::min(first_connect, first_login) : first_login / 2;
    connect_ = step_limit(connecting);
    log_in_ = step_limit(first_login - connecting);
}

void AttemptLimits::timed_out(Step step, clock::duration away) {
    // A connection that hangs early on: most likely the path measured, and
    // still away.
    if (step == Step::Connect && away < kEarlyRetries) return;
    connect_ = std::min(connect_ * 5 / 4, kMaxAttemptLimit);
    log_in_ = std::min(log_in_ * 5 / 4, kMaxAttemptLimit);
}

template <class Ws>
asio::awaitable<std::variant<Reattached, GaveUp>> reattach(const Reconnection& how, const protocol::Resume& resume,
                                                           SizeWatch& sizes, clock::time_point lost_at,
                                                           clock::time_point deadline, std::chrono::seconds window) {
    std::minstd_rand jitter(static_cast<unsigned>(clock::now().time_since_epoch().count()));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    AttemptLimits limits(how.first_login, how.first_connect);
    auto next_attempt = lost_at + kFirstRetry;
    std::optional<Error> last_failure;
    const auto give_up = [&] {
        std::string over =
            "the server keeps a detached session " + std::to_string(window.count()) + " s, and that time is over";
        if (last_failure) over += " (the last attempt: " + std::string(last_failure->message()) + ")";
        return GaveUp{Error::msg(over)};
    };
    // Whether a step that failed was given up at its limit.
    const auto hung = [](clock::time_point since, std::chrono::milliseconds limit) {
        return clock::now() - since >= limit;
    };
    for (unsigned attempt = 0;; ++attempt) {
        // The back-off counts from the start of the attempt before, so one
        // that hung until its limit is followed at once. The last attempt
        // starts when the window has surely ended, not a back-off later.
        timer.expires_at(std::min(next_attempt, std::max(deadline, clock::now())));
        (void)co_await timer.async_wait(as_tuple(use_awaitable));
        const auto started = clock::now();
        const bool last = started >= deadline;
        const auto delay = retry_delay(attempt, started - lost_at);
        next_attempt = started + std::chrono::milliseconds(delay.count() *
                                                           std::uniform_int_distribution<long>(100, 125)(jitter) / 100);
        auto connection = co_await dial::connect(how.url, how.roots, limits.connect(), how.proxy);
        if (!connection) {
            if (hung(started, limits.connect())) limits.timed_out(AttemptLimits::Step::Connect, started - lost_at);
            last_failure = std::move(connection).error();
            if (last) co_return give_up();
            continue;
        }
        auto& ws = std::get<Ws>(connection->ws);
        // The log-in under a limit of its own, counted from here.
        const auto logging_in = clock::now();
        beast::get_lowest_layer(ws).expires_after(limits.log_in());
        const TerminalSize size = sizes.current();
        const net::LoginRequest request{false, resume};
        auto outcome = co_await net::attempt_log_in(ws, *how.credentials, size.cols, size.rows, request);
        if (!outcome) {
            if (hung(logging_in, limits.log_in())) limits.timed_out(AttemptLimits::Step::LogIn, started - lost_at);
            last_failure = std::move(outcome).error();
            if (last) co_return give_up();
            continue;
        }
        if (auto* refused = std::get_if<net::Refusal>(&*outcome)) co_return GaveUp{refused->error()};
        beast::get_lowest_layer(ws).expires_never();
        sizes.reported(size);  // the Login carried it
        co_return Reattached{std::move(*connection), std::get<net::LoggedIn>(std::move(*outcome))};
    }
}

template asio::awaitable<std::variant<Reattached, GaveUp>> reattach<net::PlainWs>(const Reconnection&,
                                                                                  const protocol::Resume&, SizeWatch&,
                                                                                  clock::time_point, clock::time_point,
                                                                                  std::chrono::seconds);
template asio::awaitable<std::variant<Reattached, GaveUp>> reattach<net::TlsWs>(const Reconnection&,
                                                                                const protocol::Resume&, SizeWatch&,
                                                                                clock::time_point, clock::time_point,
                                                                                std::chrono::seconds);

void Notice::show(clock::duration since_contact) {
    if (!shown_) return;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_contact).count();
    const std::string text = "vondik: connection lost " + std::to_string(secs) + " s ago, reconnecting... (type " +
                             std::string(kGiveUpKeys) + " to give up)";
    (void)write_output(output_, bytes_of(at_bottom() + "\x1b[7m" + text +
                                         "\x1b[0m\x1b[K\x1b"
                                         "8"));
}

void Notice::clear() {
    if (shown_)
        (void)write_output(output_, bytes_of(at_bottom() + "\x1b[2K\x1b"
                                                           "8"));
}

std::string Notice::at_bottom() const {
    return "\x1b"
           "7\x1b[" +
           std::to_string(sizes_.current().rows) + ";1H";
}

asio::awaitable<void> show_notice(Notice& notice, clock::time_point last_contact) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        notice.show(clock::now() - last_contact);
        timer.expires_after(1s);
        auto [ec] = co_await timer.async_wait(as_tuple(use_awaitable));
        if (ec) co_return;
    }
}

}  // namespace vondik::client
