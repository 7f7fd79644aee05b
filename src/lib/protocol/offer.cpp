#include "offer.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <limits>
#include <string>

namespace vondik::protocol {

namespace json = boost::json;

Bytes encode_offer(const Offer& offer) {
    if (offer.empty()) return {};
    json::object o;
    o["v"] = kOfferVersion;
    if (offer.keepalive_secs) o["keepalive"] = *offer.keepalive_secs;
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
    if (const auto* k = o.if_contains("keepalive"); k != nullptr && k->is_int64()) {
        const auto secs = k->get_int64();
        if (secs > 0 && secs <= std::numeric_limits<std::uint32_t>::max()) {
            offer.keepalive_secs = static_cast<std::uint32_t>(secs);
        }
    }
    return offer;
}

}  // namespace vondik::protocol
