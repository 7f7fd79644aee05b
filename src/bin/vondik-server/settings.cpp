#include "settings.hpp"

#include <cstdint>

#include "protocol/offer.hpp"

namespace vondik::server {

protocol::Offer offer_of(const SessionSettings& settings) {
    protocol::Offer offer;
    if (settings.keepalive.count() > 0) {
        offer.keepalive_secs =
            static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(settings.keepalive).count());
    }
    if (settings.resume_window.count() > 0)
        offer.resume_secs = static_cast<std::uint32_t>(settings.resume_window.count());
    offer.flow = settings.flow_control;
    offer.commands = settings.commands;
    if (settings.commands) offer.command_bytes = protocol::kMaxCommandBytes;
    offer.forward = settings.forwarding.allow != forward::AllowForwarding::None;
    return offer;
}

Bytes handshake_offer(const SessionSettings& settings) { return protocol::encode_offer(offer_of(settings)); }

}  // namespace vondik::server
