#pragma once
// Both ends of a channel in one process: the two handshake messages passed
// in memory, for tests, benchmarks and fuzzers that need transport states
// without a connection.

#include <string_view>

#include "noise.hpp"
#include "result.hpp"

namespace vondik::crypto {

struct ChannelPair {
    TransportState initiator;
    TransportState responder;
};

// A handshake between build_initiator(initiator_key) and
// build_responder(responder_key); fails where the real one would (keys that
// differ fail on message 1 with "decrypt error").
[[nodiscard]] Result<ChannelPair> open_channel_pair(std::string_view initiator_key, std::string_view responder_key);

}  // namespace vondik::crypto
