#include "pin.hpp"

#include <openssl/x509.h>
#include <sodium.h>

#include <memory>

#include "crypto/primitives.hpp"

namespace vondik::dial {
namespace {

constexpr std::string_view kPrefix = "sha256//";

Result<SpkiPin> parse_pin(std::string_view text) {
    if (text.substr(0, kPrefix.size()) != kPrefix) {
        return Error::msg("pin `" + std::string(text) + "` does not start with sha256//");
    }
    const std::string encoded(text.substr(kPrefix.size()));
    SpkiPin pin;
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(pin.sha256.data(), pin.sha256.size(), encoded.data(), encoded.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != encoded.data() + encoded.size() || length != pin.sha256.size()) {
        return Error::msg("pin `" + std::string(text) + "` is not the base64 of a SHA-256 hash (44 characters)");
    }
    return pin;
}

}  // namespace

Result<std::vector<SpkiPin>> parse_pins(std::string_view text) {
    std::vector<SpkiPin> pins;
    for (;;) {
        const auto end = text.find(';');
        auto pin = parse_pin(text.substr(0, end));
        if (!pin) return std::move(pin).error();
        pins.push_back(*pin);
        if (end == std::string_view::npos) return pins;
        text.remove_prefix(end + 1);
    }
}

std::string format_pin(const SpkiPin& pin) {
    std::string encoded(sodium_base64_ENCODED_LEN(pin.sha256.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), pin.sha256.data(), pin.sha256.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(encoded.find('\0'));
    return std::string(kPrefix) + encoded;
}

SpkiPin pin_of(X509* certificate) {
    SpkiPin pin;
    unsigned char* der = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
    if (length > 0) {
        const std::unique_ptr<unsigned char, decltype([](unsigned char* p) { OPENSSL_free(p); })> owned(der);
        crypto::sha256({der, static_cast<std::size_t>(length)}, {}, pin.sha256.data());
    }
    return pin;
}

}  // namespace vondik::dial
