#include "support/fault_proxy.hpp"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace vondik::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using clock = std::chrono::steady_clock;

namespace {

// Bytes read from each side (a FaultProxy::Direction), dropped ones too.
using Received = std::array<std::atomic<std::size_t>, 2>;

struct Connection {
    Connection(asio::io_context& ioc, Received& received)
            : client(ioc), server(ioc), idle_timer(ioc), received(received) {}

    tcp::socket client;
    tcp::socket server;
    asio::steady_timer idle_timer;
    bool black_holed = false;
    bool ended = false;
    std::array<std::optional<std::size_t>, 2> cut_left;
    clock::time_point last_forwarded = clock::now();
    Received& received;

    tcp::socket& from(FaultProxy::Direction d) { return d == FaultProxy::Direction::ToServer ? client : server; }
    tcp::socket& to(FaultProxy::Direction d) { return d == FaultProxy::Direction::ToServer ? server : client; }

    // Ends both sides: a reset (linger 0) or a clean close.
    void end(bool with_reset) {
        if (ended) return;
        ended = true;
        boost::system::error_code ignored;
        for (tcp::socket* s : {&client, &server}) {
            if (with_reset) {
                s->set_option(asio::socket_base::linger(true, 0), ignored);
            } else {
                s->shutdown(tcp::socket::shutdown_both, ignored);
            }
            s->close(ignored);
        }
        idle_timer.cancel();
    }
};

}  // namespace

struct FaultProxy::State {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    int upstream_port = 0;
    int port = 0;
    // Every connection lives as long as the proxy: a black-holed one must
    // keep its sockets open when nothing refers to it any more.
    std::vector<std::shared_ptr<Connection>> connections;
    std::optional<std::chrono::milliseconds> idle;
    bool offline = false;
    std::atomic<int> accepted{0};
    std::atomic<int> closed_as_idle{0};
    Received received{};
    std::thread thread;

    // Runs `f` on the proxy's thread for every open connection, and returns
    // once it has.
    template <class F>
    void each(F f) {
        std::promise<void> done;
        asio::post(ioc, [&] {
            for (auto& c : connections) {
                if (!c->ended) f(*c);
            }
            done.set_value();
        });
        done.get_future().wait();
    }
};

namespace {

asio::awaitable<void> pump(std::shared_ptr<Connection> c, FaultProxy::Direction d) {
    std::array<char, 16384> buffer{};
    for (;;) {
        auto [ec, n] = co_await c->from(d).async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
        c->received[static_cast<std::size_t>(d)] += n;
        if (c->ended) co_return;
        // A black hole drops what comes (still counted), sends nothing, and
        // leaves the other side's socket open whatever this one does.
        if (c->black_holed) {
            if (ec) co_return;
            continue;
        }
        if (ec) {
            c->end(false);
            co_return;
        }
        std::size_t forward = n;
        auto& left = c->cut_left[static_cast<std::size_t>(d)];
        if (left) forward = std::min(forward, *left);
        if (forward > 0) {
            auto [wec, written] =
                co_await asio::async_write(c->to(d), asio::buffer(buffer.data(), forward), as_tuple(use_awaitable));
            (void)written;
            if (c->ended) co_return;
            if (wec) {
                c->end(false);
                co_return;
            }
            c->last_forwarded = clock::now();
        }
        if (left) {
            *left -= forward;
            if (*left == 0) {
                c->end(true);
                co_return;
            }
        }
    }
}

asio::awaitable<void> watch_idle(std::shared_ptr<Connection> c, std::chrono::milliseconds idle,
                                 std::atomic<int>& closed_as_idle) {
    for (;;) {
        c->idle_timer.expires_at(c->last_forwarded + idle);
        co_await c->idle_timer.async_wait(as_tuple(use_awaitable));
        if (c->ended) co_return;
        if (clock::now() >= c->last_forwarded + idle) {
            ++closed_as_idle;
            c->end(false);
            co_return;
        }
    }
}

asio::awaitable<void> serve(FaultProxy::State* state, std::shared_ptr<Connection> c) {
    auto [ec] = co_await c->server.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(state->upstream_port)),
        as_tuple(use_awaitable));
    if (ec) {
        c->end(true);
        co_return;
    }
    c->last_forwarded = clock::now();
    asio::co_spawn(state->ioc, pump(c, FaultProxy::Direction::ToServer), asio::detached);
    asio::co_spawn(state->ioc, pump(c, FaultProxy::Direction::ToClient), asio::detached);
    if (state->idle) asio::co_spawn(state->ioc, watch_idle(c, *state->idle, state->closed_as_idle), asio::detached);
}

asio::awaitable<void> accept_loop(FaultProxy::State* state) {
    for (;;) {
        auto c = std::make_shared<Connection>(state->ioc, state->received);
        auto [ec] = co_await state->acceptor.async_accept(c->client, as_tuple(use_awaitable));
        if (ec) co_return;
        ++state->accepted;
        state->connections.push_back(c);
        if (state->offline) {
            c->black_holed = true;
            continue;
        }
        asio::co_spawn(state->ioc, serve(state, c), asio::detached);
    }
}

}  // namespace

FaultProxy::FaultProxy(int upstream_port) : state_(std::make_unique<State>()) {
    state_->upstream_port = upstream_port;
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(ep.protocol());
    state_->acceptor.set_option(asio::socket_base::reuse_address(true));
    state_->acceptor.bind(ep);
    state_->acceptor.listen();
    state_->port = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->ioc, accept_loop(state_.get()), asio::detached);
    state_->thread = std::thread([state = state_.get()] { state->ioc.run(); });
}

FaultProxy::~FaultProxy() {
    // Every connection ends with the proxy, as with a proxy that goes away.
    state_->each([](Connection& c) { c.end(true); });
    asio::post(state_->ioc, [state = state_.get()] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
        state->ioc.stop();
    });
    state_->thread.join();
}

int FaultProxy::port() const { return state_->port; }
int FaultProxy::accepted() const { return state_->accepted; }

std::size_t FaultProxy::received(Direction direction) const {
    return state_->received[static_cast<std::size_t>(direction)];
}
int FaultProxy::closed_as_idle() const { return state_->closed_as_idle; }

void FaultProxy::reset() {
    state_->each([](Connection& c) { c.end(true); });
}

void FaultProxy::close() {
    state_->each([](Connection& c) { c.end(false); });
}

void FaultProxy::black_hole() {
    state_->each([](Connection& c) { c.black_holed = true; });
}

void FaultProxy::cut_after(Direction direction, std::size_t bytes) {
    state_->each([&](Connection& c) {
        if (bytes == 0) {
            c.end(true);
            return;
        }
        c.cut_left[static_cast<std::size_t>(direction)] = bytes;
    });
}

void FaultProxy::close_when_idle(std::chrono::milliseconds idle) {
    std::promise<void> done;
    asio::post(state_->ioc, [&] {
        state_->idle = idle;
        for (auto& c : state_->connections) {
            if (!c->ended) asio::co_spawn(state_->ioc, watch_idle(c, idle, state_->closed_as_idle), asio::detached);
        }
        done.set_value();
    });
    done.get_future().wait();
}

void FaultProxy::set_offline(bool offline) {
    std::promise<void> done;
    asio::post(state_->ioc, [&] {
        state_->offline = offline;
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace vondik::test
