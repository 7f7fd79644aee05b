#include "peer.hpp"

#include <sys/socket.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <stdexcept>

namespace vondik::test {

Peer::Peer(int port, bool v6, std::chrono::milliseconds timeout) : ws_(ioc_) {
    const auto addr = v6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1");
    connect(tcp::endpoint(addr, static_cast<unsigned short>(port)), timeout, std::nullopt);
}

Peer::Peer(int port, const std::string& local_address) : ws_(ioc_) {
    connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
            std::chrono::seconds(10), asio::ip::make_address(local_address));
}

void Peer::connect(const tcp::endpoint& server, std::chrono::milliseconds timeout,
                   const std::optional<asio::ip::address>& local) {
    if (local) {
        ws_.next_layer().open(server.protocol());
        ws_.next_layer().bind(tcp::endpoint(*local, 0));
    }
    ws_.next_layer().connect(server);
    // Blocking reads give up after the timeout (they fail with EAGAIN).
    timeval tv{};
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto pong = last_pong_;
    ws_.control_callback([pong](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) *pong = std::string(payload);
    });
}

void Peer::add_upgrade_header(const std::string& name, const std::string& value) {
    headers_.emplace_back(name, value);
    ws_.set_option(websocket::stream_base::decorator([headers = headers_](websocket::request_type& request) {
        for (const auto& [n, v] : headers) request.insert(n, v);
    }));
}

void Peer::upgrade(const std::string& target) {
    ws_.handshake("127.0.0.1", target);
    ws_.binary(true);
}

int Peer::try_upgrade(std::string* retry_after) {
    websocket::response_type response;
    boost::system::error_code ec;
    ws_.handshake(response, "127.0.0.1", "/", ec);
    if (retry_after != nullptr) *retry_after = std::string(response[beast::http::field::retry_after]);
    if (!ec) {
        ws_.binary(true);
        return 101;
    }
    return ec == websocket::error::upgrade_declined ? static_cast<int>(response.result_int()) : 0;
}

bool Peer::handshake(const std::string& e2ee_key) {
    auto init = crypto::build_initiator(e2ee_key);
    auto m1 = init.write_message({});
    send_binary(*m1);
    auto r = read();
    auto* bin = std::get_if<GotBinary>(&r);
    if (bin == nullptr) return false;
    if (!init.read_message(bin->bytes)) return false;
    auto t = std::move(init).into_transport();
    transport_.emplace(std::move(*t));
    return true;
}

protocol::ServerControl Peer::login(const std::string& user, const std::string& password, std::uint16_t cols,
                                    std::uint16_t rows, const std::string& key) {
    upgrade();
    if (!handshake(key.empty() ? password : key)) throw std::runtime_error("no handshake message 2");
    send_control(protocol::Login{user, SecretString(password), cols, rows});
    auto p = read_packet();
    if (!p || p->kind != protocol::PacketKind::Control) throw std::runtime_error("no Auth reply");
    auto c = protocol::parse_server_control(p->body);
    if (!c) throw std::runtime_error("bad Auth reply: " + std::string(c.error().message()));
    return *c;
}

void Peer::send_binary(crypto::ByteView bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes.data(), bytes.size()));
}

void Peer::send_raw(const std::vector<std::uint8_t>& bytes) { asio::write(ws_.next_layer(), asio::buffer(bytes)); }

void Peer::send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
    ws_.binary(true);
}

void Peer::send_ping(const std::string& payload) { ws_.ping(websocket::ping_data(payload.c_str())); }
void Peer::send_pong(const std::string& payload) { ws_.pong(websocket::ping_data(payload.c_str())); }

void Peer::send_close() {
    // A raw close frame: FIN + opcode 8, masked, empty payload.
    const unsigned char frame[] = {0x88, 0x80, 0x01, 0x02, 0x03, 0x04};
    asio::write(ws_.next_layer(), asio::buffer(frame));
}

void Peer::send_packet(const crypto::Bytes& packet) {
    auto m = crypto::encrypt(*transport_, packet);
    send_binary(*m);
}

void Peer::send_data(const std::string& bytes) {
    send_packet(
        protocol::encode_data(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

void Peer::send_control(const protocol::ClientControl& message) { send_packet(protocol::encode_control(message)); }

void Peer::drop() {
    boost::system::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
}

Received Peer::read() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec == websocket::error::closed) return GotClosed{};
    if (ec) return GotError{ec};
    const std::string s = beast::buffers_to_string(buffer.data());
    if (ws_.got_text()) return GotText{s};
    return GotBinary{crypto::Bytes(s.begin(), s.end())};
}

std::optional<Packet> Peer::read_packet() {
    auto r = read();
    auto* bin = std::get_if<GotBinary>(&r);
    if (bin == nullptr) return std::nullopt;
    auto plain = crypto::decrypt(*transport_, bin->bytes);
    if (!plain) return std::nullopt;
    auto d = protocol::decode_packet(*plain);
    if (!d) return std::nullopt;
    return Packet{d->kind, std::string(d->body.begin(), d->body.end())};
}

bool Peer::read_until(const std::string& needle, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (output_.find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return false;
        auto p = read_packet();
        if (!p) return false;
        if (p->kind == protocol::PacketKind::Control) {
            auto c = protocol::parse_server_control(p->body);
            if (c) last_control_ = *c;
            return false;
        }
        sizes_.push_back(p->body.size());
        output_ += p->body;
    }
    return true;
}

std::string describe(const Received& r) {
    if (auto* b = std::get_if<GotBinary>(&r)) return "binary(" + std::to_string(b->bytes.size()) + ")";
    if (auto* t = std::get_if<GotText>(&r)) return "text(" + t->text + ")";
    if (std::holds_alternative<GotClosed>(r)) return "closed";
    return "error(" + std::get<GotError>(r).ec.message() + ")";
}

}  // namespace vondik::test
