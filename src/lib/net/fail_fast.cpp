#include "fail_fast.hpp"

#include <algorithm>

namespace vondik::net {

void OutgoingFrames::advance(const std::uint8_t* bytes, std::size_t n) noexcept {
    while (n > 0) {
        if (payload_left_ > 0) {
            const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n));
            payload_left_ -= skip;
            bytes += skip;
            n -= skip;
            continue;
        }
        header_[header_have_++] = *bytes++;
        --n;
        if (header_have_ < 2) continue;
        // RFC 6455, 5.2: a 7-bit length, or 126 and 16 bits, or 127 and 64
        // bits; then the masking key when the mask bit is set.
        const std::uint8_t len7 = header_[1] & 0x7F;
        const std::size_t length_bytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
        const std::size_t needed = 2 + length_bytes + ((header_[1] & 0x80) != 0 ? 4 : 0);
        if (header_have_ < needed) continue;
        std::uint64_t length = len7;
        if (length_bytes > 0) {
            length = 0;
            for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | header_[2 + i];
        }
        payload_left_ = length;
        header_have_ = 0;
    }
}

}  // namespace vondik::net
