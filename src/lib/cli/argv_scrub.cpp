#include "argv_scrub.hpp"

#include <cstring>

namespace vondik::cli {

void scrub_argv(int argc, char** argv, std::initializer_list<std::string_view> options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        for (const std::string_view opt : options) {
            if (arg == opt && i + 1 < argc) {
                std::memset(argv[i + 1], 0, std::strlen(argv[i + 1]));
            } else if (arg.size() > opt.size() && arg.substr(0, opt.size()) == opt && arg[opt.size()] == '=') {
                std::memset(argv[i] + opt.size() + 1, 0, arg.size() - opt.size() - 1);
            }
        }
    }
}

}  // namespace vondik::cli
