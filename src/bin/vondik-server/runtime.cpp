#include "runtime.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "cli/report.hpp"
#include "logging.hpp"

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
        return cli::runtime_not_built(e.what());
    }
    contexts_.front()->run();
    stop();
    for (auto& t : threads) t.join();
    return {};
}

void Runtime::stop() {
    for (auto& ctx : contexts_) ctx->stop();
}

void raise_descriptor_limit() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        log::event(log::Level::Warn, "cannot read the limit of open files",
                   {{"error", Error::from_os(errno).message()}});
        return;
    }
    if (lim.rlim_cur >= lim.rlim_max) return;
    const std::string from = std::to_string(lim.rlim_cur);
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        const Error error = Error::from_os(errno);
        log::event(log::Level::Warn, "cannot raise the limit of open files",
                   {{"soft", from}, {"hard", std::to_string(lim.rlim_max)}, {"error", error.message()}});
        return;
    }
    log::event(log::Level::Info, "raised the limit of open files",
               {{"from", from}, {"to", std::to_string(lim.rlim_max)}});
}

}  // namespace vondik::server
