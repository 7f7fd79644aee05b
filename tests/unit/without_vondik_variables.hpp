#pragma once
// The unit tests of both programs' command lines run in the tests' own
// environment, whose VONDIK_ variables would change what the parsers give.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace vondik::test {

// No VONDIK_ variable (they would change what parse_args gives) for the
// length of a scope, then the variables as they were.
class WithoutVondikVariables {
public:
    WithoutVondikVariables() {
        for (const auto& [name, value] : vondik_variables()) {
            saved_.emplace_back(name, value);
            ::unsetenv(name.c_str());
        }
    }
    ~WithoutVondikVariables() {
        for (const auto& [name, value] : vondik_variables()) ::unsetenv(name.c_str());
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    WithoutVondikVariables(const WithoutVondikVariables&) = delete;
    WithoutVondikVariables& operator=(const WithoutVondikVariables&) = delete;

private:
    static std::vector<std::pair<std::string, std::string>> vondik_variables() {
        std::vector<std::pair<std::string, std::string>> found;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const auto eq = entry.find('=');
            if (entry.rfind("VONDIK_", 0) == 0 && eq != std::string::npos) {
                found.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
            }
        }
        return found;
    }

    std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace vondik::test
