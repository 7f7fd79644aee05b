#pragma once
// One forwarded stream's local end, whatever it is: a TCP connection (an
// accepted one of -L or -D, an outbound one to a target) or standard input
// and output (-W). The relay reads and writes it through this interface and
// does not know which; an abstract class rather than a template, so that
// one relay holds streams of either kind.
//
// Each stream takes one reader and one writer at a time, on one executor
// (a socket's rule). read_some returns the count read, 0 at the end of the
// stream; shut_write ends what is written (the peer reads its end) while
// reading goes on; close ends both and cancels what waits.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bytes.hpp"
#include "result.hpp"

namespace vondik::forward_io {

class ByteStream {
public:
    virtual ~ByteStream() = default;
    [[nodiscard]] virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<Result<void>> write_all(ByteView bytes) = 0;
    [[nodiscard]] virtual Result<void> shut_write() = 0;
    virtual void close() = 0;
};

// A connected TCP socket as a ByteStream. A reset by the peer is a failure,
// its orderly end the end of the stream.
class SocketStream final : public ByteStream {
public:
    explicit SocketStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
    boost::asio::awaitable<Result<void>> write_all(ByteView bytes) override;
    Result<void> shut_write() override;
    void close() override;

    [[nodiscard]] boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

private:
    boost::asio::ip::tcp::socket socket_;
};

}  // namespace vondik::forward_io
