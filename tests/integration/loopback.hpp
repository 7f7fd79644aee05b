#pragma once
// The server and a client in one process, on a listening socket on
// 127.0.0.1. The server side is either one session on the test's own
// io_context (serve_one: its result is kept for the test), or the server's
// accept loop on its own runtime of worker threads (AcceptLoop: connections
// land on the workers in turn, as in the program). The client runs on the
// test's io_context; its result is kept, and with each result the time it
// came. At its end the fixture checks that no thread is left behind.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "defences.hpp"
#include "result.hpp"
#include "runtime.hpp"
#include "settings.hpp"

namespace vondik::test {

namespace asio = boost::asio;

// The server's accept loop on a runtime of `workers` threads.
struct AcceptLoop {
    unsigned workers = 2;
};

class Loopback {
public:
    explicit Loopback(server::SessionSettings settings);
    Loopback(server::SessionSettings settings, AcceptLoop server);
    ~Loopback();
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    [[nodiscard]] std::string url() const;
    [[nodiscard]] int port() const { return acceptor_.local_endpoint().port(); }
    [[nodiscard]] asio::io_context& context() { return ioc_; }

    // Accepts one connection and runs the server's whole session on it, on
    // the test's io_context (not with AcceptLoop).
    void serve_one();
    // Runs `client` as the other side.
    void run_client(asio::awaitable<Result<void>> client);

    // Runs the context until `done` holds (true), or gives up after `limit`
    // (false).
    bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20));
    // Runs the context until both sides have a result.
    bool wait_for_both(std::chrono::seconds limit = std::chrono::seconds(20));

    [[nodiscard]] const std::optional<Result<void>>& server_result() const { return server_result_; }
    [[nodiscard]] const std::optional<Result<void>>& client_result() const { return client_result_; }
    // When each side's result came (meaningful once it has).
    [[nodiscard]] std::chrono::steady_clock::time_point server_ended_at() const { return server_ended_at_; }
    [[nodiscard]] std::chrono::steady_clock::time_point client_ended_at() const { return client_ended_at_; }

private:
    asio::io_context ioc_;
    std::unique_ptr<server::Runtime> runtime_;  // with AcceptLoop
    unsigned workers_ = 0;
    asio::ip::tcp::acceptor acceptor_;
    std::thread server_thread_;
    server::SharedSettings settings_;
    std::optional<Result<void>> server_result_;
    std::optional<Result<void>> client_result_;
    std::chrono::steady_clock::time_point server_ended_at_;
    std::chrono::steady_clock::time_point client_ended_at_;
    std::size_t threads_at_start_;
};

// The error text of a result, or "ok".
[[nodiscard]] std::string outcome(const std::optional<Result<void>>& result);

}  // namespace vondik::test
