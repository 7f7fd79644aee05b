#pragma once
// A scripted server for the client's error paths: it accepts one
// connection, completes the WebSocket upgrade, and hands the stream to a
// script that may break the protocol at any step.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "crypto/noise.hpp"
#include "crypto/transport.hpp"
#include "protocol/control.hpp"
#include "protocol/packet.hpp"

namespace vondik::test {

using FakeWs = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

class FakeServer {
public:
    using Script = std::function<void(FakeWs&)>;
    // Changes the 101 response before it is sent.
    using Decorator = std::function<void(boost::beast::websocket::response_type&)>;
    explicit FakeServer(Script script, Decorator decorate = {});
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    [[nodiscard]] int port() const { return port_; }
    // Waits until the script has ended (returned, or thrown because the
    // client went away): what it wrote is then safe to read.
    void join();
    [[nodiscard]] std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Script steps.
// Reads handshake message 1 and answers with message 2 (the responder of
// `key`, `payload` inside); returns the transport state.
crypto::TransportState answer_handshake(FakeWs& ws, const std::string& key, const std::string& payload = "");
// Reads the client's next packet (the Login, normally).
crypto::Bytes read_packet(FakeWs& ws, crypto::TransportState& transport);
void send_packet(FakeWs& ws, crypto::TransportState& transport, const crypto::Bytes& packet);
void send_control(FakeWs& ws, crypto::TransportState& transport, const protocol::ServerControl& message);
// Waits until the client has gone (its connection ends).
void wait_until_closed(FakeWs& ws);

}  // namespace vondik::test
