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

clock::time_point give_up_at(clock::time_point noticed, const ServerKeeps& server) {
    return noticed + server.window + 3 * server.keepalive + 1s;
}

template <class Ws>
asio::awaitable<std::variant<Reattached, GaveUp>> reattach(const Reconnection& how, const protocol::Resume& resume,
                                                           SizeWatch& sizes, clock::time_point deadline,
                                                           std::chrono::seconds window) {
    std::minstd_rand jitter(static_cast<unsigned>(clock::now().time_since_epoch().count()));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto limit = std::clamp(4 * how.first_login, kMinAttemptLimit, kMaxAttemptLimit);
    auto delay = kFirstRetry;
    auto next_attempt = clock::now() + delay;
    std::optional<Error> last_failure;
    for (;;) {
        // The back-off counts from the start of the attempt before, so one
        // that hung until its limit is followed at once.
        timer.expires_at(next_attempt);
        (void)co_await timer.async_wait(as_tuple(use_awaitable));
        delay = std::min(delay * 2, kMaxRetry);
        const auto started = clock::now();
        next_attempt = started + std::chrono::milliseconds(delay.count() *
                                                           std::uniform_int_distribution<long>(80, 120)(jitter) / 100);
        if (started >= deadline) {
            std::string over =
                "the server keeps a detached session " + std::to_string(window.count()) + " s, and that time is over";
            if (last_failure) over += " (the last attempt: " + std::string(last_failure->message()) + ")";
            co_return GaveUp{Error::msg(over)};
        }
        auto connection = co_await net::connect(how.url, how.roots, limit, how.proxy);
        if (!connection) {
            last_failure = std::move(connection).error();
            continue;
        }
        auto& ws = std::get<Ws>(connection->ws);
        const TerminalSize size = sizes.current();
        const net::LoginRequest request{false, resume};
        auto outcome = co_await net::attempt_log_in(ws, *how.credentials, size.cols, size.rows, request);
        if (!outcome) {
            last_failure = std::move(outcome).error();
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
                                                                                  clock::time_point,
                                                                                  std::chrono::seconds);
template asio::awaitable<std::variant<Reattached, GaveUp>> reattach<net::TlsWs>(const Reconnection&,
                                                                                const protocol::Resume&, SizeWatch&,
                                                                                clock::time_point,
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
