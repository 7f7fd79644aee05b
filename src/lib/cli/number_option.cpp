#include "number_option.hpp"

#include "cli/common.hpp"

namespace vondik::cli {

std::string expected_whole_number(const WholeNumberSpec& spec) {
    std::string text = "a whole number";
    if (!spec.unit.empty()) text += " of " + spec.unit;
    text += " from " + std::to_string(spec.min);
    if (spec.zero_is_off && spec.min == 0) text += " (off)";
    if (spec.max) text += " to " + std::to_string(*spec.max);
    return text;
}

CLI::Option* add_whole_number_option(CLI::App& app, const WholeNumberSpec& spec) {
    return app.add_option(spec.option, CLI::callback_t{}, spec.help)
        ->envname(spec.variable)
        ->type_name(spec.type_name)
        ->default_str(std::to_string(spec.fallback));
}

std::uint64_t whole_number_of(const CLI::Option& option, const WholeNumberSpec& spec, std::uint64_t max) {
    // Without a result (nothing given), this is the default's text.
    std::string text;
    option.results(text);
    return whole_number(spec.option, text, spec.min, max, expected_whole_number(spec));
}

}  // namespace vondik::cli
