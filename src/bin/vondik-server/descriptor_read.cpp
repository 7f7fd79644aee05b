#include "descriptor_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sys/read_now.hpp"

// GCC 12's false -Wmismatched-new-delete on coroutine frames (CONTRIBUTING).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vondik::server {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

}  // namespace

asio::awaitable<Result<asio::posix::stream_descriptor>> watched(sys::UniqueFd fd, const char* what) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        co_return Error::from_os(errno).context(std::string("failed to make the ") + what + " non-blocking");
    }
    asio::posix::stream_descriptor watched(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    watched.assign(fd.get(), ec);
    if (ec) co_return Error::from(ec).context(std::string("failed to watch the ") + what);
    (void)fd.release();
    co_return std::move(watched);
}

asio::awaitable<ProgramRead> read_available(asio::posix::stream_descriptor& from, std::span<std::uint8_t> buffer) {
    for (;;) {
        // Read first and wait only when there is nothing: while output flows
        // this costs one system call per read, not two.
        const sys::ReadNow read = sys::read_now(from.native_handle(), buffer);
        switch (read.kind) {
        case sys::ReadNow::Kind::Bytes: co_return ProgramOutput{{buffer.data(), read.size}};
        case sys::ReadNow::Kind::End: co_return OutputEnd{};
        case sys::ReadNow::Kind::Failed:
            // Linux reports EIO once every process on the terminal side has
            // closed it: that is the end of a terminal's output.
            if (read.error == EIO) co_return OutputEnd{};
            co_return ReadFailed{std::strerror(read.error)};
        case sys::ReadNow::Kind::Empty: break;
        }
        // The event loop reports readiness by edges; the read above found
        // nothing, so the next edge is still to come.
        auto [ec] = co_await from.async_wait(asio::posix::descriptor_base::wait_read, as_tuple(use_awaitable));
        if (ec == asio::error::operation_aborted) co_return OutputEnd{};
        if (ec) co_return ReadFailed{ec.message()};
    }
}

}  // namespace vondik::server
