#include "integration/loopback.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <memory>
#include <thread>

#include "connection.hpp"
#include "listener.hpp"
#include "logging.hpp"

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

// The threads of the process before a test starts any. ThreadSanitizer
// starts a thread of its own along with the first thread a process creates:
// one created and joined first has it running before the count, so it is
// not taken for a thread the session left behind.
std::size_t threads_before_the_test() {
    std::thread([] {}).join();
    return thread_count();
}

const asio::ip::tcp::endpoint kAnyPort(asio::ip::make_address("127.0.0.1"), 0);

}  // namespace

Loopback::Loopback(server::SessionSettings settings)
        : acceptor_(ioc_, kAnyPort),
          settings_(std::make_shared<const server::SessionSettings>(std::move(settings))),
          threads_at_start_(threads_before_the_test()) {}

Loopback::Loopback(server::SessionSettings settings, AcceptLoop server)
        : runtime_(std::make_unique<server::Runtime>(server.workers)),
          workers_(server.workers),
          acceptor_(runtime_->main(), kAnyPort),
          settings_(std::make_shared<const server::SessionSettings>(std::move(settings))) {
    // The logger's own thread, if it has one, lives as long as the process.
    server::log::install();
    threads_at_start_ = threads_before_the_test();
    auto defences = std::make_shared<server::Defences>(server::kDefaultMaxPendingLogins);
    asio::co_spawn(runtime_->main(), server::accept_loop(acceptor_, settings_, std::move(defences), *runtime_),
                   asio::detached);
    server_thread_ = std::thread([this] { (void)runtime_->run(); });
}

Loopback::~Loopback() {
    // Whatever is still running ends with its connection, and the session's
    // clean-up (the shell's end) runs on the context: every thread the
    // session started is gone once it has. The terminal threads hold queues
    // bound to this io_context, so it must outlive them anyway.
    const auto all_gone_but = [this](std::size_t kept) {
        EXPECT_TRUE(run_until([&] { return thread_count() <= threads_at_start_ + kept; }, std::chrono::seconds(45)))
            << thread_count() - threads_at_start_ - kept << " thread(s) left behind";
    };
    if (runtime_) {
        // The sessions' clean-up runs on the workers: the runtime stops only
        // once it is done, its own threads (one a worker) being all left.
        all_gone_but(workers_);
        runtime_->stop();
        server_thread_.join();
    } else {
        acceptor_.close();
    }
    all_gone_but(0);
}

std::string Loopback::url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/"; }

void Loopback::serve_one() {
    ASSERT_FALSE(runtime_) << "the accept loop serves every connection";
    auto task = accept_and_handle(acceptor_, settings_);
    asio::co_spawn(ioc_, std::move(task), [this](std::exception_ptr ep, Result<void> r) {
        server_result_ = ep ? Result<void>(Error::from_exception(ep)) : std::move(r);
        server_ended_at_ = std::chrono::steady_clock::now();
    });
}

void Loopback::run_client(asio::awaitable<Result<void>> client) {
    asio::co_spawn(ioc_, std::move(client), [this](std::exception_ptr ep, Result<void> r) {
        client_result_ = ep ? Result<void>(Error::from_exception(ep)) : std::move(r);
        client_ended_at_ = std::chrono::steady_clock::now();
    });
}

bool Loopback::run_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ioc_.restart();
        // Nothing to run (the session's threads still ending): no spinning.
        if (ioc_.run_for(std::chrono::milliseconds(10)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool Loopback::wait_for_both(std::chrono::seconds limit) {
    return run_until([this] { return server_result_ && client_result_; }, limit);
}

std::string outcome(const std::optional<Result<void>>& result) {
    if (!result) return "(still running)";
    if (*result) return "ok";
    return std::string(result->error().message());
}

}  // namespace vondik::test
