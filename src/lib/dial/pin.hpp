#pragma once
// Pinned public keys of wss:// servers, in curl's form: `sha256//` and the
// base64 SHA-256 of the certificate's DER SubjectPublicKeyInfo, several
// separated by `;`. A pin trusts one key, whoever signed the certificate
// that carries it and for whatever names.

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace vondik::dial {

struct SpkiPin {
    std::array<std::uint8_t, 32> sha256{};

    friend bool operator==(const SpkiPin&, const SpkiPin&) = default;
};

// The pins of `text` ("sha256//BASE64[;sha256//BASE64...]"); fails on
// another hash, bad base64 or a hash of the wrong length.
[[nodiscard]] Result<std::vector<SpkiPin>> parse_pins(std::string_view text);

// "sha256//BASE64".
[[nodiscard]] std::string format_pin(const SpkiPin& pin);

// The pin of `certificate`'s public key.
[[nodiscard]] SpkiPin pin_of(X509* certificate);

}  // namespace vondik::dial
