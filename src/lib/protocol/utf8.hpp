#pragma once
// Minimal UTF-8 decoding shared by the protocol's text helpers.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vondik::protocol {

// Decodes one code point at the start of `s` (which must not be empty).
// Returns the code point and its length in bytes, or length 0 when the bytes
// there are not well-formed UTF-8 (overlong forms, surrogates and values above
// U+10FFFF are not well-formed).
struct Utf8Decoded {
    std::uint32_t code_point;
    std::size_t length;
};
[[nodiscard]] Utf8Decoded decode_utf8(std::string_view s) noexcept;

// True when the whole text is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view s) noexcept;

}  // namespace vondik::protocol
