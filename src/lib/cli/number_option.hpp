#pragma once
// A whole-number option with bounds (--keepalive-secs, VONDIK_KEEPALIVE_SECS):
// its default shown in --help, its text checked after the parse rather than
// by CLI11, so that an error names the option and the rule:
//   --keepalive-secs: invalid value '9x': expected a whole number of seconds from 0 (off) to 86400

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace vondik::cli {

struct WholeNumberSpec {
    std::string option;          // "--keepalive-secs"
    std::string variable;        // "VONDIK_KEEPALIVE_SECS"
    std::string type_name;       // the value's name in --help: "SECONDS"
    std::string help{};          // may be empty
    std::uint64_t fallback = 0;  // the default
    std::uint64_t min = 0;
    // None: as large as the value's type holds, and the error states no
    // upper bound. A bound larger than the type holds is cut to it.
    std::optional<std::uint64_t> max{};
    // In the error: "seconds" gives "a whole number of seconds from ...",
    // none gives "a whole number from ...".
    std::string unit{};
    bool zero_is_off = false;  // the error says "from 0 (off)"
};

// What the error says is expected: "a whole number of seconds from 0 (off) to 86400".
[[nodiscard]] std::string expected_whole_number(const WholeNumberSpec& spec);

// Registers `spec` on `app` (the text, not yet checked).
[[nodiscard]] CLI::Option* add_whole_number_option(CLI::App& app, const WholeNumberSpec& spec);

// The checked value of `option` from spec.min to `max` (CLI::ValidationError).
[[nodiscard]] std::uint64_t whole_number_of(const CLI::Option& option, const WholeNumberSpec& spec, std::uint64_t max);

// `T` is an unsigned integer or a std::chrono::duration.
template <class T>
class WholeNumberOption {
public:
    WholeNumberOption(CLI::App& app, WholeNumberSpec spec)
            : spec_(std::move(spec)), option_(add_whole_number_option(app, spec_)) {}

    // After App::parse and take_empty_env_values: the value given, or the
    // default.
    [[nodiscard]] T value() const {
        return T(whole_number_of(*option_, spec_, std::min(spec_.max.value_or(largest()), largest())));
    }

private:
    static constexpr std::uint64_t largest() {
        if constexpr (requires { typename T::rep; }) {
            return static_cast<std::uint64_t>(std::numeric_limits<typename T::rep>::max());
        } else {
            return std::numeric_limits<T>::max();
        }
    }

    WholeNumberSpec spec_;
    CLI::Option* option_;
};

}  // namespace vondik::cli
