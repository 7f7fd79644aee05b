#include "fake_server.hpp"

#include <boost/beast/core/flat_buffer.hpp>

namespace vondik::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

FakeServer::FakeServer(Script script, Decorator decorate)
        : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    acceptor_.non_blocking(true);
    thread_ = std::thread([this, script = std::move(script), decorate = std::move(decorate)] {
        try {
            // Polls, so that the destructor can stop a server nobody
            // connected to.
            tcp::socket socket(ioc_);
            for (;;) {
                boost::system::error_code ec;
                acceptor_.accept(socket, ec);
                if (!ec) break;
                if (stop_ || (ec != asio::error::would_block && ec != asio::error::try_again)) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            socket.non_blocking(false);
            FakeWs ws(std::move(socket));
            if (decorate) ws.set_option(boost::beast::websocket::stream_base::decorator(decorate));
            ws.accept();
            ws.binary(true);
            script(ws);
        } catch (const std::exception&) {
            // The client went away in the middle of the script: that is
            // what many scripts wait for.
        }
    });
}

FakeServer::~FakeServer() {
    stop_ = true;
    join();
}

void FakeServer::join() {
    if (thread_.joinable()) thread_.join();
}

crypto::TransportState answer_handshake(FakeWs& ws, const std::string& key, const std::string& payload) {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    auto responder = crypto::build_responder(key);
    const auto* data = static_cast<const std::uint8_t*>(buffer.cdata().data());
    if (!responder.read_message({data, buffer.size()})) throw std::runtime_error("bad handshake message 1");
    auto reply = responder.write_message(bytes_of(payload));
    ws.write(asio::buffer(reply->data(), reply->size()));
    return *std::move(responder).into_transport();
}

crypto::Bytes read_packet(FakeWs& ws, crypto::TransportState& transport) {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    const auto* data = static_cast<const std::uint8_t*>(buffer.cdata().data());
    auto plain = crypto::decrypt(transport, {data, buffer.size()});
    if (!plain) throw std::runtime_error("undecryptable packet");
    return *plain;
}

void send_packet(FakeWs& ws, crypto::TransportState& transport, const crypto::Bytes& packet) {
    auto message = crypto::encrypt(transport, packet);
    ws.write(asio::buffer(message->data(), message->size()));
}

void send_control(FakeWs& ws, crypto::TransportState& transport, const protocol::ServerControl& message) {
    send_packet(ws, transport, protocol::encode_control(message));
}

void wait_until_closed(FakeWs& ws) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (!ec) ws.read(buffer, ec);
}

}  // namespace vondik::test
