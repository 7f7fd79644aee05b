#include "session_registry.hpp"

#include <array>
#include <cstdint>

namespace vondik::server {

SecretString new_resume_token() {
    std::array<std::uint8_t, 32> random{};
    crypto::random_bytes(random.data(), random.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::array<char, 64> text{};
    for (std::size_t i = 0; i < random.size(); ++i) {
        text[2 * i] = kHex[random[i] >> 4];
        text[2 * i + 1] = kHex[random[i] & 0xF];
    }
    SecretString token(std::string_view(text.data(), text.size()));
    secure_wipe(random.data(), random.size());
    secure_wipe(text.data(), text.size());
    return token;
}

}  // namespace vondik::server
