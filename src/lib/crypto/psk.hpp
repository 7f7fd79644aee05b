#pragma once
// The Noise pre-shared key, derived from the configured end-to-end key.
//
//   psk = SHA-256(label || 0x00 || key)
//
// The 18-byte label separates this use of the key from any other and names
// the format's version; both programs must use the same bytes.

#include <string_view>

#include "primitives.hpp"

namespace vondik::crypto {

inline constexpr std::string_view kPskLabel = "vondik-e2ee-psk-v1";
static_assert(kPskLabel.size() == 18);

using Psk = Secret<kHashLen>;

// The key's bytes are used exactly as given: no trimming, no terminator.
[[nodiscard]] Psk derive_psk(std::string_view e2ee_key);

}  // namespace vondik::crypto
