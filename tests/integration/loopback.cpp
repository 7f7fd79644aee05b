#include "integration/loopback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <memory>

#include "connection.hpp"

namespace vondik::test {
namespace {

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

asio::awaitable<Result<void>> accept_and_handle(asio::ip::tcp::acceptor& acceptor, server::SharedSettings settings) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::from(ec);
    server::Peer peer(socket.remote_endpoint());
    auto defences = std::make_shared<server::Defences>(server::kDefaultMaxPendingLogins);
    co_return co_await server::handle_client(std::move(socket), peer, std::move(settings), std::move(defences));
}

}  // namespace

Loopback::Loopback(server::SessionSettings settings)
        : acceptor_(ioc_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          settings_(std::make_shared<const server::SessionSettings>(std::move(settings))),
          threads_at_start_(thread_count()) {}

Loopback::~Loopback() {
    // Whatever is still running ends with its connection; give the
    // session's clean-up (the shell's end) the chance to finish.
    acceptor_.close();
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(2));
    // The session's terminal threads hold queues bound to this io_context:
    // it goes only once they have gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (thread_count() > threads_at_start_ && std::chrono::steady_clock::now() < deadline) {
        ioc_.restart();
        ioc_.run_for(std::chrono::milliseconds(10));
    }
}

std::string Loopback::url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
}

void Loopback::serve_one() {
    auto task = accept_and_handle(acceptor_, settings_);
    asio::co_spawn(ioc_, std::move(task), [this](std::exception_ptr ep, Result<void> r) {
        server_result_ = ep ? Result<void>(Error::from_exception(ep)) : std::move(r);
    });
}

void Loopback::run_client(asio::awaitable<Result<void>> client) {
    asio::co_spawn(ioc_, std::move(client), [this](std::exception_ptr ep, Result<void> r) {
        client_result_ = ep ? Result<void>(Error::from_exception(ep)) : std::move(r);
    });
}

bool Loopback::wait_for_both(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!(server_result_ && client_result_)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ioc_.restart();
        ioc_.run_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string outcome(const std::optional<Result<void>>& result) {
    if (!result) return "(still running)";
    if (*result) return "ok";
    return std::string(result->error().message());
}

}  // namespace vondik::test
