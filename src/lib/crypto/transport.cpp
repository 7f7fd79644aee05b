#include "transport.hpp"

namespace vondik::crypto {

Result<Bytes> encrypt(TransportState& transport, ByteView plaintext) {
    if (plaintext.size() > kMaxPlaintext) return Error::msg("input error");
    Bytes message(plaintext.size() + kTagLen);
    if (auto r = transport.sender().encrypt({}, plaintext, message.data()); !r) return std::move(r).error();
    return message;
}

Result<Bytes> decrypt(TransportState& transport, ByteView message) {
    if (message.size() > kMaxNoiseMessage) return Error::msg("input error");
    if (message.size() < kTagLen) return Error::msg("decrypt error");
    Bytes plaintext(message.size() - kTagLen);
    std::uint8_t scratch;  // a valid pointer for an empty plaintext
    if (auto r = transport.receiver().decrypt({}, message, plaintext.empty() ? &scratch : plaintext.data()); !r) {
        return std::move(r).error();
    }
    return plaintext;
}

}  // namespace vondik::crypto
