#include "common.hpp"

#include <charconv>
#include <cstdlib>

#include "protocol/utf8.hpp"

namespace vondik::cli {

void add_version_flag(CLI::App& app, const std::string& program) {
    app.set_version_flag("--version", program + " " + VONDIK_VERSION, "Print the version and exit");
}

std::uint64_t whole_number(const std::string& option, const std::string& text, std::uint64_t min, std::uint64_t max,
                           const std::string& expected) {
    std::uint64_t value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || r.ec != std::errc{} || r.ptr != text.data() + text.size() || value < min || value > max) {
        throw CLI::ValidationError(option, "invalid value '" + text + "': expected " + expected);
    }
    return value;
}

WholeNumberSpec keepalive_option(std::string help) {
    return WholeNumberSpec{.option = "--keepalive-secs",
                           .variable = "VONDIK_KEEPALIVE_SECS",
                           .type_name = "SECONDS",
                           .help = std::move(help),
                           .fallback = 0,
                           .min = 0,
                           .max = 86400,
                           .unit = "seconds",
                           .zero_is_off = true};
}

CliExit exit_for(const CLI::App& app, const CLI::ParseError& e) {
    const int status = app.exit(e);
    return CliExit{e.get_name() == "CallForHelp" ? 0 : (status == 0 ? 0 : 2)};
}

void take_empty_env_values(CLI::App& app) {
    for (auto* opt : app.get_options()) {
        if (opt->count() > 0 || opt->get_envname().empty()) continue;
        if (const char* v = std::getenv(opt->get_envname().c_str()); v != nullptr) opt->add_result(std::string(v));
    }
}

void require_utf8(std::initializer_list<NamedValue> values) {
    for (const auto& [name, value] : values) {
        if (!protocol::is_valid_utf8(*value)) throw CLI::ValidationError(name, "value is not valid UTF-8");
    }
}

SecretString take_secret(CLI::Option& option, std::string& parsed) {
    // The parser keeps the texts it was given; they are ours to wipe.
    for (const std::string& result : option.results()) {
        secure_wipe(const_cast<char*>(result.data()), result.size());
    }
    return SecretString::take(parsed);
}

}  // namespace vondik::cli
