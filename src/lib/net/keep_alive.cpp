#include "keep_alive.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>

#include "net/streams.hpp"

namespace vondik::net {

namespace {

std::string seconds_text(std::chrono::milliseconds d) {
    const auto ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

}  // namespace

Error connection_lost(std::chrono::milliseconds silence) {
    return Error::msg("connection lost: nothing received for " + seconds_text(silence));
}

template <class Ws>
asio::awaitable<Result<void>> keep_alive(Ws& ws, std::chrono::milliseconds interval, bool ping) {
    using clock = std::chrono::steady_clock;
    const auto dead_after = 3 * interval;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    if (interval.count() <= 0) {
        timer.expires_at(clock::time_point::max());
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return Result<void>{};
    }
    // One ping at a time. Its write may wait behind a full send buffer for
    // as long as the connection is stuck, so it runs on its own and this
    // loop goes on counting; the flag outlives the loop for its handler.
    auto ping_in_flight = std::make_shared<bool>(false);
    auto last_ping = clock::now() - interval;
    for (;;) {
        const auto& layer = ws.next_layer();
        const auto now = clock::now();
        const auto heard = layer.last_received();
        const auto traffic = std::max(heard, layer.last_sent());
        if (now - heard >= dead_after) {
            close_now(beast::get_lowest_layer(ws));
            co_return connection_lost(dead_after);
        }
        // A ping when the connection has been quiet for an interval (for
        // the proxies that cut idle connections), and when the peer has been
        // (its answer is what shows the way back is alive, even while this
        // side sends a steady flow).
        auto next = heard + dead_after;
        const auto wake_at = [&](clock::time_point t) {
            if (t > now && t < next) next = t;
        };
        wake_at(traffic + interval);
        wake_at(heard + interval);
        if (ping && (now - traffic >= interval || now - heard >= interval)) {
            if (!*ping_in_flight && now - last_ping >= interval) {
                *ping_in_flight = true;
                last_ping = now;
                // Completed on this task's executor, which need not be the
                // socket's: a resumed session serves a connection accepted
                // on another thread.
                ws.async_ping({}, asio::bind_executor(executor, [ping_in_flight](boost::system::error_code) {
                                  *ping_in_flight = false;
                              }));
            }
            wake_at(last_ping + interval);
        }
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Result<void>{};  // cancelled: the session ends otherwise
    }
}

// Both sides keep their sessions alive.
#define VONDIK_INSTANTIATE(Ws) template asio::awaitable<Result<void>> keep_alive(Ws&, std::chrono::milliseconds, bool);
VONDIK_EVERY_WS(VONDIK_INSTANTIATE)
#undef VONDIK_INSTANTIATE

}  // namespace vondik::net
