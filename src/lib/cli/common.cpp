#include "common.hpp"

#include <cstdlib>

#include "protocol/utf8.hpp"

namespace vondik::cli {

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
