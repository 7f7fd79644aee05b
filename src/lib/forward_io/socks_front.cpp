#include "socks_front.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <utility>
#include <variant>

#include "forward_io/endpoint_text.hpp"

// GCC 12's false -Wmismatched-new-delete on coroutine frames (CONTRIBUTING).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vondik::forward_io {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using forward::SocksServer;

asio::awaitable<Result<SocksRequest>> SocksFront::read_request(std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(socket_.get_executor());
    timer.expires_after(limit);
    // Named first: GCC 12 (CONTRIBUTING).
    auto conversation = converse();
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto outcome = co_await (std::move(conversation) || std::move(expiry));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    close_socket();
    co_return Error::msg("the SOCKS client sent no complete request within " + seconds_text(limit));
}

asio::awaitable<Result<SocksRequest>> SocksFront::converse() {
    std::array<std::uint8_t, kSocksReadSize> buffer{};
    SocksServer::Step step = server_.feed({});
    for (;;) {
        if (std::holds_alternative<SocksServer::NeedMore>(step)) {
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            if (ec) {
                close_socket();
                if (ec == asio::error::eof) co_return Error::msg("the SOCKS client closed before its request was complete");
                co_return Error::from(ec).context("failed to read the SOCKS request");
            }
            step = server_.feed(ByteView(buffer.data(), n));
        } else if (auto* reply = std::get_if<SocksServer::Reply>(&step)) {
            const Bytes bytes = std::move(reply->bytes);
            auto written = co_await write_reply(bytes);
            if (!written) {
                close_socket();
                co_return std::move(written).error().context("failed to answer the SOCKS client");
            }
            step = server_.feed({});
        } else if (auto* connect = std::get_if<SocksServer::Connect>(&step)) {
            const ByteView leftover = server_.leftover();
            co_return SocksRequest{std::move(connect->target), connect->version, Bytes(leftover.begin(), leftover.end())};
        } else {
            auto& fail = std::get<SocksServer::Fail>(step);
            // The reply goes as it can: the failure is what is reported.
            if (!fail.reply.empty()) {
                const Bytes bytes = std::move(fail.reply);
                auto ignored = co_await write_reply(bytes);
                (void)ignored;
            }
            close_socket();
            co_return Error::msg("SOCKS request refused: " + fail.reason);
        }
    }
}

asio::awaitable<Result<tcp::socket>> SocksFront::answer_opened(std::optional<SocksServer::Bound> bound) {
    const Bytes reply = server_.connected(bound);
    auto written = co_await write_reply(reply);
    if (!written) {
        close_socket();
        co_return std::move(written).error().context("failed to answer the SOCKS client");
    }
    co_return std::move(socket_);
}

asio::awaitable<Result<void>> SocksFront::answer_refused(protocol::RefusalCause why) {
    const Bytes reply = server_.refused(socks_refusal(why));
    auto written = co_await write_reply(reply);
    close_socket();
    if (!written) co_return std::move(written).error().context("failed to answer the SOCKS client");
    co_return Result<void>{};
}

asio::awaitable<Result<void>> SocksFront::write_reply(ByteView reply) {
    if (reply.empty()) co_return Result<void>{};
    auto [ec, n] =
        co_await asio::async_write(socket_, asio::buffer(reply.data(), reply.size()), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return Error::from(ec);
    co_return Result<void>{};
}

void SocksFront::close_socket() {
    boost::system::error_code ignored;
    // The reply written before is sent ahead of the end.
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
}

SocksServer::Refusal socks_refusal(protocol::RefusalCause why) {
    using protocol::RefusalCause;
    switch (why) {
    case RefusalCause::Denied: return SocksServer::Refusal::NotAllowed;
    case RefusalCause::Unreachable: return SocksServer::Refusal::HostUnreachable;
    case RefusalCause::Refused: return SocksServer::Refusal::ConnectionRefused;
    case RefusalCause::TimedOut: return SocksServer::Refusal::TtlExpired;
    case RefusalCause::Failed: break;
    }
    return SocksServer::Refusal::GeneralFailure;
}

SocksServer::Bound socks_bound(const tcp::endpoint& endpoint) {
    SocksServer::Bound bound;
    bound.port = endpoint.port();
    const auto address = endpoint.address();
    if (address.is_v4()) {
        bound.address = address.to_v4().to_bytes();
    } else if (address.to_v6().is_v4_mapped()) {
        bound.address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_bytes();
    } else {
        bound.address = address.to_v6().to_bytes();
    }
    return bound;
}

}  // namespace vondik::forward_io
