#pragma once
// A test peer that speaks the protocol from the client's side, one step at a
// time, so tests can also break it at any step. Built on the library and
// Beast's synchronous client; every read gives up after a timeout.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crypto/noise.hpp"
#include "crypto/transport.hpp"
#include "protocol/control.hpp"
#include "protocol/packet.hpp"

namespace vondik::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// What one read produced.
struct GotBinary {
    crypto::Bytes bytes;
};
struct GotText {
    std::string text;
};
struct GotClosed {};  // closing handshake completed
struct GotError {
    boost::system::error_code ec;  // includes the connection ending abruptly
};
using Received = std::variant<GotBinary, GotText, GotClosed, GotError>;

// A packet received in transport mode.
struct Packet {
    protocol::PacketKind kind;
    std::string body;
};

class Peer {
public:
    explicit Peer(int port, bool v6 = false, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // From a chosen loopback address (127.0.0.2, say) to the server on 127.0.0.1.
    Peer(int port, const std::string& local_address);

    // A header for the upgrade request (call before upgrade() or login()).
    void add_upgrade_header(const std::string& name, const std::string& value);
    // The upgrade, reporting the server's answer: 101 when it upgraded,
    // another status when it declined, 0 when the connection ended first.
    // `retry_after` receives that header of a refusal.
    int try_upgrade(std::string* retry_after = nullptr);

    // The WebSocket upgrade; throws on failure.
    void upgrade(const std::string& target = "/");
    // Handshake messages 1 and 2 with the given end-to-end key. Returns false
    // when the server does not answer with message 2.
    bool handshake(const std::string& e2ee_key = "secret");
    // Upgrade + handshake + Login; returns the server's reply.
    protocol::ServerControl login(const std::string& user = "admin", const std::string& password = "secret",
                                  std::uint16_t cols = 80, std::uint16_t rows = 24, const std::string& key = "");

    void send_binary(crypto::ByteView bytes);
    void send_text(const std::string& text);
    void send_ping(const std::string& payload);
    void send_pong(const std::string& payload);
    void send_close();                              // a close frame, without waiting for the answer
    void send_packet(const crypto::Bytes& packet);  // encrypted
    void send_data(const std::string& bytes);
    void send_control(const protocol::ClientControl& message);
    void drop();                                            // closes the TCP connection without a close frame
    void send_raw(const std::vector<std::uint8_t>& bytes);  // on the socket, around the WebSocket layer

    Received read();
    // The next packet in transport mode; nullopt when the read failed.
    std::optional<Packet> read_packet();
    // Reads data packets until `needle` has been seen in the output (true) or
    // something else ends the wait (false); the output so far is kept.
    bool read_until(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10));
    const std::string& output() const { return output_; }
    // Every data packet's body size seen by read_until, in order.
    const std::vector<std::size_t>& packet_sizes() const { return sizes_; }
    // The control message that ended a read_until, if any.
    const std::optional<protocol::ServerControl>& last_control() const { return last_control_; }

    websocket::stream<tcp::socket>& ws() { return ws_; }
    std::optional<crypto::TransportState>& transport() { return transport_; }
    // The last pong payload seen (the control callback).
    const std::optional<std::string>& last_pong() const { return *last_pong_; }

private:
    void connect(const tcp::endpoint& server, std::chrono::milliseconds timeout,
                 const std::optional<asio::ip::address>& local);

    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
    std::optional<crypto::TransportState> transport_;
    std::string output_;
    std::vector<std::size_t> sizes_;
    std::optional<protocol::ServerControl> last_control_;
    std::shared_ptr<std::optional<std::string>> last_pong_ = std::make_shared<std::optional<std::string>>();
    std::vector<std::pair<std::string, std::string>> headers_;
};

std::string describe(const Received& r);

}  // namespace vondik::test
