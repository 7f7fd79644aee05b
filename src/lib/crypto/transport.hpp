#pragma once
// Transport messages: one Noise message each way once the handshake is done.
// An encrypted message is 16 bytes longer than its plaintext, so the Noise
// limit of 65535 bytes allows plaintexts of 65519 bytes.

#include "noise.hpp"
#include "primitives.hpp"
#include "result.hpp"

namespace vondik::crypto {

inline constexpr std::size_t kMaxPlaintext = kMaxNoiseMessage - kTagLen;  // 65519

// encrypt fails with "input error" for a plaintext over 65519 bytes and with
// "state error: Exhausted" at the counter's limit; decrypt fails with "input
// error" over 65535 bytes and with "decrypt error" for a message that is
// short or does not verify. A failed call leaves the counter where it was.
[[nodiscard]] Result<Bytes> encrypt(TransportState& transport, ByteView plaintext);
[[nodiscard]] Result<Bytes> decrypt(TransportState& transport, ByteView message);

}  // namespace vondik::crypto
