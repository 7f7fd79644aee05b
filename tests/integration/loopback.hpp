#pragma once
// The server's session and a client in one process: one io_context, one
// listening socket on 127.0.0.1, and the results of both sides kept for the
// test to check.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "defences.hpp"
#include "result.hpp"
#include "settings.hpp"

namespace vondik::test {

namespace asio = boost::asio;

class Loopback {
public:
    explicit Loopback(server::SessionSettings settings);
    ~Loopback();
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    [[nodiscard]] std::string url() const;
    [[nodiscard]] asio::io_context& context() { return ioc_; }

    // Accepts one connection and runs the server's whole session on it.
    void serve_one();
    // Runs `client` as the other side.
    void run_client(asio::awaitable<Result<void>> client);

    // Runs the context until both sides have a result (true), or gives up
    // after `limit` (false).
    bool wait_for_both(std::chrono::seconds limit = std::chrono::seconds(20));

    [[nodiscard]] const std::optional<Result<void>>& server_result() const { return server_result_; }
    [[nodiscard]] const std::optional<Result<void>>& client_result() const { return client_result_; }

private:
    asio::io_context ioc_;
    asio::ip::tcp::acceptor acceptor_;
    server::SharedSettings settings_;
    std::optional<Result<void>> server_result_;
    std::optional<Result<void>> client_result_;
    std::size_t threads_at_start_;
};

// The error text of a result, or "ok".
[[nodiscard]] std::string outcome(const std::optional<Result<void>>& result);

}  // namespace vondik::test
