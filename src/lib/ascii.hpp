#pragma once
// ASCII text, as the protocol's and the command lines' words are: blanks
// trimmed, letters compared or lowered without a locale (a user's locale
// must not change what a directive or a host name means).

#include <string>
#include <string_view>

namespace vondik {

// `text` without the spaces and tabs at either end.
[[nodiscard]] std::string_view trim_blanks(std::string_view text) noexcept;

// `text` with A-Z lowered; every other byte as it is.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// Whether `a` and `b` are equal but for the case of A-Z.
[[nodiscard]] bool ascii_iequal(std::string_view a, std::string_view b) noexcept;

}  // namespace vondik
