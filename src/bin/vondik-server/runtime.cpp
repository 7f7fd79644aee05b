#include "runtime.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>

namespace vondik::server {

Runtime::Runtime(unsigned workers) {
    for (unsigned i = 0; i < std::max(1u, workers); ++i) {
        // Hint 1: one thread runs it, but other threads may still post to it.
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    }
}

boost::asio::any_io_executor Runtime::next_executor() {
    auto& ctx = *contexts_[next_];
    next_ = (next_ + 1) % contexts_.size();
    return ctx.get_executor();
}

Result<void> Runtime::run() {
    std::vector<std::thread> threads;
    try {
        for (std::size_t i = 1; i < contexts_.size(); ++i) {
            auto& ctx = *contexts_[i];
            // Keeps an idle worker running until stop().
            threads.emplace_back([&ctx] {
                auto guard = boost::asio::make_work_guard(ctx);
                ctx.run();
            });
        }
    } catch (const std::system_error& e) {
        stop();
        for (auto& t : threads) t.join();
        return Error::runtime("Failed building the Runtime: " + std::string(e.what()));
    }
    contexts_.front()->run();
    stop();
    for (auto& t : threads) t.join();
    return {};
}

void Runtime::stop() {
    for (auto& ctx : contexts_) ctx->stop();
}

}  // namespace vondik::server
