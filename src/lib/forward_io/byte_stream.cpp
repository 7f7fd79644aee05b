#include "byte_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

// GCC 12's false -Wmismatched-new-delete on coroutine frames (CONTRIBUTING).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vondik::forward_io {

namespace asio = boost::asio;

asio::awaitable<Result<std::size_t>> SocketStream::read_some(std::span<std::uint8_t> buffer) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return Error::from(ec);
    co_return n;
}

asio::awaitable<Result<void>> SocketStream::write_all(ByteView bytes) {
    auto [ec, n] =
        co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return Error::from(ec);
    co_return Result<void>{};
}

Result<void> SocketStream::shut_write() {
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) return Error::from(ec);
    return {};
}

void SocketStream::close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

}  // namespace vondik::forward_io
