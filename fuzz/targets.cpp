#include "targets.hpp"

#include <cstdlib>
#include <string_view>

#include "crypto/channel_pair.hpp"
#include "crypto/transport.hpp"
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

}  // namespace vondik::fuzz
