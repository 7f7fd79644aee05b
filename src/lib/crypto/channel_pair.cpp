#include "channel_pair.hpp"

namespace vondik::crypto {

Result<ChannelPair> open_channel_pair(std::string_view initiator_key, std::string_view responder_key) {
    auto initiator = build_initiator(initiator_key);
    auto responder = build_responder(responder_key);
    auto first = initiator.write_message({});
    if (!first) return std::move(first).error();
    if (auto payload = responder.read_message(*first); !payload) return std::move(payload).error();
    auto second = responder.write_message({});
    if (!second) return std::move(second).error();
    if (auto payload = initiator.read_message(*second); !payload) return std::move(payload).error();
    auto sending = std::move(initiator).into_transport();
    if (!sending) return std::move(sending).error();
    auto answering = std::move(responder).into_transport();
    if (!answering) return std::move(answering).error();
    return ChannelPair{std::move(*sending), std::move(*answering)};
}

}  // namespace vondik::crypto
