#pragma once
// CLI11 helpers shared by both programs (header-only: only the programs
// link CLI11, the library does not).

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <string>

namespace vondik::cli {

// CLI11 skips environment variables that are set but empty; here an empty
// value is still a value (an empty VONDIK_PASSWORD is an empty password).
// Call after App::parse.
inline void take_empty_env_values(CLI::App& app) {
    for (auto* opt : app.get_options()) {
        if (opt->count() > 0 || opt->get_envname().empty()) continue;
        if (const char* v = std::getenv(opt->get_envname().c_str()); v != nullptr) opt->add_result(std::string(v));
    }
}

}  // namespace vondik::cli
