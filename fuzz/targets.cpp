#include "targets.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "connection.hpp"
#include "crypto/channel_pair.hpp"
#include "crypto/noise.hpp"
#include "crypto/transport.hpp"
#include "net/memory_ws.hpp"
#include "protocol/control.hpp"
#include "protocol/packet.hpp"

namespace vondik::fuzz {
namespace {

// A broken invariant is a crash, so the fuzzer reports it.
void check(bool ok) {
    if (!ok) std::abort();
}

template <class Parse>
void round_trip(std::string_view text, Parse parse) {
    auto parsed = parse(text);
    if (!parsed) {
        check(!parsed.error().message().empty());
        return;
    }
    const std::string written = protocol::to_json(*parsed);
    auto again = parse(written);
    check(again.has_value() && *again == *parsed);
}

crypto::TransportState receiving_side() { return std::move(crypto::open_channel_pair("fuzz", "fuzz")->responder); }

namespace asio = boost::asio;
namespace beast = boost::beast;

asio::awaitable<void> log_in_into(std::optional<Result<server::AcceptedLogin>>& outcome, net::MemoryServerWs& ws,
                                  server::Peer& peer, const server::SessionSettings& settings,
                                  server::PenaltyBox& penalties) {
    outcome.emplace(co_await server::log_in_client(ws, peer, settings, penalties, nullptr));
}

// A client's binary frame (masked with a zero key, which leaves the payload
// as it is).
std::string client_frame(ByteView payload) {
    std::string frame = "\x82";
    const std::size_t n = payload.size();
    if (n < 126) {
        frame += static_cast<char>(0x80 | n);
    } else if (n <= 0xFFFF) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(n >> 8);
        frame += static_cast<char>(n & 0xFF);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
    }
    frame.append(4, '\0');
    frame.append(reinterpret_cast<const char*>(payload.data()), n);
    return frame;
}

// What the server wrote after its 101 response.
std::string_view after_upgrade(std::string_view written) {
    const auto end = written.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string_view() : written.substr(end + 4);
}

// The first server frame after the 101 response (its header and payload),
// if it is there whole; server frames are unmasked.
struct ServerFrame {
    std::size_t size = 0;  // header and payload
    ByteView payload;
};
std::optional<ServerFrame> first_server_frame(std::string_view written) {
    written = after_upgrade(written);
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(written[i]); };
    if (written.size() < 2) return std::nullopt;
    std::size_t header = 2;
    std::size_t n = byte(1) & 0x7F;
    if (n == 126) {
        if (written.size() < 4) return std::nullopt;
        header = 4;
        n = std::size_t{byte(2)} << 8 | byte(3);
    } else if (n == 127) {
        return std::nullopt;  // far larger than any handshake message
    }
    if (written.size() < header + n) return std::nullopt;
    return ServerFrame{header + n, ByteView(reinterpret_cast<const std::uint8_t*>(written.data()) + header, n)};
}

// Runs what is ready, timers that are due included, until nothing is.
void settle(asio::io_context& ioc) {
    ioc.restart();
    while (ioc.poll() > 0) ioc.restart();
}

}  // namespace

void control_json(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip(text, [](std::string_view t) { return protocol::parse_client_control(t); });
    round_trip(text, [](std::string_view t) { return protocol::parse_server_control(t); });
}

void packet(const std::uint8_t* data, std::size_t size) {
    const crypto::ByteView bytes(data, size);
    auto transport = receiving_side();
    const auto counter = transport.receiver().nonce();
    auto plain = crypto::decrypt(transport, bytes);
    // Random bytes never carry a valid tag, and a failure leaves the counter.
    check(!plain && transport.receiver().nonce() == counter);
    if (auto decoded = protocol::decode_packet(bytes); decoded) {
        check(decoded->body.size() + 1 == size);
    } else {
        check(size == 0 || (bytes[0] != 1 && bytes[0] != 2));
    }
}

PreLoginOutcome run_pre_login(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto blank = input.find("\r\n\r\n");
    const std::string_view request = input.substr(0, blank == std::string_view::npos ? input.size() : blank + 4);
    std::string_view rest = input.substr(request.size());
    const int mode = rest.empty() ? 0 : static_cast<std::uint8_t>(rest.front()) % 3;
    if (!rest.empty()) rest.remove_prefix(1);

    const auto loopback = asio::ip::make_address("127.0.0.1");
    server::SessionSettings settings{kPreLoginUser,
                                     SecretString(kPreLoginPassword),
                                     SecretString(kPreLoginKey),
                                     "sh",
                                     std::chrono::seconds(10),
                                     server::TrustedProxies({*server::AddressRange::parse("127.0.0.0/8")}),
                                     std::chrono::steady_clock::duration::zero()};
    server::PenaltyBox penalties;
    const auto penalized = asio::ip::make_address(kPenalizedAddress);
    for (unsigned i = 0; i <= server::PenaltyBox::kFreeFailures; ++i) penalties.record_attempt(penalized);
    server::Peer peer(asio::ip::tcp::endpoint(loopback, 50000));

    asio::io_context ioc;
    std::optional<Result<server::AcceptedLogin>> outcome;
    std::string sent_later;
    {
        net::MemoryServerWs ws(ioc);
        beast::test::stream client(ioc);
        ws.next_layer().next_layer().connect(client);
        auto task = log_in_into(outcome, ws, peer, settings, penalties);
        asio::co_spawn(ioc, std::move(task), [](std::exception_ptr ep) { check(!ep); });

        const auto send = [&client](std::string_view bytes) {
            if (!bytes.empty()) client.write_some(asio::buffer(bytes.data(), bytes.size()));
        };
        send(request);
        settle(ioc);
        std::string tail(rest);
        std::size_t message2_size = 0;
        if (mode != 0) {
            auto initiator = crypto::build_initiator(kPreLoginKey);
            auto first = initiator.write_message({});
            check(first.has_value());
            send(client_frame(*first));
            settle(ioc);
            const std::string written(client.str());
            const auto second = first_server_frame(written);
            if (second) message2_size = second->size;
            if (mode == 2 && second && initiator.read_message(second->payload)) {
                auto transport = std::move(initiator).into_transport();
                check(transport.has_value());
                auto sealed = crypto::encrypt(*transport, bytes_of(tail));
                tail = sealed ? client_frame(*sealed) : std::string();
            }
        }
        send(tail);
        client.close();
        settle(ioc);
        // With the peer gone, nothing before the login waits for a timer.
        check(outcome.has_value());
        const std::string written(client.str());
        sent_later = std::string(after_upgrade(written).substr(message2_size));
    }
    // A source under a penalty never gets in.
    if (peer.forwarded && *peer.forwarded == penalized)
        check(!*outcome && peer.ending == server::Peer::Ending::Refused);
    PreLoginOutcome seen;
    seen.logged_in = outcome->has_value();
    seen.refused = peer.ending == server::Peer::Ending::Refused;
    if (!*outcome) seen.error = std::string(outcome->error().message());
    seen.sent_later = std::move(sent_later);
    return seen;
}

void pre_login(const std::uint8_t* data, std::size_t size) { (void)run_pre_login(data, size); }

}  // namespace vondik::fuzz
