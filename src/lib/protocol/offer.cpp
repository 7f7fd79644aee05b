#include "offer.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <limits>
#include <string>

namespace vondik::protocol {

namespace json = boost::json;

namespace {

// A count (of seconds, of bytes) from 1 to 2^32 - 1; nullopt for anything
// else.
std::optional<std::uint32_t> seconds_member(const json::object& o, json::string_view name) {
    const auto* v = o.if_contains(name);
    if (v == nullptr || !v->is_int64()) return std::nullopt;
    const auto secs = v->get_int64();
    if (secs <= 0 || secs > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(secs);
}

// An extension offered in a version this side speaks.
bool has_version(const json::object& o, std::string_view name, std::uint32_t version) {
    const auto* member = o.if_contains(name);
    return member != nullptr && member->is_int64() && member->get_int64() == version;
}

}  // namespace

Bytes encode_offer(const Offer& offer) {
    if (offer.empty()) return {};
    json::object o;
    o["v"] = kOfferVersion;
    if (offer.keepalive_secs) o["keepalive"] = *offer.keepalive_secs;
    if (offer.resume_secs) o["resume"] = *offer.resume_secs;
    if (offer.flow) o["flow"] = kFlowVersion;
    if (offer.commands) o["commands"] = kCommandsVersion;
    if (offer.command_bytes) o["commandbytes"] = *offer.command_bytes;
    if (offer.forward) o["forward"] = kForwardVersion;
    const std::string text = json::serialize(o);
    return Bytes(text.begin(), text.end());
}

Offer parse_offer(ByteView payload) {
    Offer offer;
    if (payload.empty()) return offer;
    boost::system::error_code ec;
    const json::value v = json::parse(text_of(payload), ec);
    if (ec || !v.is_object()) return offer;
    const json::object& o = v.get_object();
    const auto* version = o.if_contains("v");
    if (version == nullptr || !version->is_int64() || version->get_int64() != kOfferVersion) return offer;
    offer.keepalive_secs = seconds_member(o, "keepalive");
    offer.resume_secs = seconds_member(o, "resume");
    offer.flow = has_version(o, "flow", kFlowVersion);
    offer.commands = has_version(o, "commands", kCommandsVersion);
    offer.forward = has_version(o, "forward", kForwardVersion);
    // Only with commands.
    if (offer.commands) offer.command_bytes = seconds_member(o, "commandbytes");
    return offer;
}

}  // namespace vondik::protocol
